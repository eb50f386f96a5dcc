/*
 * Checks periodic vectors: make takes a model, a seed and a power-of-two period, and the node it
 * returns computes its content only when core, materialize or stable_hash asks. Expected offsets
 * are drawn here from the same random generator, or taken from a Sparkle of the same seed, and
 * compared segment by segment or as packed bytes. Later tests raise such vectors to powers,
 * compare them lazily and print them. build serves where a test needs a period or exponent that
 * make and power would not produce.
 */
#include "quorvane/hv/cyclone.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include <limits>

#include "base/bytes.h"
#include "base/stop.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/rng.h"
#include "quorvane/hv/sparkle.h"

namespace quorvane::hv {
namespace hv_cyclone_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;

std::string text(const HyperBinaryKind& v) { return v.display_text(); }

Seed128 named_seed() { return Seed128(Domain::from_name("dom"), Pod::from_word("pod")); }

TEST(Cyclone, PeriodsMustBePowersOfTwoUpToTheSegmentSize) {
  for (Model m : kAllModels) {
    uint64_t n = segment_size(m);
    auto zero = Cyclone::make(m, named_seed(), 0);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().code, StatusCode::InvalidArgument);
    EXPECT_EQ(zero.error().to_string(), "InvalidArgument: period==0");
    // 3, n - 1, n + 1 and 3n/4 are not powers of two, while 2n and 2^40 are but exceed n. 2^40
    // also has 32 zero low bits, so narrowing it before the check would turn it into 0.
    for (uint64_t p : {uint64_t(3), n - 1, n + 1, 2 * n, 3 * n / 4, uint64_t(1) << 40,
                       std::numeric_limits<uint64_t>::max()}) {
      auto r = Cyclone::make(m, named_seed(), p);
      ASSERT_FALSE(r.ok()) << p;
      EXPECT_EQ(r.error().code, StatusCode::InvalidArgument);
      EXPECT_EQ(r.error().message, "impossible periodic vector") << p;
    }
    for (uint64_t p = 1; p <= n; p *= 2) {
      auto r = Cyclone::make(m, named_seed(), p);
      ASSERT_TRUE(r.ok()) << p;
      EXPECT_EQ(r->period, p);
      EXPECT_EQ(r->node->stored_exponent(), Exponent());
      EXPECT_FALSE(r->node->is_cached());  // building computes nothing
    }
  }
}

// Each offset is h = 2^b / period times the offset random_offsets would draw for that segment,
// modulo 2^b: four segments per draw, high 16 bits first.
TEST(Cyclone, SeededOffsetsAreMultiplesOfTheDrawnOffsets) {
  for (Model m : kAllModels) {
    uint32_t n = segment_size(m);
    Seed128 seed = named_seed();
    for (uint64_t p : {uint64_t(2), uint64_t(8), uint64_t(n)}) {
      // The step h leaves p possible offsets. With n = 256 and p = 8 it is 32, so a drawn 205
      // becomes 6560, which is 160 modulo 256, or 5 * 32.
      uint32_t h = uint32_t(n / p);
      auto core = Cyclone::make(m, seed, p).value().node->core();
      std::vector<uint32_t> offsets = core.offsets();
      Rng g(default_rng_hint(), seed.domain.id, seed.pod.seed);
      for (uint32_t s = 0; s < n; s += 4) {
        uint64_t x = g.next_u64();
        // All but the first value still carry higher bits of the draw. The mask below drops them,
        // and a product that wraps at 2^32 keeps its low bits because 2^b divides 2^32.
        const uint32_t drawn[4] = {uint32_t(x >> 48), uint32_t(x >> 32), uint32_t(x >> 16), uint32_t(x)};
        for (uint32_t i = 0; i < 4; ++i) {
          uint32_t want = (h * drawn[i]) & segment_mask(m);
          ASSERT_EQ(offsets[s + i], want) << int(m) << " p=" << p << " s=" << s + i;
          ASSERT_EQ(offsets[s + i] % h, 0u);
        }
      }
      EXPECT_EQ(core.domain().name, "dom");
      EXPECT_EQ(core.pod().word, "pod");
    }
  }
}

