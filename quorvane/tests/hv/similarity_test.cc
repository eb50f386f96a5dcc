/*
 * Checks how many segments two hypervectors agree on, and the measures derived from that count,
 * from raw packed buffers up to lazily computed values and nodes. The buffer tests compare the
 * kernels with a plain count over unpacked lists. The value tests then take the kernel as the
 * reference, or use contents whose count is known by construction. Several tests fix an order of
 * calls: hash, compact, compare, then ask whether content was computed, because reading a core
 * earlier would hide which path gave the answer. A global allocation counter, fed by the replaced
 * operator new, serves the test of cached comparisons.
 */
#include "quorvane/hv/similarity.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "base/stop.h"
#include "quorvane/hv/testing/offsets_testing.h"
#include "quorvane/hv/composite.h"
#include "quorvane/hv/learner.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/operators.h"
#include "quorvane/hv/kernels/overlap.h"
#include "quorvane/hv/parcel.h"
#include "quorvane/hv/sparkle.h"

// Counts every allocation of this test program, to show that the overlap paths make none.
std::atomic<size_t> g_allocations{0};

// malloc(0) may return null, which would look like exhausted memory here, so a request for zero
// bytes asks for one. Relaxed order is enough because the counter is read only as a number and
// orders no other data.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Not inlined, so the compiler does not pair a `new` expression with a bare free().
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced too: memory from the malloc above must go back through free,
// whichever form of delete the compiler picks.
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quorvane::hv {
namespace {

using testing::random_offset_list;

// Walks the length of a, so b must be at least as long.
uint32_t reference_overlap(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  uint32_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] == b[i];
  return n;
}

// Shares every `stride`-th segment (and whatever else agrees by chance).
std::vector<uint32_t> share_some(Model m, std::vector<uint32_t> a, const std::vector<uint32_t>& b, size_t stride) {
  // Compared with the original a, the result agrees wherever i is a multiple of stride. Stride 1
  // leaves a unchanged and gives the full count, while 1000000 exceeds the 65536 segments of the
  // largest model, so only segment 0 is kept on purpose.
  for (size_t i = 0; i < a.size(); ++i)
    if (i % stride != 0) a[i] = b[i];
  return a;
}

TEST(OverlapOffsets, MatchesPerSegmentCountOnEveryModel) {
  for (Model m : kAllModels) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      auto a = random_offset_list(m, seed);
      auto b = random_offset_list(m, seed + 100);
      for (size_t stride : {1u, 2u, 3u, 7u, 1000000u}) {
        auto c = share_some(m, a, b, stride);
        auto pa = pack_all(m, a), pc = pack_all(m, c);
        EXPECT_EQ(overlap_offsets(m, pa, pc), reference_overlap(a, c)) << model_debug_name(m) << " stride " << stride;
        EXPECT_EQ(overlap_offsets(m, pc, pa), reference_overlap(a, c));
        // The portable kernel is held to the same count as the general entry point, so the two
        // cannot drift apart on any model.
        EXPECT_EQ(detail::overlap_offsets_portable(m, pa, pc), reference_overlap(a, c));
      }
      auto pa = pack_all(m, a);
      EXPECT_EQ(overlap_offsets(m, pa, pa), segment_size(m));
    }
  }
}

// A difference in a single bit of a single segment is seen at every position of every lane.
TEST(OverlapOffsets, SingleBitDifferenceAnywhere) {
  for (Model m : kAllModels) {
    uint32_t n = segment_size(m);
    auto a = random_offset_list(m, 9);
    auto pa = pack_all(m, a);
    // These segments cover the first group of four and the start of the next, one place past the
    // middle, and the last group with its neighbour, where a lane or tail mistake would show.
    for (uint32_t seg : {0u, 1u, 2u, 3u, 4u, 5u, n / 2 + 1, n - 5, n - 4, n - 3, n - 2, n - 1}) {
      for (uint32_t bit = 0; bit < sparsity_bits(m); ++bit) {
        auto c = a;
        // Flipping one bit below sparsity_bits keeps the offset in range and always changes it, so
        // exactly one segment differs and the count must be n - 1.
        c[seg] ^= 1u << bit;
        auto pc = pack_all(m, c);
        EXPECT_EQ(overlap_offsets(m, pa, pc), n - 1) << model_debug_name(m) << " seg " << seg;
        EXPECT_EQ(detail::overlap_offsets_portable(m, pa, pc), n - 1);
      }
    }
  }
}

