#include "quorvane/hv/learner.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/stop.h"
#include "quorvane/hv/kernels/bind.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/similarity.h"
#include "quorvane/hv/sparkle.h"

namespace quorvane::hv {
namespace hv_learner_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;

HyperBinaryKind word(Model m, const std::string& w) { return Sparkle::from_word(m, Domain::from_name("obs"), w); }

Learner blank(Model m = M1) { return Learner::make(m, Seed128(Domain::from_name("L"), Pod::from_word("p")), -1); }

// A Learner that has spilled: capacity + 1 distinct observations of weight 1.
Learner spilled(Model m = M1) {
  Learner l = blank(m);
  for (uint32_t i = 0; i <= learner_capacity(m); ++i) EXPECT_TRUE(l.bundle(word(m, "w" + std::to_string(i))).ok());
  return l;
}

// A snapshot of every observable field, to show that an update changed nothing.
struct State {
  uint64_t age;
  bool offsets;
  size_t entries;
  std::vector<uint64_t> weights;
  uint64_t working_hash;
  base::Bytes rng;
  bool operator==(const State&) const = default;
};
State state_of(const Learner& l) {
  return {l.age(), l.offsets_mode(), l.deferred_entries().size(), l.deferred_weights(), l.working().stable_hash(),
          l.rng().state_bytes()};
}

TEST(Learner, Capacities) {
  const uint32_t want[] = {8, 40, 192, 896, 4096};
  for (size_t i = 0; i < kAllModels.size(); ++i) EXPECT_EQ(learner_capacity(kAllModels[i]), want[i]);
}

TEST(Learner, Blank) {
  Learner l = blank();
  EXPECT_TRUE(l.blank());
  EXPECT_EQ(l.count(word(M1, "x")), 0u);
  EXPECT_EQ(stop_message([&] { l.support(word(M1, "x")); }), "Support() called for untrained Learner");
  EXPECT_EQ(stop_message([&] { l.weight(word(M1, "x")); }), "Weight() called for untrained Learner");
  SparseSegmented c = l.core();
  EXPECT_TRUE(c.is_identity());
  EXPECT_EQ(c.domain(), Domain::from_name("L"));
  EXPECT_EQ(c.pod(), Pod::from_word("p"));
  EXPECT_EQ(l.stable_hash(), identity_hash(M1));
  EXPECT_EQ(HyperBinaryKind(l).display_text(), "💫{,age=0}");
}

TEST(Learner, ListModeMergesEqualObservations) {
  Learner l = blank();
  HyperBinaryKind a = word(M1, "a");
  ASSERT_TRUE(l.bundle(a).ok());
  ASSERT_TRUE(l.bundle(word(M1, "a")).ok());
  EXPECT_EQ(l.deferred_entries().size(), 1u);
  EXPECT_EQ(l.deferred_weights(), (std::vector<uint64_t>{2}));
  EXPECT_EQ(l.age(), 2u);
  EXPECT_EQ(l.count(a), 2u);
  EXPECT_EQ(l.count(word(M1, "b")), 0u);
  // List mode never computes an observation.
  EXPECT_FALSE(a.node()->is_cached());
  ASSERT_TRUE(l.bundle_multiple(word(M1, "b"), 5).ok());
  EXPECT_EQ(l.count(word(M1, "b")), 5u);
  EXPECT_EQ(l.age(), 7u);
}

TEST(Learner, ZeroWeightChangesNothing) {
  for (Learner l : {blank(), spilled()}) {
    State before = state_of(l);
    EXPECT_TRUE(l.bundle_multiple(word(M1, "new"), 0).ok());
    EXPECT_EQ(state_of(l), before);
  }
  Learner full = blank();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(full.bundle(word(M1, std::to_string(i))).ok());
  State before = state_of(full);
  EXPECT_TRUE(full.bundle_multiple(word(M1, "ninth"), 0).ok());
  EXPECT_EQ(state_of(full), before);
}

TEST(Learner, OtherModelIsRefusedWithARecord) {
  Learner l = blank();
  ASSERT_TRUE(l.bundle(word(M1, "a")).ok());
  State before = state_of(l);
  Status s = l.bundle(word(Model::MODEL_1M_10BIT, "a"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, StatusCode::FailedPrecondition);
  EXPECT_EQ(s.error().to_string(), "FailedPrecondition: mismatched model");
  EXPECT_EQ(state_of(l), before);
  HyperBinaryKind other = word(Model::MODEL_1M_10BIT, "a");
  EXPECT_EQ(stop_message([&] { Learner::make(M1, Seed128::zero(), -1, &other); }), "model mismatch");
}

TEST(Learner, OneEntryIsThatEntry) {
  HyperBinaryKind a = word(M1, "a");
  Learner l = Learner::make(M1, Seed128(Domain::from_name("L"), Pod()), -1, &a);
  EXPECT_EQ(l.age(), 1u);
  SparseSegmented c = l.core();
  EXPECT_EQ(c.domain(), Domain::from_name("obs"));
  EXPECT_EQ(c.pod(), Pod::from_word("a"));
  EXPECT_EQ(c.offsets(), a.core().offsets());
  EXPECT_EQ(l.stable_hash(), a.stable_hash());
  std::string text = HyperBinaryKind(l).display_text();
  EXPECT_EQ(text.rfind("💫{📝0x..", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 7), ",age=1}");
  // Its known hash is the entry's, once that is known.
  EXPECT_TRUE(HyperBinaryKind::equal_lazy(HyperBinaryKind(l), a));
}

TEST(Learner, NinthDistinctObservationSpills) {
  Learner l = blank();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(l.bundle(word(M1, std::to_string(i))).ok());
  EXPECT_EQ(l.deferred_entries().size(), 8u);
  base::Bytes rng_before = l.rng().state_bytes();
  SparseSegmented before = l.core();
  EXPECT_EQ(l.core(), before);
  EXPECT_EQ(l.rng().state_bytes(), rng_before);  // reading uses a copy of the generator
  HyperBinaryKind ninth = word(M1, "ninth");
  ASSERT_TRUE(l.bundle(ninth).ok());
  EXPECT_FALSE(l.has_deferred_data());
  EXPECT_TRUE(l.deferred_weights().empty());
  EXPECT_TRUE(l.offsets_mode());
  EXPECT_EQ(l.age(), 9u);
  std::vector<uint32_t> old = before.offsets(), now = l.core().offsets(), x = ninth.core().offsets();
  int changed = 0, from_ninth = 0;
  for (size_t i = 0; i < now.size(); ++i) {
    ASSERT_TRUE(now[i] == old[i] || now[i] == x[i]) << i;
    changed += now[i] != old[i];
    from_ninth += now[i] == x[i] && old[i] != x[i];
  }
  EXPECT_LE(changed, 28);
  EXPECT_GE(changed, 20);
  EXPECT_EQ(changed, from_ninth);
}

// The spill replayed by hand from the generator state before it: the learned vector read
// before is the bundle of the list (entry 0, then each entry i takes round(2^b * w_i / (W + w_i))
// segments, W the weights before it), and the spill continues from that very buffer with the
// observation's share, so the buffer and the generator end up exactly where the replay ends.
TEST(Learner, SpillReplaysTheBundleOfTheList) {
  for (Model m : {M1, Model::MODEL_1M_10BIT, Model::MODEL_16M_12BIT}) {
    const uint32_t n = segment_size(m);
    Learner l = blank(m);
    std::vector<HyperBinaryKind> entries;
    std::vector<uint64_t> weights;
    for (uint32_t i = 0; i < learner_capacity(m); ++i) {
      entries.push_back(word(m, "e" + std::to_string(i)));
      weights.push_back(i % 5 + 1);
      ASSERT_TRUE(l.bundle_multiple(entries.back(), weights.back()).ok());
    }
    Rng generator = l.rng();
    base::Bytes buffer(offsets_total_byte(m));
    SparseSegmented first = entries[0].core();
    std::copy(first.packed().begin(), first.packed().end(), buffer.begin());
    uint64_t total = weights[0];
    for (size_t i = 1; i < entries.size(); ++i) {
      uint64_t share = uint64_t(std::llround(double(n) * (double(weights[i]) / double(total + weights[i]))));
      SegmentIndexList indices(m);
      shuffle_segments(buffer, generator, m, indices, 0, share, n, entries[i].core().packed());
      total += weights[i];
    }
    EXPECT_EQ(total, l.age());
    SparseSegmented learned = l.core();
    ASSERT_EQ(learned.packed().size(), buffer.size());
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), learned.packed().begin())) << model_debug_name(m);
    EXPECT_EQ(learned.domain(), l.domain());
    EXPECT_EQ(learned.pod(), l.pod());

