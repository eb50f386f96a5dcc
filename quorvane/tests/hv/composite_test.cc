/*
 * Checks the composite values Set, Sequence, Octopus and Dart, each of which keeps its parts next
 * to a lazy node that computes the content on first read. Expected contents are rebuilt here from
 * unpacked offsets with plain modular arithmetic, then compared with what the node yields. The
 * tests also pin what happens without computing: which powers share a node, when lazy equality can
 * answer, and what the display text shows. Building a composite of mixed models succeeds, and the
 * stop comes when its content is read. Several cases depend on this order, since reading a hash or
 * core changes the state that later lines check.
 */
#include "quorvane/hv/composite.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include <climits>
#include <string>
#include <vector>

#include "base/stop.h"
#include "quorvane/hv/bind.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/knot.h"
#include "quorvane/hv/sparkle.h"

namespace quorvane::hv {
namespace hv_composite_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;

using Offsets = std::vector<uint32_t>;

// Reading core() forces a lazy value to be computed, so tests that check for an uncomputed node
// must do so before calling this.
Offsets offsets_of(const HyperBinary& v) { return v.core().offsets(); }

// Per segment (a + k*b) mod 2^b: the reference bind, from unpacked offsets.
Offsets add(Model m, const Offsets& a, const Offsets& b, int64_t k = 1) {
  Offsets r(a.size());
  // The mask also brings negative sums into range: with 8 bits, 3 - 5 = -2 becomes 254. The 64-bit
  // arithmetic keeps k * b from overflowing for the small factors used here.
  for (size_t i = 0; i < a.size(); ++i) r[i] = uint32_t((int64_t(a[i]) + k * int64_t(b[i])) & segment_mask(m));
  return r;
}

Offsets scale(Model m, const Offsets& a, int64_t k) {
  Offsets r(a.size());
  // Raising to the power k multiplies each offset by k, so k = -1 turns 1 into 255 with 8 bits.
  for (size_t i = 0; i < a.size(); ++i) r[i] = uint32_t((k * int64_t(a[i])) & segment_mask(m));
  return r;
}

HyperBinaryKind word(Model m, const char* w, const char* domain = "animals") {
  return Sparkle::from_word(m, Domain::from_name(domain), w);
}

// The prewired vector for a domain, computed apart from the composite under test so that it can be
// added to the expected offsets.
Offsets marker(Model m, const Domain& d, Prewired p) { return offsets_of(HyperBinaryKind(Sparkle::from_prewired(m, d, p))); }

// The offsets of STEP under the default domain, multiplied by k. A Sequence member at position k
// is bound with this, and k may be negative.
Offsets step_power(Model m, int64_t k) {
  return scale(m, offsets_of(HyperBinaryKind(Sparkle::from_prewired(m, Domain(), Prewired::STEP))), k);
}

Seed128 seed_of(const char* domain, const char* pod) { return Seed128(Domain::from_name(domain), Pod::from_word(pod)); }

// ---- Set ----

TEST(Set, OneMemberIsTheMemberBoundWithTheDomainsMarker) {
  for (Model m : kAllModels) {
    HyperBinaryKind cat = word(m, "cat");
    // A bundle of one member is a copy of it, so the only change left is the SET_MARKER of the
    // Set's own domain, not of the member's.
    Set s = Set::from_members(seed_of("zoo", "s"), {cat});
    EXPECT_EQ(offsets_of(HyperBinaryKind(s)),
              add(m, offsets_of(cat), marker(m, Domain::from_name("zoo"), Prewired::SET_MARKER)))
        << model_debug_name(m);
  }
}

TEST(Set, TwoMembersShareTheSegmentsHalfAndHalf) {
  HyperBinaryKind a = word(M1, "a"), b = word(M1, "b");
  Set s = Set::from_members(seed_of("zoo", "s"), {a, b});
  // unmasked() gives the bundle before the marker is bound in, so its segments can be compared
  // directly with the members' segments.
  SparseSegmented un = s.unmasked();
  Offsets oa = offsets_of(a), ob = offsets_of(b), ou = un.offsets();
  int from_a = 0, from_b = 0;
  for (size_t i = 0; i < ou.size(); ++i) {
    ASSERT_TRUE(ou[i] == oa[i] || ou[i] == ob[i]) << i;
    // A segment where a and b happen to agree counts for both. Equal weights give each member 128
    // of the 256 segments, and such matches only add to that, so the checks below ask for at least
    // 128.
    from_a += ou[i] == oa[i];
    from_b += ou[i] == ob[i];
  }
  EXPECT_GE(from_a, 128);
  EXPECT_GE(from_b, 128);
  // The bundle the recipe marks is the equal-weight bundle under the Set's seed.
  std::vector<HyperBinaryKind> members{a, b};
  EXPECT_EQ(ou, bundle_core(M1, seed_of("zoo", "s"), members).offsets());
  EXPECT_EQ(un.domain(), Domain::from_name("zoo"));
  EXPECT_EQ(un.pod(), Pod::from_word("s"));
}

TEST(Set, OrderSeedAndDomainMatter) {
  HyperBinaryKind a = word(M1, "a"), b = word(M1, "b");
  Set ab = Set::from_members(seed_of("zoo", "s"), {a, b});
  Set ba = Set::from_members(seed_of("zoo", "s"), {b, a});
  Set other_domain = Set::from_members(seed_of("farm", "s"), {a, b});
  // Member order decides which segments each member fills, and the domain enters both the seed and
  // the marker, so either change must alter the content.
  uint64_t h = HyperBinaryKind(ab).stable_hash();
  EXPECT_NE(h, HyperBinaryKind(ba).stable_hash());
  EXPECT_NE(h, HyperBinaryKind(other_domain).stable_hash());
  EXPECT_TRUE(HyperBinaryKind::equal(ab.member(0), a));
  EXPECT_TRUE(HyperBinaryKind::equal(ba.member(0), b));
}

TEST(Set, Stops) {
  EXPECT_EQ(stop_message([] { Set::from_members(Seed128::zero(), {}); }), "Set: no members");
  Set s = Set::from_members(Seed128::zero(), {word(M1, "a"), word(M1, "b")});
  // Two members have the indices 0 and 1, so 2 is the first index out of range.
  EXPECT_EQ(stop_message([&] { s.member(2); }), "idx (2) out of range");
  EXPECT_EQ(stop_message([&] { s.power(1, 0); }), "hv::Exponent::new: zero denominator");
  // A member of another model is refused when the content is computed.
  Set mixed = Set::from_members(Seed128::zero(), {word(M1, "a"), word(Model::MODEL_1M_10BIT, "b")});
  EXPECT_EQ(stop_message([&] { HyperBinaryKind(mixed).stable_hash(); }), "model mismatch");
}

TEST(Set, BuildingComputesNothingAndCompactionRecomputesTheSame) {
  Set s = Set::from_members(seed_of("zoo", "s"), {word(M1, "a"), word(M1, "b")});
  // Building only records the recipe. A known hash of 0 means that none has been computed yet, so
  // these two checks must come before the first stable_hash().
  EXPECT_FALSE(s.node->is_cached());
  EXPECT_EQ(s.node->known_hash(), 0u);
  uint64_t h = HyperBinaryKind(s).stable_hash();
  EXPECT_TRUE(s.node->is_cached());
  // compact() drops the computed content but leaves the recipe, from which the next read must
  // rebuild the same content.
  HyperBinaryKind(s).compact();
  EXPECT_FALSE(s.node->is_cached());
  EXPECT_EQ(HyperBinaryKind(s).stable_hash(), h);
  EXPECT_EQ(HyperBinaryKind(s).core().stable_hash(), h);
}

TEST(Set, Powers) {
  Set s = Set::from_members(seed_of("zoo", "s"), {word(M1, "a"), word(M1, "b")});
  // Equal numerator and denominator mean the power 1, which returns the same node. That holds for
  // 0/0 too, although the zero denominator in 1/0 stops, so the equality test has to precede the
  // exponent's own checks.
  for (auto [n, d] : std::vector<std::pair<int64_t, int64_t>>{{3, 3}, {-2, -2}, {0, 0}, {1, 1}}) {
    Set p = s.power(n, d);
    EXPECT_EQ(p.node, s.node) << n << "/" << d;
    EXPECT_EQ(p.members.size(), 2u);
  }
  Offsets base = offsets_of(HyperBinaryKind(s));
  Set doubled = s.power(2, 1);
  EXPECT_NE(doubled.node, s.node);
  EXPECT_FALSE(doubled.node->is_cached());
  EXPECT_EQ(offsets_of(HyperBinaryKind(doubled)), scale(M1, base, 2));
  EXPECT_EQ(HyperBinaryKind(doubled).exponent(), (Exponent{2, 1}));
  // Exponents multiply, are reduced to lowest terms and carry their sign in the numerator: 2/1
  // times 1/3 is 2/3, and 2/1 times 3/-4 is 6/-4, stored as -3/2.
  EXPECT_EQ(HyperBinaryKind(doubled.power(1, 3)).exponent(), (Exponent{2, 3}));
  EXPECT_EQ(HyperBinaryKind(doubled.power(3, -4)).exponent(), (Exponent{-3, 2}));
  // The base can't be recovered by halving doubled offsets, because 72 and 200 both double to 144
  // modulo 256. The power has to work from the combined exponent 2/1 * 1/2 = 1/1 for the original
  // content to return.
  Set back = doubled.power(1, 2);
  EXPECT_EQ(HyperBinaryKind(back).exponent(), (Exponent{1, 1}));
  EXPECT_EQ(offsets_of(HyperBinaryKind(back)), base);

  // A zero power drops the members and the recipe and becomes a fixed identity that still carries
  // the domain. Any further power of it is the same identity, so the node is shared.
  Set zero = s.power(0, 5);
  EXPECT_TRUE(zero.members.empty());
  EXPECT_FALSE(zero.node->has_recipe());
  EXPECT_TRUE(zero.node->is_fixed_identity());
  EXPECT_EQ(zero.node->domain(), Domain::from_name("zoo"));
  EXPECT_EQ(zero.power(3, 1).node, zero.node);
}

TEST(Set, LazyEquality) {
  HyperBinaryKind a = word(M1, "a"), b = word(M1, "b");
  Set x = Set::from_members(seed_of("zoo", "s"), {a, b});
  // This domain is made from the bare id and not from the name, so equality must compare ids. The
  // nodes are separate as well, which means equality has to be proved from seed, members and
  // exponent.
  Set y = Set::from_members(Seed128(Domain::from_id(Domain::from_name("zoo").id), Pod::from_word("s")), {a, b});
  EXPECT_TRUE(Set::equal_lazy(x, y));
  EXPECT_FALSE(x.node->is_cached());
  EXPECT_FALSE(y.node->is_cached());
  // Each of these differs from x in one thing: the pod, the number of members, or the exponent.
  EXPECT_FALSE(Set::equal_lazy(x, Set::from_members(seed_of("zoo", "t"), {a, b})));
  EXPECT_FALSE(Set::equal_lazy(x, Set::from_members(seed_of("zoo", "s"), {a})));
  EXPECT_FALSE(Set::equal_lazy(x, x.power(2, 1)));
  // Equal content, different seeds: only the hashes can prove it, once both are known.
  Set one = Set::from_members(seed_of("zoo", "p"), {a});
  Set same_content = Set::from_members(Seed128(Domain::from_name("zoo"), Pod::from_word("q")), {a});
  EXPECT_FALSE(Set::equal_lazy(one, same_content));
  // This comparison also computes both hashes, which the next check relies on. The contents agree
  // because a lone member is copied whatever the pod, and both Sets have the same domain and so
  // the same marker.
  EXPECT_EQ(HyperBinaryKind(one).stable_hash(), HyperBinaryKind(same_content).stable_hash());
  EXPECT_TRUE(Set::equal_lazy(one, same_content));
}

TEST(Set, Display) {
  // The member is built without a domain name to show, so the 🔗d in the first text can come only
  // from the Set.
  HyperBinaryKind a = word(M1, "a", "");
  EXPECT_EQ(HyperBinaryKind(Set::from_members(Seed128(Domain::from_name("d"), Pod()), {a})).display_text(),
            "🫧{✨:🌱a}🔗d");
  EXPECT_EQ(HyperBinaryKind(Set::from_members(Seed128(), {a, a})).display_text(), "🫧{✨:🌱a, ✨:🌱a}");
}

// ---- Sequence ----

TEST(Sequence, MemberPositionsAreStepPowers) {
  // A lone member is copied by the bundle, so the content is the member plus start times STEP plus
  // the domain's sequence marker. The negative start checks that the step is subtracted.
  for (int32_t start : {0, 1, -3, 5}) {
    HyperBinaryKind a = word(M1, "a");
    Sequence s = Sequence::from_members(seed_of("zoo", "q"), start, {a});
    EXPECT_EQ(offsets_of(HyperBinaryKind(s)),
              add(M1, add(M1, offsets_of(a), step_power(M1, start)),
                  marker(M1, Domain::from_name("zoo"), Prewired::SEQUENCE_MARKER)))
        << start;
  }
}

TEST(Sequence, TwoMembersEachBoundWithItsPosition) {
  HyperBinaryKind a = word(M1, "a"), b = word(M1, "b");
  Sequence s = Sequence::from_members(seed_of("zoo", "q"), 2, {a, b});
  // Positions count up from the start: with start 2, a is bound with step^2 and b with step^3
  // before the two are bundled.
  Offsets ta = add(M1, offsets_of(a), step_power(M1, 2)), tb = add(M1, offsets_of(b), step_power(M1, 3));
  Offsets un = s.unmasked().offsets();
  int from_a = 0;
  for (size_t i = 0; i < un.size(); ++i) {
    ASSERT_TRUE(un[i] == ta[i] || un[i] == tb[i]) << i;
    from_a += un[i] == ta[i];
  }
  // Half of the 256 segments belong to a, and chance matches with b's term can only raise the
  // count.
  EXPECT_GE(from_a, 128);
}

TEST(Sequence, Stops) {
  EXPECT_EQ(stop_message([] { Sequence::from_members(Seed128::zero(), 0, {}); }), "Sequence: no members");
  Sequence s = Sequence::from_members(Seed128::zero(), 0, {word(M1, "a")});
  // The index counts from 0 within the members and does not depend on the start.
  EXPECT_EQ(stop_message([&] { s.member(1); }), "idx (1) out of range");
  Sequence mixed = Sequence::from_members(Seed128::zero(), 0, {word(M1, "a"), word(Model::MODEL_1M_10BIT, "b")});
  EXPECT_EQ(stop_message([&] { HyperBinaryKind(mixed).stable_hash(); }), "model mismatch");
}

TEST(Sequence, ResetAppendPrepend) {
  HyperBinaryKind a = word(M1, "a"), b = word(M1, "b"), c = word(M1, "c");
  Seed128 seed = seed_of("zoo", "q");
  Sequence s = Sequence::from_members(seed, 1, {a, b});
  NodeRef node = s.node;
  Sequence same = Sequence::reset(s, 1);
  // Resetting to the current start changes nothing, so the node, with any content already
  // computed, is shared.
  EXPECT_EQ(same.node, node);

  for (int32_t target : {0, 4, -7}) {
    Sequence r = Sequence::reset(s, target);
    EXPECT_EQ(r.start, target);
    // At exponent 1/1 a reset must equal a fresh build at the target, whether the start moves up
    // or down.
    EXPECT_EQ(HyperBinaryKind(r).stable_hash(), HyperBinaryKind(Sequence::from_members(seed, target, {a, b})).stable_hash())
        << target;
    EXPECT_EQ(HyperBinaryKind(r).exponent(), (Exponent{1, 1}));
  }

  // With another exponent the rebased content is the powered content bound with step^delta.
  Sequence squared = s.power(2, 1);
  // The start moves from 1 to 3, so the squared content gets 2 steps. The steps are added after
  // the squaring and are not squared themselves, and the exponent reads 1/1 again.
  Sequence rebased = Sequence::reset(squared, 3);
  EXPECT_EQ(HyperBinaryKind(rebased).exponent(), (Exponent{1, 1}));
  EXPECT_EQ(offsets_of(HyperBinaryKind(rebased)), add(M1, offsets_of(HyperBinaryKind(squared)), step_power(M1, 2)));

  // The start drops by the number of new members, 1 - 1 = 0, so c takes position 0 while a and b
  // keep positions 1 and 2.
  Sequence pre = Sequence::prepend(s, {c});
  EXPECT_EQ(pre.start, 0);
  ASSERT_EQ(pre.members.size(), 3u);
  EXPECT_EQ(HyperBinaryKind(pre).stable_hash(), HyperBinaryKind(Sequence::from_members(seed, 0, {c, a, b})).stable_hash());

  // Appending rebuilds from the members at exponent 1/1, so the cube is dropped and not carried
  // into the result. The start stays at 1, and c goes to position 3.
  Sequence app = Sequence::append(s.power(3, 1), {c});
  EXPECT_EQ(app.start, 1);
  EXPECT_EQ(HyperBinaryKind(app).exponent(), (Exponent{1, 1}));
  EXPECT_EQ(HyperBinaryKind(app).stable_hash(), HyperBinaryKind(Sequence::from_members(seed, 1, {a, b, c})).stable_hash());
}

TEST(Sequence, StartsWrapWithoutOverflow) {
  HyperBinaryKind a = word(M1, "a"), b = word(M1, "b");
  Seed128 seed = seed_of("zoo", "q");
  Sequence low = Sequence::from_members(seed, INT32_MIN, {a});
  // One below INT32_MIN wraps round to INT32_MAX. Signed overflow is undefined in C++, so the
  // subtraction can't be done plainly in int32_t.
  EXPECT_EQ(Sequence::prepend(low, {b}).start, INT32_MAX);
  // step^(2^31 - 1) and step^(-2^31 - 1) are the same vector: exponents count modulo 2^b.
  Sequence high = Sequence::reset(low, INT32_MAX);
  EXPECT_EQ(HyperBinaryKind(high).stable_hash(),
            HyperBinaryKind(Sequence::from_members(seed, INT32_MAX, {a})).stable_hash());
  // Positions past the largest start wrap as well.
  Sequence two = Sequence::from_members(seed, INT32_MAX, {a, b});
  EXPECT_NO_THROW(HyperBinaryKind(two).stable_hash());
}

TEST(Sequence, PowersAndZeroPower) {
  Sequence s = Sequence::from_members(seed_of("zoo", "q"), 4, {word(M1, "a"), word(M1, "b")});
  EXPECT_EQ(s.power(7, 7).node, s.node);
  // The zero power clears the start along with the members, and further powers return the same
  // fixed identity.
  Sequence z = s.power(0, 3);
  EXPECT_TRUE(z.members.empty());
  EXPECT_EQ(z.start, 0);
  EXPECT_TRUE(z.node->is_fixed_identity());
  EXPECT_EQ(z.power(2, 1).node, z.node);
  // Rebasing the identity rebuilds its base from no members at start 0 (the bare sequence
  // marker of its domain) and binds that with the step's power.
  Sequence rz = Sequence::reset(z, 3);
  EXPECT_EQ(rz.start, 3);
  EXPECT_TRUE(rz.members.empty());
  EXPECT_TRUE(rz.node->has_recipe());
  EXPECT_EQ(offsets_of(HyperBinaryKind(rz)),
            add(M1, marker(M1, Domain::from_name("zoo"), Prewired::SEQUENCE_MARKER), step_power(M1, 3)));
  EXPECT_EQ(HyperBinaryKind(rz).exponent(), (Exponent{1, 1}));
  EXPECT_EQ(HyperBinaryKind(s.power(2, 1).power(1, 3)).exponent(), (Exponent{2, 3}));
  // The inverse negates the content but keeps the start, since the start describes the positions
  // of the members and not the exponent.
  Sequence p = s.power(-1, 1);
  EXPECT_EQ(p.start, 4);
  EXPECT_EQ(offsets_of(HyperBinaryKind(p)), scale(M1, offsets_of(HyperBinaryKind(s)), -1));
}

// Only a rebase of a Sequence of exponent 1/1 with members gives the Sequence its members,
// start and exponent describe; a derived value rebuilt from the members drops the mark.
TEST(Sequence, ResetMarksARebasedPower) {
  const Sequence s = Sequence::from_members(seed_of("zoo", "q"), 4, {word(M1, "a"), word(M1, "b")});
  // The marked rows are those where a power other than 1/1 is moved to a new start. Resetting a
  // power to its own start 4 moves nothing, and 2/1 followed by 1/2 is back at 1/1, so neither is
  // marked. A second reset, a further power or an append drops the mark, while a plain copy keeps
  // it.
  const struct {
    const char* what;
    Sequence value;
    bool marked;
  } rows[] = {
      {"built", s, false},
      {"reset", Sequence::reset(s, 9), false},
      {"powered", s.power(2, 1), false},
      {"powered, reset to its own start", Sequence::reset(s.power(2, 1), 4), false},
      {"powered, reset", Sequence::reset(s.power(2, 1), 9), true},
      {"inverse, reset", Sequence::reset(s.power(-1, 1), 9), true},
      {"a fraction, reset", Sequence::reset(s.power(1, 3), -2), true},
      {"powered and back, reset", Sequence::reset(s.power(2, 1).power(1, 2), 9), false},
      {"zero power, reset", Sequence::reset(s.power(0, 1), 9), true},
      {"powered, reset, reset", Sequence::reset(Sequence::reset(s.power(2, 1), 9), 11), false},
      {"powered, reset, powered", Sequence::reset(s.power(2, 1), 9).power(3, 1), false},
      {"powered, reset, appended", Sequence::append(Sequence::reset(s.power(2, 1), 9), {word(M1, "c")}), false},
      {"powered, reset, copied", Sequence(Sequence::reset(s.power(3, 1), 9)), true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.value.rebased_power, r.marked) << r.what;
    // The wrapped value must report the same answer as the field on the Sequence itself.
    EXPECT_EQ(HyperBinaryKind(r.value).holds_rebased_power(), r.marked) << r.what;
  }
  // Rebasing the rebased value again rebuilds from the members at exponent 1/1: the content is
  // the Sequence built at that start.
  EXPECT_EQ(HyperBinaryKind(Sequence::reset(Sequence::reset(s.power(2, 1), 9), 11)).stable_hash(),
            HyperBinaryKind(Sequence::from_members(seed_of("zoo", "q"), 11, {word(M1, "a"), word(M1, "b")})).stable_hash());
  // The mark is seen from any depth.
  HyperBinaryKind marked = Sequence::reset(s.power(2, 1), 9);
  // The marked Sequence sits inside a Knot inside a Set, so the search has to go down through both
  // kinds of parent.
  HyperBinaryKind nested = Set::from_members(seed_of("zoo", "s"), {word(M1, "x"), Knot::make(Seed128::zero(), {marked})});
  EXPECT_TRUE(nested.holds_rebased_power());
  EXPECT_FALSE(HyperBinaryKind(Set::from_members(seed_of("zoo", "s"), {word(M1, "x")})).holds_rebased_power());
}

TEST(Sequence, LazyEqualityComparesStarts) {
  HyperBinaryKind a = word(M1, "a");
  Sequence x = Sequence::from_members(seed_of("zoo", "q"), 1, {a});
  // The two values have separate nodes, so they are proved equal by seed, start and members.
  // Moving the start to 2 is enough to lose that proof.
  EXPECT_TRUE(Sequence::equal_lazy(x, Sequence::from_members(seed_of("zoo", "q"), 1, {a})));
  EXPECT_FALSE(Sequence::equal_lazy(x, Sequence::from_members(seed_of("zoo", "q"), 2, {a})));
}

// A rebased power has the members, start and exponent 1/1 of the Sequence built at its start
// but other content: lazy equality does not take one for the other, nor two such values
// rebased from different powers; a copy sharing the node is equal, and so is a value whose
// known hash matches once computed.
TEST(Sequence, LazyEqualityOfARebasedPowerNeedsItsNode) {
  const Sequence s = Sequence::from_members(seed_of("zoo", "q"), 1, {word(M1, "a"), word(M1, "b")});
  const Sequence built = Sequence::from_members(seed_of("zoo", "q"), 6, {word(M1, "a"), word(M1, "b")});
  // Both have the same seed, members, start 6 and exponent 1/1, and differ only in the power they
  // were rebased from, which those fields no longer show.
  const Sequence squared = Sequence::reset(s.power(2, 1), 6), cubed = Sequence::reset(s.power(3, 1), 6);
  EXPECT_FALSE(Sequence::equal_lazy(squared, built));
  EXPECT_FALSE(Sequence::equal_lazy(built, squared));
  EXPECT_FALSE(Sequence::equal_lazy(squared, cubed));
  // The copy shares the node, which proves equality without reading any content.
  EXPECT_TRUE(Sequence::equal_lazy(squared, Sequence(squared)));
  EXPECT_FALSE(HyperBinaryKind::equal(squared, built));
  const Sequence again = Sequence::reset(s.power(2, 1), 6);
  EXPECT_FALSE(Sequence::equal_lazy(squared, again));  // nothing computed yet
  // Reading the hashes here is what makes the next check succeed, because the fields of two
  // separately rebased values prove nothing.
  EXPECT_EQ(HyperBinaryKind(squared).stable_hash(), HyperBinaryKind(again).stable_hash());
  EXPECT_TRUE(Sequence::equal_lazy(squared, again));
}

TEST(Sequence, Display) {
  HyperBinaryKind a = word(M1, "a", "");
  struct Row {
    const char* domain;
    int32_t start;
    const char* text;
  };
  // The start is shown only when it is not 0, and a comma separates it from the domain when both
  // are present.
  for (const Row& r : {Row{"", -2, "📿[✨:🌱a]🏁-2"}, Row{"d", -2, "📿[✨:🌱a]🔗d,🏁-2"}, Row{"d", 0, "📿[✨:🌱a]🔗d"},
                       Row{"", 0, "📿[✨:🌱a]"}}) {
    Sequence s = Sequence::from_members(Seed128(Domain::from_name(r.domain), Pod()), r.start, {a});
    EXPECT_EQ(HyperBinaryKind(s).display_text(), r.text);
  }
}

// ---- Octopus ----

TEST(Octopus, KeysOfSeedZeroLeaveValuesUnbound) {
  HyperBinaryKind a = word(M1, "a"), b = word(M1, "b");
  Seed128 seed = seed_of("zoo", "o");
  // A key of seed 0 adds nothing to its value, so the content is the plain bundle of a and b. No
  // marker is added either, unlike in a Set or a Sequence.
  Octopus o = Octopus::from_members(seed, {Pod(), Pod()}, {a, b});
  std::vector<HyperBinaryKind> values{a, b};
  EXPECT_EQ(offsets_of(HyperBinaryKind(o)), bundle_core(M1, seed, values).offsets());
}

TEST(Octopus, KeysOfSeedZeroBundleRaisedToTheExponent) {
  HyperBinaryKind a = word(M1, "a"), b = word(M1, "b");
  Seed128 seed = seed_of("zoo", "o");
  Octopus o = Octopus::from_members(seed, {Pod(), Pod()}, {a, b}).power(3, 1);
  std::vector<HyperBinaryKind> values{a, b};
  // The exponent applies to the finished bundle, so each bundled offset is tripled modulo 256.
  EXPECT_EQ(offsets_of(HyperBinaryKind(o)), scale(M1, bundle_core(M1, seed, values).offsets(), 3));
  EXPECT_EQ(HyperBinaryKind(o).exponent(), (Exponent{3, 1}));
}

TEST(Octopus, KeysWithEqualSeedsBothEnterTheBundle) {
  HyperBinaryKind a = word(M1, "a"), b = word(M1, "b");
  Pod k = Pod::from_word("k");
  Seed128 seed = seed_of("zoo", "o");
  // The keys are the same by seed although one is made from a word and the other from a number.
  // The pairs must not be merged, so both values take part.
  Octopus o = Octopus::from_members(seed, {k, Pod::from_seed(k.seed)}, {a, b});
  // The vector for a key is the Sparkle of the key's seed under the default domain, not under the
  // domain of the Octopus.
  Offsets kv = offsets_of(HyperBinaryKind(Sparkle::from_domain_pod(M1, Domain(), Pod::from_seed(k.seed))));
  Offsets ta = add(M1, offsets_of(a), kv), tb = add(M1, offsets_of(b), kv);
  Offsets got = offsets_of(HyperBinaryKind(o));
  int from_a = 0, from_b = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i] == ta[i] || got[i] == tb[i]) << i;
    from_a += got[i] == ta[i];
    from_b += got[i] == tb[i];
  }
  EXPECT_GE(from_a, 128);
  EXPECT_GE(from_b, 128);
  // The bundle takes the bound pairs in list order under the Octopus's seed.
  std::vector<HyperBinaryKind> terms{Knot::make(Seed128::zero(), {HyperBinaryKind(Sparkle::from_domain_pod(M1, Domain(), k)), a}),
                                     Knot::make(Seed128::zero(), {HyperBinaryKind(Sparkle::from_domain_pod(M1, Domain(), k)), b})};
  EXPECT_EQ(got, bundle_core(M1, seed, terms).offsets());
  // With equal keys the lookup returns the first value, as a pointer into the Octopus's own
  // values.
  EXPECT_EQ(o.value_by_key(k), &o.values[0]);
}

