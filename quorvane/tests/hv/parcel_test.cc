/*
 * Checks how a Parcel is built, compared, raised to a power and shown. `from_members` gives equal
 * shares without weights, `make` checks and normalises weights, and `build` takes them as given. A
 * Parcel's content is computed on first request and then cached, and lazy equality uses hashes
 * only when both sides have them. The order of calls therefore matters here: asking for a core or
 * a hash changes what a later comparison looks at.
 */
#include "quorvane/hv/parcel.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include <limits>

#include "base/stop.h"
#include "quorvane/hv/bind.h"
#include "quorvane/hv/hyper_binary_kind.h"

namespace quorvane::hv {
namespace hv_parcel_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;

HyperBinaryKind word(std::string_view w, Model m = M1) { return Sparkle::from_word(m, Domain::from_name("p"), w); }

TEST(Parcel, MemberChecks) {
  EXPECT_EQ(stop_message([] { (void)Parcel::from_members(Seed128(), {}); }), "no members?");
  EXPECT_EQ(stop_message([] { (void)Parcel::make(Seed128(), {}, {}); }), "no members?");
  // Caught by hand because the operands of the Stop are checked as well as its message.
  try {
    (void)Parcel::from_members(Seed128(), {word("a"), word("b", Model::MODEL_1M_10BIT)});
    FAIL();
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message(), "inconsistent model");
    ASSERT_TRUE(s.operands());
    // The operands are model codes, the first member's before the one that differs.
    EXPECT_EQ(s.operands()->first, "1");
    EXPECT_EQ(s.operands()->second, "2");
  }
  try {
    (void)Parcel::make(Seed128(), {word("a"), word("b")}, {1.0});
    FAIL();
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message(), "members and weights mismatch");
    // The number of members comes first, then the number of weights.
    EXPECT_EQ(s.operands()->first, "2");
    EXPECT_EQ(s.operands()->second, "1");
  }
  EXPECT_EQ(stop_message([] { (void)Parcel::build(Seed128(), {}, std::nullopt); }), "no members?");
}

TEST(Parcel, WeightsAreNormalised) {
  Parcel p = Parcel::make(Seed128(), {word("x"), word("y")}, {3, 1});
  ASSERT_TRUE(p.weights);
  EXPECT_EQ(*p.weights, (std::vector<double>{0.75, 0.25}));
  // A zero weight is accepted as long as the sum is above zero: 0, 0, 2 divided by 2 gives 0, 0,
  // 1.
  Parcel q = Parcel::make(Seed128(), {word("x"), word("y"), word("z")}, {0, 0, 2});
  EXPECT_EQ(*q.weights, (std::vector<double>{0, 0, 1}));
}

TEST(Parcel, UnsoundWeightsAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::vector<double> w;
    const char* message;
  };
  // Negative zero passes the sign check and fails only on the sum. In the last row both weights
  // are finite, but their sum of 3.4e308 exceeds the largest double and becomes infinite.
  const Row rows[] = {
      {{1, -1}, "parcel weights must be finite and not negative"},
      {{-0.5, 1}, "parcel weights must be finite and not negative"},
      {{nan, 1}, "parcel weights must be finite and not negative"},
      {{inf, 1}, "parcel weights must be finite and not negative"},
      {{0, 0}, "parcel weights must have a finite sum above zero"},
      {{-0.0, 0.0}, "parcel weights must have a finite sum above zero"},
      {{1.7e308, 1.7e308}, "parcel weights must have a finite sum above zero"},
  };
  for (const auto& r : rows) {
    // The same refusal shows in three ways: an error status from the check, a failed result from
    // normalising, and a stop with the same message from `make`.
    Status st = Parcel::check_weights(r.w);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, StatusCode::FailedPrecondition);
    EXPECT_EQ(st.error().message, r.message);
    EXPECT_FALSE(Parcel::normalize_weights(r.w).ok());
    EXPECT_EQ(stop_message([&] { (void)Parcel::make(Seed128(), {word("a"), word("b")}, r.w); }), r.message);
  }
  // A tiny positive sum is enough; no lower threshold applies.
  EXPECT_TRUE(Parcel::check_weights(std::vector<double>{0.0, 1e-300}).ok());
  auto n = Parcel::normalize_weights({1, 1, 2});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, (std::vector<double>{0.25, 0.25, 0.5}));
}