    HyperBinaryKind next = word(m, "next");
    ASSERT_TRUE(l.bundle_multiple(next, 4).ok());
    {
      SegmentIndexList indices(m);
      uint64_t share = uint64_t(std::llround(double(n) * 4.0 / double(total + 4)));
      shuffle_segments(buffer, generator, m, indices, 0, share, n, next.core().packed());
    }
    EXPECT_TRUE(l.offsets_mode());
    EXPECT_FALSE(l.has_deferred_data());
    EXPECT_EQ(l.age(), total + 4);
    ASSERT_EQ(l.working().packed().size(), buffer.size());
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), l.working().packed().begin())) << model_debug_name(m);
    EXPECT_EQ(l.rng(), generator);
  }
}

// A weight-0 entry (only a message can store one) takes no segment and draws nothing.
TEST(Learner, ZeroWeightEntryTakesNoSegment) {
  HyperBinaryKind a = word(M1, "a"), z = word(M1, "z"), b = word(M1, "b");
  Rng rng(RngHint::Philox4x64, 5, 6);
  Learner l = Learner::deferred_from_proto(Learner::from_parts(M1, Seed128::zero(), rng, 5), {a, z, b}, {3, 0, 2});
  SparseSegmented first = a.core();
  base::Bytes buffer(first.packed().begin(), first.packed().end());
  Rng generator = rng;
  SegmentIndexList indices(M1);
  shuffle_segments(buffer, generator, M1, indices, 0, 102, 256, b.core().packed());  // round(256 * 2/5)
  SparseSegmented learned = l.core();
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), learned.packed().begin()));
  EXPECT_EQ(l.rng(), rng);
}