TEST(Octopus, OneKeyedValueIsBoundWithItsKeyVector) {
  for (Model m : kAllModels) {
    HyperBinaryKind a = word(m, "a");
    Pod key = Pod::from_word("colour");
    Octopus o = Octopus::from_members(seed_of("zoo", "o"), {key}, {a});
    Offsets key_vector = offsets_of(HyperBinaryKind(Sparkle::from_domain_pod(m, Domain(), Pod::from_seed(key.seed))));
    EXPECT_EQ(offsets_of(HyperBinaryKind(o)), add(m, offsets_of(a), key_vector)) << model_debug_name(m);
    // The power scales the value together with its key vector, so the factor 3 applies to their
    // sum.
    EXPECT_EQ(offsets_of(HyperBinaryKind(o.power(3, 1))), scale(m, add(m, offsets_of(a), key_vector), 3));
  }
}

TEST(Octopus, ValueByKey) {
  HyperBinaryKind a = word(M1, "a"), b = word(M1, "b"), c = word(M1, "c");
  Pod k = Pod::from_word("k");
  // The key k appears twice, for a and for c, and the lookup must settle on a, the earlier one.
  Octopus o = Octopus::from_members(Seed128::zero(), {k, Pod::from_word("j"), k}, {a, b, c});
  ASSERT_NE(o.value_by_key(k), nullptr);
  EXPECT_TRUE(HyperBinaryKind::equal(*o.value_by_key(k), a));
  // Another word with the same seed finds the value; an unknown seed finds none.
  EXPECT_EQ(o.value_by_key(Pod::from_seed(k.seed)), &o.values[0]);
  EXPECT_EQ(o.value_by_key(Pod::from_word("j")), &o.values[1]);
  EXPECT_EQ(o.value_by_key(Pod::from_word("none")), nullptr);
}

