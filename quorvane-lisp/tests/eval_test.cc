#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "quorvane/hv/operators.h"
#include "quorvane/lisp/env.h"
#include "quorvane/lisp/reader.h"
#include "quorvane/lisp/testing/lisp_testing.h"
#include "quorvane/memory/operations.h"

namespace quorvane::lisp {
namespace eval_test {

using testing::eval_text;
using testing::new_env;
using testing::read;

struct Case {
  const char* text;
  const char* result;
};

void expect_rows(LispEnv& env, std::initializer_list<Case> rows, bool full = false) {
  for (const Case& c : rows) EXPECT_EQ(eval_text(env, c.text, full), c.result) << c.text;
}

TEST(LispEval, SpecialForms) {
  LispEnv env = new_env();
  expect_rows(env, {
                       {"A", "A"},
                       {"T", "T"},
                       {"F", "F"},
                       {"NIL", "NIL"},
                       {"()", "NIL"},
                       {"(QUOTE (A B))", "(A B)"},
                       {"(QUOTE A B)", "A"},
                       {"(quote a)", "A"},
                       {"(LAMBDA (X) X)", "(LAMBDA (X) X)"},
                       {"(COND)", "NIL"},
                       {"(COND (F A))", "NIL"},
                       {"(COND (NIL A) (F B) (T C))", "C"},
                       {"(COND ((EQ A A) B) (T C))", "B"},
                       {"(COND ((EQ A B) B) (T C D))", "C"},
                       {"(COND (A B))", "NIL"},  // only T counts as true
                       {"(EQ A A)", "T"},
                       {"(EQ A B)", "F"},
                       {"(EQ (QUOTE (A)) (QUOTE (A)))", "F"},  // pairs are equal only to themselves
                       {"(ATOM A)", "T"},
                       {"(ATOM NIL)", "T"},
                       {"(ATOM (QUOTE (A)))", "F"},
                       {"(CAR (QUOTE (A B C)))", "A"},
                       {"(CDR (QUOTE (A B C)))", "(B C)"},
                       {"(CDR (QUOTE (A)))", "NIL"},
                       {"(CAR (CDR (QUOTE (A (B C) D))))", "(B C)"},
                       {"(CONS A B)", "(A . B)"},
                       {"(CONS A (QUOTE (B C)))", "(A B C)"},
                       {"(CONS (CAR (QUOTE (X))) (CDR (QUOTE (Y Z))))", "(X Z)"},
                   });
}

TEST(LispEval, ApplicationsAndLambdas) {
  LispEnv env = new_env();
  expect_rows(env, {
                       {"((LAMBDA (X) X) A)", "A"},
                       {"((LAMBDA (X Y) (CONS X Y)) A B)", "(A . B)"},
                       {"((LAMBDA (X Y) (CONS X Y)) A)", "(LAMBDA (Y) (CONS A Y))"},
                       {"((LAMBDA (X) (LAMBDA (Y) (CONS X Y))) A B)", "(A . B)"},
                       {"((LAMBDA (X) X))", "(LAMBDA (X) X)"},
                       {"((LAMBDA NIL A))", "(LAMBDA NIL A)"},
                       {"((LAMBDA (X) (QUOTE X)) A)", "A"},
                       {"((LAMBDA (X) (LAMBDA (X) X)) A)", "(LAMBDA (X) X)"},
                       {"((LAMBDA (X) (LAMBDA Y X)) A)", "(LAMBDA Y A)"},
                       {"((LAMBDA (X) (LAMBDA X X)) A)", "(LAMBDA X X)"},  // a single symbol shadows too
                       {"((LAMBDA (X) (CAR X)) (QUOTE (P Q)))", "P"},
                       {"((LAMBDA (X) X) (QUOTE (P Q)))", "(P Q)"},  // evaluated again: a form of P
                       {"(G A)", "(G A)"},
                       {"((CAR (QUOTE (G))) A)", "(G A)"},
                       {"(((LAMBDA (X) X) (QUOTE (LAMBDA (Y) (CONS Y Y)))) A)", "(A . A)"},
                   });
}

TEST(LispEval, LabelAndRecursion) {
  LispEnv env = new_env();
  expect_rows(env, {
                       {"(LABEL F (LAMBDA (X) (F X)))", "(LAMBDA (X) ((LABEL F (LAMBDA (X) (F X))) X))"},
                       {"((LABEL F (LAMBDA (X) (COND ((ATOM X) X) (T (F (CDR X)))))) (QUOTE (A B)))", "NIL"},
                       {"((LABEL F (LAMBDA (X) (COND ((ATOM X) X) (T (F (CDR X)))))) (QUOTE (A B . C)))", "C"},
                       // The last item of a list.
                       {"((LABEL L (LAMBDA (X) (COND ((ATOM (CDR X)) (CAR X)) (T (L (CDR X)))))) "
                        "(QUOTE (A B C D)))",
                        "D"},
                   });
}

TEST(LispEval, DefinitionsAreStoredAndLookedUpByName) {
  LispEnv env = new_env();
  uint64_t before = memory::count_items(env.store()).value();
  expect_rows(env, {{"(DEFINE F (LAMBDA (X) X))", "NIL"}, {"(F A)", "A"}});
  Value id = hv::Sparkle::from_word(env.model(), env.definitions_domain(), "F");
  EXPECT_TRUE(env.read_pair(id).ok());
  EXPECT_EQ(print_value(env, env.lookup_definition(read(env, "F")).value()), "(LAMBDA (X) X)");
  expect_rows(env, {
                       {"(DEFINE F (LAMBDA (X Y) (CONS Y X)))", "NIL"},  // replaces the first
                       {"(F A B)", "(B . A)"},
                       {"(DEFINE SECOND (LAMBDA (L) (CAR (CDR L))))", "NIL"},
                       {"(SECOND (QUOTE (P Q R)))", "Q"},
                   });
  // One definition chunk per name, kept under the name's key.
  EXPECT_EQ(env.lookup_definition(read(env, "UNBOUND_NAME")).error().to_string(), "NotFound: item not found");
  EXPECT_EQ(env.lookup_definition(env.constants().left).error().to_string(), "NotFound: unknown function");
  EXPECT_GT(memory::count_items(env.store()).value(), before);
}

TEST(LispEval, FullEvaluationStopsAtAFixedPoint) {
  LispEnv env = new_env();
  expect_rows(env, {{"(QUOTE A)", "A"}});
  expect_rows(env,
              {
                  {"(QUOTE A)", "(QUOTE A)"},
                  {"A", "A"},
                  {"(LAMBDA (X) X)", "(LAMBDA (X) X)"},
                  {"(CAR (QUOTE (A B)))", "A"},
                  {"((LAMBDA (X) (QUOTE (CAR (QUOTE (X))))) Y)", "Y"},  // passes: (CAR (QUOTE (Y))), Y
                  {"(CDR (QUOTE (A (QUOTE B))))", "(B)"},  // ((QUOTE B)) applies B, which gives (B)
                  {"(CONS (QUOTE CAR) (QUOTE ((QUOTE (A B)))))", "A"},  // (CAR (QUOTE (A B))), then A
                  {"(G A)", "(G A)"},
              },
              true);
}

TEST(LispEval, OnlyTheFirstHundredArgumentsArePassedOn) {
  LispEnv env = new_env();
  std::string params, args;
  for (int i = 1; i <= 101; ++i) params += " X" + std::to_string(i);
  for (int i = 1; i <= 100; ++i) args += " A" + std::to_string(i);
  // The 101st argument would define G if it were evaluated.
  std::string text = "((LAMBDA (" + params + ") X101)" + args + " (DEFINE G (QUOTE (LAMBDA () DEFINED))))";
  EXPECT_EQ(eval_text(env, text), "(LAMBDA (X101) X101)");
  EXPECT_EQ(eval_text(env, "(G)"), "(G)");
  Result<std::vector<Value>> items = env.list_items(read(env, "(" + args + args + ")"));
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(items->size(), 100u);
}

TEST(LispEval, ValuesTakenApartMustBeSparkles) {
  // The car of a symbol is noise, and about one draw of pair identities in 10^4 stores a pair
  // that this noise lands near: the identities are fixed here, so the test asks the same every run.
  set_pair_seed_source([n = uint64_t(0)]() mutable { return ++n * 0x9E3779B97F4A7C15; });
  struct Unset {
    ~Unset() { set_pair_seed_source(nullptr); }
  } unset;
  LispEnv env = new_env();
  Value knot = hv::HyperBinaryKind(hv::bind({*env.constants().t, *env.constants().f}));
  Value list = read(env, "(A B)");
  EXPECT_EQ(env.eval(knot)->stable_hash(), knot.stable_hash());  // an atom
  std::vector<Value> args{list};
  for (Result<Value> r : {env.eval_define(knot), env.eval_label(knot), env.eval_lambda(knot, args)})
    EXPECT_EQ(r.error().to_string(), "FailedPrecondition: expected Sparkle");
  EXPECT_EQ(env.eval_cond(knot)->stable_hash(), env.constants().nil.stable_hash());  // an atom: no clauses
  EXPECT_EQ(expect_sparkle(knot).error().to_string(), "FailedPrecondition: expected Sparkle");
  EXPECT_TRUE(expect_sparkle(list).ok());
  // The car of a symbol is an unresolved vector, which CAR cannot take apart.
  EXPECT_EQ(eval_text(env, "(CAR (CAR (QUOTE A)))"), "eval error: FailedPrecondition: expected Sparkle");
}

TEST(LispEval, SubstitutionAndMembership) {
  LispEnv env = new_env();
  Value x = read(env, "X"), y = read(env, "Y"), a = read(env, "A");
  EXPECT_EQ(env.substitute(y, x, a)->stable_hash(), y.stable_hash());
  EXPECT_EQ(env.substitute(x, x, a)->stable_hash(), a.stable_hash());
  Value list = read(env, "(P (Q X) . X)");
  Value copy = env.substitute(list, y, a).value();
  EXPECT_NE(copy.stable_hash(), list.stable_hash());  // rebuilt with new identities
  EXPECT_EQ(print_value(env, copy), "(P (Q X) . X)");
  EXPECT_EQ(print_value(env, env.substitute(list, x, a).value()), "(P (Q A) . A)");
  Value shadowing = read(env, "(LAMBDA (Y X) (CONS X Y))");
  EXPECT_EQ(env.substitute(shadowing, x, a)->stable_hash(), shadowing.stable_hash());
  Value quoted = read(env, "(QUOTE (X (LAMBDA (X) X) (LABEL X X)))");
  EXPECT_EQ(print_value(env, env.substitute(quoted, x, a).value()), "(QUOTE (A (LAMBDA (X) X) (LABEL A A)))");

  EXPECT_TRUE(env.is_member(x, read(env, "(Y X)")));
  EXPECT_TRUE(env.is_member(x, read(env, "(Y . X)")));
  EXPECT_TRUE(env.is_member(x, x));
  EXPECT_TRUE(env.is_member(env.constants().nil, read(env, "(Y)")));
  EXPECT_FALSE(env.is_member(x, read(env, "(Y (X))")));
  EXPECT_FALSE(env.is_member(x, env.constants().left));
}

// A recursion without end is refused at the bound, whether it goes on through tail positions
// (F: the body of its definition, which takes no native stack) or through nested calls (G: the
// argument of ATOM); the environment goes on.
TEST(LispEval, RecursionWithoutEndExceedsTheDepthAndTheEnvironmentGoesOn) {
  LispEnv env = new_env();
  expect_rows(env, {
                       {"(DEFINE F (F))", "NIL"},
                       {"(DEFINE G (ATOM (G)))", "NIL"},
                       {"(F)", "eval error: ResourceExhausted: recursion depth exceeded"},
                       {"(G)", "eval error: ResourceExhausted: recursion depth exceeded"},
                       {"(CAR (QUOTE (A B)))", "A"},
                       {"((LABEL F (LAMBDA (X) (COND ((ATOM X) X) (T (F (CDR X)))))) (QUOTE (A B)))", "NIL"},
                   });
}

// A thousand nested calls answer: a chain of definitions, each consing its item onto the list
// the next one yields (two levels each, and a native one).
TEST(LispEval, AThousandNestedCallsAnswer) {
  LispEnv env = new_env();
  std::string items;
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(eval_text(env, "(DEFINE C" + n + " (CONS I" + n + " (C" + std::to_string(i + 1) + ")))"), "NIL");
    items += (i ? " I" : "I") + n;
  }
  ASSERT_EQ(eval_text(env, "(DEFINE C1000 NIL)"), "NIL");
  EXPECT_EQ(eval_text(env, "(C0)"), "(" + items + ")");
}

// Runs `body` on a new thread whose stack is `bytes` long, and waits for it.
void on_thread_with_stack(size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// The same programs on a thread whose stack holds only a few hundred levels: what would run the
// stack out is refused, with the same record, and the thread goes on evaluating.
TEST(LispEval, RecursionIsRefusedBeforeTheStackRunsOut) {
  LispEnv env = new_env();
  expect_rows(env, {{"(DEFINE G (ATOM (G)))", "NIL"}});
  std::vector<std::string> shown;
  on_thread_with_stack(kStackReserve + (size_t(256) << 10), [&] {
    for (const char* text : {"(G)", "(CDR (QUOTE (A B)))"}) shown.push_back(eval_text(env, text));
  });
  EXPECT_EQ(shown, (std::vector<std::string>{"eval error: ResourceExhausted: recursion depth exceeded", "(B)"}));
}

// Substitution nests one level per level of the structure, the atom at the bottom included: a
// structure nested deeper than the reader reads is copied whole, one nested as deep as the bound
// is refused, and one within the bound is refused on a stack too small for it.
TEST(LispEval, SubstitutionIntoDeepStructuresIsBounded) {
  LispEnv env = new_env();
  Value x = read(env, "X"), a = read(env, "A");
  auto nested = [&](uint32_t depth) {
    Value v = x;
    for (uint32_t i = 0; i < depth; ++i) v = env.cons(v, env.constants().nil).value();
    return v;
  };
  Value copy = env.substitute(nested(kMaxNesting + 1), x, a).value();
  for (uint32_t i = 0; i <= kMaxNesting; ++i) copy = env.car(copy).value();
  EXPECT_EQ(copy.stable_hash(), a.stable_hash());
  Value deep = nested(kMaxEvalDepth);
  EXPECT_EQ(env.substitute(deep, x, a).error().to_string(), "ResourceExhausted: recursion depth exceeded");
  Value within_bound = env.car(deep).value();
  std::string on_small_stack;
  on_thread_with_stack(kStackReserve + (size_t(256) << 10),
                       [&] { on_small_stack = env.substitute(within_bound, x, a).error().to_string(); });
  EXPECT_EQ(on_small_stack, "ResourceExhausted: recursion depth exceeded");
}

// An interrupt ends evaluation at whichever level or store write it comes: the call fails with
// its own record, the writes made before it stay (the definition of K, once its write is past),
// and the environment answers the next call.
TEST(LispEval, AnInterruptEndsEvaluationAndKeepsWhatWasWritten) {
  using testing::CountingPoll;
  const std::string program = "(CONS (DEFINE K (QUOTE (A))) ((LAMBDA (X) (CONS X X)) B))";
  auto run = [&](LispEnv& env, int stop_at) {
    Value v = read(env, program);
    CountingPoll::reset(stop_at);
    base::InterruptScope scope(CountingPoll::poll);
    return env.eval(v);
  };
  int asks = 0;
  {
    LispEnv env = new_env();
    Result<Value> r = run(env, 0);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(print_value(env, *r), "(NIL B . B)");
    asks = CountingPoll::asks;
  }
  ASSERT_GT(asks, 10);
  std::vector<bool> kept;
  for (int at = 1; at <= asks; ++at) {
    LispEnv env = new_env();
    Result<Value> r = run(env, at);
    EXPECT_EQ(r.ok() ? print_value(env, *r) : r.error().to_string(), "Cancelled: interrupted") << at;
    EXPECT_EQ(CountingPoll::asks, at);  // nothing asks after the interrupt
    const std::string k = eval_text(env, "(K)");
    EXPECT_TRUE(k == "(A)" || k == "(K)") << k;
    kept.push_back(k == "(A)");
    EXPECT_EQ(eval_text(env, "(CDR (QUOTE (A B)))"), "(B)") << at;
  }
  // Not kept when the interrupt came first; kept from some write on, and from then on always.
  EXPECT_FALSE(kept.front());
  EXPECT_TRUE(kept.back());
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
}

}  // namespace eval_test
}  // namespace quorvane::lisp
