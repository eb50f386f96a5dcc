// UTF-8 validation.
#pragma once

#include <string_view>

#include "base/bytes.h"

namespace base {

// True when `b` is well-formed UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF, no truncated sequence at the end. The empty input is valid.
bool is_valid_utf8(ByteView b);
inline bool is_valid_utf8(std::string_view s) { return is_valid_utf8(as_bytes(s)); }

}  // namespace base
