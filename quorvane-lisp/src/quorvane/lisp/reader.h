// The reader: text to a value of an environment. Every token that is not a parenthesis, or a
// "." standing between the items of a list, is a symbol: the Sparkle of the symbol domain and
// the token's name (quorvane/lisp/tokenizer.h), bound in the environment the first time it is
// read. Lists become chains of pairs stored in the environment's store, built when their ")" is
// read, from the last item to the first; () is NIL and makes no pair, (. A) reads as A.
//
// Only the first expression of a text is read; tokens after it are ignored and not bound.
// Reading stops at the first failure; names bound and pairs stored before it stay.
//
// Failures, all InvalidArgument unless said otherwise:
//   "empty input"                  the text has no token
//   "unexpected EOF"               no token where an expression begins, as in "(A ."
//   "unexpected )"                 a ")" where an expression begins, as in ")" or "(A . )"
//   "missing )"                    a list whose tokens run out, as in "(A B"
//   "missing ) after dotted pair"  a dotted tail not followed by ")", as in "(A . B C)"
//   ResourceExhausted "recursion depth exceeded"   lists nested more than kMaxNesting deep
// and the failures of binding a name or storing a pair, unchanged.
//
// The reader keeps its open lists on the heap, not on the native stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quorvane/lisp/env.h"

namespace quorvane::lisp {

// The deepest nesting of lists that the reader reads and the printer prints in full.
inline constexpr uint32_t kMaxNesting = 256;

// The tokens still to read, consumed from the front.
struct TokenCursor {
  std::span<const std::string_view> tokens;
  size_t next = 0;

  bool empty() const { return next >= tokens.size(); }
  std::string_view front() const { return tokens[next]; }
  std::string_view pop() { return tokens[next++]; }
};

// The value of the first expression of `text`.
// REQUIRES: text is well-formed UTF-8 (Python text always is): names are stored in chunk
// messages, whose text fields no read accepts otherwise.
Result<Value> parse(LispEnv& env, std::string_view text);
// The value of the expression at the front of `tokens`, consuming its tokens.
Result<Value> read_expr(LispEnv& env, TokenCursor& tokens);
// The list of `items` ending in `tail`: cons from the last item to the first; the first
// failure is returned and the items before it are not consed.
Result<Value> build_list(LispEnv& env, std::span<const Value> items, Value tail);

}  // namespace quorvane::lisp