TEST(Learner, DisplayShowsTheLearnedHashAndAge) {
  Learner l = spilled();
  char want[64];
  std::snprintf(want, sizeof want, "💫{📝0x..%04x,age=9}",
                unsigned(l.stable_hash() & 0xFFFF));
  EXPECT_EQ(HyperBinaryKind(l).display_text(), want);
  std::string text;
  display(text, l);
  EXPECT_EQ(text, want);
  // Two entries: the hash is that of the learned vector, computed for the text.
  Learner two = blank();
  ASSERT_TRUE(two.bundle(word(M1, "a")).ok());
  ASSERT_TRUE(two.bundle_multiple(word(M1, "b"), 2).ok());
  EXPECT_EQ(two.known_hash(), 0u);
  std::snprintf(want, sizeof want, "💫{📝0x..%04x,age=3}",
                unsigned(two.core().stable_hash() & 0xFFFF));
  EXPECT_EQ(HyperBinaryKind(two).display_text(), want);
}

// In offsets mode the estimate saturates instead of wrapping: a probe equal to the learned
// vector at age 2^64 - 1 counts 2^64 - 1.
TEST(Learner, OffsetsCountSaturates) {
  HyperBinaryKind x = word(M1, "x");
  SparseSegmented c = x.core();
  Learner l = Learner::from_parts(M1, Seed128::zero(), Rng(RngHint::Philox4x64, 0, 0), UINT64_MAX,
                                  base::Bytes(c.packed().begin(), c.packed().end()));
  EXPECT_EQ(l.overlap(x), 256u);
  EXPECT_EQ(l.count(x), UINT64_MAX);
  EXPECT_DOUBLE_EQ(l.weight(x), 1.0);
}

