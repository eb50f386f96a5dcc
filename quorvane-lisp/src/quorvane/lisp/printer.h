// The printer: a value of an environment to text. Never fails.
//   atom   the name bound to its stable hash; otherwise "#0x" and the hash as sixteen
//          lower-case hexadecimal digits ("#0x00000000deadbeef", always 19 characters)
//   pair   "(" the items joined by single blanks ")"; a list that ends in an atom other than
//          NIL shows " . " and that atom before its ")": (A B C), (A B . C), NIL for ()
// A list whose car or cdr cannot be read ends where the read failed: "()" when its first car
// fails. A list nested deeper than kMaxNesting (quorvane/lisp/reader.h), which only evaluation
// can build, prints as "...". The printer keeps its open lists on the heap, and it reads the
// store (every item is a car and a cdr, each a chunk read and a near-neighbour search).
#pragma once

#include <cstdint>
#include <string>

#include "quorvane/lisp/env.h"

namespace quorvane::lisp {

std::string print_value(const LispEnv& env, const Value& v);
// print_value, asking for an interrupt (base/interrupt.h) before every item of a list, since a
// long list takes long to read.
// Error Cancelled: "interrupted" when one is requested; nothing else fails.
Result<std::string> print_value_interruptible(const LispEnv& env, const Value& v);

// The "#" form of an unnamed atom with stable hash `hash`.
std::string unnamed_atom_text(uint64_t hash);

}  // namespace quorvane::lisp