TEST(Octopus, Stops) {
  HyperBinaryKind a = word(M1, "a");
  EXPECT_EQ(stop_message([&] { Octopus::from_members(Seed128::zero(), {Pod(), Pod()}, {a, a, a}); }),
            "Octopus: mismatched keys-values");
  // The one key and zero values also differ in number, so the check for empty values has to come
  // before the check for equal counts.
  EXPECT_EQ(stop_message([&] { Octopus::from_members(Seed128::zero(), {Pod()}, {}); }), "Octopus: no values");
  // make() takes the model and exponent explicitly and must refuse unequal counts as
  // from_members() does.
  EXPECT_EQ(stop_message([&] { Octopus::make(M1, Seed128::zero(), {Pod()}, {a, a}, 1, 1); }),
            "Octopus: mismatched keys-values");
  Octopus mixed = Octopus::from_members(Seed128::zero(), {Pod::from_word("k"), Pod()},
                                        {a, word(Model::MODEL_1M_10BIT, "b")});
  EXPECT_EQ(stop_message([&] { HyperBinaryKind(mixed).stable_hash(); }), "model mismatch");
}

TEST(Octopus, PowerAndLazyEquality) {
  HyperBinaryKind a = word(M1, "a");
  Octopus o = Octopus::from_members(seed_of("zoo", "o"), {Pod::from_word("k")}, {a});
  EXPECT_EQ(o.power(4, 4).node, o.node);
  EXPECT_EQ(HyperBinaryKind(o.power(2, 1).power(1, 3)).exponent(), (Exponent{2, 3}));
  // The zero power empties keys and values together, so the two lists stay equal in length.
  Octopus z = o.power(0, 1);
  EXPECT_TRUE(z.keys.empty() && z.values.empty());
  EXPECT_TRUE(z.node->is_fixed_identity());
  // One key is made from a word and the other from its seed, and lazy equality must treat them as
  // the same key.
  EXPECT_TRUE(Octopus::equal_lazy(o, Octopus::from_members(seed_of("zoo", "o"), {Pod::from_seed(Pod::from_word("k").seed)}, {a})));
  EXPECT_FALSE(Octopus::equal_lazy(o, Octopus::from_members(seed_of("zoo", "o"), {Pod::from_word("j")}, {a})));
  // Only the pod of the Octopus's seed differs here, which is enough for lazy equality to give no
  // proof.
  EXPECT_FALSE(Octopus::equal_lazy(o, Octopus::from_members(seed_of("zoo", "p"), {Pod::from_word("k")}, {a})));
}

