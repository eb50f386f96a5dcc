#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/interrupt.h"
#include "quorvane/lisp/printer.h"
#include "quorvane/lisp/reader.h"
#include "quorvane/lisp/testing/lisp_testing.h"
#include "quorvane/lisp/tokenizer.h"
#include "quorvane/memory/operations.h"

namespace quorvane::lisp {
namespace reader_printer_test {

using testing::new_env;
using testing::parse_text;
using testing::read;

uint64_t items(LispEnv& env) { return memory::count_items(env.store()).value(); }

TEST(LispTokenizer, SplitsAtParenthesesAndWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string_view> tokens;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"a", {"a"}},
      {"(a(b)c)", {"(", "a", "(", "b", ")", "c", ")"}},
      {"(a . b)", {"(", "a", ".", "b", ")"}},
      {"a.b .5 ..", {"a.b", ".5", ".."}},
      {"))((", {")", ")", "(", "("}},
      // Every White_Space code point separates: next line, no-break, ogham, en quad, hair,
      // line and paragraph separators, narrow no-break, medium mathematical, ideographic.
      {"a\u0085b\u00a0c\u1680d\u2000e\u200af\u2028g\u2029h\u202fi\u205fj\u3000k",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
      // Not White_Space: zero-width space, information separators, the former Mongolian vowel
      // separator.
      {"a\u200bb c\x1c" "d e\u180ef", {"a\u200bb", "c\x1c" "d", "e\u180ef"}},
      // Malformed UTF-8 is part of a token; a parenthesis after a stray lead byte still counts.
      {"a\xff b\xc3(c", {"a\xff", "b\xc3", "(", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

TEST(LispTokenizer, NamesAreTheFullUpperCase) {
  EXPECT_EQ(symbol_name("stra\u00dfe"), "STRASSE");
  EXPECT_EQ(symbol_name("nil"), "NIL");
  EXPECT_EQ(symbol_name("a.b"), "A.B");
  EXPECT_EQ(symbol_name("42"), "42");
  EXPECT_EQ(symbol_name("\u03bb"), "\u039b");
}

TEST(LispReader, ReadsAndPrintsBack) {
  LispEnv env = new_env();
  struct Case {
    const char* text;
    const char* printed;
  };
  const Case cases[] = {
      {"a", "A"},
      {"(a b c)", "(A B C)"},
      {"(a . b)", "(A . B)"},
      {"(a b . c)", "(A B . C)"},
      {"(a b . nil)", "(A B)"},
      {"()", "NIL"},
      {"( )", "NIL"},
      {"nil", "NIL"},
      {"t", "T"},
      {"quote", "QUOTE"},
      {"(a(b)c)", "(A (B) C)"},
      {"((a . b) . (c))", "((A . B) C)"},
      {"(() ())", "(NIL NIL)"},
      {"a.b", "A.B"},
      {".5", ".5"},
      {".", "."},
      {"(a . .)", "(A . .)"},
      {"42", "42"},
      {"stra\u00dfe", "STRASSE"},
      {"A B", "A"},
      {"(A) B", "(A)"},
      {"(. A)", "A"},
      {"(. (A B))", "(A B)"},
      {"  \u3000(x\u2028y)\n", "(X Y)"},
      {"(lambda (x) (cons x (quote y)))", "(LAMBDA (X) (CONS X (QUOTE Y)))"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(env, c.text), c.printed) << c.text;
  // What prints reads back to the same text.
  for (const Case& c : cases) EXPECT_EQ(parse_text(env, c.printed), c.printed) << c.printed;
}

TEST(LispReader, Failures) {
  LispEnv env = new_env();
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "InvalidArgument: empty input"},
      {" \t\n\u3000", "InvalidArgument: empty input"},
      {")", "InvalidArgument: unexpected )"},
      {"(", "InvalidArgument: missing )"},
      {"(A B", "InvalidArgument: missing )"},
      {"((A) (B)", "InvalidArgument: missing )"},
      {"(A . )", "InvalidArgument: unexpected )"},
      {"(A . B C)", "InvalidArgument: missing ) after dotted pair"},
      {"(A . B", "InvalidArgument: missing ) after dotted pair"},
      {"(A .", "InvalidArgument: unexpected EOF"},
      {"(. . A)", "InvalidArgument: missing ) after dotted pair"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(env, c.text), std::string("parse error: ") + c.error) << c.text;
}

TEST(LispReader, BindsEachNewNameOnceAndOnlyWhatItReads) {
  LispEnv env = new_env();
  Value a = read(env, "a");
  EXPECT_EQ(items(env), 14u);
  EXPECT_EQ(read(env, "A").stable_hash(), a.stable_hash());
  EXPECT_EQ(items(env), 14u);
  EXPECT_EQ(a.stable_hash(),
            Value(hv::Sparkle::from_word(env.model(), env.symbol_domain(), "A")).stable_hash());
  // Tokens after the first expression are not read.
  EXPECT_EQ(parse_text(env, "C D"), "C");
  EXPECT_EQ(env.symbol("D"), nullptr);
  // LEFT read from text is a new symbol, not the role constant.
  Value left = read(env, "LEFT");
  EXPECT_NE(left.stable_hash(), env.constants().left.stable_hash());
}

TEST(LispReader, AFailedReadKeepsWhatItBoundAndStored) {
  LispEnv env = new_env();
  EXPECT_EQ(parse_text(env, "(A (B C) D"), "parse error: InvalidArgument: missing )");
  for (const char* name : {"A", "B", "C", "D"}) EXPECT_NE(env.symbol(name), nullptr) << name;
  EXPECT_EQ(items(env), 13u + 4 + 2);  // four symbols and the two pairs of (B C)
}

// Reading asks for an interrupt before every write: one ends it with its own record, and what
// was bound and stored before stays, as after any failed read. Writes of (A B): A bound, B
// bound, the pair (B), the pair (A B).
TEST(LispReader, AnInterruptEndsReadingBeforeAWrite) {
  using testing::CountingPoll;
  for (int at = 1; at <= 5; ++at) {
    LispEnv env = new_env();
    base::InterruptScope scope(CountingPoll::poll);
    CountingPoll::reset(at);
    EXPECT_EQ(parse_text(env, "(A B)"), at <= 4 ? "parse error: Cancelled: interrupted" : "(A B)") << at;
    EXPECT_EQ(CountingPoll::asks, std::min(at, 4));
    EXPECT_EQ(env.symbol("A") != nullptr, at > 1) << at;
    EXPECT_EQ(env.symbol("B") != nullptr, at > 2) << at;
    EXPECT_EQ(items(env), 13u + std::min(at, 5) - 1) << at;
  }
}

std::string nested(size_t depth) { return std::string(depth, '(') + std::string(depth, ')'); }

TEST(LispReader, NestingDeeperThanTheLimitIsRefused) {
  LispEnv env = new_env();
  for (size_t depth : {size_t(kMaxNesting) + 1, size_t(100000)}) {
    EXPECT_EQ(parse_text(env, nested(depth)), "parse error: ResourceExhausted: recursion depth exceeded");
    EXPECT_EQ(parse_text(env, "(A " + nested(depth)), "parse error: ResourceExhausted: recursion depth exceeded");
  }
  EXPECT_EQ(items(env), 13u + 1);  // A; no pair was built
  // At the limit: kMaxNesting - 1 lists around NIL, all of them read and printed.
  std::string text = nested(kMaxNesting);
  std::string printed = std::string(kMaxNesting - 1, '(') + "NIL" + std::string(kMaxNesting - 1, ')');
  EXPECT_EQ(parse_text(env, text), printed);
}

TEST(LispPrinter, UnnamedAtomsPrintTheirStableHash) {
  LispEnv env = new_env();
  EXPECT_EQ(unnamed_atom_text(0), "#0x0000000000000000");
  EXPECT_EQ(unnamed_atom_text(0xdeadbeef), "#0x00000000deadbeef");
  EXPECT_EQ(unnamed_atom_text(UINT64_MAX), "#0xffffffffffffffff");
  for (const Value& role : {env.constants().left, env.constants().right}) {
    std::string text = print_value(env, role);
    EXPECT_EQ(text, unnamed_atom_text(role.stable_hash()));
    EXPECT_EQ(text.size(), 19u);
  }
  Value p = env.cons(env.constants().left, env.constants().t).value();
  EXPECT_EQ(print_value(env, p), "(" + unnamed_atom_text(env.car(p)->stable_hash()) + " . T)");
}

TEST(LispPrinter, ListsDeeperThanTheLimitAreElided) {
  LispEnv env = new_env();
  Value v = env.constants().nil;
  for (uint32_t i = 0; i <= kMaxNesting; ++i) v = env.cons(v, env.constants().nil).value();
  // kMaxNesting + 1 lists around NIL: the innermost one is elided.
  EXPECT_EQ(print_value(env, v), std::string(kMaxNesting, '(') + "..." + std::string(kMaxNesting, ')'));
}

TEST(LispPrinter, AFailedReadEndsTheListItInterrupts) {
  auto store = testing::new_store();
  auto shared = std::make_unique<testing::SharedStore>(store);
  testing::SharedStore* views = shared.get();
  LispEnv env = LispEnv::make(Model::MODEL_64K_8BIT, std::move(shared), "default").value();
  Value list = read(env, "(A (B) C)");
  // The printer's reads in order, one view each: the atom test of the list, its first car
  // (chunk, clean-up), its first cdr (chunk, clean-up), the atom test of that cdr, and so on.
  std::string rest = unnamed_atom_text(env.cdr(list)->stable_hash());
  const std::pair<int, std::string> cases[] = {
      {1, unnamed_atom_text(list.stable_hash())},  // the atom test: an atom without a name
      {2, "()"},                                   // the first car
      {4, "(A)"},                                  // the first cdr
      {6, "(A . " + rest + ")"},                   // the atom test of that cdr: an atom, not NIL
  };
  for (const auto& [refused, printed] : cases) {
    views->views = 0;
    views->refused_views = {refused};
    EXPECT_EQ(print_value(env, list), printed) << refused;
  }
  views->refused_views.clear();
  EXPECT_EQ(print_value(env, list), "(A (B) C)");
}

// The interruptible printer asks before every item of a list, and stops there when asked to;
// print_value never asks. Items of (A (B C) D): A, (B C), B, C, D.
TEST(LispPrinter, AnInterruptEndsPrintingBeforeAnItem) {
  using testing::CountingPoll;
  LispEnv env = new_env();
  Value v = read(env, "(A (B C) D)");
  base::InterruptScope scope(CountingPoll::poll);
  for (int at = 1; at <= 6; ++at) {
    CountingPoll::reset(at);
    Result<std::string> r = print_value_interruptible(env, v);
    EXPECT_EQ(r.ok() ? *r : r.error().to_string(), at <= 5 ? "Cancelled: interrupted" : "(A (B C) D)") << at;
    EXPECT_EQ(CountingPoll::asks, std::min(at, 5));
  }
  CountingPoll::reset(1);
  EXPECT_EQ(print_value(env, v), "(A (B C) D)");
  EXPECT_EQ(CountingPoll::asks, 0);
}

}  // namespace reader_printer_test
}  // namespace quorvane::lisp