// An all-zero working buffer reads as the identity: the overlap counts the probe's zero offsets.
TEST(Learner, AllZeroWorkingBufferOverlapsLikeTheIdentity) {
  Learner l = Learner::from_parts(M1, Seed128::zero(), Rng(RngHint::Philox4x64, 0, 0), 3);
  std::vector<uint32_t> o(256);
  for (uint32_t i = 0; i < 256; ++i) o[i] = i % 4 == 0 ? 0 : i;  // 64 zero offsets
  SparseSegmented probe = SparseSegmented::from_offsets(M1, o);
  EXPECT_EQ(l.overlap(probe), 64u);
  EXPECT_EQ(l.support(probe), 63u);
  EXPECT_EQ(l.count(probe), uint64_t(std::llround(63.0 / 255.0 * 3.0)));
  EXPECT_EQ(l.overlap(SparseSegmented::identity(M1)), 256u);
  EXPECT_EQ(l.stable_hash(), identity_hash(M1));
}

TEST(Learner, OffsetsModeUpdateFollowsTheShuffle) {
  for (Model m : kAllModels) {
    Learner l = spilled(m);
    Rng generator = l.rng();
    base::Bytes buffer(l.working().packed().begin(), l.working().packed().end());
    HyperBinaryKind x = word(m, "x");
    uint64_t age = l.age();
    ASSERT_TRUE(l.bundle_multiple(x, 3).ok());
    uint64_t count = uint64_t(std::llround(double(segment_size(m)) * 3.0 / double(age + 3)));
    SegmentIndexList indices(m);
    shuffle_segments(buffer, generator, m, indices, 0, count, segment_size(m), x.core().packed());
    EXPECT_EQ(l.working().packed().size(), buffer.size());
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), l.working().packed().begin())) << model_debug_name(m);
    EXPECT_EQ(l.rng(), generator);
    EXPECT_EQ(l.age(), age + 3);
  }
}

// Where the rounded share is 0 (from age 2^(b+1) on for weight 1) an update changes one segment
// with probability equal to the share, 2^b * w / (age + w): one draw of the Learner's own
// generator, its top 53 bits as a fraction, decides; the shuffle of that one segment follows.
// The replay by hand below ends exactly where the Learner does, generator included, and the
// number of changed updates is near the sum of the shares.
TEST(Learner, UpdatesBelowOneSegmentChangeOneWithTheShareAsProbability) {
  for (Model m : {M1, Model::MODEL_1M_10BIT, Model::MODEL_16M_12BIT}) {
    SCOPED_TRACE(model_debug_name(m));
    const uint32_t n = segment_size(m);
    SparseSegmented start = word(m, "trained").core();
    uint64_t age = 4 * uint64_t(n);
    Learner l = Learner::from_parts(m, Seed128(Domain::from_name("L"), Pod::from_word("p")),
                                    Rng(RngHint::Philox4x64, 7, 8), age,
                                    base::Bytes(start.packed().begin(), start.packed().end()));
    Rng generator = l.rng();
    base::Bytes buffer(start.packed().begin(), start.packed().end());
    int changed = 0;
    double expected = 0, variance = 0;
    for (int i = 0; i < 400; ++i) {
      HyperBinaryKind x = word(m, "x" + std::to_string(i));
      ASSERT_TRUE(l.bundle(x).ok());
      double share = double(n) / double(age + 1);
      ASSERT_LT(share, 0.5);
      expected += share;
      variance += share * (1 - share);
      if (double(generator.next_u64() >> 11) * 0x1p-53 < share) {
        SegmentIndexList indices(m);
        shuffle_segments(buffer, generator, m, indices, 0, 1, n, x.core().packed());
        ++changed;
      }
      ++age;
      ASSERT_EQ(l.rng(), generator) << i;
      ASSERT_TRUE(std::equal(buffer.begin(), buffer.end(), l.working().packed().begin())) << i;
    }
    EXPECT_EQ(l.age(), age);
    // A sum of independent draws: within five standard deviations of its mean.
    EXPECT_NEAR(changed, expected, 5 * std::sqrt(variance));
  }
  // The observation that spills a list is updated by the same rule: a list of weight 8,000 in
  // model 1 gives a ninth value of weight 1 a share of 256 / 8,001.
  Learner l = blank();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(l.bundle_multiple(word(M1, std::to_string(i)), 1000).ok());
  SparseSegmented learned = l.core();
  base::Bytes buffer(learned.packed().begin(), learned.packed().end());
  // The spill redraws the list's bundle with the Learner's own generator (entry i takes
  // round(256 / (i + 1)) segments); the counts alone decide the draws.
  Rng generator = l.rng();
  for (int i = 1; i < 8; ++i) {
    base::Bytes scratch(offsets_total_byte(M1));
    SegmentIndexList indices(M1);
    shuffle_segments(scratch, generator, M1, indices, 0, uint64_t(std::llround(256.0 / double(i + 1))), 256, {});
  }
  HyperBinaryKind ninth = word(M1, "ninth");
  ASSERT_TRUE(l.bundle(ninth).ok());
  if (double(generator.next_u64() >> 11) * 0x1p-53 < 256.0 / 8001.0) {
    SegmentIndexList indices(M1);
    shuffle_segments(buffer, generator, M1, indices, 0, 1, 256, ninth.core().packed());
  }
  EXPECT_EQ(l.rng(), generator);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), l.working().packed().begin()));
}

