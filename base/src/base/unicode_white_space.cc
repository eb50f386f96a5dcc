/*
 * Tests a code point against a generated table of white-space ranges.
 */
#include "base/unicode_white_space.h"

#include "base/code_ranges.h"

namespace base {
namespace {

#include "base/unicode_white_space_tables.inc"

}  // namespace

bool is_white_space(char32_t c) { return in_code_ranges(kWhiteSpace, c); }

}  // namespace base
