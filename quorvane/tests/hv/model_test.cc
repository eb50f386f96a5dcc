/*
 * Checks the size functions of each model and the packed layout of segment offsets against literal
 * tables, hand-worked bytes and a separately written bit stream. Offsets are packed in groups of
 * four, and three routes to the same bytes are compared: pack4 and unpack4 on a group, get_offset
 * and set_offset on one segment, pack_all and unpack_all on a whole buffer. The random offsets
 * come from fixed seeds, so a failure repeats. An unknown model or an access out of range has to
 * throw base::Stop.
 */
#include "quorvane/hv/model.h"

#include <gtest/gtest.h>

#include <random>

#include "base/hash.h"
#include "base/stop.h"

namespace quorvane::hv {
namespace hv_model_test {

TEST(Model, SizesPerModel) {
  struct Row {
    Model m;
    uint8_t b;
    uint32_t seg, mask, total;
    uint64_t width;
  };
  // With b sparsity bits there are 2^b segments, the width is 2^(2b), and the packed buffer takes
  // b * 2^b / 8 bytes. For b = 10 that is 1024 segments, width 1048576 and 1280 bytes. The last
  // width, 2^32, no longer fits in 32 bits.
  const Row rows[] = {
      {Model::MODEL_64K_8BIT, 8, 256, 255, 256, 65536},
      {Model::MODEL_1M_10BIT, 10, 1024, 1023, 1280, 1048576},
      {Model::MODEL_16M_12BIT, 12, 4096, 4095, 6144, 16777216},
      {Model::MODEL_256M_14BIT, 14, 16384, 16383, 28672, 268435456},
      {Model::MODEL_4G_16BIT, 16, 65536, 65535, 131072, 4294967296ull},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(sparsity_bits(r.m), r.b);
    EXPECT_EQ(width_bits(r.m), 2 * r.b);
    EXPECT_EQ(segment_size(r.m), r.seg);
    EXPECT_EQ(cardinality(r.m), r.seg);
    EXPECT_EQ(segment_mask(r.m), r.mask);
    EXPECT_EQ(offsets_total_byte(r.m), r.total);
    EXPECT_EQ(width(r.m), r.width);
    EXPECT_DOUBLE_EQ(sparsity(r.m), double(r.seg) / double(r.width));
    EXPECT_EQ(thres_noise(r.m), 8u);
    EXPECT_EQ(random_overlap(r.m), 1u);
  }
  EXPECT_DOUBLE_EQ(sparsity(Model::MODEL_4G_16BIT), 0.0000152587890625);
}

TEST(Model, FromI32AndNames) {
  EXPECT_FALSE(model_from_i32(0));
  EXPECT_FALSE(model_from_i32(6));
  EXPECT_FALSE(model_from_i32(-1));
  EXPECT_EQ(model_from_i32(3), Model::MODEL_16M_12BIT);
  EXPECT_STREQ(model_debug_name(Model::MODEL_4G_16BIT), "Model4g16bit");
  EXPECT_STREQ(model_debug_name(Model::MODEL_UNKNOWN), "Unknown");
}

TEST(Model, UnknownModelStops) {
  try {
    (void)width(Model::MODEL_UNKNOWN);
    FAIL();
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message(), "invalid model");
  }
  EXPECT_THROW(identity_hash(Model::MODEL_UNKNOWN), base::Stop);
  // An empty buffer is valid input for a known model, so the model has to be rejected even when
  // there are no bytes to read.
  EXPECT_THROW(unpack4(Model::MODEL_UNKNOWN, {}, 0), base::Stop);
}

TEST(Packing, KnownBytesForTenBits) {
  base::Bytes buf(offsets_total_byte(Model::MODEL_1M_10BIT));
  // The 40 bits are 1111111111 0000000001 1000000000 0101010101; cut into bytes they read FF C0 18
  // 01 55.
  pack4(Model::MODEL_1M_10BIT, buf, 0, 0x3FF, 0x001, 0x200, 0x155);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 5), (std::vector<uint8_t>{0xFF, 0xC0, 0x18, 0x01, 0x55}));
  auto g = unpack4(Model::MODEL_1M_10BIT, buf, 0);
  EXPECT_EQ(g, (std::array<uint32_t, 4>{0x3FF, 0x001, 0x200, 0x155}));
  // Values too wide for the model keep only their low 10 bits, so 1024 becomes 0 and 1025 becomes
  // 1.
  pack4(Model::MODEL_1M_10BIT, buf, 4, 1024, 1025, 0, 0);
  EXPECT_EQ(unpack4(Model::MODEL_1M_10BIT, buf, 4)[0], 0u);
  EXPECT_EQ(unpack4(Model::MODEL_1M_10BIT, buf, 4)[1], 1u);
}

