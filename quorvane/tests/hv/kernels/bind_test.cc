#include "quorvane/hv/kernels/bind.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/saturate.h"
#include "base/stop.h"
#include "quorvane/hv/testing/offsets_testing.h"
#include "quorvane/hv/sparse_segmented.h"

namespace quorvane::hv {
namespace hv_kernels_bind_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;

using testing::random_core;
using testing::random_offset_list;

std::vector<uint32_t> offsets_of(Model m, base::ByteView packed) {
  std::vector<uint32_t> out(segment_size(m));
  for (uint32_t s = 0; s < out.size(); ++s) out[s] = get_offset(m, packed, s);
  return out;
}

// ---- bind

TEST(Bind, MatchesPerSegmentSumsOnEveryModel) {
  for (Model m : kAllModels) {
    for (size_t k : {1u, 2u, 3u, 8u}) {
      std::vector<base::Bytes> bufs;
      for (size_t i = 0; i < k; ++i) bufs.push_back(pack_all(m, random_offset_list(m, uint32_t(10 * k + i))));
      bufs.push_back({});  // an identity operand is skipped
      base::Bytes out = bind_packed(m, bufs);
      for (uint32_t s = 0; s < segment_size(m); ++s) {
        uint64_t sum = 0;
        for (const auto& b : bufs) sum += get_offset(m, b, s);
        ASSERT_EQ(get_offset(m, out, s), uint32_t(sum) & segment_mask(m)) << int(m) << " k=" << k << " s=" << s;
      }
    }
  }
}

TEST(Bind, RefusesBuffersOfAnotherSize) {
  std::vector<base::Bytes> bad = {base::Bytes(256, 1), base::Bytes(1280, 1)};
  EXPECT_EQ(stop_message([&] { (void)bind_packed(M1, bad); }), "model mismatch");
  base::Bytes out(255);
  std::vector<base::ByteView> views;
  EXPECT_EQ(stop_message([&] { bind_offsets(256, views, M1, out); }), "buf size mismatch?");
}

TEST(BindAccumulator, NestedAccumulatorsAreIndependent) {
  for (Model m : kAllModels) {
    auto x = random_core(m, 1), y = random_core(m, 2), z = random_core(m, 3);
    BindAccumulator outer(m);
    outer.add(x.packed());
    {
      BindAccumulator inner(m);
      inner.add(z.packed());
      inner.add(z.packed());
      EXPECT_EQ(base::to_hex(inner.finish()), base::to_hex(z.apply_exponent(2, 1).packed()));
    }
    outer.add(y.packed());
    base::ByteView xy[] = {x.packed(), y.packed()};
    EXPECT_EQ(base::to_hex(outer.finish()), base::to_hex(bind_packed(m, xy)));
  }
}

// ---- shuffle

// The partial Fisher-Yates step exactly as written: 64-bit indices, a separate copy pass.
uint64_t reference_shuffle(std::vector<uint32_t>& dst, Rng& g, std::vector<uint64_t>& idx, uint64_t s, uint64_t c,
                           uint64_t t, const std::vector<uint32_t>& src) {
  uint64_t end = std::min(t, s + c);
  uint64_t r = 0;
  for (uint64_t i = s; i < end; ++i) {
    r = ((i - s) % 4 == 0) ? g.next_u64() : r >> 16;
    uint64_t lane = r & 0xFFFF;
    uint64_t j = i + lane % (t - i);
    std::swap(idx[i], idx[j]);
  }
  for (uint64_t k = s; k < end; ++k) dst[idx[k]] = src[idx[k]];
  return end;
}

TEST(ShuffleSegments, MatchesReferenceAcrossCalls) {
  for (Model m : kAllModels) {
    uint32_t n = segment_size(m);
    auto src1 = random_offset_list(m, 1), src2 = random_offset_list(m, 2);
    auto c1 = SparseSegmented::from_offsets(m, src1), c2 = SparseSegmented::from_offsets(m, src2);
    base::Bytes out(offsets_total_byte(m));
    std::vector<uint32_t> ref(n, 0);
    std::vector<uint64_t> ref_idx(n);
    for (uint32_t i = 0; i < n; ++i) ref_idx[i] = i;
    Rng g(RngHint::Xoshiro256pp, 5, 6), rg(RngHint::Xoshiro256pp, 5, 6);
    SegmentIndexList list(m);
    uint64_t e1 = shuffle_segments(out, g, m, list, 0, n / 3 + 1, n, c1.packed());
    uint64_t r1 = reference_shuffle(ref, rg, ref_idx, 0, n / 3 + 1, n, src1);
    uint64_t e2 = shuffle_segments(out, g, m, list, e1, n, n, c2.packed());
    uint64_t r2 = reference_shuffle(ref, rg, ref_idx, r1, n, n, src2);
    EXPECT_EQ(e1, r1);
    EXPECT_EQ(e2, r2);
    EXPECT_EQ(e2, n);
    EXPECT_EQ(offsets_of(m, out), ref);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(list.indices()[i], ref_idx[i]);
    EXPECT_EQ(g.next_u64(), rg.next_u64());
  }
}

// A list comes back as 0..n-1 after any shuffles, whether the next list of its size reuses the
// undone prefix or the list is reset: (start, count, total) of each call, in order.
TEST(SegmentIndexList, IsTheIdentityAgainAfterShuffles) {
  struct Step {
    uint64_t s, c, t;
  };
  const std::vector<std::vector<Step>> cases = {
      {},                                  // untouched
      {{0, 3, 0}},                         // few segments (t filled in below: n)
      {{0, 1, 0}, {1, 5, 0}, {6, 2, 0}},   // a prefix continued, as the bundle kernel does
      {{0, 0, 0}},                         // nothing moved
      {{0, UINT64_MAX, 0}},                // every segment: refilled instead of undone
      {{0, 4, 0}, {10, 3, 0}},             // a gap: the state is unknown, so a full refill
      {{5, 3, 0}},                         // not from 0: unknown
      {{0, 7, 9}},                         // a total below n
  };
  for (Model m : kAllModels) {
    uint32_t n = segment_size(m);
    auto src = random_offset_list(m, 3);
    auto core = SparseSegmented::from_offsets(m, src);
    base::Bytes out(offsets_total_byte(m));
    for (size_t ci = 0; ci < cases.size(); ++ci) {
      for (bool reset : {false, true}) {
        Rng g(RngHint::Xoshiro256pp, ci, reset);
        {
          SegmentIndexList list(m);
          for (const Step& st : cases[ci]) shuffle_segments(out, g, m, list, st.s, st.c, st.t ? st.t : n, core.packed());
          if (reset) {
            list.reset();
            for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(list.indices()[i], i) << "reset, case " << ci;
          }
        }
        SegmentIndexList next(m);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(next.indices()[i], i) << "model " << int(m) << ", case " << ci;
      }
    }
  }
}

// Lists alive at once (a bundle inside a learner update) each start as the identity.
TEST(SegmentIndexList, NestedListsAreIndependent) {
  base::Bytes out(256);
  Rng g(RngHint::Philox4x64, 1, 2);
  SegmentIndexList outer(M1);
  shuffle_segments(out, g, M1, outer, 0, 9, 256, {});
  {
    SegmentIndexList inner(M1);
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(inner.indices()[i], i);
    shuffle_segments(out, g, M1, inner, 0, 200, 256, {});
  }
  SegmentIndexList third(M1);
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(third.indices()[i], i);
}

TEST(ShuffleSegments, DrawsOnePerFourStepsAndNoneForZeroCount) {
  base::Bytes out(256);
  SegmentIndexList list(M1);
  Rng g(RngHint::Philox4x64, 1, 2), ref(RngHint::Philox4x64, 1, 2);
  EXPECT_EQ(shuffle_segments(out, g, M1, list, 0, 5, 256, random_core(M1, 1).packed()), 5u);
  ref.next_u64();
  ref.next_u64();
  EXPECT_EQ(g.next_u64(), ref.next_u64());
  Rng h(RngHint::Philox4x64, 1, 2), href(RngHint::Philox4x64, 1, 2);
  EXPECT_EQ(shuffle_segments(out, h, M1, list, 17, 0, 256, {}), 17u);
  EXPECT_EQ(h.next_u64(), href.next_u64());
  // The end is min(total, start + count) even for a start past the total; nothing is drawn.
  EXPECT_EQ(shuffle_segments(out, h, M1, list, 300, 0, 256, {}), 256u);
  EXPECT_EQ(shuffle_segments(out, h, M1, list, 300, 5, 256, {}), 256u);
  EXPECT_EQ(h.next_u64(), href.next_u64());
  EXPECT_EQ(shuffle_segments(out, h, M1, list, 250, UINT64_MAX, 256, {}), 256u);
  // A count beyond the total stops at the total; an identity source writes zeros.
  base::Bytes ones(256, 1);
  SegmentIndexList fresh(M1);
  EXPECT_EQ(shuffle_segments(ones, h, M1, fresh, 0, UINT64_MAX, 256, {}), 256u);
  EXPECT_EQ(ones, base::Bytes(256, 0));
  EXPECT_EQ(stop_message([&] { (void)shuffle_segments(ones, h, M1, fresh, 0, 1, 257, {}); }),
            "shuffle total 257 above the 256 segments");
  EXPECT_EQ(stop_message([&] { (void)shuffle_segments(ones, h, Model::MODEL_1M_10BIT, fresh, 0, 1, 4, {}); }),
            "buf size mismatch?");
  base::Bytes big(1280);
  EXPECT_EQ(stop_message([&] { (void)shuffle_segments(big, h, Model::MODEL_1M_10BIT, fresh, 0, 1, 4, {}); }),
            "model mismatch");
}

// ---- bundle

std::vector<size_t> share_counts(Model m, base::ByteView packed, size_t members) {
  std::vector<size_t> counts(members + 1, 0);
  for (uint32_t o : offsets_of(m, packed)) counts[o < members + 1 ? o : 0]++;
  return counts;  // counts[k + 1]: segments taken from member k (member k has offset k + 1)
}

// Member k has every offset k + 1.
std::vector<base::Bytes> labelled_members(Model m, size_t k) {
  std::vector<base::Bytes> v;
  for (size_t i = 0; i < k; ++i) v.push_back(pack_all(m, std::vector<uint32_t>(segment_size(m), uint32_t(i + 1))));
  return v;
}

// The bundle of `members` by the writer, with the members asked for recorded in `asked`.
base::Bytes bundle_buffers(Model m, uint64_t high, uint64_t low, const std::vector<base::Bytes>& members,
                           std::span<const double> weights = {}, std::vector<size_t>* asked = nullptr) {
  base::Bytes out(offsets_total_byte(m), 0xA5);  // every byte must be written
  BundleWriter writer(m, high, low, members.size(), weights, out);
  for (size_t k = 0; k < members.size(); ++k) {
    if (!writer.next_takes()) continue;
    if (asked) asked->push_back(k);
    writer.take(members[k]);
  }
  writer.finish();
  return out;
}

TEST(BundleWriter, EqualSharesRoundHalfAwayFromZero) {
  auto c2 = share_counts(M1, bundle_buffers(M1, 1, 2, labelled_members(M1, 2)), 2);
  EXPECT_EQ(c2, (std::vector<size_t>{0, 128, 128}));
  auto c3 = share_counts(M1, bundle_buffers(M1, 1, 2, labelled_members(M1, 3)), 3);
  EXPECT_EQ(c3, (std::vector<size_t>{0, 85, 86, 85}));
  Model m2 = Model::MODEL_1M_10BIT;
  auto c3b = share_counts(m2, bundle_buffers(m2, 1, 2, labelled_members(m2, 3)), 3);
  EXPECT_EQ(c3b, (std::vector<size_t>{0, 341, 342, 341}));
}

TEST(BundleWriter, WeightedShares) {
  const double quarter[] = {0.25, 0.75};
  auto c = share_counts(M1, bundle_buffers(M1, 3, 4, labelled_members(M1, 2), quarter), 2);
  EXPECT_EQ(c, (std::vector<size_t>{0, 64, 192}));
  const double sixths[] = {1.0 / 6, 2.0 / 6, 3.0 / 6};
  auto c3 = share_counts(M1, bundle_buffers(M1, 3, 4, labelled_members(M1, 3), sixths), 3);
  EXPECT_EQ(c3, (std::vector<size_t>{0, 43, 85, 128}));
}

// The partial Fisher-Yates step exactly as written, from 0 to n over the members' shares.
TEST(BundleWriter, DeterministicPerSeedAndMatchesReference) {
  for (Model m : kAllModels) {
    std::vector<base::Bytes> members;
    for (uint32_t i = 1; i <= 3; ++i) members.push_back(pack_all(m, random_offset_list(m, i)));
    base::Bytes a = bundle_buffers(m, 77, 88, members);
    EXPECT_EQ(a, bundle_buffers(m, 77, 88, members));
    EXPECT_NE(a, bundle_buffers(m, 77, 89, members));
    uint32_t n = segment_size(m);
    std::vector<uint32_t> ref(n, 0);
    std::vector<uint64_t> idx(n);
    for (uint32_t i = 0; i < n; ++i) idx[i] = i;
    Rng g(default_rng_hint(), 77, 88);
    uint64_t assigned = 0;
    double cum = 0;
    for (size_t k = 0; k < 3; ++k) {
      cum += 1.0 / 3.0;
      uint64_t target = std::min<uint64_t>(base::round_saturating_u64(cum * n), n);
      if (target != assigned)
        assigned = reference_shuffle(ref, g, idx, assigned, target - assigned, n, offsets_of(m, members[k]));
    }
    EXPECT_EQ(offsets_of(m, a), ref);
  }
}

// 2 to 40 members on every model, against the step as written: shares both above and below
// the one-pass copy's threshold, shares whose draws end mid-buffer, identity members, weights
// that leave a member out and do not reach 1 (the rest stays 0).
struct MembersRow {
  size_t members;
  std::vector<double> weights;      // empty: equal shares
  std::vector<size_t> identities;   // members given as the identity (an empty buffer)
};

// The writer's bundle of random members against the shuffle as written, step by step.
void expect_bundle_matches_reference(Model m, const MembersRow& r) {
  uint32_t n = segment_size(m);
  std::vector<base::Bytes> members;
  std::vector<std::vector<uint32_t>> offsets;
  for (size_t i = 0; i < r.members; ++i) {
    bool identity = std::find(r.identities.begin(), r.identities.end(), i) != r.identities.end();
    offsets.push_back(identity ? std::vector<uint32_t>(n, 0) : random_offset_list(m, uint32_t(100 + i)));
    members.push_back(identity ? base::Bytes() : pack_all(m, offsets.back()));
  }
  base::Bytes got = bundle_buffers(m, 11, uint64_t(r.members), members, r.weights);
  std::vector<uint32_t> ref(n, 0);
  std::vector<uint64_t> idx(n);
  for (uint32_t i = 0; i < n; ++i) idx[i] = i;
  Rng g(default_rng_hint(), 11, uint64_t(r.members));
  uint64_t assigned = 0;
  double cum = 0;
  for (size_t k = 0; k < r.members; ++k) {
    cum += r.weights.empty() ? 1.0 / double(r.members) : r.weights[k];
    uint64_t target = std::min<uint64_t>(base::round_saturating_u64(cum * n), n);
    if (target > assigned) assigned = reference_shuffle(ref, g, idx, assigned, target - assigned, n, offsets[k]);
  }
  ASSERT_EQ(offsets_of(m, got), ref) << "model " << int(m) << ", " << r.members << " members";
}

TEST(BundleWriter, ManyMembersMatchReferenceOnEveryModel) {
  const MembersRow rows[] = {
      {2, {}, {}},
      {3, {}, {1}},
      {4, {}, {}},
      {5, {}, {0, 4}},
      {15, {}, {}},
      {16, {}, {}},
      {16, {}, {3, 7, 15}},
      {17, {}, {}},
      {33, {}, {}},
      {40, {}, {39}},
      {6, {0.5, 0.01, 0.0, 0.2, 0.03, 0.1}, {4}},
      {3, {0.7, 0.2, 0.05}, {}},
  };
  for (Model m : kAllModels)
    for (const MembersRow& r : rows) expect_bundle_matches_reference(m, r);
}

// More members than 8-bit segments: most shares are one step or none, each one step on a
// fresh draw.
TEST(BundleWriter, MoreMembersThanSegmentsMatchReference) {
  const MembersRow rows[] = {
      {255, {}, {}},
      {256, {}, {0, 255}},
      {300, {}, {7}},
      {1000, {}, {}},
  };
  for (const MembersRow& r : rows) expect_bundle_matches_reference(M1, r);
}

TEST(BundleWriter, UncheckedWeightsNeverFault) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::vector<double> w;
    std::vector<size_t> counts;
    std::vector<size_t> asked;  // the members whose buffers were asked for
  };
  const Row rows[] = {
      {{-1.0, 2.0}, {0, 0, 256}, {1}},        // the negative share gives nothing; the next reaches 256
      {{0.75, -0.5}, {64, 192, 0}, {0}},      // a falling target takes nothing back
      {{nan, 1.0}, {256, 0, 0}, {}},          // NaN poisons the running sum: nobody gets a segment
      {{inf, 1.0}, {0, 256, 0}, {0}},         // saturates at 2^b
      {{1e300, 1e300}, {0, 256, 0}, {0}},     // far beyond 2^64 segments
      {{-inf, inf}, {256, 0, 0}, {}},         // -inf + inf is NaN
      {{0.5, 0.0, 0.5}, {0, 128, 0, 128}, {0, 2}},  // a zero weight: that member is never asked for
      // The same with more members, whose steps all run before the first member is asked for.
      {{-1.0, 0.25, 0.0, 0.5, 2.0}, {0, 0, 0, 0, 0, 256}, {4}},
      {{0.1, 0.2, nan, 0.3, 0.4}, {179, 26, 51, 0, 0, 0}, {0, 1}},
  };
  for (const auto& r : rows) {
    std::vector<size_t> asked;
    auto members = labelled_members(M1, r.w.size());
    auto c = share_counts(M1, bundle_buffers(M1, 2, 3, members, r.w, &asked), r.w.size());
    EXPECT_EQ(c, r.counts) << r.w[0] << ", " << r.w[1];
    EXPECT_EQ(asked, r.asked) << r.w[0] << ", " << r.w[1];
  }
}

TEST(BundleWriter, IdentitySourceGivesZerosAndSizesAreChecked) {
  std::vector<base::Bytes> members = {base::Bytes(), pack_all(M1, std::vector<uint32_t>(256, 7))};
  auto offsets = offsets_of(M1, bundle_buffers(M1, 5, 6, members));
  EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 0u), 128);
  EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 7u), 128);
  base::Bytes out(256);
  BundleWriter writer(M1, 1, 1, 2, {}, out);
  ASSERT_TRUE(writer.next_takes());
  EXPECT_EQ(stop_message([&] { writer.take(base::Bytes(1280, 1)); }), "model mismatch");
  base::Bytes small(255);
  EXPECT_EQ(stop_message([&] { BundleWriter w(M1, 1, 1, 2, {}, small); }), "buf size mismatch?");
}

}  // namespace hv_kernels_bind_test
}  // namespace quorvane::hv
