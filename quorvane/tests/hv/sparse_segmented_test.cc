/*
 * Checks the finished form of a hypervector, one packed offset per segment, together with the
 * kernels that fill it, raise it to a power and list its on bits. Content that is all zeros is
 * stored as an identity with an empty buffer and exponent 1/1, and every way of changing content
 * has to restore that form. Powers multiply each offset, cut toward zero and wrap to the segment
 * size; the expected values are worked out separately in each test. Random content is checked draw
 * by draw against the generator.
 */
#include "quorvane/hv/sparse_segmented.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include <cmath>
#include <random>
#include <vector>

#include "base/hash.h"
#include "base/stop.h"
#include "quorvane/hv/testing/offsets_testing.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/rng.h"

namespace quorvane::hv {
namespace hv_sparse_segmented_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;

using testing::random_offset_list;

// A model-1 core whose first offsets are given and the rest 1.
SparseSegmented core_with(std::vector<uint32_t> head) {
  // The filler is 1 because an all-zero list would become an identity. The head may hold at most
  // 256 entries.
  std::vector<uint32_t> offsets(256, 1);
  for (size_t i = 0; i < head.size(); ++i) offsets[i] = head[i];
  return SparseSegmented::from_offsets(M1, offsets);
}

TEST(SparseSegmented, AllZeroBufferIsStoredAsIdentity) {
  for (Model m : kAllModels) {
    Domain d = Domain::from_name("d");
    Pod p = Pod::from_word("w");
    auto c = SparseSegmented::from_packed(m, d, p, base::Bytes(offsets_total_byte(m), 0));
    EXPECT_TRUE(c.is_identity());
    // Storing zeros as an empty buffer gives the identity a single form, so the equality with a
    // directly built identity below can hold.
    EXPECT_TRUE(c.packed().empty());
    EXPECT_EQ(c.stable_hash(), identity_hash(m));
    EXPECT_EQ(c.exponent(), Exponent());
    auto id = SparseSegmented::identity(m);
    id.set_seed(d, p);
    EXPECT_EQ(c, id);
  }
  // A fixed number catches a change in the identity hash that comparing with identity_hash() alone
  // would miss.
  EXPECT_EQ(SparseSegmented::identity(M1).stable_hash(), 0x34C0D99CF5A71A60ull);
}

TEST(SparseSegmented, FromPackedHashesAndChecksSize) {
  base::Bytes buf(256, 0);
  buf[3] = 7;
  auto c = SparseSegmented::from_packed(M1, Domain(), Pod(), buf);
  EXPECT_FALSE(c.is_identity());
  EXPECT_EQ(c.stable_hash(), base::xxh64(buf));
  EXPECT_EQ(c.offset(3), 7u);
  EXPECT_EQ(c.offset(4), 0u);
  EXPECT_EQ(stop_message([] { (void)SparseSegmented::from_packed(M1, Domain(), Pod(), base::Bytes(255, 1)); }),
            "offsets size does not match model Model64k8bit");
  // 256 bytes are right for model 1 but not for the 10-bit model, so the size is judged by the
  // model passed in.
  EXPECT_EQ(stop_message([] {
              (void)SparseSegmented::from_packed(Model::MODEL_1M_10BIT, Domain(), Pod(), base::Bytes(256, 1));
            }),
            "offsets size does not match model Model1m10bit");
  EXPECT_EQ(stop_message([] { (void)SparseSegmented::identity(Model::MODEL_UNKNOWN); }), "invalid model");
}

TEST(SparseSegmented, FromOffsetsRoundTripsAndWraps) {
  for (Model m : kAllModels) {
    auto list = random_offset_list(m, 11);
    auto c = SparseSegmented::from_offsets(m, list);
    EXPECT_EQ(c.offsets(), list);
    EXPECT_EQ(base::to_hex(c.packed()), base::to_hex(pack_all(m, list)));
    auto g = c.unpack4(8);
    // Index 8 is the first segment of the group, which therefore holds segments 8 to 11.
    EXPECT_EQ(g[0], list[8]);
    EXPECT_EQ(g[3], list[11]);
  }
  std::vector<uint32_t> offsets(256, 3);
  // Offsets that are too large are wrapped, not refused: 256 & 255 is 0 and 0x1FF & 255 is 0xFF. A
  // wrong number of offsets does stop.
  offsets[5] = 256;
  offsets[6] = 0x1FF;
  auto c = SparseSegmented::from_offsets(M1, offsets);
  EXPECT_EQ(c.offset(5), 0u);
  EXPECT_EQ(c.offset(6), 0xFFu);
  EXPECT_EQ(stop_message([] { (void)SparseSegmented::from_offsets(M1, std::vector<uint32_t>(255)); }),
            "expected 256 offsets, got 255");
}

TEST(SparseSegmented, OnIsTrueForExactlyCardinalityPositions) {
  auto c = SparseSegmented::from_offsets(M1, random_offset_list(M1, 5));
  uint64_t count = 0;
  // Each segment has exactly one on bit, so scanning all 65536 positions must find 256.
  for (uint64_t i = 0; i < width(M1); ++i) count += c.on(i);
  EXPECT_EQ(count, 256u);
  auto id = SparseSegmented::identity(M1);
  for (uint64_t s = 0; s < 256; ++s) {
    // The identity has offset 0 everywhere, so the on bit is the first position of each segment, s
    // * 256.
    EXPECT_TRUE(id.on(s << 8));
    EXPECT_FALSE(id.on((s << 8) + 1));
  }
  EXPECT_EQ(stop_message([&] { (void)c.on(5000000); }), "index (5000000) out of range, expects (0, 65536)");
  // With no buffer to read, an identity answers 0 even for a segment beyond the model, while a
  // stored core stops at index 256.
  EXPECT_EQ(id.offset(70000), 0u);
  EXPECT_THROW((void)c.offset(256), base::Stop);
}

TEST(SparseSegmented, SetPackedReplacesOrBecomesIdentity) {
  auto c = core_with({5});
  c.set_exponent({3, 1});
  base::Bytes other(256, 2);
  c.set_packed(other);
  EXPECT_EQ(c.stable_hash(), base::xxh64(other));
  // Replacing the content keeps the recorded exponent, except when the core becomes an identity,
  // which resets it to 1/1.
  EXPECT_EQ(c.exponent(), (Exponent{3, 1}));
  c.set_packed(base::Bytes(256, 0));
  EXPECT_TRUE(c.is_identity());
  EXPECT_EQ(c.exponent(), Exponent());
  // Real content is put back first, so that the empty buffer below has something to clear.
  c.set_packed(other);
  c.set_packed({});
  EXPECT_TRUE(c.is_identity());
  EXPECT_EQ(stop_message([&] { c.set_packed(base::Bytes(10, 1)); }), "offsets size does not match model Model64k8bit");
}

// Known answers of the power kernel on model 1.
TEST(PowerOffsets, KnownAnswers) {
  struct Row {
    int32_t f, c;
    uint32_t in, out;
  };
  // Results are cut toward zero and then wrapped modulo 256. For -3/4 of 5, -3.75 becomes -3 and
  // then 253; for 2/1 of 200, 400 becomes 144; for 1/2 of 3, 1.5 becomes 1.
  const Row rows[] = {
      {7, 10, 90, 62},  // 90 * 0.7 (the double) is just below 63
      {-1, 1, 3, 253}, {-1, 1, 0, 0},  {1, 2, 3, 1},     {-1, 2, 3, 255}, {2, 1, 200, 144},
      {3, 4, 255, 191}, {-3, 4, 5, 253}, {5, -1, 2, 246}, {1, 3, 200, 66}, {1, 1, 77, 77},
  };
  for (const auto& r : rows) {
    base::Bytes buf(256, 1);
    buf[0] = uint8_t(r.in);
    power_offsets(M1, r.f, r.c, buf);
    EXPECT_EQ(buf[0], r.out) << r.f << "/" << r.c << " of " << r.in;
  }
  base::Bytes buf(256, 9);
  // A zero numerator is refused by the kernel, so callers must deal with the zeroth power before
  // they get here.
  EXPECT_EQ(stop_message([&] { power_offsets(M1, 0, 1, buf); }), "0th power?");
  base::Bytes short_buf(255, 1);
  EXPECT_EQ(stop_message([&] { power_offsets(M1, 2, 1, short_buf); }), "buf size mismatch?");
}

TEST(PowerOffsets, ZeroAndNegativeDenominatorsSaturateWithoutFault) {
  // f/0 is infinite (or NaN for 0/0): every product saturates, NaN reads 0, no fault.
  for (auto [f, c] : {std::pair{1, 0}, {-1, 0}, {0, 0}, {INT32_MIN, -1}, {INT32_MAX, 3}}) {
    for (Model m : kAllModels) {
      auto list = random_offset_list(m, 3);
      base::Bytes buf = pack_all(m, list);
      power_offsets(m, f, c, buf);
      double r = double(f) / double(c);
      for (uint32_t s = 0; s < segment_size(m); s += 97) {
        double x = double(list[s]) * r;
        // Converting a double outside the int64 range is undefined in C++, so the expected value
        // is clamped first. For 1/0, offset 5 gives INT64_MAX, whose low bits are all ones (255 in
        // model 1); a negative overflow gives INT64_MIN, whose low bits are 0. Offset 0 times
        // infinity is NaN and reads 0.
        int64_t t = std::isnan(x) ? 0 : x >= 9.2e18 ? INT64_MAX : x <= -9.2e18 ? INT64_MIN : int64_t(x);
        ASSERT_EQ(get_offset(m, buf, s), uint32_t(uint64_t(t)) & segment_mask(m)) << f << "/" << c;
      }
    }
  }
}

TEST(PowerOffsets, MatchesPerOffsetDefinitionOnEveryModel) {
  struct Case {
    int32_t f, c;
  };
  const Case cases[] = {{3, 1}, {-5, 1}, {INT32_MAX, 1}, {3, 8}, {-7, 4}, {INT32_MIN, 1 << 30}, {7, 10}, {-2, 3}};
  for (Model m : kAllModels) {
    auto list = random_offset_list(m, 21);
    uint32_t mask = segment_mask(m);
    for (auto cs : cases) {
      base::Bytes buf = pack_all(m, list);
      power_offsets(m, cs.f, cs.c, buf);
      for (uint32_t s = 0; s < segment_size(m); ++s) {
        int64_t o = list[s], want;
        if (cs.c == 1) {
          // Unsigned multiplication wraps without undefined behaviour, and the wrap modulo 2^32
          // does no harm because at most the low 16 bits are kept.
          want = int64_t(uint32_t(o) * uint32_t(cs.f));
        } else if ((cs.c & (cs.c - 1)) == 0) {
          int k = __builtin_ctz(uint32_t(cs.c));
          int64_t p = o * cs.f;
          // The shift is applied to the magnitude so that negative products are cut toward zero.
          // For -7/4 of 3, -21 gives -(21 >> 2) = -5, while shifting -21 itself would round down
          // to -6.
          want = p >= 0 ? p >> k : -((-p) >> k);
        } else {
          // The ratio is formed first and then multiplied, and this order is part of the result:
          // 90 * (7 / 10) gives 62, while 90 * 7 / 10 would give 63.
          want = int64_t(double(o) * (double(cs.f) / double(cs.c)));
        }
        ASSERT_EQ(get_offset(m, buf, s), uint32_t(uint64_t(want)) & mask) << int(m) << " " << cs.f << "/" << cs.c;
      }
    }
  }
}

// Ratios whose double is at or above them are computed in whole numbers on the wide path, the
// others in doubles: on every model every possible offset (segment s holds offset s) gives what
// the doubles give, including products that land on whole numbers.
TEST(PowerOffsets, RatiosMatchTheDoublesOnEveryOffset) {
  struct Case {
    int32_t f, c;
  };
  const Case cases[] = {
      {5, 7},          {-4, 5},         {9, 10},     {1, 5},      {5, 3},  {7, 3},  {40000, 3}, {3, 12},
      {33, 65535},     {2147418112, 65535}, {-2147418112, 65535}, {7, 10}, {-2, 3}, {1, 3},     {11, 12},
      {196606, 65535}, {-70001, 65521}, {1, 65533},  {123457, 1000}, {6, 7},
  };
  for (Model m : kAllModels) {
    const uint32_t n = segment_size(m), mask = segment_mask(m);
    std::vector<uint32_t> ramp(n);
    // The number of segments equals the number of possible offsets, so one buffer holds each
    // offset exactly once and no case is left to chance.
    for (uint32_t s = 0; s < n; ++s) ramp[s] = s & mask;
    for (auto cs : cases) {
      base::Bytes buf = pack_all(m, ramp);
      power_offsets(m, cs.f, cs.c, buf);
      const double r = double(cs.f) / double(cs.c);
      for (uint32_t s = 0; s < n; ++s) {
        // The expected value goes through doubles for every ratio, including 3/12, which is passed
        // unreduced and whose denominator is not a power of two.
        const int64_t want = int64_t(double(ramp[s]) * r);
        ASSERT_EQ(get_offset(m, buf, s), uint32_t(uint64_t(want)) & mask) << int(m) << " " << cs.f << "/" << cs.c;
      }
    }
  }
}

TEST(ApplyExponent, ReducesAndCombinesExponents) {
  auto c = SparseSegmented::from_offsets(M1, random_offset_list(M1, 4));
  auto p = c.apply_exponent(4, 2);
  EXPECT_EQ(p.exponent(), (Exponent{2, 1}));
  auto p2 = c.apply_exponent(2, 1);
  // 4/2 is reduced before the kernel runs, so both calls must give the same bytes, not just the
  // same exponent.
  EXPECT_EQ(base::to_hex(p.packed()), base::to_hex(p2.packed()));
  // Powers of powers multiply the exponents (as given, then reduced).
  auto q = p.apply_exponent(-3, 6);
  // 2/1 times -3/6 is -6/6, which reduces to -1/1.
  EXPECT_EQ(q.exponent(), (Exponent{-1, 1}));
  // The interface power keeps the offsets and reads 1/1.
  HyperBinaryKind k = c.power(4, 2);
  ASSERT_TRUE(k.is<SparseSegmented>());
  EXPECT_EQ(k.get_if<SparseSegmented>()->exponent(), Exponent());
  EXPECT_EQ(k.stable_hash(), p.stable_hash());
  EXPECT_EQ(k.exponent(), Exponent());
}

TEST(ApplyExponent, OneZeroAndIdentity) {
  Domain d = Domain::from_name("dom");
  Pod pod = Pod::from_word("w");
  auto c = core_with({9, 8});
  c.set_seed(d, pod);
  c.set_exponent({3, 2});
  // An exponent of 5/5 returns the core untouched, including its seed and its recorded exponent
  // 3/2.
  EXPECT_EQ(c.apply_exponent(5, 5), c);
  // The zeroth power is answered here without the kernel, which would stop on it: the result is an
  // identity that keeps domain and pod but drops the exponent.
  auto z = c.apply_exponent(0, 5);
  EXPECT_TRUE(z.is_identity());
  EXPECT_EQ(z.domain(), d);
  EXPECT_EQ(z.pod(), pod);
  EXPECT_EQ(z.exponent(), Exponent());
  auto id = SparseSegmented::identity(M1);
  auto idp = id.apply_exponent(7, 3);
  EXPECT_TRUE(idp.is_identity());
  EXPECT_EQ(idp.exponent(), Exponent());
  // A power whose result is all zeros is the identity with exponent 1/1.
  std::vector<uint32_t> evens(256, 128);
  // 128 * 2 = 256 wraps to 0 in every segment, so the zeros have to be noticed after the kernel
  // has run, not from the exponent.
  auto e = SparseSegmented::from_offsets(M1, evens).apply_exponent(2, 1);
  EXPECT_TRUE(e.is_identity());
  EXPECT_EQ(e.exponent(), Exponent());
  EXPECT_EQ(stop_message([&] { (void)c.apply_exponent(1, 0); }), "hv::Exponent::new: zero denominator");
  EXPECT_EQ(stop_message([&] { (void)c.apply_exponent(int64_t(1) << 33, 1); }),
            "hv::Exponent::new: numerator out of range");
}

TEST(SparseSegmented, DisplayAndInterface) {
  auto id = SparseSegmented::identity(M1);
  EXPECT_EQ(id.display_text(), "\xF0\x9F\x8D\xA1IDENT");
  auto c = core_with({1});
  char want[32];
  // The text carries only the low 16 bits of the hash, as four hex digits, so the expected string
  // is built from the core's own hash.
  snprintf(want, sizeof want, "\xF0\x9F\x8D\xA1H0x..%04x", unsigned(c.stable_hash() & 0xFFFF));
  EXPECT_EQ(c.display_text(), want);
  EXPECT_EQ(c.known_hash(), c.stable_hash());
  EXPECT_EQ(c.width(), 65536u);
  EXPECT_EQ(c.cardinality(), 256u);
  HyperBinaryKind k = c.to_kind();
  EXPECT_EQ(k.kind(), Kind::SparseSegmented);
  EXPECT_EQ(k.display_text(), want);
  EXPECT_EQ(c.core(), c);
}

TEST(RandomOffsets, OneDrawPerGroupOfFour) {
  for (Model m : kAllModels) {
    for (RngHint h : {RngHint::Xoshiro256pp, RngHint::PcgDxsm, RngHint::Philox4x64, RngHint::Xoroshiro128pp}) {
      base::Bytes buf = random_offsets(m, h, 11, 22);
      ASSERT_EQ(buf.size(), offsets_total_byte(m));
      Rng g(h, 11, 22);
      uint32_t mask = segment_mask(m);
      for (uint32_t s = 0; s < segment_size(m); s += 4) {
        // One 64-bit draw serves four segments, highest 16 bits first, and each part is masked to
        // the model's offset size. Changing this order would change all content built from a seed.
        uint64_t x = g.next_u64();
        ASSERT_EQ(get_offset(m, buf, s), uint32_t(x >> 48) & mask);
        ASSERT_EQ(get_offset(m, buf, s + 1), uint32_t(x >> 32) & mask);
        ASSERT_EQ(get_offset(m, buf, s + 2), uint32_t(x >> 16) & mask);
        ASSERT_EQ(get_offset(m, buf, s + 3), uint32_t(x) & mask);
      }
    }
  }
}

TEST(RandomOffsets, PhiloxKnownAnswerForZeroSeed) {
  // The first Philox4x64-10 word of key (0, 0) is 0x16554D9ECA36314C.
  EXPECT_EQ(base::to_hex({random_offsets(M1, RngHint::Philox4x64, 0, 0).data(), 4}), "559e364c");
  // 16-bit offsets keep each part whole and are stored high byte first, so the bytes read like the
  // word itself.
  EXPECT_EQ(base::to_hex({random_offsets(Model::MODEL_4G_16BIT, RngHint::Philox4x64, 0, 0).data(), 8}),
            "16554d9eca36314c");
  auto c = SparseSegmented::from_packed(Model::MODEL_1M_10BIT, Domain(), Pod(),
                                        random_offsets(Model::MODEL_1M_10BIT, RngHint::Philox4x64, 0, 0));
  // Ten bits of the same parts: 0x1655 & 0x3FF is 0x255, and 0x4D9E & 0x3FF is 0x19E.
  EXPECT_EQ(c.offset(0), 0x255u);
  EXPECT_EQ(c.offset(1), 0x19Eu);
  EXPECT_EQ(c.offset(2), 0x236u);
  EXPECT_EQ(c.offset(3), 0x14Cu);
}

TEST(RaiseCore, AppliesPowerAsGivenAndRecordsIt) {
  auto c = core_with({10, 20});
  auto same = raise_core(c, 1, 1);
  EXPECT_EQ(same.stable_hash(), c.stable_hash());
  EXPECT_EQ(same.exponent(), Exponent());
  auto r = raise_core(c, 4, 2);  // not reduced: c = 2 is a power of two
  // 10 * 4 / 2 = 20. Unlike apply_exponent, the exponent is recorded as 4/2 and not as 2/1.
  EXPECT_EQ(r.offset(0), 20u);
  EXPECT_EQ(r.offset(1), 40u);
  EXPECT_EQ(r.exponent(), (Exponent{4, 2}));
  auto id = raise_core(SparseSegmented::identity(M1), 3, 1);
  EXPECT_TRUE(id.is_identity());
  EXPECT_EQ(id.exponent(), Exponent());
}

TEST(ForEachOnPosition, NoIndexMakesNoCallAndSucceeds) {
  auto c = core_with({1});
  // A default-built sink has nothing to call, so the walk has to notice this before the first
  // position.
  EXPECT_TRUE(for_each_on_position(c, PositionSink()).ok());
}

TEST(ForEachOnPosition, WalksEveryOnBitInSegmentOrder) {
  for (Model m : kAllModels) {
    auto list = random_offset_list(m, 9);
    auto c = SparseSegmented::from_offsets(m, list);
    std::vector<uint32_t> seen;
    Status st = for_each_on_position(c, [&](uint32_t pos) -> Status {
      seen.push_back(pos);
      return {};
    });
    ASSERT_TRUE(st.ok());
    ASSERT_EQ(seen.size(), segment_size(m));
    uint8_t b = sparsity_bits(m);
    // A position is the segment number shifted by the offset bits plus the offset: in model 1,
    // segment 2 with offset 5 is 2 * 256 + 5 = 517.
    for (uint32_t s = 0; s < seen.size(); ++s) ASSERT_EQ(seen[s], (s << b) + list[s]);
    if (m == Model::MODEL_4G_16BIT) {
      // The last segment of the largest model reaches up to 2^32 - 1, the highest position 32 bits
      // can hold. The constant is unsigned so that the shift does not overflow.
      EXPECT_EQ(seen.back(), (65535u << 16) + list.back());
    }
    // Gathered in one call, after what is there already: the same positions.
    std::vector<uint32_t> gathered = {7};
    // Appending must leave the 7 in place, so that one vector can collect the positions of several
    // cores.
    append_on_positions(c, gathered);
    ASSERT_EQ(gathered.size(), seen.size() + 1);
    EXPECT_EQ(gathered[0], 7u);
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), gathered.begin() + 1));
  }
  std::vector<uint32_t> seen;
  (void)for_each_on_position(SparseSegmented::identity(M1), [&](uint32_t pos) -> Status {
    seen.push_back(pos);
    return {};
  });
  // An identity has no stored offsets but is walked like any other core: segment 3 gives 3 * 256 =
  // 768.
  EXPECT_EQ(seen[3], 3u << 8);
}

TEST(ForEachOnPosition, StopsAtFirstErrorUnchanged) {
  auto c = core_with({1});
  int calls = 0;
  Status st = for_each_on_position(c, [&](uint32_t) -> Status {
    if (++calls == 3) return base::err(HvError(StatusCode::Aborted, "index full"));
    return {};
  });
  // The core has 256 on bits, so a count of 3 shows that the walk ended at the failing call. Code
  // and message must come back as the sink gave them.
  EXPECT_EQ(calls, 3);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, StatusCode::Aborted);
  EXPECT_EQ(st.error().message, "index full");
}

}  // namespace hv_sparse_segmented_test
}  // namespace quorvane::hv