// With period 1 the step is 2^b itself, which is 0 modulo 2^b, so every offset vanishes whatever
// the seed. The content still keeps the domain and pod.
TEST(Cyclone, PeriodOneIsTheIdentity) {
  for (Model m : kAllModels) {
    auto c = Cyclone::make(m, Seed128(Domain::from_name("x"), Pod::from_word("y")), 1).value();
    auto core = c.node->core();
    EXPECT_TRUE(core.is_identity());
    EXPECT_EQ(core.stable_hash(), identity_hash(m));
    EXPECT_EQ(core.domain().name, "x");
    EXPECT_EQ(core.pod().word, "y");
    EXPECT_EQ(Cyclone::make(m, Seed128(), 1).value().node->stable_hash(), identity_hash(m));
  }
}

// A full period has step 1 and leaves the drawn offsets as they are, which gives the Sparkle of
// that seed. A shorter one multiplies them by n / p: for n = 256 and p = 4 that is the Sparkle's
// 64th power.
TEST(Cyclone, FullPeriodEqualsTheSparkleAndOthersItsPower) {
  for (Model m : kAllModels) {
    Seed128 seed = named_seed();
    Sparkle s = Sparkle::from_domain_pod(m, seed.domain, seed.pod);
    uint64_t n = segment_size(m);
    auto full = Cyclone::make(m, seed, n).value();
    EXPECT_EQ(base::to_hex(full.node->core().packed()), base::to_hex(s.node->core().packed()));
    for (uint64_t p : {2ull, 4ull, 16ull}) {
      auto c = Cyclone::make(m, seed, p).value();
      Sparkle sp = s.power(int64_t(n / p), 1);
      auto cc = c.node->materialize();
      auto sc = sp.node->materialize();
      EXPECT_EQ(base::to_hex(cc->packed()), base::to_hex(sc->packed())) << int(m) << " p=" << p;
      EXPECT_EQ(cc->stable_hash(), sc->stable_hash());
      // Only the exponent fields differ.
      EXPECT_EQ(cc->exponent(), Exponent());
      EXPECT_EQ(sc->exponent(), (Exponent{int32_t(n / p), 1}));
    }
  }
}

// With a zero seed the offsets climb by h and restart every p segments: 0, 64, 128, 192, 0 for 256
// segments and period 4. At full period h is 1 and each offset equals its segment index.
TEST(Cyclone, ZeroSeedIsASawtooth) {
  for (Model m : kAllModels) {
    uint32_t h = segment_size(m) / 4;
    auto c = Cyclone::make(m, Seed128(), 4).value().node->core();
    std::vector<uint32_t> offsets = c.offsets();
    for (uint32_t s = 0; s < offsets.size(); ++s) ASSERT_EQ(offsets[s], (s % 4) * h) << int(m) << " s=" << s;
    auto full = Cyclone::make(m, Seed128(), segment_size(m)).value().node->core().offsets();
    for (uint32_t s = 0; s < full.size(); ++s) ASSERT_EQ(full[s], s);
  }
}

TEST(Cyclone, Powers) {
  Seed128 seed(Domain::from_name("d"), Pod());
  auto c = Cyclone::make(M1, seed, 4).value();
  // Equal terms return the same node before the denominator is judged: 0/0 passes here, while 1/0
  // at the end of this test stops.
  EXPECT_EQ(c.power(3, 3).node, c.node);
  EXPECT_EQ(c.power(0, 0).node, c.node);
  EXPECT_EQ(c.power(-2, -2).node, c.node);

  auto sq = c.power(2, 1);
  EXPECT_EQ(sq.period, 4u);
  EXPECT_NE(sq.node, c.node);
  EXPECT_EQ(sq.node->stored_exponent(), (Exponent{2, 1}));
  EXPECT_EQ(sq.node->stable_hash(), c.node->core().apply_exponent(2, 1).stable_hash());
  auto inv = c.power(-1, 1);
  auto co = c.node->core().offsets(), io = inv.node->core().offsets();
  // The inverse negates each offset modulo 256, so 64 pairs with 192. The mask matters for offset
  // 0, where 256 - 0 has to come back to 0.
  for (size_t s = 0; s < co.size(); ++s) ASSERT_EQ(io[s], (256 - co[s]) & 255) << s;

  // Powers rebuild from the seed with the combined exponent: 1/2 then 2 gives the start back.
  auto half = c.power(1, 2);
  EXPECT_EQ(half.node->stored_exponent(), (Exponent{1, 2}));
  auto back = half.power(2, 1);
  EXPECT_EQ(back.node->stored_exponent(), Exponent());
  EXPECT_EQ(base::to_hex(back.node->core().packed()), base::to_hex(c.node->core().packed()));
  EXPECT_EQ(c.power(2, 4).node->stored_exponent(), (Exponent{1, 2}));

  // A zero numerator leaves nothing to rebuild: the result has period 0 and no recipe, only the
  // fixed identity, which keeps the domain and has exponent 1/1.
  auto z = c.power(0, 1);
  EXPECT_EQ(z.period, 0u);
  EXPECT_FALSE(z.node->has_recipe());
  EXPECT_TRUE(z.node->is_fixed_identity());
  EXPECT_EQ(z.node->domain().name, "d");
  EXPECT_EQ(z.node->stored_exponent(), Exponent());
  EXPECT_EQ(z.power(5, 1).node, z.node);
  EXPECT_EQ(z.power(1, 0).node, z.node);  // a fixed identity is never powered
  // The combined numerator decides: 1/2 raised to 0/3 is the identity too.
  EXPECT_EQ(half.power(0, 3).period, 0u);

  EXPECT_EQ(stop_message([&] { (void)c.power(1, 0); }), "hv::Exponent::new: zero denominator");
}