TEST(OverlapOffsets, EmptyBuffersReadAsIdentity) {
  for (Model m : kAllModels) {
    uint32_t n = segment_size(m);
    EXPECT_EQ(overlap_offsets(m, {}, {}), n);
    auto a = random_offset_list(m, 4);
    // Zeros are planted so that the comparison with an empty buffer has something to find: with
    // 256 segments, indices 0, 3, ..., 255 give at least 86 matches. Chance zeros elsewhere are
    // counted by the reference as well.
    for (size_t i = 0; i < a.size(); i += 3) a[i] = 0;
    std::vector<uint32_t> zeros(n, 0);
    auto pa = pack_all(m, a);
    EXPECT_EQ(overlap_offsets(m, pa, {}), reference_overlap(a, zeros));
    EXPECT_EQ(overlap_offsets(m, {}, pa), reference_overlap(a, zeros));
  }
}

TEST(OverlapOffsets, KnownCountsModel1) {
  std::vector<uint32_t> a(256), b(256);
  for (uint32_t i = 0; i < 256; ++i) a[i] = i, b[i] = i < 128 ? i : 255 - i;
  // Segments 128..255 hold 127..0 in b against 128..255 in a: none equal.
  EXPECT_EQ(overlap_offsets(Model::MODEL_64K_8BIT, pack_all(Model::MODEL_64K_8BIT, a), pack_all(Model::MODEL_64K_8BIT, b)),
            128u);
}

TEST(OverlapOffsets, WrongSizeStops) {
  // Ten bytes fit no 256-segment buffer. The empty second argument is valid, since it reads as the
  // identity, so the stop can only come from the first. The try block is used to check the message
  // as well as the type.
  base::Bytes short_buf(10, 1);
  try {
    (void)overlap_offsets(Model::MODEL_64K_8BIT, short_buf, {});
    FAIL();
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message(), "model mismatch");
  }
  // Two empty buffers do not excuse an unknown model, as there is no segment count to return.
  EXPECT_THROW((void)overlap_offsets(Model::MODEL_UNKNOWN, {}, {}), base::Stop);
}

// ---- measures over values ----

constexpr Model M1 = Model::MODEL_64K_8BIT;

// The domain is fixed, so two calls with the same model and word give equal content in separate
// nodes. Tests rely on this to tell equality of content from sharing of a node.
HyperBinaryKind word(Model m, const char* w) { return Sparkle::from_word(m, Domain::from_name("sim"), w); }

// Offsets 0..255 in model 1 and a copy whose second half differs.
SparseSegmented ramp(bool second_half_differs, bool none_shared = false) {
  std::vector<uint32_t> o(256);
  for (uint32_t i = 0; i < 256; ++i) {
    o[i] = i;
    // Adding one modulo 256 changes every offset it is applied to; 255 wraps to 0, so segment 255
    // differs too and the offset stays in range.
    if ((second_half_differs && i >= 128) || none_shared) o[i] = (i + 1) & 255;
  }
  return SparseSegmented::from_offsets(M1, o);
}

