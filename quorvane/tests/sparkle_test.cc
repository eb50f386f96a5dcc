/*
 * Checks Sparkle and Cyclone, two hypervectors built lazily from a seed, against independently
 * computed contents. Most tests make a value from a model, a domain and a pod, look at its `node`
 * for what is known before the vector exists (recipe, stored exponent, cached state), then ask for
 * the core or the stable hash and compare. Checks of laziness therefore read `is_cached()` before
 * anything needs the core. Stops are caught by `stop_message` and compared as text, while a bad
 * period comes back from `Cyclone::make` as an error result.
 */
#include "hv/sparkle.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/stop.h"
#include "hv/cyclone.h"
#include "hv/hyper_binary.h"
#include "hv/rng.h"

namespace quorvane::hv {
namespace {

constexpr Model M1 = Model::MODEL_64K_8BIT;

// Runs `f` and returns the message of the Stop it throws, or "<no stop>" when it returns normally,
// so a missing stop shows as a string mismatch. Other exceptions pass through to the test.
std::string stop_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Stop& s) {
    return s.message();
  }
  return "<no stop>";
}

std::string text(const HyperBinaryKind& v) { return v.display_text(); }

TEST(Sparkle, ContentIsRandomOffsetsOfTheSeedNumbers) {
  for (Model m : kAllModels) {
    Domain d = Domain::from_name("animals");
    Sparkle s = Sparkle::from_word(m, d, "cat");
    auto c = s.node->core();
    // The expected offsets are drawn directly from the two seed numbers, the domain's id and the
    // word's xxh64; the names enter only through these.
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
  // 12 is no known prewired value. The stop comes while the sparkle is being constructed, not at a
  // first read.
  EXPECT_EQ(stop_message([&] { (void)Sparkle::from_prewired(M1, d, Prewired(12)); }), "cannot hash unknown prewired");
}

TEST(Sparkle, ZeroSeedIsNotTheIdentity) {
  Sparkle zero = Sparkle::from_seed(M1, Domain(), 0);
  Sparkle id = Sparkle::identity(M1);
  // Asked before the hash of `zero` is read and again after it: the answer must not depend on what
  // is already computed.
  EXPECT_FALSE(Sparkle::equal_lazy(zero, id));
  EXPECT_NE(zero.node->stable_hash(), identity_hash(M1));
  EXPECT_FALSE(Sparkle::equal_lazy(zero, id));
  EXPECT_EQ(id.node->known_hash(), identity_hash(M1));
  EXPECT_FALSE(id.node->has_recipe());
}

TEST(Sparkle, LazyEqualityComparesSeedNumbersOnly) {
  Domain named = Domain::from_name("animals");
  Sparkle a = Sparkle::from_word(M1, named, "cat");
  // `b` has the domain by id only and the word's hash as a numeric seed, so it shares the two seed
  // numbers with `a` but none of its text.
  Sparkle b = Sparkle::from_domain_pod(M1, Domain::from_id(named.id), Pod::from_seed(base::xxh64("cat")));
  EXPECT_TRUE(Sparkle::equal_lazy(a, b));
  // The comparison must not have built the vector.
  EXPECT_FALSE(a.node->is_cached());
  EXPECT_FALSE(Sparkle::equal_lazy(a, Sparkle::from_word(M1, named, "dog")));
  EXPECT_FALSE(Sparkle::equal_lazy(a, Sparkle::from_word(Model::MODEL_1M_10BIT, named, "cat")));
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
  // The seed carried by the zero power must not count in either comparison, Sparkle's own or
  // HyperBinaryKind's.
  EXPECT_TRUE(Sparkle::equal_lazy(z, Sparkle::identity(M1)));
  EXPECT_TRUE(HyperBinaryKind::equal_lazy(z, Sparkle::identity(M1)));
}

TEST(Sparkle, PowersRebuildFromTheSeed) {
  for (Model m : kAllModels) {
    Sparkle s = Sparkle::from_word(m, Domain::from_name("d"), "w");
    Sparkle half = s.power(1, 2);
    // The power is only recorded at this point; materialize() below applies it.
    EXPECT_EQ(half.node->stored_exponent(), (Exponent{1, 2}));
    auto hc = half.node->materialize();
    EXPECT_EQ(hc->exponent(), (Exponent{1, 2}));
    auto offsets = s.node->core().offsets();
    auto halved = hc->offsets();
    // Halving is integer division, so an offset of 7 becomes 3 and the lost bit cannot be
    // recovered from the halved core.
    for (size_t i = 0; i < offsets.size(); i += 37) EXPECT_EQ(halved[i], offsets[i] / 2);
    // Squaring the halved core would turn 7 into 3 and then 6. The exponents are multiplied
    // instead, 1/2 * 2 = 1, and the vector is rebuilt from the seed, so the hash matches exactly.
    Sparkle back = half.power(2, 1);
    EXPECT_EQ(back.node->stored_exponent(), Exponent());
    EXPECT_EQ(back.node->stable_hash(), s.node->stable_hash());
    Sparkle inv = s.power(-1, 1);
    auto io = inv.node->core().offsets();
    // The mask matters for offset 0: with segments of 256, offset 10 inverts to 246, while 256 - 0
    // has to wrap back to 0.
    for (size_t i = 0; i < offsets.size(); i += 41) EXPECT_EQ(io[i], (segment_size(m) - offsets[i]) & segment_mask(m));
  }
}

TEST(Sparkle, PowerOfARecipelessSparkleWorksOnTheStoredCore) {
  Sparkle id = Sparkle::identity(M1);
  // With no recipe to rebuild from, the power is applied to the stored core and gives a new node.
  Sparkle p = id.power(2, 1);
  EXPECT_FALSE(p.node->has_recipe());
  EXPECT_NE(p.node, id.node);
  EXPECT_TRUE(p.node->is_fixed_identity());
  Sparkle z = Sparkle::from_word(M1, Domain(), "w").power(0, 1);
  EXPECT_TRUE(z.power(3, 1).node->is_fixed_identity());
}

TEST(Sparkle, ExponentsBeyond32BitsAreRefused) {
  Sparkle s = Sparkle::from_word(M1, Domain(), "w").power(1 << 20, 1);
  // The stored 2^20 is still in range; the product 2^40 no longer fits 32 bits.
  EXPECT_EQ(stop_message([&] { (void)s.power(1 << 20, 1); }), "hv::Exponent::new: numerator out of range");
  // 2^20 / 2^52 is 1 / 2^32 in lowest terms, one past the largest unsigned 32-bit value.
  EXPECT_EQ(stop_message([&] { (void)s.power(1, int64_t(1) << 52); }), "hv::Exponent::new: denominator out of range");
  // 2^40 / 2^40 reduces to 1, so large arguments alone are no reason to stop, and the power 1
  // returns the same node.
  EXPECT_EQ(s.power(int64_t(1) << 40, int64_t(1) << 40).node, s.node);
}

TEST(Sparkle, ZeroNumeratorOneDenominatorStopsOnFirstRead) {
  // make() accepts the exponent 0/1 as given, whereas power(0, n) yields the identity; the stop
  // waits for the first read and leaves nothing cached.
  Sparkle s = Sparkle::make(M1, Domain(), Pod::from_word("w"), 0, 1);
  EXPECT_EQ(stop_message([&] { (void)s.node->stable_hash(); }), "0th power?");
  EXPECT_FALSE(s.node->is_cached());
}

TEST(Sparkle, Display) {
  EXPECT_EQ(text(Sparkle::from_word(M1, Domain::from_name("animals"), "cat")), "✨:🔗animals,🌱cat");
  EXPECT_EQ(text(Sparkle::from_word(M1, Domain::from_name("animals"), "cat").power(2, 1)), "✨:🔗animals,🌱cat,💪2");
  // The comma before the exponent appears only when a domain is printed.
  EXPECT_EQ(text(Sparkle::from_word(M1, Domain(), "cat").power(2, 1)), "✨:🌱cat💪2");
  EXPECT_EQ(text(Sparkle::from_seed(M1, Domain::from_name("d"), 0)), "✨:🔗d,IDENT");
  EXPECT_EQ(text(Sparkle::make(M1, Domain(), Pod::from_word("w"), -1, 2)), "✨:🌱w💪-1/2");
  EXPECT_EQ(text(Sparkle::identity(M1)), "✨:IDENT");
  // The zero power prints the seed it carries and no exponent.
  EXPECT_EQ(text(Sparkle::from_word(M1, Domain::from_name("d"), "w").power(0, 1)), "✨:🔗d,🌱w");
}

// ---- Cyclone

TEST(Cyclone, PeriodsMustBePowersOfTwoUpToTheSegmentSize) {
  auto zero = Cyclone::make(M1, Seed128(), 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().to_string(), "InvalidArgument: period==0");
  // 3, 6 and 257 are not powers of two; 512 and 2^40 are, but exceed this model's segment size of
  // 256. 2^40 would also become 0 if it were cut to 32 bits.
  for (uint64_t p : {3ull, 257ull, 6ull, 512ull, 1ull << 40}) {
    auto r = Cyclone::make(M1, Seed128(), p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "InvalidArgument: impossible periodic vector") << p;
  }
  for (uint64_t p = 1; p <= 256; p *= 2) EXPECT_TRUE(Cyclone::make(M1, Seed128(), p).ok());
}

TEST(Cyclone, PeriodOneIsTheIdentity) {
  for (Model m : kAllModels) {
    // Period 1 amounts to the power n/1 = n, which takes every offset to a multiple of the segment
    // size, that is to 0, whatever the seed.
    auto c = Cyclone::make(m, Seed128(Domain::from_name("x"), Pod::from_word("y")), 1).value();
    EXPECT_EQ(c.node->stable_hash(), identity_hash(m));
  }
}

TEST(Cyclone, FullPeriodEqualsTheSparkleAndOthersItsPower) {
  for (Model m : kAllModels) {
    Seed128 seed(Domain::from_name("dom"), Pod::from_word("pod"));
    Sparkle s = Sparkle::from_domain_pod(m, seed.domain, seed.pod);
    uint64_t n = segment_size(m);
    auto full = Cyclone::make(m, seed, n).value();
    EXPECT_EQ(full.node->stable_hash(), s.node->stable_hash());
    for (uint64_t p : {2ull, 4ull, 16ull}) {
      auto c = Cyclone::make(m, seed, p).value();
      auto cc = c.node->materialize();
      // With n = 256 and p = 4 the power is 64: the offsets are multiples of 64, and four steps
      // lead back to 0.
      EXPECT_EQ(cc->stable_hash(), s.power(int64_t(n / p), 1).node->stable_hash()) << int(m) << " p=" << p;
      // The factor n/p belongs to the content, so the exponent stays 1.
      EXPECT_EQ(cc->exponent(), Exponent());
    }
  }
}

TEST(Cyclone, ZeroSeedIsASawtooth) {
  for (Model m : kAllModels) {
    uint32_t h = segment_size(m) / 4;
    auto c = Cyclone::make(m, Seed128(), 4).value().node->core();
    // For segments of 256, h is 64 and the offsets run 0, 64, 128, 192, 0 and so on.
    for (uint32_t s = 0; s < 12; ++s) EXPECT_EQ(c.offset(s), (s % 4) * h);
  }
  auto c8 = Cyclone::make(M1, Seed128(), 256).value().node->core();
  for (uint32_t s = 0; s < 256; ++s) EXPECT_EQ(c8.offset(s), s);
}

TEST(Cyclone, PowersAndLazyEquality) {
  Seed128 seed(Domain::from_name("d"), Pod());
  auto c = Cyclone::make(M1, seed, 4).value();
  EXPECT_EQ(c.power(3, 3).node, c.node);
  auto z = c.power(0, 1);
  // Period 0, which make() refuses, marks the zero power; further powers return the same node.
  EXPECT_EQ(z.period, 0u);
  EXPECT_TRUE(z.node->is_fixed_identity());
  EXPECT_EQ(z.power(5, 1).node, z.node);
  auto sq = c.power(2, 1);
  EXPECT_EQ(sq.period, 4u);
  EXPECT_EQ(sq.node->stored_exponent(), (Exponent{2, 1}));
  EXPECT_EQ(sq.node->stable_hash(), c.node->core().apply_exponent(2, 1).stable_hash());
  EXPECT_FALSE(Cyclone::equal_lazy(c, Cyclone::make(M1, seed, 8).value()));
  EXPECT_TRUE(Cyclone::equal_lazy(c, Cyclone::make(M1, Seed128(Domain::from_id(seed.domain.id), Pod()), 4).value()));
  EXPECT_FALSE(Cyclone::equal_lazy(c, sq));
  EXPECT_EQ(stop_message([&] { (void)c.power(1, 0); }), "hv::Exponent::new: zero denominator");
}

TEST(Cyclone, Display) {
  auto saw = Cyclone::make(M1, Seed128(), 4).value();
  EXPECT_EQ(text(saw), "🌀(p=4, sawtooth)");
  EXPECT_EQ(text(saw.power(3, 1)), "🌀(p=4, sawtooth, exp=3)");
  EXPECT_EQ(text(saw.power(1, 2)), "🌀(p=4, sawtooth, exp=1/2)");
  EXPECT_EQ(text(saw.power(0, 1)), "🌀(p=0, sawtooth)");
  auto seeded = Cyclone::make(M1, Seed128(Domain::from_name("d"), Pod()), 8).value();
  EXPECT_EQ(text(seeded), "🌀(p=8)");
  EXPECT_EQ(text(seeded.power(-1, 1)), "🌀(p=8, exp=-1)");
  EXPECT_EQ(text(seeded.power(0, 1)), "🌀(p=0)");
}

TEST(RaiseCoreInCyclone, BuildWithPeriodZeroDoesNotDivideByZero) {
  // build() takes the period unchecked, so 0 reaches the code that raises the core and has to give
  // the identity there.
  auto c = Cyclone::build(M1, Seed128(), 0, 1, 1);
  EXPECT_EQ(c.node->stable_hash(), identity_hash(M1));
}

}  // namespace
}  // namespace quorvane::hv