TEST(Parcel, ContentIsTheBundleUnderItsOwnSeed) {
  for (Model m : kAllModels) {
    Seed128 seed(Domain::from_name("s"), Pod::from_word("t"));
    std::vector<HyperBinaryKind> parts = {word("a", m), word("b", m), word("c", m)};
    Parcel p = Parcel::from_members(seed, parts);
    // Building a Parcel computes nothing; the `core()` call below does.
    EXPECT_FALSE(p.node->is_cached());
    auto c = p.node->core();
    EXPECT_EQ(base::to_hex(c.packed()), base::to_hex(bundle_offsets(m, seed, parts, std::nullopt)));
    EXPECT_EQ(c.domain().name, "s");
    Parcel w = Parcel::make(seed, parts, {1, 2, 3});
    // The reference takes the normalised weights, here 1/6, 1/3 and 1/2, and not the 1, 2, 3
    // passed in.
    EXPECT_EQ(base::to_hex(w.node->core().packed()), base::to_hex(bundle_offsets(m, seed, parts, *w.weights)));
  }
}

TEST(Parcel, LazyEquality) {
  Seed128 seed(Domain::from_name("s"), Pod());
  Parcel a = Parcel::make(seed, {word("a"), word("b")}, {1, 1});
  // The domain is made from its id alone and still matches the named one. Weights 1, 1 and 2, 2
  // both normalise to 0.5, 0.5.
  Parcel b = Parcel::make(Seed128(Domain::from_id(seed.domain.id), Pod()), {word("a"), word("b")}, {2, 2});
  EXPECT_TRUE(Parcel::equal_lazy(a, b));
  // The comparison must not set off the computation it is meant to avoid.
  EXPECT_FALSE(a.node->is_cached());
  Parcel none = Parcel::from_members(seed, {word("a"), word("b")});
  // Uncomputed, a Parcel without weights differs from one with equal weights, although their
  // contents are the same.
  EXPECT_FALSE(Parcel::equal_lazy(a, none));
  // This line also computes both hashes, which the last check of this test depends on.
  EXPECT_EQ(a.node->stable_hash(), none.node->stable_hash());
  // `none` has its hash by now but the new Parcel does not, so seed and parts still decide, and
  // the order of the parts counts.
  EXPECT_FALSE(Parcel::equal_lazy(none, Parcel::from_members(Seed128(), {word("a"), word("b")})));
  EXPECT_FALSE(Parcel::equal_lazy(none, Parcel::from_members(seed, {word("b"), word("a")})));
  // After computing, hashes decide whatever the weights say.
  EXPECT_TRUE(Parcel::equal_lazy(a, none));
}

TEST(Parcel, LazyEqualityComparesWeightsExactly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Seed128 seed(Domain::from_name("s"), Pod());
  // `build` is needed here, since `make` would refuse the not-a-number weight.
  Parcel with_nan = Parcel::build(seed, {word("a"), word("b")}, std::vector<double>{nan, 1.0});
  // Comparing a Parcel with itself takes no shortcut through the shared node, or this would be
  // true.
  EXPECT_FALSE(Parcel::equal_lazy(with_nan, with_nan));  // a not-a-number weight equals nothing
  Parcel w1 = Parcel::build(seed, {word("a"), word("b")}, std::vector<double>{0.5, 0.5});
  // The second weight is the next double above 0.5, so even the smallest difference counts.
  Parcel w2 = Parcel::build(seed, {word("a"), word("b")}, std::vector<double>{0.5, 0.5000000000000001});
  // 7 / 14 is exactly 0.5, so the normalised weights match to the last bit.
  EXPECT_TRUE(Parcel::equal_lazy(w1, Parcel::make(seed, {word("a"), word("b")}, {7, 7})));
  EXPECT_FALSE(Parcel::equal_lazy(w1, w2));
  EXPECT_FALSE(Parcel::equal_lazy(w1, Parcel::make(seed, {word("a"), word("b"), word("c")}, {1, 1, 2})));
  EXPECT_FALSE(Parcel::equal_lazy(w1, Parcel::make(Seed128(seed.domain, Pod::from_seed(1)), {word("a"), word("b")},
                                                   {1, 1})));
  Parcel big = Parcel::from_members(seed, {word("a", Model::MODEL_1M_10BIT), word("b", Model::MODEL_1M_10BIT)});
  EXPECT_FALSE(Parcel::equal_lazy(Parcel::from_members(seed, {word("a"), word("b")}), big));
}

