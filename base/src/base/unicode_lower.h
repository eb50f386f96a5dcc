// Full Unicode lower-casing of UTF-8 text, as Python's `str.lower` does it: every code point
// takes its full lower-case mapping (U+0130 becomes two code points), and a capital sigma
// becomes the final form U+03C2 when a cased letter precedes it and none follows it (skipping
// case-ignorable code points both ways), U+03C3 otherwise. The tables are generated from the
// Python the project builds with (scripts/gen_unicode_lower.py).
#pragma once

#include <string>
#include <string_view>

namespace base {

// The lower-case form of `text`. Bytes that are not well-formed UTF-8 are copied unchanged
// (and count as neither cased nor case-ignorable).
std::string to_lower_full(std::string_view text);

}  // namespace base