// Every model against an independent writer of the layout: segment s fills stream bits
// s*b .. s*b+b-1, most significant bit first, stream bit 0 being the top bit of byte 0.
TEST(Packing, MatchesTheBigEndianBitStream) {
  std::mt19937 rng(11);
  for (Model m : kAllModels) {
    const uint32_t b = sparsity_bits(m), n = segment_size(m);
    std::vector<uint32_t> offsets(n);
    for (auto& o : offsets) o = rng() & segment_mask(m);
    base::Bytes expect(offsets_total_byte(m), 0);
    for (uint32_t s = 0; s < n; ++s) {
      for (uint32_t i = 0; i < b; ++i) {
        const size_t bit = size_t(s) * b + i;
        // For b = 10, the last bit of segment 1 is stream bit 19, which is mask 0x10 in byte 2.
        if ((offsets[s] >> (b - 1 - i)) & 1) expect[bit / 8] |= uint8_t(0x80 >> (bit % 8));
      }
    }
    EXPECT_EQ(pack_all(m, offsets), expect) << int(b);
  }
}

TEST(Packing, KnownGroupBytes) {
  struct Row {
    Model m;
    std::array<uint32_t, 4> offsets;
    std::vector<uint8_t> bytes;
  };
  const Row rows[] = {
      {Model::MODEL_64K_8BIT, {0x12, 0x34, 0x56, 0x78}, {0x12, 0x34, 0x56, 0x78}},
      {Model::MODEL_16M_12BIT, {0xABC, 0x123, 0xFFF, 0x001}, {0xAB, 0xC1, 0x23, 0xFF, 0xF0, 0x01}},
      {Model::MODEL_256M_14BIT, {0x3FFF, 0x0000, 0x2AAA, 0x1555}, {0xFF, 0xFC, 0x00, 0x0A, 0xAA, 0x95, 0x55}},
      {Model::MODEL_4G_16BIT, {0xBEEF, 0x0001, 0x8000, 0xFFFF}, {0xBE, 0xEF, 0x00, 0x01, 0x80, 0x00, 0xFF, 0xFF}},
  };
  for (const auto& r : rows) {
    base::Bytes buf(offsets_total_byte(r.m), 0);
    pack4(r.m, buf, 4, r.offsets[0], r.offsets[1], r.offsets[2], r.offsets[3]);
    const size_t first = r.bytes.size();  // group 1 starts at b/2 bytes
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + first, buf.begin() + 2 * first), r.bytes);
    EXPECT_EQ(unpack4(r.m, buf, 4), r.offsets);
    // Packing group 1 must leave group 0 at zero.
    EXPECT_EQ(unpack4(r.m, buf, 0), (std::array<uint32_t, 4>{0, 0, 0, 0}));
    for (uint32_t lane = 0; lane < 4; ++lane) EXPECT_EQ(get_offset(r.m, buf, 4 + lane), r.offsets[lane]);
  }
}

