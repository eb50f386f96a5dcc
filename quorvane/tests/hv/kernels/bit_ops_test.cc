/*
 * Checks the kernels that move runs of offsets between a packed buffer and 16-bit lanes:
 * unpacking, adding and packing. Expected values come from the plain lists the buffers were packed
 * from, from get_offset one segment at a time, or from bytes worked out by hand. Each test runs
 * twice, with the portable code forced and without, through a switch the fixture sets before the
 * body and clears after it.
 */
#include "quorvane/hv/kernels/bit_ops.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include <random>
#include <vector>

#include "base/stop.h"
#include "quorvane/hv/testing/offsets_testing.h"

namespace quorvane::hv {
namespace hv_kernels_bit_ops_test {

using testing::random_offset_list;

// Ranges that start on groups at the front, the middle and the very end of the buffer.
std::vector<std::pair<uint32_t, uint32_t>> ranges(Model m) {
  uint32_t n = segment_size(m);
  // Starts and counts are multiples of four, the number of ten-bit offsets that fills whole bytes.
  // With 256 segments the last pair covers 12 to 251 and leaves four at the end.
  return {{0, n}, {0, 4}, {4, 8}, {n - 4, 4}, {n - 8, 8}, {n / 2, n / 4}, {12, n - 16}};
}

// Runs every case on the wide vector code (where the CPU has it) and on the portable code.
class BitOps : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { detail::use_portable_offsets(GetParam()); }
  // Without this, the tests that run after the portable case would stay on the portable code.
  void TearDown() override { detail::use_portable_offsets(false); }
};
INSTANTIATE_TEST_SUITE_P(Paths, BitOps, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Dispatched"; });

TEST_P(BitOps, UnpackMatchesOneOffsetReader) {
  for (Model m : kAllModels) {
    auto list = random_offset_list(m, 7);
    base::Bytes packed = pack_all(m, list);
    for (auto [first, count] : ranges(m)) {
      // A lane the kernel skipped would keep 0xBEEF, where a zero could pass for a real offset.
      std::vector<uint16_t> out(count, 0xBEEF);
      unpack_offsets(m, packed, first, count, out.data());
      for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(out[i], list[first + i]) << "model " << int(m) << " seg " << first + i;
    }
  }
}

TEST_P(BitOps, EmptyBufferUnpacksToZerosAndAddsNothing) {
  for (Model m : kAllModels) {
    uint32_t n = segment_size(m);
    std::vector<uint16_t> out(n, 0x1234);
    unpack_offsets(m, {}, 0, n, out.data());
    for (uint16_t v : out) ASSERT_EQ(v, 0);
    std::vector<uint16_t> acc(n, 9);
    add_offsets(m, {}, 0, n, acc.data());
    for (uint16_t v : acc) ASSERT_EQ(v, 9);
  }
}

TEST_P(BitOps, AddAccumulatesModulo16Bits) {
  for (Model m : kAllModels) {
    auto a = random_offset_list(m, 1), b = random_offset_list(m, 2);
    base::Bytes pa = pack_all(m, a), pb = pack_all(m, b);
    uint32_t n = segment_size(m);
    // Starting at the top makes nearly every sum wrap: offsets 3 and 5 give 0x10007, kept as 7.
    std::vector<uint16_t> acc(n, 0xFFFF);
    add_offsets(m, pa, 0, n, acc.data());
    add_offsets(m, pb, 0, n, acc.data());
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(acc[i], uint16_t(0xFFFF + a[i] + b[i]));
  }
}

TEST_P(BitOps, PackWritesOnlyItsRangeAndKeepsLowBits) {
  for (Model m : kAllModels) {
    auto base_list = random_offset_list(m, 3);
    auto fresh = random_offset_list(m, 4);
    for (auto [first, count] : ranges(m)) {
      base::Bytes packed = pack_all(m, base_list);
      // Odd lanes get one extra segment_size: with 256 segments, 5 goes in as 261 and must read
      // back as 5.
      std::vector<uint16_t> in(count);
      // Values above the segment mask wrap to their low b bits.
      for (uint32_t i = 0; i < count; ++i) in[i] = uint16_t(fresh[first + i] + (segment_size(m) * (i & 1)));
      pack_offsets(m, packed, first, count, in.data());
      for (uint32_t s = 0; s < segment_size(m); ++s) {
        uint32_t want = (s >= first && s < first + count) ? fresh[s] : base_list[s];
        ASSERT_EQ(get_offset(m, packed, s), want) << "model " << int(m) << " seg " << s;
      }
    }
  }
}

TEST_P(BitOps, KnownBytesOfTenBitGroup) {
  // 0x3FF, 0x001, 0x200, 0x155 pack to FF C0 18 01 55.
  base::Bytes packed(offsets_total_byte(Model::MODEL_1M_10BIT));
  // The first offset takes the highest bits. Byte 1 holds the low two bits of 0x3FF and the top
  // six of 0x001, which gives C0; byte 2 joins 0001 and 1000 into 18.
  uint16_t in[4] = {0x3FF, 0x001, 0x200, 0x155};
  pack_offsets(Model::MODEL_1M_10BIT, packed, 0, 4, in);
  EXPECT_EQ(base::to_hex({packed.data(), 5}), "ffc0180155");
  uint16_t out[4];
  unpack_offsets(Model::MODEL_1M_10BIT, packed, 0, 4, out);
  EXPECT_EQ(std::vector<uint16_t>(out, out + 4), std::vector<uint16_t>(in, in + 4));
}

TEST_P(BitOps, WrongSizesAndRangesStop) {
  base::Bytes short_buf(100, 1);
  uint16_t lanes[8];
  EXPECT_EQ(stop_message([&] { unpack_offsets(Model::MODEL_64K_8BIT, short_buf, 0, 4, lanes); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { add_offsets(Model::MODEL_1M_10BIT, short_buf, 0, 4, lanes); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { pack_offsets(Model::MODEL_64K_8BIT, short_buf, 0, 4, lanes); }), "buf size mismatch?");
  base::Bytes ok(256);
  // The size is right here, so only the range can stop it: 2 is not the start of a group, and
  // below 252 + 8 runs past 256.
  EXPECT_THROW(unpack_offsets(Model::MODEL_64K_8BIT, ok, 2, 4, lanes), base::Stop);
  EXPECT_THROW(unpack_offsets(Model::MODEL_64K_8BIT, ok, 252, 8, lanes), base::Stop);
  EXPECT_THROW(check_packed_size(Model::MODEL_UNKNOWN, ok), base::Stop);
  check_packed_size(Model::MODEL_64K_8BIT, {});
  check_packed_size(Model::MODEL_64K_8BIT, ok);
}

}  // namespace hv_kernels_bit_ops_test
}  // namespace quorvane::hv
