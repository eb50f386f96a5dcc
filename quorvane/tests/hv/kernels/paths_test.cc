// Every instruction-set path of the kernels (portable, AVX2, AVX-512 where the processor has
// them) against the portable path and against per-segment definitions, on random inputs of
// every model, with identities and ranges that end inside a vector step.
#include "quorvane/hv/kernels/isa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "base/hash.h"
#include "quorvane/hv/bind.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/kernels/bind.h"
#include "quorvane/hv/kernels/bit_ops.h"
#include "quorvane/hv/kernels/overlap.h"
#include "quorvane/hv/sparse_segmented.h"
#include "quorvane/hv/testing/offsets_testing.h"

namespace quorvane::hv {
namespace hv_kernels_paths_test {

using testing::random_offset_list;

// `b` equal to `a` in about one segment of `every`, random elsewhere.
std::vector<uint32_t> partly_equal(Model m, const std::vector<uint32_t>& a, uint32_t seed, uint32_t every) {
  // With `every` at 1 the remainder is always 0 and b stays a full copy. A replaced offset can
  // still equal the old one by chance, so callers must count the matches themselves.
  std::mt19937 gen(seed);
  auto b = a;
  for (auto& o : b)
    if (gen() % every != 0) o = gen() & segment_mask(m);
  return b;
}

std::string hex(base::ByteView b) { return base::to_hex(b); }

// Runs the body under the path given by the parameter; paths the processor lacks are skipped.
class KernelPaths : public ::testing::TestWithParam<KernelIsa> {
 protected:
  void SetUp() override {
    // The comparison relies on KernelIsa being ordered from portable up to AVX-512.
    if (GetParam() > detected_kernel_isa()) GTEST_SKIP() << "processor lacks this path";
  }
  // Lifts the cap even when a failed assertion left the body early, so the next test starts on the
  // detected path.
  void TearDown() override { detail::cap_kernel_isa(KernelIsa::kAvx512); }

