/*
 * Checks that a Knot's content is the bind of its parts, and that part order, powers, expansion,
 * lazy equality and display text follow from the list of parts it keeps. Expected hashes come from
 * bind_direct over the parts' cores, or from applying an exponent to the Knot's own core, so the
 * lazily computed content is held against a direct computation. Building a Knot from parts
 * computes nothing; the first core() or stable_hash() on its node does. Checks on is_cached() and
 * on stops therefore depend on when the content is first read.
 */
#include "quorvane/hv/knot.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include "base/stop.h"
#include "quorvane/hv/bind.h"
#include "quorvane/hv/hyper_binary_kind.h"

namespace quorvane::hv {
namespace hv_knot_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;

HyperBinaryKind word(std::string_view w, Model m = M1) { return Sparkle::from_word(m, Domain::from_name("k"), w); }

// The empty seed does not affect the result: the hash covers content only, so it can be compared
// with Knots of any seed.
uint64_t bind_hash(std::vector<HyperBinaryKind> values) {
  std::vector<SparseSegmented> cores;
  for (auto& v : values) cores.push_back(v.core());
  return bind_direct(Domain(), Pod(), cores).stable_hash();
}

TEST(Knot, NeedsAPart) {
  EXPECT_EQ(stop_message([] { (void)Knot::make(Seed128(), {}); }), "Knot: no parts");
}

TEST(Knot, ContentIsTheBindOfItsParts) {
  for (Model m : kAllModels) {
    std::vector<HyperBinaryKind> parts = {word("a", m), word("b", m), word("c", m)};
    Knot k = Knot::make(Seed128(Domain::from_name("s"), Pod::from_word("t")), parts);
    // Has to come before core(), which computes and caches the content.
    EXPECT_FALSE(k.node->is_cached());
    auto c = k.node->core();
    EXPECT_EQ(c.stable_hash(), bind_hash(parts));
    EXPECT_EQ(c.domain().name, "s");
    EXPECT_EQ(c.pod().word, "t");
    EXPECT_EQ(c.model(), m);
  }
}

TEST(Knot, PartsSortedByDescendingExponent) {
  // The expected order compares numerators first, then denominators, larger first: (2,1), (1,2),
  // (1,1), (-1,1). So d at 1/2 goes before a at 1/1, although 1/2 is the smaller number.
  Knot k = Knot::make(Seed128(), {word("a"), word("b").power(2, 1), word("c").power(-1, 1), word("d").power(1, 2)});
  std::vector<std::string> order;
  for (const auto& p : k.parts) order.push_back(p.pod().word);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "d", "a", "c"}));
  // An identity part counts as 1/1 and equal exponents keep their order.
  Knot k2 = Knot::make(Seed128(), {word("x").power(-1, 1), Sparkle::identity(M1), word("y")});
  EXPECT_EQ(k2.parts[0].kind(), Kind::Sparkle);
  EXPECT_TRUE(k2.parts[0].node()->is_fixed_identity());
  EXPECT_EQ(k2.parts[1].pod().word, "y");
  EXPECT_EQ(k2.parts[2].pod().word, "x");
}

TEST(Knot, ExpandAppendsAndKeepsTheSeed) {
  Seed128 seed(Domain::from_name("s"), Pod::from_word("t"));
  Knot k = Knot::make(seed, {word("a"), word("b")});
  Knot same = Knot::expand(k, {});
  // With nothing to add, the node itself is shared, not rebuilt with equal content.
  EXPECT_EQ(same.node, k.node);
  Knot e = Knot::expand(k, {word("c").power(3, 1)});
  ASSERT_EQ(e.parts.size(), 3u);
  EXPECT_EQ(e.parts[2].pod().word, "c");  // not sorted again
  EXPECT_EQ(e.node->domain().name, "s");
  // make sorts c^3 to the front while expand leaves it last. The hashes still agree because the
  // bind does not depend on the order of its parts.
  EXPECT_EQ(e.node->stable_hash(), Knot::make(seed, {word("a"), word("b"), word("c").power(3, 1)}).node->stable_hash());
  EXPECT_NE(e.node, k.node);
  EXPECT_EQ(stop_message([&] { (void)Knot::expand(k, {word("z", Model::MODEL_1M_10BIT)}).node->core(); }),
            "model mismatch");
}

