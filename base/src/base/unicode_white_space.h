// The Unicode White_Space property: the code points that separate words in plain text (tab to
// carriage return, space, next line, the no-break and typographic spaces, the line and
// paragraph separators, the ideographic space). Generated from the Unicode Character Database
// (scripts/gen_unicode_white_space.py).
#pragma once

namespace base {

bool is_white_space(char32_t c);

}  // namespace base
