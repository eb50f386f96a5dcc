// Full Unicode upper-casing of UTF-8 text, as Python's `str.upper` does it: every code point
// takes its full upper-case mapping, in which one code point may become up to three (the sharp
// s becomes "SS"). The mapping has no context rules. The table is generated from the Python the
// project builds with (scripts/gen_unicode_upper.py); upper-casing twice gives the same text as
// once.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The upper-case form of `text`. Bytes that are not well-formed UTF-8 are copied unchanged.
std::string to_upper_full(std::string_view text);

}  // namespace base