TEST(Knot, Powers) {
  Knot k = Knot::make(Seed128(), {word("a"), word("b").power(2, 1)});
  // An exponent equal to one, also when written -4/-4, returns the same node, so content already
  // computed stays shared.
  EXPECT_EQ(k.power(1, 1).node, k.node);
  EXPECT_EQ(k.power(-4, -4).node, k.node);
  // make stored b^2, a^1. The power gives a^-1 and b^-2, and the descending sort puts -1 before
  // -2.
  Knot inv = k.power(-1, 1);
  ASSERT_EQ(inv.parts.size(), 2u);
  EXPECT_EQ(inv.parts[0].exponent(), (Exponent{-1, 1}));  // a^-1 before b^-2
  EXPECT_EQ(inv.parts[1].exponent(), (Exponent{-2, 1}));
  EXPECT_EQ(inv.node->stable_hash(), k.node->core().apply_exponent(-1, 1).stable_hash());
  // Offsets and their negations cancel, so a Knot bound with its inverse must be the identity.
  SparseSegmented both[] = {k.node->core(), inv.node->core()};
  EXPECT_TRUE(bind_direct(Domain(), Pod(), both).is_identity());
  Knot z = k.power(0, 3);
  EXPECT_TRUE(z.parts.empty());
  EXPECT_TRUE(z.node->is_fixed_identity());
  // A further power of the fixed identity has nothing to change and keeps the node.
  EXPECT_EQ(z.power(2, 1).node, z.node);
  EXPECT_EQ(stop_message([&] { (void)k.power(1, 0); }), "hv::Exponent::new: zero denominator");
}

TEST(Knot, NegativePowersReverseBeforeSorting) {
  // Equal exponents after the power: the reversal alone decides the order.
  Knot k = Knot::make(Seed128(), {word("a"), word("b"), word("c")});
  Knot inv = k.power(-1, 1);
  std::vector<std::string> order;
  for (const auto& p : inv.parts) order.push_back(p.pod().word);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
  // A positive power keeps the order; the sign of the numerator as passed decides.
  order.clear();
  // -2/-1 equals 2, so the parts end with positive exponents, yet they are reversed because the
  // numerator passed is negative.
  for (const auto& p : k.power(-2, -1).parts) order.push_back(p.pod().word);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
  order.clear();
  for (const auto& p : k.power(3, 1).parts) order.push_back(p.pod().word);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(k.power(3, 1).node->stable_hash(), k.node->core().apply_exponent(3, 1).stable_hash());
  EXPECT_EQ(inv.node->domain(), k.node->domain());
}

TEST(Knot, ExpandTwiceAndExpandAZeroPower) {
  Seed128 seed(Domain::from_name("s"), Pod::from_word("t"));
  // d^2 would come first if either expansion sorted; added parts stay in the order given.
  Knot e = Knot::expand(Knot::expand(Knot::make(seed, {word("a")}), {word("b")}), {word("c"), word("d").power(2, 1)});
  std::vector<std::string> order;
  for (const auto& p : e.parts) order.push_back(p.pod().word);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(e.node->pod().word, "t");
  // The exponent 2 belongs to the part d; the Knot's own stays 1/1.
  EXPECT_EQ(e.node->stored_exponent(), Exponent());
  EXPECT_EQ(e.node->stable_hash(), bind_hash({word("a"), word("b"), word("c"), word("d").power(2, 1)}));
  // A zero power has no parts; expanding it binds only the added parts.
  Knot z = Knot::make(seed, {word("a")}).power(0, 1);
  Knot ez = Knot::expand(z, {word("x"), word("y")});
  EXPECT_EQ(ez.parts.size(), 2u);
  EXPECT_EQ(ez.node->stable_hash(), bind_hash({word("x"), word("y")}));
  // The seed outlasts both the zero power and the expansion.
  EXPECT_EQ(ez.node->domain().name, "s");
}