TEST(Octopus, Display) {
  HyperBinaryKind a = word(M1, "a", "");
  // A key with a word is shown by that word, and the default pod appears as (p0). The Octopus's
  // domain d has no place in the text.
  Octopus o = Octopus::from_members(Seed128(Domain::from_name("d"), Pod()), {Pod::from_word("k"), Pod()}, {a, a});
  EXPECT_EQ(HyperBinaryKind(o).display_text(), "🐙{🌱k:(✨:🌱a), (p0):(✨:🌱a)}");
}

// ---- Dart ----

TEST(Dart, BindingTheTailGivesTheHead) {
  for (Model m : kAllModels) {
    HyperBinaryKind t = word(m, "t"), h = word(m, "h");
    Dart d = Dart::make(seed_of("zoo", "d"), t, h);
    // The content is the head minus the tail. With 8 bits, a tail of 200 and a head of 44 give 44
    // - 200 = -156, stored as 100, and binding the tail gives 200 + 100 = 300, which wraps back to
    // the head's 44.
    EXPECT_EQ(offsets_of(HyperBinaryKind(d)), add(m, offsets_of(h), offsets_of(t), -1)) << model_debug_name(m);
    Knot k = Knot::make(Seed128::zero(), {t, HyperBinaryKind(d)});
    EXPECT_EQ(offsets_of(HyperBinaryKind(k)), offsets_of(h));
    EXPECT_EQ(HyperBinaryKind(d).domain(), Domain::from_name("zoo"));
  }
  HyperBinaryKind t = word(M1, "t");
  // With equal ends the difference is 0 in every segment, so the content is the identity even
  // though the Dart was built in the ordinary way.
  EXPECT_TRUE(HyperBinaryKind(Dart::make(Seed128::zero(), t, t)).core().is_identity());
}