  // The result of `f` under the portable path and under the tested one.
  template <typename F>
  auto both(F&& f) {
    // `f` runs twice, so it must build its own buffers, index lists and generators; state kept
    // outside it would carry from the first run into the second. Code outside `f` runs uncapped.
    // For the portable parameter both runs take the same path, and only the checks against a
    // definition tell anything.
    detail::cap_kernel_isa(KernelIsa::kPortable);
    auto portable = f();
    detail::cap_kernel_isa(GetParam());
    auto tested = f();
    detail::cap_kernel_isa(KernelIsa::kAvx512);
    return std::make_pair(std::move(portable), std::move(tested));
  }
};
INSTANTIATE_TEST_SUITE_P(Isa, KernelPaths,
                         ::testing::Values(KernelIsa::kPortable, KernelIsa::kAvx2, KernelIsa::kAvx512),
                         [](const auto& info) {
                           switch (info.param) {
                             case KernelIsa::kAvx512: return "Avx512";
                             case KernelIsa::kAvx2: return "Avx2";
                             default: return "Portable";
                           }
                         });

TEST_P(KernelPaths, KernelIsaIsCappedAndRestored) {
  detail::cap_kernel_isa(GetParam());
  EXPECT_EQ(kernel_isa(), GetParam());
  // kAvx512 as a cap means no limit: the result is what the processor has, not AVX-512 itself.
  detail::cap_kernel_isa(KernelIsa::kAvx512);
  EXPECT_EQ(kernel_isa(), detected_kernel_isa());
}

TEST_P(KernelPaths, UnpackAddPackOnRangesEndingInsideAStep) {
  for (Model m : kAllModels) {
    uint32_t n = segment_size(m);
    auto list = random_offset_list(m, 5);
    base::Bytes packed = pack_all(m, list);
    // Counts such as 28, 36 and 60 are multiples of four but not of 16 or 32, the 16-bit lanes in
    // a 256-bit and a 512-bit register. The ranges that stop at n leave no room to read or write
    // beyond the buffer.
    const std::pair<uint32_t, uint32_t> ranges[] = {{0, n}, {0, 4}, {4, 28}, {8, 36}, {n - 60, 60}, {n - 4, 4},
                                                    {n - 36, 32}, {64, n - 68}};
    for (auto [first, count] : ranges) {
      std::vector<uint16_t> want(list.begin() + first, list.begin() + first + count);
      auto [pu, tu] = both([&] {
        // The eight extra lanes are a guard. Comparing the whole vectors covers all eight between
        // the paths, and the check of tu[count] pins the first to its fill value.
        std::vector<uint16_t> out(count + 8, 0xBEEF);
        unpack_offsets(m, packed, first, count, out.data());
        return out;
      });
      ASSERT_EQ(pu, tu) << int(m) << " " << first << "+" << count;
      ASSERT_TRUE(std::equal(want.begin(), want.end(), tu.begin())) << int(m) << " " << first << "+" << count;
      ASSERT_EQ(tu[count], 0xBEEF) << "wrote past the range";

      auto [pa, ta] = both([&] {
        // Offsets of 16 and more wrap the lane: 0xFFF0 + 0x20 is kept as 0x0010.
        std::vector<uint16_t> acc(count, 0xFFF0);
        add_offsets(m, packed, first, count, acc.data());
        return acc;
      });
      ASSERT_EQ(pa, ta) << int(m) << " " << first << "+" << count;
      for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(ta[i], uint16_t(0xFFF0 + list[first + i]));

      // Packing fresh values into the range keeps every byte outside it.
      auto fresh = random_offset_list(m, 6);
      std::vector<uint16_t> in(fresh.begin() + first, fresh.begin() + first + count);
      // The shift binds before the mask, so with 8-bit offsets this sets 0xFF00: 0x12 goes in as
      // 0xFF12 and must be stored as 0x12. Saturating instead of masking would fail here.
      for (auto& v : in) v = uint16_t(v | (0xFFFF << sparsity_bits(m) & 0xFFFF));  // high junk is dropped
      auto [pp, tp] = both([&] {
        base::Bytes out = packed;
        pack_offsets(m, out, first, count, in.data());
        return out;
      });
      ASSERT_EQ(hex(pp), hex(tp)) << int(m) << " " << first << "+" << count;
      for (uint32_t s = 0; s < n; ++s)
        ASSERT_EQ(get_offset(m, tp, s), s >= first && s < first + count ? fresh[s] : list[s]) << int(m) << " " << s;
    }
  }
}

TEST_P(KernelPaths, BindMatchesPortableAndPerSegmentSums) {
  for (Model m : kAllModels) {
    for (size_t k : {2u, 3u, 8u}) {
      std::vector<base::Bytes> bufs;
      for (size_t i = 0; i < k; ++i) bufs.push_back(pack_all(m, random_offset_list(m, uint32_t(100 * k + i))));
      auto [p, t] = both([&] { return bind_packed(m, bufs); });
      ASSERT_EQ(hex(p), hex(t)) << int(m) << " k=" << k;
      for (uint32_t s = 0; s < segment_size(m); ++s) {
        uint32_t sum = 0;
        for (const auto& b : bufs) sum += get_offset(m, b, s);
        ASSERT_EQ(get_offset(m, t, s), sum & segment_mask(m)) << int(m) << " k=" << k << " s=" << s;
      }
    }
    // Every offset at its largest: each field carries out of its top bit and must not spill.
    std::vector<base::Bytes> top(2, pack_all(m, std::vector<uint32_t>(segment_size(m), segment_mask(m))));
    auto [p, t] = both([&] { return bind_packed(m, top); });
    ASSERT_EQ(hex(p), hex(t));
    // Twice the mask is one full turn plus mask - 1: with 8 bits, 255 + 255 = 510, which leaves
    // 254. A carry that spilled would alter the neighbouring offset.
    EXPECT_EQ(hex(t), hex(pack_all(m, std::vector<uint32_t>(segment_size(m), segment_mask(m) - 1))));
  }
}

TEST_P(KernelPaths, BindDirectGivesTheSameCoreOnEveryPath) {
  for (Model m : kAllModels) {
    SparseSegmented x = SparseSegmented::from_offsets(m, random_offset_list(m, 1));
    std::vector<uint32_t> neg = x.offsets();
    // The mask matters for offset 0, where n - 0 would be n, one past the largest offset. With 256
    // segments, 3 becomes 253 and the two add up to 0.
    for (auto& o : neg) o = (segment_size(m) - o) & segment_mask(m);
    SparseSegmented inv = SparseSegmented::from_offsets(m, neg);
    auto [p, t] = both([&] {
      std::vector<SparseSegmented> ops = {x, SparseSegmented::from_offsets(m, random_offset_list(m, 2)),
                                          SparseSegmented::identity(m)};
      return bind_direct(Domain::from_name("d"), Pod::from_word("p"), ops);
    });
    EXPECT_EQ(p, t);
    // The hash must be that of the final packed bytes, whichever path computed it.
    EXPECT_EQ(t.stable_hash(), base::xxh64(t.packed()));
    // x bound with its inverse is the identity: no buffer, the identity hash, exponent 1/1.
    auto [pi, ti] = both([&] { return bind_direct(Domain(), Pod(), std::vector<SparseSegmented>{x, inv}); });
    EXPECT_TRUE(ti.is_identity());
    EXPECT_EQ(ti.stable_hash(), identity_hash(m));
    EXPECT_EQ(pi, ti);
  }
}

TEST_P(KernelPaths, OverlapMatchesPortableAndCount) {
  for (Model m : kAllModels) {
    uint32_t n = segment_size(m);
    auto a = random_offset_list(m, 11);
    // From identical lists, where all n segments match, to lists that agree almost only by chance.
    for (uint32_t every : {1u, 2u, 7u, 1000000u}) {
      auto b = partly_equal(m, a, every, every);
      base::Bytes pa = pack_all(m, a), pb = pack_all(m, b);
      uint32_t want = 0;
      for (uint32_t s = 0; s < n; ++s) want += a[s] == b[s];
      auto [p, t] = both([&] { return overlap_offsets(m, pa, pb); });
      EXPECT_EQ(p, want) << int(m) << " every=" << every;
      EXPECT_EQ(t, want) << int(m) << " every=" << every;
    }
    // Against the identity: the zero offsets of the other side.
    uint32_t zeros = uint32_t(std::count(a.begin(), a.end(), 0u));
    base::Bytes pa = pack_all(m, a);
    // An empty buffer reads as all zeros, so two of them agree in all n segments.
    auto [p, t] = both([&] { return std::make_pair(overlap_offsets(m, pa, {}), overlap_offsets(m, {}, {})); });
    EXPECT_EQ(p, t);
    EXPECT_EQ(t.first, zeros);
    EXPECT_EQ(t.second, n);
  }
}

// The power of one offset by f/c, straight from its definition.
uint32_t powered(Model m, uint32_t o, int32_t f, int32_t c) {
  int64_t want;
  if (c == 1) {
    // Unsigned arithmetic wraps modulo 2^32, which leaves the low bits right for negative powers
    // too: 3 to the -1 is 0xFFFFFFFD, or 253 under an 8-bit mask.
    want = int64_t(o * uint32_t(f));
  } else if (c >= 2 && (c & (c - 1)) == 0) {
    int k = __builtin_ctz(uint32_t(c));
    int64_t p = int64_t(o) * f;
    // Shifts the magnitude so that negative results round toward zero. For offset 5 and -3/4, p is
    // -15 and the result -3, or 253 in 8 bits; shifting -15 directly would give -4.
    want = p >= 0 ? p >> k : -((-p) >> k);
  } else {
    double x = double(o) * (double(f) / double(c));
    // The quotient f/c is rounded before the multiplication, and that order can decide the
    // truncated result. With c = 0 it is infinite: offset 0 gives NaN and so 0, other offsets
    // clamp to INT64_MAX (all low bits set) or INT64_MIN (all clear). Clamping comes first because
    // converting an out-of-range double is undefined.
    want = std::isnan(x) ? 0 : x >= 9.2233720368547758e18 ? INT64_MAX : x <= -9.2233720368547758e18 ? INT64_MIN : int64_t(x);
  }
  return uint32_t(uint64_t(want)) & segment_mask(m);
}

TEST_P(KernelPaths, PowerMatchesPortableAndDefinition) {
  struct Case {
    int32_t f, c;
  };
  // Covers the three branches of `powered`: whole powers, power-of-two divisors, and the rest,
  // including zero and negative divisors. 65537 is 2^16 + 1, so it must leave each offset
  // unchanged.
  const Case cases[] = {{3, 1},  {-1, 1},        {65537, 1},  {INT32_MIN, 1}, {1, 2},    {-3, 4},     {5, 65536},
                        {-5, 65536}, {7, 1 << 20}, {INT32_MAX, 1 << 30}, {7, 10}, {-7, 10}, {1, 3},
                        {100000, 3}, {3, 0},       {-3, 0},    {3, -4},        {0, 5}};
  for (Model m : kAllModels) {
    auto list = random_offset_list(m, 31);
    // Offset 0 reaches the 0 times infinity case when c is 0, and the mask gives the largest
    // products; random lists might contain neither.
    list[0] = 0;
    list[1] = segment_mask(m);
    base::Bytes packed = pack_all(m, list);
    for (auto cs : cases) {
      auto [p, t] = both([&] {
        base::Bytes buf = packed;
        power_offsets(m, cs.f, cs.c, buf);
        return buf;
      });
      ASSERT_EQ(hex(p), hex(t)) << int(m) << " " << cs.f << "/" << cs.c;
      for (uint32_t s = 0; s < segment_size(m); ++s)
        ASSERT_EQ(get_offset(m, t, s), powered(m, list[s], cs.f, cs.c)) << int(m) << " " << cs.f << "/" << cs.c;
    }
  }
}

// The bundle, straight from its definition: a draw per four steps, j = i + lane mod (t - i),
// one segment copied per step; unassigned segments stay 0.
base::Bytes reference_bundle(Model m, const Seed128& seed, const std::vector<std::vector<uint32_t>>& members,
                             const std::vector<double>& weights) {
  uint32_t n = segment_size(m);
  std::vector<uint32_t> out(n, 0), idx(n);
  for (uint32_t i = 0; i < n; ++i) idx[i] = i;
  Rng g(default_rng_hint(), seed.high(), seed.low());
  uint64_t assigned = 0;
  double cum = 0;
  for (size_t k = 0; k < members.size(); ++k) {
    cum += weights[k];
    // Rounding the running sum, not each share, keeps the total exact: three thirds of 256 give
    // targets 85, 171 and 256, so shares of 85, 86 and 85.
    uint64_t target = std::min<uint64_t>(uint64_t(std::llround(std::max(0.0, cum * n))), n);
    // A member without a share takes no draw, so the members after it see the same random stream
    // as if it were absent.
    if (target <= assigned) continue;
    uint64_t r = 0;
    for (uint64_t i = assigned; i < target; ++i) {
      // Counting from `assigned` starts each member on a fresh draw and drops unused lanes of the
      // last one: 85 steps take 22 draws, the last used for a single lane.
      r = (i - assigned) % 4 == 0 ? g.next_u64() : r >> 16;
      uint64_t j = i + (r & 0xFFFF) % (n - i);
      // The swap moves the chosen segment behind i, where later steps cannot pick it again, so a
      // segment is written at most once.
      std::swap(idx[i], idx[j]);
      out[idx[i]] = members[k][idx[i]];
    }
    assigned = target;
  }
  return pack_all(m, out);
}

TEST_P(KernelPaths, BundleMatchesItsDefinition) {
  for (Model m : kAllModels) {
    Seed128 seed = Seed128::from_raw(0x1234, 0x5678);
    std::vector<std::vector<uint32_t>> lists;
    std::vector<HyperBinaryKind> members;
    for (uint32_t i = 0; i < 3; ++i) {
      lists.push_back(random_offset_list(m, 40 + i));
      members.emplace_back(SparseSegmented::from_offsets(m, lists.back()));
    }
    // Equal weights; uneven ones that leave the last segments to nobody; one member skipped.
    const std::vector<double> weight_sets[] = {{1.0 / 3, 1.0 / 3, 1.0 / 3}, {0.25, 0.125, 0.5}, {0.5, 0.0, 0.5}};
    // With 256 segments the uneven set reaches targets 64, 96 and 224. The 32 left at zero are the
    // last in shuffled order, scattered over the buffer.
    for (const auto& w : weight_sets) {
      base::Bytes want = reference_bundle(m, seed, lists, w);
      auto [p, t] = both([&] { return bundle_offsets(m, seed, members, w); });
      ASSERT_EQ(hex(p), hex(want)) << int(m);
      ASSERT_EQ(hex(t), hex(want)) << int(m);
    }
    auto [p, t] = both([&] { return bundle_core(m, seed, members); });
    EXPECT_EQ(p, t);
    EXPECT_EQ(hex(t.packed()), hex(reference_bundle(m, seed, lists, {1.0 / 3, 1.0 / 3, 1.0 / 3})));
  }
}

TEST_P(KernelPaths, ShuffleSegmentsKeepsItsDrawsOnOddRanges) {
  for (Model m : kAllModels) {
    uint32_t n = segment_size(m);
    auto src = random_offset_list(m, 50), dst = random_offset_list(m, 51);
    base::Bytes psrc = pack_all(m, src);
    // Two calls on one list: the second starts off a multiple of four and stops short of t.
    struct Call {
      uint64_t s, c, t;
    };
    // The remainder is taken over t - i, so the second call never touches the last five index
    // entries. With 256 segments it is cut at t = 251; with 1024 it ends at 308.
    const Call calls[] = {{0, 7, n}, {7, 301, n - 5}};
    std::vector<uint32_t> want = dst, idx(n);
    for (uint32_t i = 0; i < n; ++i) idx[i] = i;
    Rng g(RngHint::Xoshiro256pp, 3, 4);
    for (auto call : calls) {
      uint64_t end = std::min(call.t, call.s + call.c), r = 0;
      for (uint64_t i = call.s; i < end; ++i) {
        r = (i - call.s) % 4 == 0 ? g.next_u64() : r >> 16;
        std::swap(idx[i], idx[i + (r & 0xFFFF) % (call.t - i)]);
        want[idx[i]] = src[idx[i]];
      }
    }
    auto [p, t] = both([&] {
      base::Bytes out = pack_all(m, dst);
      SegmentIndexList list(m);
      // Both calls share this generator and list, as the reference above does: the second must go
      // on from the draws and the order the first one left.
      Rng gen(RngHint::Xoshiro256pp, 3, 4);
      for (auto call : calls) shuffle_segments(out, gen, m, list, call.s, call.c, call.t, psrc);
      return std::make_pair(out, std::vector<uint32_t>(list.indices().begin(), list.indices().end()));
    });
    EXPECT_EQ(hex(p.first), hex(t.first));
    EXPECT_EQ(hex(t.first), hex(pack_all(m, want))) << int(m);
    // Equal bytes alone could hide a different order, which a later call on the same list would
    // then build on.
    EXPECT_EQ(t.second, idx) << int(m);
  }
}

}  // namespace hv_kernels_paths_test
}  // namespace quorvane::hv