TEST(Knot, SinglePartAndIdentityParts) {
  Knot one = Knot::make(Seed128(Domain::from_name("s"), Pod()), {word("a")});
  auto c = one.node->core();
  // One part passes its content through unchanged, but the result carries the Knot's seed, not the
  // part's.
  EXPECT_EQ(c.stable_hash(), word("a").stable_hash());
  EXPECT_EQ(c.domain().name, "s");
  // An identity and a zero power both add nothing to the bind, leaving a alone.
  Knot with_id = Knot::make(Seed128(), {word("a"), Sparkle::identity(M1), word("b").power(0, 1)});
  EXPECT_EQ(with_id.node->stable_hash(), word("a").stable_hash());
  Knot all_id = Knot::make(Seed128(), {Sparkle::identity(M1), Sparkle::identity(M1)});
  EXPECT_TRUE(all_id.node->core().is_identity());
}

TEST(Knot, LazyEqualityIgnoresTheSeed) {
  Knot a = Knot::make(Seed128(Domain::from_name("one"), Pod()), {word("a"), word("b")});
  Knot b = Knot::make(Seed128(Domain::from_name("two"), Pod::from_word("x")), {word("a"), word("b")});
  EXPECT_TRUE(Knot::equal_lazy(a, b));
  // The comparison must decide from the parts without computing the content.
  EXPECT_FALSE(a.node->is_cached());
  // Both orders bind to the same content, but parts are compared in sequence. A false result means
  // equality was not shown, not that the contents differ.
  EXPECT_FALSE(Knot::equal_lazy(a, Knot::make(Seed128(), {word("b"), word("a")})));
  EXPECT_FALSE(Knot::equal_lazy(a, Knot::make(Seed128(), {word("a")})));
  EXPECT_FALSE(Knot::equal_lazy(a, Knot::make(Seed128(), {word("a"), word("c")})));
  Knot big = Knot::make(Seed128(), {word("a", Model::MODEL_1M_10BIT), word("b", Model::MODEL_1M_10BIT)});
  EXPECT_FALSE(Knot::equal_lazy(a, big));
  // Zero powers of any two Knots of one model hold the identity and are equal.
  EXPECT_TRUE(HyperBinaryKind::equal_lazy(a.power(0, 1), Knot::make(Seed128(), {word("q")}).power(0, 7)));
}

TEST(Knot, MixedModelsStopWhenRead) {
  // make accepts mixed models; the stop comes only when the content is read, whichever model is
  // first.
  Knot k = Knot::make(Seed128(), {word("a"), word("b", Model::MODEL_4G_16BIT)});
  EXPECT_EQ(stop_message([&] { (void)k.node->stable_hash(); }), "model mismatch");
  Knot big_first = Knot::make(Seed128(), {word("b", Model::MODEL_4G_16BIT), word("a")});
  EXPECT_EQ(stop_message([&] { (void)big_first.node->stable_hash(); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { (void)collect_packed(M1, big_first.parts); }), "model mismatch");
}

TEST(Knot, CollectPacked) {
  std::vector<HyperBinaryKind> parts = {word("a"), Sparkle::identity(M1)};
  auto bufs = collect_packed(M1, parts);
  // There is one buffer for each part, in order. An identity keeps its place as an empty buffer,
  // so indexes still match the parts.
  ASSERT_EQ(bufs.size(), 2u);
  EXPECT_EQ(bufs[0].size(), 256u);
  EXPECT_TRUE(bufs[1].empty());
}

TEST(Knot, Display) {
  HyperBinaryKind k = Knot::make(Seed128(), {Sparkle::from_word(M1, Domain(), "a"), Sparkle::from_word(M1, Domain(), "b")});
  EXPECT_EQ(k.display_text(), "🪢{✨:🌱a x ✨:🌱b}");
  EXPECT_EQ(k.power(0, 1).display_text(), "🪢{}");
  // The power is shown on each part, in reversed order, and not on the Knot as a whole.
  EXPECT_EQ(k.power(-1, 1).display_text(), "🪢{✨:🌱b💪-1 x ✨:🌱a💪-1}");
  HyperBinaryKind nested = Knot::make(
      Seed128(), {Sparkle::from_word(M1, Domain(), "a"),
                  Parcel::from_members(Seed128(), {Sparkle::from_word(M1, Domain(), "b"), Sparkle::identity(M1)})});
  EXPECT_EQ(nested.display_text(), "🪢{✨:🌱a x 🎁:✨:🌱b + ✨:IDENT}");
}

}  // namespace hv_knot_test
}  // namespace quorvane::hv
