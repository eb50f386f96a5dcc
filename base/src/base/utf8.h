// UTF-8 validation and decoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace base {

// True when `b` is well-formed UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF, no truncated sequence at the end. The empty input is valid.
bool is_valid_utf8(ByteView b);
inline bool is_valid_utf8(std::string_view s) { return is_valid_utf8(as_bytes(s)); }

// One code point and the number of bytes (1 to 4) it takes.
struct DecodedCodePoint {
  char32_t code_point;
  size_t length;
};

// The code point at the start of `b`, when `b` starts with a well-formed sequence (the rules
// of is_valid_utf8); nothing otherwise, and for empty input.
std::optional<DecodedCodePoint> decode_utf8(ByteView b);

// Appends the 1 to 4 bytes that encode `c`. REQUIRES: c is at most U+10FFFF and not a surrogate.
void append_utf8(std::string& out, char32_t c);

// `s` with every ill-formed sequence replaced by U+FFFD: one replacement character for each
// maximal subpart (a lead byte and the continuation bytes that could still complete it), or
// for a lone byte that starts no sequence. Valid input comes back unchanged.
std::string utf8_lossy(std::string_view s);

}  // namespace base
