/*
 * Checks values defined by a model, a domain, a pod and an exponent, whose offsets are generated
 * from the seed numbers only when read. Such a node keeps this recipe, so powers combine exponents
 * and rebuild from the seed, and content can be dropped and made again. Identities and zero powers
 * have no recipe and hold a finished core instead. Many tests therefore ask has_recipe() and
 * is_cached() around a call, to show which of the two forms is in use and that nothing was
 * computed early.
 */
#include "quorvane/hv/sparkle.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include "base/hash.h"
#include "base/stop.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/rng.h"

namespace quorvane::hv {
namespace hv_sparkle_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;

std::string text(const HyperBinaryKind& v) { return v.display_text(); }

TEST(Sparkle, ContentIsRandomOffsetsOfTheSeedNumbers) {
  for (Model m : kAllModels) {
    Domain d = Domain::from_name("animals");
    Sparkle s = Sparkle::from_word(m, d, "cat");
    auto c = s.node->core();
    // The domain id and the hash of the word are the two seed numbers of the generator, so content
    // can be reproduced without the Sparkle. The stable hash below is the hash of these packed
    // bytes.
    base::Bytes want = random_offsets(m, default_rng_hint(), d.id, base::xxh64("cat"));
    EXPECT_EQ(base::to_hex(c.packed()), base::to_hex(want));
    EXPECT_EQ(c.stable_hash(), base::xxh64(want));
    EXPECT_EQ(c.domain(), d);
    EXPECT_EQ(c.pod().word, "cat");
    EXPECT_EQ(c.exponent(), Exponent());
  }
}

TEST(Sparkle, ConstructorsFixThePod) {
  Domain d = Domain::from_name("d");
  EXPECT_EQ(Sparkle::from_word(M1, d, "").node->stable_hash(), Sparkle::from_seed(M1, d, 0).node->stable_hash());
  EXPECT_EQ(Sparkle::from_seed(M1, d, 42).node->pod(), Pod::from_seed(42));
  EXPECT_EQ(Sparkle::from_prewired(M1, d, Prewired::STEP).node->pod(), Pod::from_prewired(Prewired::STEP));
  EXPECT_EQ(Sparkle::from_domain_pod(M1, d, Pod::from_word("q")).node->pod().word, "q");
  // An unknown prewired number stops in the factory itself, before any content is read.
  EXPECT_EQ(stop_message([&] { (void)Sparkle::from_prewired(M1, d, Prewired(12)); }), "cannot hash unknown prewired");
}

TEST(Sparkle, ZeroSeedIsNotTheIdentity) {
  Sparkle zero = Sparkle::from_seed(M1, Domain(), 0);
  Sparkle id = Sparkle::identity(M1);
  // The comparison runs twice on purpose: here the zero seed has no hash yet, and below, after
  // stable_hash(), it has one. Both routes must give the same answer.
  EXPECT_FALSE(Sparkle::equal_lazy(zero, id));
  EXPECT_NE(zero.node->stable_hash(), identity_hash(M1));
  EXPECT_FALSE(Sparkle::equal_lazy(zero, id));
  EXPECT_EQ(id.node->known_hash(), identity_hash(M1));
  EXPECT_FALSE(id.node->has_recipe());
}

TEST(Sparkle, LazyEqualityComparesSeedNumbersOnly) {
  Domain named = Domain::from_name("animals");
  Sparkle a = Sparkle::from_word(M1, named, "cat");
  // This twin is built from bare numbers and carries neither the domain name nor the word. It is
  // still equal, because names are only labels and the two seed numbers decide.
  Sparkle b = Sparkle::from_domain_pod(M1, Domain::from_id(named.id), Pod::from_seed(base::xxh64("cat")));
  EXPECT_TRUE(Sparkle::equal_lazy(a, b));
  EXPECT_FALSE(a.node->is_cached());
  EXPECT_FALSE(Sparkle::equal_lazy(a, Sparkle::from_word(M1, named, "dog")));
  EXPECT_FALSE(Sparkle::equal_lazy(a, Sparkle::from_word(Model::MODEL_1M_10BIT, named, "cat")));
  // The same seed with another exponent is other content, so the exponent takes part in the
  // comparison.
  EXPECT_FALSE(Sparkle::equal_lazy(a, a.power(2, 1)));
}

TEST(Sparkle, ZeroPowerIsTheIdentityCarryingTheSeed) {
  Sparkle s = Sparkle::from_word(M1, Domain::from_name("d"), "w");
  Sparkle z = s.power(0, 5);
  EXPECT_FALSE(z.node->has_recipe());
  auto c = z.node->core();
  EXPECT_TRUE(c.is_identity());
  EXPECT_EQ(c.domain().name, "d");
  EXPECT_EQ(c.pod().word, "w");
  // The seed carried along is a label only: equality with a plain identity looks at the content.
  EXPECT_TRUE(Sparkle::equal_lazy(z, Sparkle::identity(M1)));
  EXPECT_TRUE(HyperBinaryKind::equal_lazy(z, Sparkle::identity(M1)));
}

TEST(Sparkle, PowersRebuildFromTheSeed) {
  for (Model m : kAllModels) {
    Sparkle s = Sparkle::from_word(m, Domain::from_name("d"), "w");
    Sparkle half = s.power(1, 2);
    EXPECT_EQ(half.node->stored_exponent(), (Exponent{1, 2}));
    auto hc = half.node->materialize();
    EXPECT_EQ(hc->exponent(), (Exponent{1, 2}));
    auto offsets = s.node->core().offsets();
    auto halved = hc->offsets();
    // Halving drops the fraction, so an offset of 3 becomes 1. The step of 37 takes a sample of
    // segments.
    for (size_t i = 0; i < offsets.size(); i += 37) EXPECT_EQ(halved[i], offsets[i] / 2);
    // The exponents combine to 1/2 * 2 = 1/1 and the content is made afresh from the seed.
    // Doubling the halved offsets would lose odd values: 3 would become 1 and then 2.
    Sparkle back = half.power(2, 1);
    EXPECT_EQ(back.node->stored_exponent(), Exponent());
    EXPECT_EQ(back.node->stable_hash(), s.node->stable_hash());
    Sparkle inv = s.power(-1, 1);
    auto io = inv.node->core().offsets();
    // The inverse is the distance back to the segment size: in model 1, 3 becomes 253. The mask
    // turns 256 - 0 into 0.
    for (size_t i = 0; i < offsets.size(); i += 41) EXPECT_EQ(io[i], (segment_size(m) - offsets[i]) & segment_mask(m));
  }
}

TEST(Sparkle, PowerOfARecipelessSparkleWorksOnTheStoredCore) {
  Sparkle id = Sparkle::identity(M1);
  Sparkle p = id.power(2, 1);
  EXPECT_FALSE(p.node->has_recipe());
  // Even when the content stays the identity, a power gives a new node and leaves the source
  // alone.
  EXPECT_NE(p.node, id.node);
  EXPECT_TRUE(p.node->is_fixed_identity());
  Sparkle z = Sparkle::from_word(M1, Domain(), "w").power(0, 1);
  EXPECT_TRUE(z.power(3, 1).node->is_fixed_identity());
}

TEST(Sparkle, PowerEdgeCases) {
  Sparkle s = Sparkle::from_word(M1, Domain::from_name("d"), "w");
  // Equal numerator and denominator return the very same node. This is tested before the
  // denominator is checked, so 0/0 passes while 1/0 below stops.
  for (auto [n, d] : {std::pair<int64_t, int64_t>{3, 3}, {-2, -2}, {0, 0}}) EXPECT_EQ(s.power(n, d).node, s.node);
  EXPECT_EQ(stop_message([&] { (void)s.power(1, 0); }), "hv::Exponent::new: zero denominator");
  EXPECT_EQ(stop_message([&] { (void)Sparkle::identity(M1).power(1, 0); }), "hv::Exponent::new: zero denominator");
  // The combined exponent is reduced; the new node computes nothing until read.
  Sparkle p = s.power(4, 2).power(-3, 6);
  // 4/2 is 2/1, and 2 * -3 / 6 reduces to -1/1.
  EXPECT_EQ(p.node->stored_exponent(), (Exponent{-1, 1}));
  EXPECT_FALSE(p.node->is_cached());
  EXPECT_EQ(p.node->stable_hash(), s.power(-1, 1).node->stable_hash());
  EXPECT_FALSE(s.node->is_cached());  // powers never read the source's content
}

TEST(Sparkle, IdentityHoldsAFinishedCore) {
  for (Model m : kAllModels) {
    Sparkle id = Sparkle::identity(m);
    EXPECT_FALSE(id.node->has_recipe());
    EXPECT_TRUE(id.node->is_cached());
    EXPECT_EQ(id.node->known_hash(), identity_hash(m));
    EXPECT_EQ(id.node->stored_exponent(), Exponent());
    EXPECT_EQ(id.node->domain(), Domain());
    EXPECT_EQ(id.node->pod(), Pod());
    // With no recipe to rebuild from, compacting must keep the core, or the content would be lost.
    id.node->compact();
    EXPECT_TRUE(id.node->is_cached());
  }
}

TEST(Sparkle, ExponentsBeyond32BitsAreRefused) {
  Sparkle s = Sparkle::from_word(M1, Domain(), "w").power(1 << 20, 1);
  // The exponent is already 2^20, so the product is 2^40. In the next case 2^20 / 2^52 is still 1
  // / 2^32 when reduced, just too large for the field. Equal arguments return the node before any
  // range check, whatever their size.
  EXPECT_EQ(stop_message([&] { (void)s.power(1 << 20, 1); }), "hv::Exponent::new: numerator out of range");
  EXPECT_EQ(stop_message([&] { (void)s.power(1, int64_t(1) << 52); }), "hv::Exponent::new: denominator out of range");
  EXPECT_EQ(s.power(int64_t(1) << 40, int64_t(1) << 40).node, s.node);
}

TEST(Sparkle, ZeroNumeratorOneDenominatorStopsOnFirstRead) {
  // make() stores 0/1 as it is given, whereas power(0, d) returns an identity. The stop therefore
  // comes on the first read, and a failed read must not leave the node marked as cached.
  Sparkle s = Sparkle::make(M1, Domain(), Pod::from_word("w"), 0, 1);
  EXPECT_EQ(stop_message([&] { (void)s.node->stable_hash(); }), "0th power?");
  EXPECT_FALSE(s.node->is_cached());
}

TEST(Sparkle, Display) {
  EXPECT_EQ(text(Sparkle::from_word(M1, Domain::from_name("animals"), "cat")), "✨:🔗animals,🌱cat");
  EXPECT_EQ(text(Sparkle::from_word(M1, Domain::from_name("animals"), "cat").power(2, 1)), "✨:🔗animals,🌱cat,💪2");
  // The comma before the exponent appears only when a domain is shown.
  EXPECT_EQ(text(Sparkle::from_word(M1, Domain(), "cat").power(2, 1)), "✨:🌱cat💪2");
  // The text does not prove identity: this zero seed prints IDENT, yet it is a different value
  // from Sparkle::identity.
  EXPECT_EQ(text(Sparkle::from_seed(M1, Domain::from_name("d"), 0)), "✨:🔗d,IDENT");
  EXPECT_EQ(text(Sparkle::make(M1, Domain(), Pod::from_word("w"), -1, 2)), "✨:🌱w💪-1/2");
  EXPECT_EQ(text(Sparkle::identity(M1)), "✨:IDENT");
  EXPECT_EQ(text(Sparkle::identity(M1).power(2, 1)), "✨:IDENT");
  EXPECT_EQ(text(Sparkle::from_prewired(M1, Domain::from_prefix_and_name(DomainPrefix::LISP, "sym"), Prewired::SET_MARKER)),
            "✨:🔗λ.sym,🍀🫧");
  // Bare numbers show only their last four hex digits, so 0x10000 reads as 0000.
  EXPECT_EQ(text(Sparkle::from_seed(M1, Domain::from_id(0xABCD), 0x10000).power(1, 3)), "✨:🌐0x..abcd,🫛0x..0000,💪1/3");
  // The stored exponent shows as given, unreduced; a zero numerator never shows.
  EXPECT_EQ(text(Sparkle::make(M1, Domain(), Pod::from_word("w"), 2, 4)), "✨:🌱w💪2/4");
  EXPECT_EQ(text(Sparkle::make(M1, Domain(), Pod::from_word("w"), 0, 5)), "✨:🌱w");
  EXPECT_EQ(text(Sparkle::from_word(M1, Domain::from_name("d"), "w").power(0, 1)), "✨:🔗d,🌱w");
}

}  // namespace hv_sparkle_test
}  // namespace quorvane::hv