// The expected share of the buffer each value holds after a stream of unit observations, and
// the count the Learner then reads for it: each update replaces `c` random segments (the rounded
// share, or where that is 0 one segment with the share as probability), so every value's share
// shrinks by c / 2^b and the observed value's grows by as much. A value's segments are close to
// binomial over the 2^b segments, which gives the count's spread.
struct ExpectedShares {
  std::map<std::string, double> share;
  uint64_t age = 0;
  void observe(Model m, const std::string& value) {
    const double n = segment_size(m);
    double c = n * (1.0 / double(age + 1));
    if (std::llround(c) != 0) c = double(std::llround(c));
    for (auto& [v, f] : share) f *= 1 - c / n;
    share[value] += c / n;
    ++age;
  }
  double count(const std::string& value) const { return share.at(value) * double(age); }
  double spread(Model m, const std::string& value) const {
    const double n = segment_size(m), f = share.at(value);
    return std::sqrt(n * f * (1 - f)) / (n - 1) * double(age);
  }
};

// Past the age where the rounded share of a unit observation is 0 (2^(b+1): 512, 2,048 and 8,192
// in models 1 to 3) a Learner goes on learning: after the distinct values that spill its list,
// k observations of A then k of B leave both near half the age; k of A then 10 k of B leave each
// near its share. k is 600 in model 1 and as many times more as the model has segments.
TEST(Learner, KeepsLearningPastTheFreezeAge) {
  for (Model m : {M1, Model::MODEL_1M_10BIT, Model::MODEL_16M_12BIT}) {
    const uint64_t k = 600 * (segment_size(m) / 256);
    for (uint64_t b_times : {k, 10 * k}) {
      SCOPED_TRACE(std::string(model_debug_name(m)) + " B x " + std::to_string(b_times));
      Learner l = spilled(m);
      ExpectedShares expected{.share = {{"spilled", 1.0}}, .age = l.age()};
      HyperBinaryKind a = word(m, "A"), b = word(m, "B");
      for (uint64_t i = 0; i < k; ++i) {
        ASSERT_TRUE(l.bundle(a).ok());
        expected.observe(m, "A");
      }
      for (uint64_t i = 0; i < b_times; ++i) {
        ASSERT_TRUE(l.bundle(b).ok());
        expected.observe(m, "B");
      }
      ASSERT_EQ(l.age(), expected.age);
      ASSERT_GT(l.age(), 2 * uint64_t(segment_size(m)));
      for (const char* v : {"A", "B"}) {
        double got = double(l.count(word(m, v)));
        EXPECT_NEAR(got, expected.count(v), 5 * expected.spread(m, v)) << v;
      }
      // Reproducible from the seed: the same history gives the same buffer and generator.
      Learner again = spilled(m);
      for (uint64_t i = 0; i < k; ++i) ASSERT_TRUE(again.bundle(a).ok());
      for (uint64_t i = 0; i < b_times; ++i) ASSERT_TRUE(again.bundle(b).ok());
      EXPECT_EQ(again.working().stable_hash(), l.working().stable_hash());
      EXPECT_EQ(again.rng(), l.rng());
    }
  }
}

