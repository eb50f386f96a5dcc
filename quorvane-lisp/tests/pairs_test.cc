#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>

#include "quorvane/hv/operators.h"
#include "quorvane/hv/similarity.h"
#include "quorvane/lisp/env.h"
#include "quorvane/lisp/testing/lisp_testing.h"
#include "quorvane/memory/operations.h"

namespace quorvane::lisp {
namespace pairs_test {

using hv::Sparkle;
using testing::new_env;
using testing::parse_text;
using testing::read;

uint64_t items(LispEnv& env) { return memory::count_items(env.store()).value(); }

TEST(LispPairs, CarAndCdrGiveBackStoredValues) {
  LispEnv env = new_env();
  const LispEnv::Constants& c = env.constants();
  Value apple = read(env, "APPLE");
  Value list = read(env, "(X Y)");
  const std::pair<Value, Value> cases[] = {
      {apple, c.nil}, {c.t, c.f}, {c.nil, c.quote}, {list, apple}, {apple, list}, {list, list},
  };
  for (const auto& [a, d] : cases) {
    uint64_t before = items(env);
    Value p = env.cons(a, d).value();
    EXPECT_EQ(items(env), before + 1);  // one chunk per pair
    EXPECT_FALSE(env.is_atom(p));
    EXPECT_EQ(p->domain(), env.namespace_domain());
    EXPECT_EQ(env.car(p)->stable_hash(), a.stable_hash());
    EXPECT_EQ(env.cdr(p)->stable_hash(), d.stable_hash());
  }
  // Nested lists come back whole.
  Value nested = read(env, "((A B) (C (D E)) . F)");
  EXPECT_EQ(parse_text(env, "((A B) (C (D E)) . F)"), "((A B) (C (D E)) . F)");
  Value second = env.car(env.cdr(nested).value()).value();
  EXPECT_EQ(print_value(env, second), "(C (D E))");
}

// Pairs whose identities share an index id (their seeds' high halves) each come back whole:
// the clean-up of a car or cdr weighs each pair under the id by its own identity.
TEST(LispPairs, PairsThatShareAnIndexIdComeBackExact) {
  LispEnv env = new_env();
  testing::PairsInTwos twos;
  const Value a = read(env, "A"), b = read(env, "B"), c = read(env, "C"), d = read(env, "D");
  const Value p1 = env.cons(a, b).value(), p2 = env.cons(c, d).value();
  const Value q1 = env.cons(p1, p2).value(), q2 = env.cons(p2, p1).value();
  for (const auto& [x, y] : {std::pair{p1, p2}, std::pair{q1, q2}})
    ASSERT_EQ(x->pod().seed >> 32, y->pod().seed >> 32) << "the two share their id";
  const std::tuple<Value, Value, Value> cases[] = {{p1, a, b}, {p2, c, d}, {q1, p1, p2}, {q2, p2, p1}};
  for (const auto& [pair, car, cdr] : cases) {
    EXPECT_EQ(env.car(pair)->stable_hash(), car.stable_hash());
    EXPECT_EQ(env.cdr(pair)->stable_hash(), cdr.stable_hash());
  }
  EXPECT_EQ(print_value(env, q1), "((A . B) C . D)");
  EXPECT_EQ(print_value(env, q2), "((C . D) A . B)");

  // A walk by LABEL over a list, a copy and a member search, every pair of it in a two.
  std::string items;
  for (int i = 1; i <= 40; ++i) items += (i > 1 ? " E" : "E") + std::to_string(i);
  EXPECT_EQ(testing::eval_text(env, "((LABEL CP (LAMBDA (X) (COND ((ATOM X) X) (T (CONS (CAR X) (CP (CDR X))))))) "
                                    "(QUOTE (" + items + ")))"),
            "(" + items + ")");
  EXPECT_EQ(testing::eval_text(env, "((LABEL MEM (LAMBDA (X L) (COND ((ATOM L) F) ((EQ X (CAR L)) T) "
                                    "(T (MEM X (CDR L)))))) (QUOTE E40) (QUOTE (" + items + ")))"),
            "T");
}

TEST(LispPairs, ThePairCodeBundlesTheBoundPartsUnderTheIdentity) {
  LispEnv env = new_env();
  const LispEnv::Constants& c = env.constants();
  Value p = env.cons(c.t, c.f).value();
  memory::Chunk chunk = env.read_pair(p).value();
  EXPECT_EQ(chunk.code.kind(), hv::Kind::Parcel);
  EXPECT_EQ(chunk.id().node->seed128(), p->seed128());
  hv::Parcel expected = env.pair_code(p->seed128(), c.t, c.f);
  EXPECT_EQ(chunk.code.stable_hash(), hv::HyperBinaryKind(expected).stable_hash());
  EXPECT_EQ(chunk.note, "");
  EXPECT_FALSE(chunk.extra);
  EXPECT_FALSE(chunk.enable_semantic_indexing);
  EXPECT_FALSE(chunk.disable_id_indexing);
  // Half of the segments come from each part: unbinding a role agrees with its part there.
  EXPECT_EQ(hv::overlap(hv::HyperBinaryKind(hv::release(chunk.code, *c.left)), *c.t), 128u);
  EXPECT_EQ(hv::overlap(hv::HyperBinaryKind(hv::release(chunk.code, *c.right)), *c.f), 128u);
}

TEST(LispPairs, EqualContentsMakeDistinctPairs) {
  LispEnv env = new_env();
  const LispEnv::Constants& c = env.constants();
  Value p = env.cons(c.t, c.nil).value();
  Value q = env.cons(c.t, c.nil).value();
  EXPECT_NE(p->pod().seed, q->pod().seed);
  EXPECT_NE(p.stable_hash(), q.stable_hash());
  EXPECT_EQ(p->pod().word, "");
  EXPECT_EQ(p->pod().prewired, hv::Prewired::UNKNOWN);
}

TEST(LispPairs, ValuesNeverStoredComeBackUnresolved) {
  LispEnv env = new_env();
  const LispEnv::Constants& c = env.constants();
  Value p = env.cons(c.left, c.right).value();
  Value a = env.car(p).value();
  EXPECT_EQ(a->kind(), hv::Kind::Dart);
  EXPECT_NE(a.stable_hash(), c.left.stable_hash());
  EXPECT_EQ(a.stable_hash(), hv::HyperBinaryKind(hv::release(env.read_pair(p)->code, *c.left)).stable_hash());
  // The car of a symbol unbinds LEFT from the symbol's own chunk, whose code is the symbol.
  Value nil_car = env.car(c.nil).value();
  EXPECT_EQ(nil_car.stable_hash(), hv::HyperBinaryKind(hv::release(*c.nil, *c.left)).stable_hash());
  // A value found nowhere cleans up to itself.
  EXPECT_EQ(env.cleanup(a).stable_hash(), a.stable_hash());
  // LEFT has no chunk.
  Result<Value> left_car = env.car(c.left);
  ASSERT_FALSE(left_car.ok());
  EXPECT_EQ(left_car.error().to_string(), "NotFound: item not found");
}

TEST(LispPairs, AtomsAreEverythingButThisNamespacesStoredPairs) {
  LispEnv env = new_env();
  LispEnv other = new_env(Model::MODEL_64K_8BIT, "other");
  const LispEnv::Constants& c = env.constants();
  Value pair = read(env, "(A)");
  Value other_pair = read(other, "(A)");
  Value unstored = Sparkle::from_seed(env.model(), env.namespace_domain(), 12345);
  const std::pair<Value, bool> cases[] = {
      {c.t, true},
      {c.f, true},
      {c.nil, true},
      {c.left, true},
      {c.right, true},
      {read(env, "SYMBOL"), true},
      {env.car(env.cons(c.left, c.nil).value()).value(), true},  // a Dart
      {hv::HyperBinaryKind(hv::bind({*c.t, *c.f})), true},      // a Knot
      {other_pair, true},  // another namespace
      {unstored, true},    // this namespace, but no chunk
      {Sparkle::from_word(env.model(), env.definitions_domain(), "F"), true},
      {pair, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(env.is_atom(cases[i].first), cases[i].second) << i;
  // In its own environment it is a pair.
  EXPECT_FALSE(other.is_atom(other_pair));
}

TEST(LispPairs, InTheSymbolNamespaceSymbolsArePairs) {
  LispEnv env = new_env(Model::MODEL_64K_8BIT, "sym");
  EXPECT_EQ(env.namespace_domain(), env.symbol_domain());
  Value a = read(env, "A");
  EXPECT_FALSE(env.is_atom(a));
  EXPECT_FALSE(env.is_atom(env.constants().nil));
  EXPECT_TRUE(env.is_atom(env.constants().left));  // no chunk
}

}  // namespace pairs_test
}  // namespace quorvane::lisp
