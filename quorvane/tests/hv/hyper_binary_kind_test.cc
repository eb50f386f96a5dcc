/*
 * Exercises the common handle that can hold any kind of vector and answers through its node.
 * Copies share that node, so content or a hash computed through one handle is seen by the others,
 * and compacting one empties the cache for all of them. The tests follow this shared state through
 * lazy equality, powers, the walk over children and overlap counting. Many of them depend on
 * whether a hash has been asked for yet, so the order of their calls matters.
 */
#include "quorvane/hv/hyper_binary_kind.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include <atomic>
#include <string>
#include <vector>

#include "base/stop.h"

namespace quorvane::hv {
namespace hv_hyper_binary_kind_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;

Sparkle word(std::string_view w, Model m = M1) { return Sparkle::from_word(m, Domain::from_name("test"), w); }

TEST(HyperBinaryKind, KindsInDeclarationOrder) {
  EXPECT_EQ(HyperBinaryKind(SparseSegmented::identity(M1)).kind(), Kind::SparseSegmented);
  EXPECT_EQ(HyperBinaryKind(word("a")).kind(), Kind::Sparkle);
  EXPECT_EQ(HyperBinaryKind(Knot::make(Seed128(), {word("a")})).kind(), Kind::Knot);
  EXPECT_EQ(HyperBinaryKind(Parcel::from_members(Seed128(), {word("a")})).kind(), Kind::Parcel);
  EXPECT_EQ(HyperBinaryKind(Cyclone::make(M1, Seed128(), 4).value()).kind(), Kind::Cyclone);
  // Fixes the number as well as the name: a kind inserted before Learner would shift it and fail
  // here.
  EXPECT_EQ(int(Kind::Learner), 9);
  EXPECT_STREQ(kind_name(Kind::Octopus), "Octopus");
}

TEST(HyperBinaryKind, LazyEqualityNeedsAKnownHash) {
  HyperBinaryKind s = word("cat");
  HyperBinaryKind fresh_copy_of_content = Sparkle::from_word(M1, Domain::from_name("test"), "cat").node->core();
  HyperBinaryKind t = word("cat");  // a separate node, not computed yet
  // The hash of t is not known yet, so the lazy comparison cannot confirm equal content and says
  // false. equal on the next line does the work needed to decide.
  EXPECT_FALSE(HyperBinaryKind::equal_lazy(t, fresh_copy_of_content));
  EXPECT_TRUE(HyperBinaryKind::equal(t, fresh_copy_of_content));
  (void)t.stable_hash();
  EXPECT_TRUE(HyperBinaryKind::equal_lazy(t, fresh_copy_of_content));
  EXPECT_TRUE(HyperBinaryKind::equal(s, t));
}

TEST(HyperBinaryKind, CopiesShareTheNode) {
  HyperBinaryKind s = word("x");
  HyperBinaryKind copy = s.clone();
  EXPECT_EQ(copy.node(), s.node());
  (void)copy.stable_hash();
  // A known hash of 0 stands for not computed yet. The hash was asked for through the copy, and s
  // sees it because the node is shared.
  EXPECT_NE(s.known_hash(), 0u);
  HyperBinaryKind to = s.to_kind();
  EXPECT_EQ(to.node(), s.node());
  for (auto [n, d] : {std::pair<int64_t, int64_t>{3, 3}, {-2, -2}, {0, 0}}) {
    EXPECT_EQ(s.power(n, d).node(), s.node()) << n << "/" << d;
  }
  EXPECT_EQ(stop_message([&] { (void)word("fresh").power(1, 0); }), "hv::Exponent::new: zero denominator");
}

TEST(HyperBinaryKind, CompactForgetsOnlyRecomputableContent) {
  HyperBinaryKind id = Sparkle::identity(M1);
  HyperBinaryKind zero = word("z").power(0, 1);
  // Identities have to keep their content through compact, whether made directly or reached by a
  // zero power.
  id.compact();
  zero.compact();
  EXPECT_TRUE(id.node()->is_cached());
  EXPECT_TRUE(zero.node()->is_cached());
  HyperBinaryKind a = word("a");
  // a goes into the knot by sharing its node, so hashing k also fills the cache of a, and
  // compacting k empties it again.
  HyperBinaryKind k = Knot::make(Seed128(), {a, word("b")});
  uint64_t h = k.stable_hash();
  EXPECT_TRUE(a.node()->is_cached());
  k.compact();
  EXPECT_FALSE(k.node()->is_cached());
  EXPECT_FALSE(a.node()->is_cached());  // parts are compacted too (a shares the part's node)
  EXPECT_EQ(k.stable_hash(), h);
  EXPECT_EQ(k.core().stable_hash(), h);
}

TEST(HyperBinaryKind, ForEachChildWalksEveryKindInOrder) {
  const HyperBinaryKind a = word("a"), b = word("b");
  // The learner starts from a and then bundles b, so its walk is expected to give both in that
  // order.
  Learner learner = Learner::make(M1, Seed128(), -1, &a);
  ASSERT_TRUE(learner.bundle(b).ok());
  struct Case {
    HyperBinaryKind value;
    std::vector<std::string> children;  // display texts, in walk order
  };
  const std::string ta = a.display_text(), tb = b.display_text();
  const Case cases[] = {
      {SparseSegmented::identity(M1), {}},
      {word("s"), {}},
      {Cyclone::make(M1, Seed128(), 4).value(), {}},
      {Knot::make(Seed128(), {a, b}), {ta, tb}},
      {Parcel::from_members(Seed128(), {b, a}), {tb, ta}},
      {Set::from_members(Seed128(), {a, b}), {ta, tb}},
      {Sequence::from_members(Seed128(), 3, {b, a}), {tb, ta}},
      {Octopus::from_members(Seed128(), {Pod::from_word("k"), Pod::from_word("l")}, {a, b}), {ta, tb}},
      {Dart::from_tail_head(Seed128(), a, b), {ta, tb}},
      {learner, {ta, tb}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    for_each_child(c.value, [&](const HyperBinaryKind& child) { seen.push_back(child.display_text()); });
    EXPECT_EQ(seen, c.children) << kind_name(c.value.kind());
    // Compaction follows the same walk: every Sparkle inside forgets its content.
    for_each_child(c.value, [](const HyperBinaryKind& child) { (void)child.stable_hash(); });
    // The children were computed just before, so finding them uncached afterwards is the work of
    // compact and not of children that were never read.
    c.value.compact();
    for_each_child(c.value, [&](const HyperBinaryKind& child) {
      EXPECT_FALSE(child.node()->is_cached()) << kind_name(c.value.kind()) << " " << child.display_text();
    });
  }
}

TEST(HyperBinaryKind, ExponentPerKind) {
  auto c = SparseSegmented::from_offsets(M1, std::vector<uint32_t>(256, 3));
  c.set_exponent({5, 2});
  EXPECT_EQ(HyperBinaryKind(c).exponent(), (Exponent{5, 2}));
  // Powering a bare core gives content whose exponent is back at 1/1, even though c carried 5/2. A
  // Sparkle instead records the power it was raised to.
  EXPECT_EQ(HyperBinaryKind(c).power(2, 1).exponent(), Exponent());
  EXPECT_EQ(HyperBinaryKind(word("e")).power(-1, 2).exponent(), (Exponent{-1, 2}));
}

TEST(HyperBinaryKind, CycloneOfPeriodOneReportsItsExponentUntilComputed) {
  HyperBinaryKind c = Cyclone::make(M1, Seed128(Domain::from_name("d"), Pod()), 1).value();
  // Before computing, the exponent comes from the recipe, here 2/1. Computing finds the identity,
  // since period 1 has only zero offsets, and from then on the exponent reads 1/1.
  HyperBinaryKind p = c.power(2, 1);
  EXPECT_EQ(p.exponent(), (Exponent{2, 1}));
  EXPECT_EQ(p.stable_hash(), identity_hash(M1));
  EXPECT_EQ(p.exponent(), Exponent());
}

TEST(HyperBinaryKind, InterfaceAnswersFromTheNode) {
  HyperBinaryKind s = word("w", Model::MODEL_16M_12BIT);
  EXPECT_EQ(s.model(), Model::MODEL_16M_12BIT);
  EXPECT_EQ(s.width(), 16777216u);
  EXPECT_EQ(s.cardinality(), 4096u);
  EXPECT_EQ(s.domain().name, "test");
  EXPECT_EQ(s.pod().word, "w");
  EXPECT_EQ(s.seed128().pod.word, "w");
  // None of the questions above needed the content, so the hash is still unknown here.
  EXPECT_EQ(s.known_hash(), 0u);
  ContentView v = s.content();
  EXPECT_EQ(v->stable_hash(), s.stable_hash());
}

TEST(Overlap, LazyEqualityGivesFullOverlapWithoutComputing) {
  HyperBinaryKind s = word("o");
  // This domain has the same id but no name, and that is enough for lazy equality. The overlap is
  // then all 256 segments, with no offsets read.
  HyperBinaryKind same = Sparkle::from_word(M1, Domain::from_id(Domain::from_name("test").id), "o");
  EXPECT_EQ(HyperBinaryKind::overlap(s, same), 256u);
  EXPECT_FALSE(s.node()->is_cached());
  HyperBinaryKind other = word("p");
  uint32_t ov = HyperBinaryKind::overlap(s, other);
  auto a = s.core().offsets(), b = other.core().offsets();
  // Counts by hand the segments where both offsets agree, as the reference for the three ways of
  // asking for an overlap.
  uint32_t want = 0;
  for (size_t i = 0; i < a.size(); ++i) want += a[i] == b[i];
  EXPECT_EQ(ov, want);
  EXPECT_EQ(node_overlap(*s.node(), other), want);
  EXPECT_EQ(s.overlap_core(M1, other.core()), want);
  EXPECT_EQ(node_overlap(*s.node(), s), 256u);
  // A vector of another model has a different number of segments, so overlap stops instead of
  // counting over a common part.
  HyperBinaryKind ten = word("t", Model::MODEL_1M_10BIT);
  EXPECT_EQ(stop_message([&] { (void)HyperBinaryKind::overlap(s, ten); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { (void)node_overlap(*s.node(), ten); }), "model mismatch");
}

}  // namespace hv_hyper_binary_kind_test
}  // namespace quorvane::hv
