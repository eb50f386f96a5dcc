/*
 * Splits source text in one pass without copying it, so the tokens stay valid only as long as the
 * text behind them; names are upper-cased separately.
 */
#include "quorvane/lisp/tokenizer.h"

#include "base/bytes.h"
#include "base/unicode_upper.h"
#include "base/unicode_white_space.h"
#include "base/utf8.h"

namespace quorvane::lisp {

std::vector<std::string_view> tokenize(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t start = 0;  // of the token being gathered
  // For "(A b)" the tokens are "(", "A", "b" and ")"; flush pushes nothing between adjacent
  // delimiters, where start already equals end.
  auto flush = [&](size_t end) {
    if (end > start) tokens.push_back(text.substr(start, end - start));
  };
  for (size_t p = 0; p < text.size();) {
    char c = text[p];
    if (c == '(' || c == ')') {
      flush(p);
      tokens.push_back(text.substr(p, 1));
      start = ++p;
      continue;
    }
    auto d = base::decode_utf8(base::as_bytes(text.substr(p)));
    size_t length = d ? d->length : 1;
    if (d && base::is_white_space(d->code_point)) {
      flush(p);
      start = p + length;
    }
    p += length;
  }
  flush(text.size());
  return tokens;
}

std::string symbol_name(std::string_view token) { return base::to_upper_full(token); }

}  // namespace quorvane::lisp
