#include "quorvane/hv/kernels/bind.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/saturate.h"
#include "base/stop.h"
#include "quorvane/hv/testing/offsets_testing.h"
#include "quorvane/hv/hyper_binary_kind.h"

namespace quorvane::hv {
namespace {

constexpr Model M1 = Model::MODEL_64K_8BIT;

using testing::random_offset_list;

SparseSegmented random_core(Model m, uint32_t seed) {
  return SparseSegmented::from_offsets(m, random_offset_list(m, seed));
}

SparseSegmented constant_core(Model m, uint32_t value) {
  return SparseSegmented::from_offsets(m, std::vector<uint32_t>(segment_size(m), value));
}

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

TEST(Bind, KnownAnswers) {
  auto a = constant_core(M1, 200), b = constant_core(M1, 100);
  SparseSegmented ab[] = {a, b};
  EXPECT_EQ(bind_direct(Domain(), Pod(), ab).offset(7), 44u);
  auto c = constant_core(Model::MODEL_4G_16BIT, 65535), d = constant_core(Model::MODEL_4G_16BIT, 1);
  SparseSegmented cd[] = {c, d};
  EXPECT_TRUE(bind_direct(Domain(), Pod(), cd).is_identity());
}

TEST(Bind, IdentityCommutativityAndInverse) {
  for (Model m : kAllModels) {
    auto x = random_core(m, 1), y = random_core(m, 2);
    SparseSegmented xi[] = {x, SparseSegmented::identity(m)};
    EXPECT_EQ(bind_direct(Domain(), Pod(), xi).stable_hash(), x.stable_hash());
    SparseSegmented xy[] = {x, y}, yx[] = {y, x};
    EXPECT_EQ(bind_direct(Domain(), Pod(), xy).stable_hash(), bind_direct(Domain(), Pod(), yx).stable_hash());
    SparseSegmented inv[] = {x, x.apply_exponent(-1, 1)};
    auto r = bind_direct(Domain(), Pod(), inv);
    EXPECT_TRUE(r.is_identity());
    EXPECT_TRUE(r.packed().empty());
    SparseSegmented xx[] = {x, x}, xxx[] = {x, x, x};
    EXPECT_EQ(bind_direct(Domain(), Pod(), xx).stable_hash(), x.apply_exponent(2, 1).stable_hash());
    EXPECT_EQ(bind_direct(Domain(), Pod(), xxx).stable_hash(), x.apply_exponent(3, 1).stable_hash());
  }
}

TEST(BindDirect, OneCoreNoCoreAndMixedModels) {
  auto x = random_core(M1, 3);
  x.set_exponent({3, 2});
  Domain d = Domain::from_name("d");
  Pod p = Pod::from_word("p");
  SparseSegmented one[] = {x};
  auto r = bind_direct(d, p, one);
  EXPECT_EQ(base::to_hex(r.packed()), base::to_hex(x.packed()));
  EXPECT_EQ(r.stable_hash(), x.stable_hash());
  EXPECT_EQ(r.exponent(), (Exponent{3, 2}));
  EXPECT_EQ(r.domain(), d);
  EXPECT_EQ(r.pod(), p);
  SparseSegmented two[] = {x, x};
  auto r2 = bind_direct(d, p, two);
  EXPECT_EQ(r2.exponent(), Exponent());
  EXPECT_EQ(r2.offsets()[0], (x.offsets()[0] * 2) & 255);
  EXPECT_EQ(stop_message([] { (void)bind_direct(Domain(), Pod(), {}); }), "bind: no operands");
  SparseSegmented mixed[] = {x, random_core(Model::MODEL_1M_10BIT, 1)};
  EXPECT_EQ(stop_message([&] { (void)bind_direct(Domain(), Pod(), mixed); }), "model mismatch");
  SparseSegmented bigger_first[] = {random_core(Model::MODEL_1M_10BIT, 1), x};
  EXPECT_EQ(stop_message([&] { (void)bind_direct(Domain(), Pod(), bigger_first); }), "model mismatch");
  std::vector<base::Bytes> bad = {base::Bytes(256, 1), base::Bytes(1280, 1)};
  EXPECT_EQ(stop_message([&] { (void)bind_packed(M1, bad); }), "model mismatch");
  base::Bytes out(255);
  std::vector<base::ByteView> views;
  EXPECT_EQ(stop_message([&] { bind_offsets(256, views, M1, out); }), "buf size mismatch?");
}

TEST(BindContents, StreamsValuesAndChecksModels) {
  auto x = random_core(M1, 5), y = random_core(M1, 6);
  std::vector<HyperBinaryKind> values = {x, y, SparseSegmented::identity(M1)};
  SparseSegmented xy[] = {x, y};
  EXPECT_EQ(base::to_hex(bind_contents(M1, values)), base::to_hex(bind_direct(Domain(), Pod(), xy).packed()));
  values.push_back(random_core(Model::MODEL_16M_12BIT, 1));
  EXPECT_EQ(stop_message([&] { (void)bind_contents(M1, values); }), "model mismatch");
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
    SparseSegmented xy[] = {x, y};
    EXPECT_EQ(base::to_hex(outer.finish()), base::to_hex(bind_direct(Domain(), Pod(), xy).packed()));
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

std::vector<HyperBinaryKind> labelled_members(Model m, size_t k) {
  std::vector<HyperBinaryKind> v;
  for (size_t i = 0; i < k; ++i) v.push_back(constant_core(m, uint32_t(i + 1)));
  return v;
}

TEST(Bundle, EqualSharesRoundHalfAwayFromZero) {
  Seed128 seed(Domain::from_name("d"), Pod::from_word("w"));
  auto c2 = share_counts(M1, bundle_offsets(M1, seed, labelled_members(M1, 2), std::nullopt), 2);
  EXPECT_EQ(c2, (std::vector<size_t>{0, 128, 128}));
  auto c3 = share_counts(M1, bundle_offsets(M1, seed, labelled_members(M1, 3), std::nullopt), 3);
  EXPECT_EQ(c3, (std::vector<size_t>{0, 85, 86, 85}));
  Model m2 = Model::MODEL_1M_10BIT;
  auto c3b = share_counts(m2, bundle_offsets(m2, seed, labelled_members(m2, 3), std::nullopt), 3);
  EXPECT_EQ(c3b, (std::vector<size_t>{0, 341, 342, 341}));
}

TEST(Bundle, WeightedShares) {
  Seed128 seed = Seed128::from_raw(3, 4);
  auto c = share_counts(M1, bundle_offsets(M1, seed, labelled_members(M1, 2), std::vector<double>{0.25, 0.75}), 2);
  EXPECT_EQ(c, (std::vector<size_t>{0, 64, 192}));
  auto w = Parcel::normalize_weights({1, 2, 3});
  ASSERT_TRUE(w.ok());
  auto c3 = share_counts(M1, bundle_offsets(M1, seed, labelled_members(M1, 3), *w), 3);
  EXPECT_EQ(c3, (std::vector<size_t>{0, 43, 85, 128}));
}

TEST(Bundle, SingleMemberIsCopiedWhateverTheSeed) {
  for (Model m : kAllModels) {
    auto x = random_core(m, 8);
    std::vector<HyperBinaryKind> one = {x};
    EXPECT_EQ(bundle_offsets(m, Seed128::from_raw(1, 2), one, std::nullopt), base::Bytes(x.packed().begin(), x.packed().end()));
    std::vector<HyperBinaryKind> id = {SparseSegmented::identity(m)};
    EXPECT_TRUE(bundle_offsets(m, Seed128::from_raw(9, 9), id, std::nullopt).empty());
  }
}

TEST(Bundle, DeterministicPerSeedAndMatchesReference) {
  for (Model m : kAllModels) {
    std::vector<HyperBinaryKind> members = {random_core(m, 1), random_core(m, 2), random_core(m, 3)};
    Seed128 seed = Seed128::from_raw(77, 88);
    base::Bytes a = bundle_offsets(m, seed, members, std::nullopt);
    EXPECT_EQ(a, bundle_offsets(m, seed, members, std::nullopt));
    EXPECT_NE(a, bundle_offsets(m, Seed128::from_raw(77, 89), members, std::nullopt));
    // Reference: the bundle written out with the reference shuffle.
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
      if (target != assigned) {
        auto src = members[k].core().offsets();
        assigned = reference_shuffle(ref, g, idx, assigned, target - assigned, n, src);
      }
    }
    EXPECT_EQ(offsets_of(m, a), ref);
    auto core = bundle_core(m, seed, members);
    EXPECT_EQ(base::to_hex(core.packed()), base::to_hex(a));
    EXPECT_EQ(core.domain().id, 77u);
    EXPECT_EQ(core.pod().seed, 88u);
  }
}

TEST(Bundle, ZeroWeightMemberIsNeverComputed) {
  std::atomic<int> runs{0};
  Sparkle counted{LazyNode::with_recipe(M1, Domain(), Pod(), Exponent(), [&] {
    ++runs;
    return constant_core(M1, 9);
  })};
  std::vector<HyperBinaryKind> members = {constant_core(M1, 1), counted, constant_core(M1, 2)};
  auto c = share_counts(M1, bundle_offsets(M1, Seed128::from_raw(1, 1), members, std::vector<double>{0.5, 0.0, 0.5}), 2);
  EXPECT_EQ(c, (std::vector<size_t>{0, 128, 128}));
  EXPECT_EQ(runs.load(), 0);
}

TEST(Bundle, UncheckedWeightsNeverFault) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::vector<double> w;
    std::vector<size_t> counts;
  };
  const Row rows[] = {
      {{-1.0, 2.0}, {0, 0, 256}},     // the negative share gives nothing; the next reaches 256
      {{0.75, -0.5}, {64, 192, 0}},   // a falling target takes nothing back
      {{nan, 1.0}, {256, 0, 0}},      // NaN poisons the running sum: nobody gets a segment
      {{inf, 1.0}, {0, 256, 0}},      // saturates at 2^b
      {{1e300, 1e300}, {0, 256, 0}},  // far beyond 2^64 segments
      {{-inf, inf}, {256, 0, 0}},     // -inf + inf is NaN
  };
  for (const auto& r : rows) {
    auto c = share_counts(M1, bundle_offsets(M1, Seed128::from_raw(2, 3), labelled_members(M1, 2), r.w), 2);
    EXPECT_EQ(c, r.counts) << r.w[0] << ", " << r.w[1];
  }
}

TEST(Bundle, ChecksMembersAgainstItsModelAndWeightCount) {
  std::vector<HyperBinaryKind> mixed = {random_core(M1, 1), random_core(Model::MODEL_4G_16BIT, 1)};
  EXPECT_EQ(stop_message([&] { (void)bundle_offsets(M1, Seed128(), mixed, std::nullopt); }), "model mismatch");
  std::vector<HyperBinaryKind> small = {random_core(M1, 1)};
  EXPECT_EQ(stop_message([&] { (void)bundle_offsets(Model::MODEL_4G_16BIT, Seed128(), small, std::nullopt); }),
            "model mismatch");
  EXPECT_EQ(stop_message([&] {
              (void)bundle_offsets(M1, Seed128(), labelled_members(M1, 2), std::vector<double>{1.0});
            }),
            "members and weights mismatch");
}

}  // namespace
}  // namespace quorvane::hv