TEST(Parcel, OneMemberIsThatMemberWhateverTheSeed) {
  for (Model m : kAllModels) {
    Parcel p = Parcel::from_members(Seed128(Domain::from_name("one"), Pod()), {word("a", m)});
    Parcel q = Parcel::make(Seed128(Domain::from_name("two"), Pod()), {word("a", m)}, {5});
    EXPECT_EQ(*q.weights, (std::vector<double>{1.0}));
    auto c = p.node->core();
    // With one member every segment comes from it, so the seed has nothing to choose and both
    // Parcels hash like the bare word. The seed's domain still names the core.
    EXPECT_EQ(c.stable_hash(), word("a", m).stable_hash());
    EXPECT_EQ(c.domain().name, "one");
    EXPECT_EQ(q.node->stable_hash(), c.stable_hash());
  }
}

TEST(Parcel, ZeroWeightMembersAreNeverComputed) {
  // A member of another seed whose recipe would stop if it ran: weight 0 keeps it unread.
  HyperBinaryKind poisoned = Sparkle::make(M1, Domain(), Pod::from_word("x"), 0, 1);
  Parcel p = Parcel::make(Seed128(), {word("a"), poisoned, word("b")}, {1, 0, 1});
  // A stop is thrown as an exception, so computing the zero-weight member would fail here. The
  // check below confirms that it was left uncomputed.
  EXPECT_NO_THROW((void)p.node->stable_hash());
  EXPECT_FALSE(poisoned.node()->is_cached());
}

TEST(Parcel, PowerKeepsTheSegmentChoice) {
  Parcel p = Parcel::make(Seed128(Domain::from_name("s"), Pod()), {word("a"), word("b"), word("c")}, {1, 2, 1});
  // 7/7 equals one, and the power hands back the same node instead of building a new one.
  EXPECT_EQ(p.power(7, 7).node, p.node);
  Parcel inv = p.power(-1, 1);
  ASSERT_EQ(inv.parts.size(), 3u);
  EXPECT_EQ(inv.parts[0].pod().word, "a");  // never reversed
  // The power goes to each part, while seed, weights and order stay. Every segment therefore picks
  // the same part as before, which makes the offsets comparable one by one.
  EXPECT_EQ(*inv.weights, *p.weights);
  auto c = p.node->core().offsets(), ci = inv.node->core().offsets();
  // The mask matters for offset 0, where 256 - 0 has to wrap to 0; an offset of 3 becomes 253.
  for (size_t s = 0; s < c.size(); ++s) ASSERT_EQ(ci[s], (256 - c[s]) & 255) << s;
  Parcel z = p.power(0, 1);
  EXPECT_TRUE(z.parts.empty());
  EXPECT_FALSE(z.weights);
  // A zero power is the identity by construction, with no parts left to compute, and it keeps the
  // seed's domain. Inverting it returns the same node.
  EXPECT_TRUE(z.node->is_fixed_identity());
  EXPECT_EQ(z.power(-1, 1).node, z.node);
  EXPECT_EQ(z.node->domain().name, "s");
  // Integer powers act segment by segment on the same choice of parts.
  EXPECT_EQ(p.power(3, 1).node->stable_hash(), p.node->core().apply_exponent(3, 1).stable_hash());
  EXPECT_EQ(stop_message([&] { (void)p.power(1, 0); }), "hv::Exponent::new: zero denominator");
}

TEST(Parcel, Display) {
  HyperBinaryKind p =
      Parcel::from_members(Seed128(), {Sparkle::from_word(M1, Domain(), "a"), Sparkle::from_word(M1, Domain(), "b")});
  EXPECT_EQ(p.display_text(), "🎁:✨:🌱a + ✨:🌱b");
  // Weights are not shown; a zero power has no parts.
  HyperBinaryKind w =
      Parcel::make(Seed128(), {Sparkle::from_word(M1, Domain(), "a"), Sparkle::from_word(M1, Domain(), "b")}, {3, 1});
  EXPECT_EQ(w.display_text(), "🎁:✨:🌱a + ✨:🌱b");
  // With no parts only the Parcel's own mark is left.
  EXPECT_EQ(w.power(0, 1).display_text(), "🎁:");
  // The exponent is shown on each part and not on the whole, because the power is taken part by
  // part.
  EXPECT_EQ(w.power(-1, 2).display_text(), "🎁:✨:🌱a💪-1/2 + ✨:🌱b💪-1/2");
}

}  // namespace hv_parcel_test
}  // namespace quorvane::hv