TEST(Packing, EmptyBufferIsIdentity) {
  for (Model m : kAllModels) {
    EXPECT_EQ(unpack4(m, {}, 0), (std::array<uint32_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(get_offset(m, {}, segment_size(m) - 1), 0u);
  }
}

TEST(Packing, FourteenBitsEveryValueEveryLane) {
  const Model m = Model::MODEL_256M_14BIT;
  base::Bytes buf(offsets_total_byte(m), 0);
  for (uint32_t lane = 0; lane < 4; ++lane) {
    for (uint32_t v = 0; v < 16384; ++v) {
      // The other lanes hold distinct bit patterns, so a bit that leaks across a lane boundary
      // shows up. The buffer is not cleared between rounds, so pack4 must replace old bits rather
      // than OR into them.
      std::array<uint32_t, 4> o = {0x1555, 0x2AAA, 0x3FFF, 0x0001};
      o[lane] = v;
      pack4(m, buf, 8, o[0], o[1], o[2], o[3]);
      ASSERT_EQ(unpack4(m, buf, 8), o);
      ASSERT_EQ(get_offset_14(buf.data(), 8 + lane), v);
    }
  }
  // A one-segment write leaves the other three lanes of its group unchanged.
  pack4(m, buf, 0, 0x1234, 0x2345, 0x3456, 0x0567);
  // Lane 1 fills stream bits 14 to 27, sharing byte 1 with lane 0 and byte 3 with lane 2, so the
  // write has to mask both ends.
  set_offset_14(buf.data(), 1, 0x3FFF);
  EXPECT_EQ(unpack4(m, buf, 0), (std::array<uint32_t, 4>{0x1234, 0x3FFF, 0x3456, 0x0567}));
  set_offset_14(buf.data(), 2, 0);
  EXPECT_EQ(unpack4(m, buf, 0), (std::array<uint32_t, 4>{0x1234, 0x3FFF, 0, 0x0567}));
}

TEST(Packing, SingleOffsetAccessMatchesGroups) {
  std::mt19937 rng(7);
  for (Model m : kAllModels) {
    uint32_t n = segment_size(m);
    std::vector<uint32_t> offsets(n);
    for (auto& o : offsets) o = rng() & segment_mask(m);
    base::Bytes packed = pack_all(m, offsets);
    ASSERT_EQ(packed.size(), offsets_total_byte(m));
    std::vector<uint32_t> back(n);
    unpack_all(m, packed, back);
    EXPECT_EQ(back, offsets);
    // Starting from all ones proves that set_offset clears bits as well as setting them.
    base::Bytes rewritten(packed.size(), 0xFF);
    for (uint32_t s = 0; s < n; ++s) {
      ASSERT_EQ(get_offset(m, packed, s), offsets[s]);
      set_offset(m, rewritten, s, offsets[s]);
    }
    EXPECT_EQ(rewritten, packed);
  }
  // Sixteen bits: segment s is the big-endian word at byte 2s.
  base::Bytes p16(offsets_total_byte(Model::MODEL_4G_16BIT));
  set_offset(Model::MODEL_4G_16BIT, p16, 3, 0xBEEF);
  EXPECT_EQ(p16[6], 0xBE);
  EXPECT_EQ(p16[7], 0xEF);
}

TEST(Packing, OutOfRangeSegmentStops) {
  base::Bytes buf(offsets_total_byte(Model::MODEL_64K_8BIT));
  EXPECT_THROW(get_offset(Model::MODEL_64K_8BIT, buf, 256), base::Stop);
  EXPECT_THROW(set_offset(Model::MODEL_64K_8BIT, buf, 256, 1), base::Stop);
  // Ten bytes would cover segment 0, yet the read stops: a buffer that is not empty must have the
  // model's full length.
  base::Bytes small(10);
  EXPECT_THROW(get_offset(Model::MODEL_4G_16BIT, small, 0), base::Stop);
}

TEST(IdentityHash, KnownAnswerAndAllModels) {
  // The literal pins the hash itself; the loop below would still pass if xxh64 and identity_hash
  // changed together.
  EXPECT_EQ(identity_hash(Model::MODEL_64K_8BIT), 0x34C0D99CF5A71A60ull);
  for (Model m : kAllModels) {
    base::Bytes zeros(offsets_total_byte(m), 0);
    EXPECT_EQ(identity_hash(m), base::xxh64(zeros));
  }
}

}  // namespace hv_model_test
}  // namespace quorvane::hv