TEST(Cyclone, LazyEquality) {
  Seed128 seed(Domain::from_name("d"), Pod());
  auto c = Cyclone::make(M1, seed, 4).value();
  EXPECT_TRUE(Cyclone::equal_lazy(c, Cyclone::make(M1, Seed128(Domain::from_id(seed.domain.id), Pod()), 4).value()));
  EXPECT_FALSE(c.node->is_cached());
  EXPECT_FALSE(Cyclone::equal_lazy(c, Cyclone::make(M1, seed, 8).value()));  // only the period differs
  EXPECT_FALSE(Cyclone::equal_lazy(c, Cyclone::make(Model::MODEL_1M_10BIT, seed, 4).value()));
  EXPECT_FALSE(Cyclone::equal_lazy(c, Cyclone::make(M1, Seed128(Domain::from_name("e"), Pod()), 4).value()));
  EXPECT_FALSE(Cyclone::equal_lazy(c, Cyclone::make(M1, Seed128(Domain::from_name("d"), Pod::from_seed(1)), 4).value()));
  EXPECT_FALSE(Cyclone::equal_lazy(c, c.power(2, 1)));
  // Known equal hashes decide whatever else differs.
  auto one = Cyclone::make(M1, seed, 1).value();
  auto zero_power = c.power(0, 1);
  // Both are identities, but their periods are 1 and 0 and the hash of one is not known yet. A
  // false lazy answer means not shown equal, rather than different.
  EXPECT_FALSE(Cyclone::equal_lazy(one, zero_power));
  (void)one.node->stable_hash();
  EXPECT_TRUE(Cyclone::equal_lazy(one, zero_power));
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
  EXPECT_EQ(text(seeded.power(-1, 2)), "🌀(p=8, exp=-1/2)");
  EXPECT_EQ(text(seeded.power(0, 1)), "🌀(p=0)");
  EXPECT_EQ(text(Cyclone::make(M1, Seed128(Domain(), Pod::from_seed(9)), 1).value()), "🌀(p=1)");
  // Every exponent other than exactly 1/1 shows, a zero numerator and unreduced terms included.
  EXPECT_EQ(text(Cyclone::build(M1, Seed128(), 2, 0, 5)), "🌀(p=2, sawtooth, exp=0/5)");
  EXPECT_EQ(text(Cyclone::build(M1, Seed128(), 2, 2, 2)), "🌀(p=2, sawtooth, exp=2/2)");
}

// build does not refuse periods as make does, so these must end in the identity: 0 allows no
// division at all, and 512 gives the step 256 / 512, which is 0 in integers.
TEST(Cyclone, BuildWithAnImpossiblePeriodNeverDividesByZero) {
  EXPECT_EQ(Cyclone::build(M1, Seed128(), 0, 1, 1).node->stable_hash(), identity_hash(M1));
  EXPECT_EQ(Cyclone::build(M1, named_seed(), 0, 1, 1).node->stable_hash(), identity_hash(M1));
  EXPECT_EQ(Cyclone::build(M1, named_seed(), 512, 1, 1).node->stable_hash(), identity_hash(M1));
}

}  // namespace hv_cyclone_test
}  // namespace quorvane::hv