TEST(Learner, OffsetsModeMeasures) {
  Learner l = spilled();
  SparseSegmented same = l.core();
  EXPECT_EQ(l.overlap(same), 256u);
  EXPECT_EQ(l.support(same), 255u);
  EXPECT_DOUBLE_EQ(l.weight(same), 1.0);
  EXPECT_EQ(l.count(same), 9u);
  HyperBinaryKind probe = word(M1, "w3");
  uint32_t ov = overlap(l.core(), probe);
  EXPECT_EQ(l.overlap(probe), ov);
  EXPECT_EQ(l.support(probe), ov - 1);
  EXPECT_DOUBLE_EQ(l.weight(probe), double(ov - 1) / 255.0);
  EXPECT_EQ(l.count(probe), uint64_t(std::llround(double(ov - 1) / 255.0 * 9.0)));
  EXPECT_EQ(stop_message([&] { l.overlap(word(Model::MODEL_1M_10BIT, "x")); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { l.count(word(Model::MODEL_1M_10BIT, "x")); }), "model mismatch");
}

TEST(Learner, ListModeOverlapIsTheWeightedMean) {
  Learner l = blank();
  HyperBinaryKind a = word(M1, "a"), b = word(M1, "b");
  ASSERT_TRUE(l.bundle_multiple(a, 3).ok());
  ASSERT_TRUE(l.bundle_multiple(b, 1).ok());
  uint32_t ab = overlap(a, b);
  EXPECT_EQ(l.overlap(a), (3 * 256 + ab + 2) / 4);
  EXPECT_EQ(l.overlap(b), (3 * ab + 256 + 2) / 4);
  // A probe of another model finds nothing equal and stops in the overlap count.
  EXPECT_EQ(l.count(word(Model::MODEL_1M_10BIT, "a")), 0u);
  EXPECT_EQ(stop_message([&] { l.overlap(word(Model::MODEL_1M_10BIT, "a")); }), "model mismatch");
}

TEST(Learner, WeightsSummingToZeroHaveOverlapZero) {
  HyperBinaryKind a = word(M1, "a"), b = word(M1, "b");
  for (auto weights : {std::vector<uint64_t>{0, 0}, std::vector<uint64_t>{uint64_t(1) << 63, uint64_t(1) << 63}}) {
    Learner l = Learner::deferred_from_proto(Learner::from_parts(M1, Seed128::zero(), Rng(RngHint::Philox4x64, 0, 0), 0),
                                             {a, b}, weights);
    EXPECT_EQ(l.overlap(a), 0u);
    EXPECT_EQ(l.count(a), 0u);  // age 0
  }
  // Huge weights that do not sum to 0 still give the exact mean.
  Learner l = Learner::deferred_from_proto(
      Learner::from_parts(M1, Seed128::zero(), Rng(RngHint::Philox4x64, 0, 0), UINT64_MAX - 1),
      {a, b}, {UINT64_MAX - 1, 0});
  EXPECT_EQ(l.overlap(a), 256u);
}

TEST(Learner, AllZeroBufferKeepsOffsetsMode) {
  Learner l = spilled();
  SparseSegmented zero = SparseSegmented::identity(M1);
  // Weight far above the age: every segment takes the identity's offset 0.
  ASSERT_TRUE(l.bundle_multiple(zero, uint64_t(1) << 40).ok());
  EXPECT_TRUE(l.working().is_identity());
  EXPECT_TRUE(l.offsets_mode());
  EXPECT_FALSE(l.has_deferred_data());
  uint64_t age = l.age();
  HyperBinaryKind x = word(M1, "x");
  ASSERT_TRUE(l.bundle_multiple(x, age).ok());
  EXPECT_TRUE(l.offsets_mode());
  EXPECT_FALSE(l.has_deferred_data());
  EXPECT_EQ(l.age(), 2 * age);
  EXPECT_FALSE(l.working().is_identity());
  // The message form of such a Learner (age, no buffer, no entries) reads back in offsets mode.
  Learner restored = Learner::from_parts(M1, Seed128::zero(), Rng(RngHint::Philox4x64, 0, 0), 5);
  EXPECT_TRUE(restored.offsets_mode());
  ASSERT_TRUE(restored.bundle(x).ok());
  EXPECT_FALSE(restored.has_deferred_data());
  EXPECT_EQ(restored.age(), 6u);
  EXPECT_FALSE(Learner::from_parts(M1, Seed128::zero(), Rng(RngHint::Philox4x64, 0, 0), 0).offsets_mode());
}

TEST(Learner, StopPartWayLeavesTheLearnerUnchanged) {
  // A Sparkle built with exponent 0/1 stops with "0th power?" when its content is read.
  HyperBinaryKind broken = Sparkle::make(M1, Domain::from_name("b"), Pod::from_word("b"), 0, 1);
  {
    Learner l = spilled();
    State before = state_of(l);
    EXPECT_EQ(stop_message([&] { (void)l.bundle(broken); }), "0th power?");
    EXPECT_EQ(state_of(l), before);
  }
  {
    // A full list whose ninth observation cannot be computed: still the same full list.
    Learner l = blank();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(l.bundle(word(M1, std::to_string(i))).ok());
    State before = state_of(l);
    EXPECT_EQ(stop_message([&] { (void)l.bundle(broken); }), "0th power?");
    EXPECT_EQ(state_of(l), before);
  }
  {
    // A stored entry that cannot be computed stops the spill.
    Learner l = blank();
    ASSERT_TRUE(l.bundle(broken).ok());
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(l.bundle(word(M1, std::to_string(i))).ok());
    State before = state_of(l);
    EXPECT_EQ(stop_message([&] { (void)l.bundle(word(M1, "ninth")); }), "0th power?");
    EXPECT_EQ(state_of(l), before);
  }
}

TEST(Learner, DeferredFromProtoStops) {
  Learner base = Learner::from_parts(M1, Seed128::zero(), Rng(RngHint::Philox4x64, 0, 0), 1);
  EXPECT_EQ(stop_message([&] { Learner::deferred_from_proto(base, {}, {}); }), "deferred mode needs at least one entry");
  EXPECT_EQ(stop_message([&] { Learner::deferred_from_proto(base, {word(M1, "a")}, {1, 2}); }),
            "data/weights length mismatch?");
  EXPECT_EQ(stop_message([&] { Learner::deferred_from_proto(base, {word(Model::MODEL_1M_10BIT, "a")}, {1}); }),
            "deferred_data model mismatch");
  Learner l = Learner::deferred_from_proto(base, {word(M1, "a")}, {1});
  EXPECT_FALSE(l.offsets_mode());
  EXPECT_EQ(l.count(word(M1, "a")), 1u);
}

TEST(Learner, RandomDrawsTwice) {
  SparseOperation op(M1, 1, 2, RngHint::Philox4x64);
  SparseOperation twin(M1, 1, 2, RngHint::Philox4x64);
  uint64_t d = twin.uint64(), p = twin.uint64();
  Learner l = Learner::random(op);
  EXPECT_EQ(l.domain().id, d);
  EXPECT_EQ(l.pod().seed, p);
  EXPECT_EQ(op.uint64(), twin.uint64());
  EXPECT_EQ(l.rng(), Rng(default_rng_hint(), d, p));
  Learner s = Learner::from_seed(Model::MODEL_16M_12BIT, 7, 9);
  EXPECT_EQ(s.model(), Model::MODEL_16M_12BIT);
  EXPECT_TRUE(s.domain().name.empty());
  EXPECT_EQ(s.pod().seed, 9u);
  EXPECT_EQ(Learner::make(M1, Seed128::from_raw(3, 4), 2).rng(), Rng(RngHint::PcgDxsm, 3, 4));
  EXPECT_EQ(stop_message([] { Learner::make(M1, Seed128::zero(), 9); }), "unknown RNG hint");
}

TEST(Learner, CacheAndCompaction) {
  Learner l = blank();
  ASSERT_TRUE(l.bundle(word(M1, "a")).ok());
  ASSERT_TRUE(l.bundle(word(M1, "b")).ok());
  EXPECT_EQ(l.known_hash(), 0u);
  uint64_t h = l.stable_hash();
  EXPECT_EQ(l.known_hash(), h);
  l.compact();
  EXPECT_EQ(l.known_hash(), 0u);
  EXPECT_FALSE(l.deferred_entries()[0].node()->is_cached());
  EXPECT_EQ(l.core().stable_hash(), h);
  // An update empties the cache.
  ASSERT_TRUE(l.bundle(word(M1, "a")).ok());
  EXPECT_EQ(l.known_hash(), 0u);
}

TEST(Learner, PowerIsTheLearnedVectorPowered) {
  Learner l = spilled();
  SparseSegmented p = l.power(-1, 1);
  EXPECT_EQ(p.exponent(), (Exponent{1, 1}));
  std::vector<uint32_t> o = l.core().offsets(), q = p.offsets();
  for (size_t i = 0; i < o.size(); ++i) ASSERT_EQ(q[i], (256 - o[i]) & 255);
  HyperBinaryKind k = HyperBinaryKind(l).power(-1, 1);
  ASSERT_TRUE(k.is<SparseSegmented>());
  EXPECT_EQ(k.stable_hash(), p.stable_hash());
  EXPECT_EQ(stop_message([&] { l.power(1, 0); }), "hv::Exponent::new: zero denominator");
}

TEST(Learner, LazyEquality) {
  HyperBinaryKind a = word(M1, "a"), b = word(M1, "b");
  Learner x = blank(), y = Learner::make(M1, Seed128::zero(), 3);
  ASSERT_TRUE(x.bundle(a).ok() && x.bundle(b).ok());
  ASSERT_TRUE(y.bundle(word(M1, "a")).ok() && y.bundle(word(M1, "b")).ok());
  EXPECT_TRUE(x.equal_lazy(HyperBinaryKind(y)));  // seeds and generators take no part
  Learner z = y;
  ASSERT_TRUE(z.bundle(a).ok());
  EXPECT_FALSE(x.equal_lazy(HyperBinaryKind(z)));  // weights differ
  EXPECT_FALSE(x.equal_lazy(a));
  EXPECT_FALSE(x.equal_lazy(HyperBinaryKind(spilled())));
  EXPECT_TRUE(blank().equal_lazy(HyperBinaryKind(Learner::make(M1, Seed128::zero(), -1))));
  HyperBinaryKind kx(x);
  EXPECT_TRUE(kx.get_if<Learner>()->equal_lazy(kx));
  EXPECT_TRUE(x.equal(HyperBinaryKind(x.core())));
}

TEST(Learner, ConcurrentReadersComputeOneLearnedVector) {
  Learner l = blank(Model::MODEL_16M_12BIT);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(l.bundle(word(Model::MODEL_16M_12BIT, std::to_string(i))).ok());
  Learner reference = l;
  uint64_t want = reference.stable_hash();
  std::vector<uint64_t> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] { seen[t] = (t % 2 ? l.core().stable_hash() : l.stable_hash()); });
  for (auto& t : threads) t.join();
  for (uint64_t h : seen) EXPECT_EQ(h, want);
  EXPECT_EQ(l.known_hash(), want);
}

TEST(Learner, CopiesAreDeep) {
  Learner l = blank();
  ASSERT_TRUE(l.bundle(word(M1, "a")).ok());
  ASSERT_TRUE(l.bundle(word(M1, "b")).ok());
  uint64_t h = l.stable_hash();
  Learner c = l;
  EXPECT_EQ(c.known_hash(), h);
  ASSERT_TRUE(c.bundle(word(M1, "c")).ok());
  EXPECT_EQ(l.deferred_entries().size(), 2u);
  EXPECT_EQ(l.known_hash(), h);
  EXPECT_NE(c.stable_hash(), h);
}

}  // namespace hv_learner_test
}  // namespace quorvane::hv