TEST(Dart, Powers) {
  HyperBinaryKind t = word(M1, "t"), h = word(M1, "h");
  Dart d = Dart::from_tail_head(seed_of("zoo", "d"), t, h);
  Offsets base = offsets_of(HyperBinaryKind(d));
  EXPECT_EQ(d.power(2, 2).node, d.node);
  // As with a Set, 0/0 counts as equal numerator and denominator and returns the same node.
  EXPECT_EQ(d.power(0, 0).node, d.node);

  // Inverting a Dart swaps its ends, because t - h is the negative of h - t.
  Dart inv = d.power(-1, 1);
  EXPECT_TRUE(HyperBinaryKind::equal(inv.tail(), h));
  EXPECT_TRUE(HyperBinaryKind::equal(inv.head(), t));
  EXPECT_EQ(offsets_of(HyperBinaryKind(inv)), scale(M1, base, -1));
  EXPECT_EQ(offsets_of(HyperBinaryKind(d.power(3, 1))), scale(M1, base, 3));
  // A negative power both swaps the ends and raises them, and the content must still equal -2
  // times the base.
  EXPECT_EQ(offsets_of(HyperBinaryKind(d.power(-2, 1))), scale(M1, base, -2));

  // The zero power keeps the Dart's domain, but its ends become fixed identity Sparkles with
  // domain id 0 and pod seed 0 in place of t and h.
  Dart zero = d.power(0, 1);
  EXPECT_TRUE(zero.node->is_fixed_identity());
  EXPECT_EQ(zero.node->domain(), Domain::from_name("zoo"));
  EXPECT_TRUE(HyperBinaryKind(zero).core().is_identity());
  ASSERT_TRUE(zero.tail().is<Sparkle>());
  EXPECT_TRUE(zero.tail().node()->is_fixed_identity());
  EXPECT_EQ(zero.tail().domain().id, 0u);
  EXPECT_EQ(zero.head().pod().seed, 0u);
  EXPECT_EQ(zero.power(5, 1).node, zero.node);
  EXPECT_EQ(HyperBinaryKind(zero).display_text(), "🎯{𝟙}");

  // The magnitude of INT64_MIN does not fit in an int64_t, so it can't be negated for the swapped
  // ends, and the power has to stop.
  EXPECT_EQ(stop_message([&] { d.power(INT64_MIN, 1); }), "hv::Exponent::new: numerator out of range");
}

