// The Lisp's tokens: "(" and ")" are tokens of their own wherever they stand, every code point
// with the Unicode White_Space property separates tokens, and every other run of characters is
// one token ("." included: only the reader gives it a meaning).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::lisp {

// The tokens of `text` in order, as views into it. Bytes that are not well-formed UTF-8 are
// ordinary characters.
std::vector<std::string_view> tokenize(std::string_view text);

// The name a symbol token reads as: its full Unicode upper-case form ("straße" reads as
// "STRASSE"), so symbols are case-insensitive.
std::string symbol_name(std::string_view token);

}  // namespace quorvane::lisp