TEST(Measures, ValueWithItself) {
  for (Model m : kAllModels) {
    HyperBinaryKind x = word(m, "x");
    uint32_t n = segment_size(m);
    EXPECT_EQ(overlap(x, x), n);
    EXPECT_EQ(hamming(x, x), 0u);
    EXPECT_EQ(jaccard_distance(x, x), 0.0);
    EXPECT_EQ(jaccard_index(x, x), 1.0);
    EXPECT_TRUE(same_stable_hash(x, x));
    // Different nodes of equal content also give n.
    EXPECT_EQ(overlap(x, word(m, "x")), n);
    EXPECT_EQ(overlap(x, HyperBinaryKind(x.core())), n);
  }
}

TEST(Measures, KnownAnswers) {
  SparseSegmented a = ramp(false), half = ramp(true), none = ramp(false, true);
  struct Row {
    const SparseSegmented* y;
    uint32_t overlap, hamming;
    double distance, index;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Hamming is 2 * (256 - overlap), distance is hamming / overlap, and index is 1 - distance. For
  // half: 2 * (256 - 128) = 256, then 256 / 128 = 2 and 1 - 2 = -1. With no shared segment the
  // division by zero gives infinity rather than a stop.
  const Row rows[] = {{&a, 256, 0, 0.0, 1.0}, {&half, 128, 256, 2.0, -1.0}, {&none, 0, 512, inf, -inf}};
  for (const Row& r : rows) {
    EXPECT_EQ(overlap(a, *r.y), r.overlap);
    EXPECT_EQ(hamming(a, *r.y), r.hamming);
    EXPECT_EQ(jaccard_distance(a, *r.y), r.distance);
    EXPECT_EQ(jaccard_index(a, *r.y), r.index);
  }
}

TEST(Measures, IdentityCountsZeroOffsets) {
  SparseSegmented a = ramp(false);  // exactly one zero offset (segment 0)
  SparseSegmented id = SparseSegmented::identity(M1);
  EXPECT_EQ(overlap(a, id), 1u);
  EXPECT_EQ(overlap(id, HyperBinaryKind(Sparkle::identity(M1))), 256u);
  EXPECT_TRUE(is_identity(id));
  EXPECT_TRUE(is_identity(SparseSegmented::from_offsets(M1, std::vector<uint32_t>(256, 0))));
  EXPECT_TRUE(is_identity(HyperBinaryKind(Sparkle::identity(M1))));
  EXPECT_FALSE(is_identity(a));
  EXPECT_FALSE(is_identity(word(M1, "x")));
  // The zero seed is not the identity.
  EXPECT_FALSE(is_identity(HyperBinaryKind(Sparkle::from_seed(M1, Domain(), 0))));
}

TEST(Measures, ModelMismatch) {
  HyperBinaryKind a = word(M1, "a"), b = word(Model::MODEL_1M_10BIT, "a");
  EXPECT_EQ(stop_message([&] { overlap(a, b); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { hamming(a, b); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { jaccard_distance(a, b); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { jaccard_index(a, b); }), "model mismatch");
  // Unlike the measures, the hash comparison answers false for different models instead of
  // stopping.
  EXPECT_FALSE(same_stable_hash(a, b));
  // The same when both contents are computed, and between bare cores held as values.
  (void)a.stable_hash();
  (void)b.stable_hash();
  // With both hashes known, a shortcut could answer before looking at the models; the check must
  // still come first.
  EXPECT_EQ(stop_message([&] { overlap(a, b); }), "model mismatch");
  HyperBinaryKind ca(a.core()), cb(b.core());
  EXPECT_EQ(stop_message([&] { overlap(ca, cb); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { overlap(a.core(), b.core()); }), "model mismatch");
}

TEST(Measures, KnownHashesAnswerWithoutComputing) {
  HyperBinaryKind x = word(M1, "x"), y = word(M1, "x");
  (void)x.stable_hash();
  (void)y.stable_hash();
  // Compacting drops the content but leaves the hash known, so it has to follow stable_hash(). If
  // a node is cached again after the comparison, the answer was computed instead of taken from the
  // hashes.
  x.compact();
  y.compact();
  EXPECT_EQ(overlap(x, y), 256u);
  EXPECT_FALSE(x.node()->is_cached());
  EXPECT_FALSE(y.node()->is_cached());
  // A shared node is one content.
  HyperBinaryKind fresh = word(M1, "fresh");
  HyperBinaryKind copy = fresh;
  // No hash is known here; both values hold the same node, and that alone must settle the count.
  EXPECT_EQ(overlap(fresh, copy), 256u);
  EXPECT_FALSE(fresh.node()->is_cached());
}

TEST(Measures, MatchesTheKernelForLazyValues) {
  for (Model m : kAllModels) {
    HyperBinaryKind a = word(m, "a"), b = word(m, "b");
    HyperBinaryKind p = bundle(Seed128::zero(), {a, b});
    uint32_t want = overlap_offsets(m, a.core().packed(), p.core().packed());
    EXPECT_EQ(overlap(a, p), want);
    EXPECT_GE(want, segment_size(m) / 2);
    EXPECT_EQ(hamming(a, p), 2 * segment_size(m) - 2 * want);
    // A Learner given only p reads as p, so its overlap with a must be the same count.
    Learner l = Learner::make(m, Seed128::zero(), -1, &p);
    EXPECT_EQ(overlap(a, HyperBinaryKind(l)), want);
  }
}

// A composite not yet computed, compared with one of its own members: both orders give the
// kernel's count, and the member's content is not held locked while the composite reads it.
TEST(Measures, MemberAgainstUncomputedComposite) {
  for (Model m : kAllModels) {
    HyperBinaryKind a = word(m, "a"), b = word(m, "b");
    HyperBinaryKind p = bundle(Seed128::zero(), {a, b});
    (void)a.stable_hash();
    ASSERT_FALSE(p.node()->is_cached());
    // This call must come before the line that reads p.core(), which would compute the composite
    // and leave nothing to test. Computing p reads a in turn, so holding a's content locked here
    // could block the comparison on itself.
    uint32_t got = overlap(a, p);
    uint32_t want = overlap_offsets(m, a.core().packed(), p.core().packed());
    EXPECT_EQ(got, want);
    p.compact();
    a.compact();
    EXPECT_EQ(overlap(p, a), want);
  }
}

// The inner loop of near-neighbour search: once contents are computed, no overlap path and
// no measure built on it allocates.
TEST(Measures, CachedOverlapsAllocateNothing) {
  for (Model m : kAllModels) {
    HyperBinaryKind a = word(m, "a"), b = word(m, "b");
    HyperBinaryKind p = bundle(Seed128::zero(), {a, b});
    SparseSegmented ca = a.core(), cp = p.core();
    HyperBinaryKind bare(cp);
    const uint32_t want = overlap_offsets(m, ca.packed(), cp.packed());
    const uint32_t zeros = overlap_offsets(m, ca.packed(), {});
    uint32_t got[7];
    // The cores, the bare value and both expected counts are built before this reading, and
    // results go into a plain array. The assertions wait until afterwards, since the counter
    // covers the whole program and would include their allocations.
    size_t before = g_allocations.load();
    got[0] = overlap(a, p);
    got[1] = overlap(ca, cp);
    got[2] = overlap(a, bare);
    got[3] = overlap(p, ca);
    got[4] = hamming(a, p);
    got[5] = uint32_t(jaccard_distance(ca, cp) * want);
    got[6] = overlap_offsets(m, ca.packed(), {});
    EXPECT_EQ(g_allocations.load(), before) << model_debug_name(m);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], want);
    EXPECT_EQ(got[4], 2 * segment_size(m) - 2 * want);
    EXPECT_EQ(got[5], got[4]);
    EXPECT_EQ(got[6], zeros);
  }
}

TEST(KindOverlap, LazyEqualityDartsAndLearners) {
  HyperBinaryKind x = word(M1, "x");
  EXPECT_EQ(HyperBinaryKind::overlap(x, word(M1, "x")), 256u);
  EXPECT_FALSE(x.node()->is_cached());

  HyperBinaryKind t = word(M1, "t"), h1 = word(M1, "h1"), h2 = word(M1, "h2");
  HyperBinaryKind d1 = Dart::make(Seed128::zero(), t, h1);
  HyperBinaryKind d2 = Dart::make(Seed128(Domain::from_name("other"), Pod()), t, h2);
  // Both Darts share t and differ in seed and last part, so their overlap equals that of h1 and
  // h2. The checks below require that it is found from the parts, leaving both Darts uncomputed.
  EXPECT_EQ(HyperBinaryKind::overlap(d1, d2), overlap(h1, h2));
  EXPECT_FALSE(d1.node()->is_cached());
  EXPECT_FALSE(d2.node()->is_cached());

  Learner l = Learner::make(M1, Seed128::zero(), -1, &h1);
  EXPECT_EQ(HyperBinaryKind::overlap(HyperBinaryKind(l), h2), overlap(h1, h2));
  EXPECT_EQ(stop_message([&] { HyperBinaryKind::overlap(x, word(Model::MODEL_1M_10BIT, "x")); }), "model mismatch");
  EXPECT_EQ(x.overlap_core(M1, h1.core()), overlap(x, h1));
}

TEST(NodeOverlap, HashesAndModels) {
  HyperBinaryKind x = word(M1, "x"), twin = word(M1, "x"), y = word(M1, "y");
  EXPECT_EQ(node_overlap(*x.node(), y), overlap(x, y));
  EXPECT_EQ(node_overlap(*x.node(), x.core()), 256u);
  EXPECT_EQ(stop_message([&] { node_overlap(*x.node(), word(Model::MODEL_1M_10BIT, "x")); }), "model mismatch");

  // Known hashes prove equality without computing either side, also through a Learner that
  // holds one entry (itself a Learner holding one entry).
  (void)x.stable_hash();
  (void)twin.stable_hash();
  x.compact();
  twin.compact();
  EXPECT_EQ(node_overlap(*x.node(), twin), 256u);
  Learner inner = Learner::make(M1, Seed128::zero(), -1, &twin);
  HyperBinaryKind inner_kind(inner);
  // The comparison has to look through two levels, outer to inner to twin, before it meets the
  // known hash.
  Learner outer = Learner::make(M1, Seed128::zero(), -1, &inner_kind);
  EXPECT_EQ(node_overlap(*x.node(), HyperBinaryKind(outer)), 256u);
  EXPECT_FALSE(x.node()->is_cached());
  EXPECT_FALSE(twin.node()->is_cached());
}

// The identity reads as all offsets 0 in every measure, on every model.
TEST(Measures, IdentityAgainstRampOnEveryModel) {
  for (Model m : kAllModels) {
    uint32_t n = segment_size(m);
    std::vector<uint32_t> o(n);
    // Every eighth offset is 0 and the | 1 keeps the others from being 0, so exactly n / 8
    // segments match the identity. In model 1 that is 32 of 256: hamming is 512 - 64 = 448,
    // distance 448 / 32 = 14, index -13.
    for (uint32_t i = 0; i < n; ++i) o[i] = i % 8 == 0 ? 0 : (i & segment_mask(m)) | 1;
    SparseSegmented v = SparseSegmented::from_offsets(m, o), id = SparseSegmented::identity(m);
    EXPECT_EQ(overlap(v, id), n / 8) << model_debug_name(m);
    EXPECT_EQ(hamming(v, id), 2 * n - n / 4);
    EXPECT_EQ(jaccard_distance(v, id), double(2 * n - n / 4) / double(n / 8));
    EXPECT_EQ(jaccard_index(id, v), 1.0 - double(2 * n - n / 4) / double(n / 8));
  }
}

}  // namespace
}  // namespace quorvane::hv