TEST(Dart, LazyEquality) {
  HyperBinaryKind t = word(M1, "t"), h = word(M1, "h");
  // The seeds differ on purpose: the content depends only on the tail and the head, so lazy
  // equality of Darts must ignore the seed, unlike that of the other composites.
  Dart a = Dart::make(seed_of("zoo", "a"), t, h);
  Dart b = Dart::make(seed_of("farm", "b"), t, h);
  EXPECT_TRUE(Dart::equal_lazy(a, b));
  EXPECT_FALSE(a.node->is_cached());
  EXPECT_FALSE(Dart::equal_lazy(a, Dart::make(Seed128::zero(), h, t)));
  // A fixed identity and a pending Dart: not provable.
  Dart same_ends = Dart::make(Seed128::zero(), t, t);
  EXPECT_FALSE(Dart::equal_lazy(a.power(0, 1), same_ends));
  // Both sides are fixed identities, so equality is provable without computing anything, although
  // their domains differ.
  EXPECT_TRUE(Dart::equal_lazy(a.power(0, 1), b.power(0, 1)));
}

TEST(Dart, MixedModelsStopOnRead) {
  // Making the Dart reads neither end's content, so the mismatch surfaces only at the first hash.
  Dart d = Dart::make(Seed128::zero(), word(M1, "t"), word(Model::MODEL_1M_10BIT, "h"));
  EXPECT_EQ(stop_message([&] { HyperBinaryKind(d).stable_hash(); }), "model mismatch");
}

TEST(Dart, Display) {
  HyperBinaryKind t = word(M1, "t", ""), h = word(M1, "h", "");
  EXPECT_EQ(HyperBinaryKind(Dart::make(Seed128::zero(), t, h)).display_text(), "🎯{✨:🌱t→✨:🌱h}");
  // A Dart whose content is the identity still shows its ends, computed or not.
  HyperBinaryKind loop = Dart::make(Seed128::zero(), t, t);
  EXPECT_EQ(loop.display_text(), "🎯{✨:🌱t→✨:🌱t}");
  // This read computes the content between the two display checks, so the second one covers the
  // computed state.
  EXPECT_TRUE(loop.core().is_identity());
  EXPECT_EQ(loop.display_text(), "🎯{✨:🌱t→✨:🌱t}");
  // Powered Darts show their powered ends; a negative power swaps them.
  Dart d = Dart::make(Seed128::zero(), t, h);
  EXPECT_EQ(HyperBinaryKind(d.power(-2, 1)).display_text(), "🎯{✨:🌱h💪2→✨:🌱t💪2}");
}

}  // namespace hv_composite_test
}  // namespace quorvane::hv
