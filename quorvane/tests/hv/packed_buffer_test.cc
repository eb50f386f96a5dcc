#include "quorvane/hv/packed_buffer.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "quorvane/hv/sparse_segmented.h"

namespace quorvane::hv {
namespace hv_packed_buffer_test {

TEST(PackedBuffer, AdoptsAndGivesBackBytesWithoutCopying) {
  base::Bytes bytes = {1, 2, 3, 4};
  const uint8_t* where = bytes.data();
  PackedBuffer b(std::move(bytes));
  EXPECT_EQ(b.data(), where);
  EXPECT_EQ(b.size(), 4u);
  base::Bytes back = b.release_bytes();
  EXPECT_EQ(back.data(), where);
  EXPECT_EQ(back, (base::Bytes{1, 2, 3, 4}));
  EXPECT_TRUE(b.empty());
}

TEST(PackedBuffer, CopiesAreDeepAndCompareByContent) {
  PackedBuffer a = PackedBuffer::zeros(6);
  EXPECT_EQ(a.size(), 6u);
  EXPECT_EQ(base::to_hex(a.view()), "000000000000");
  a.data()[2] = 7;
  PackedBuffer b = a;
  EXPECT_NE(b.data(), a.data());
  EXPECT_EQ(a, b);
  b.data()[5] = 1;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(base::to_hex(b.release_bytes()), "000007000001");
  PackedBuffer moved = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  EXPECT_EQ(moved.size(), 6u);
  EXPECT_TRUE(PackedBuffer::unfilled(0).empty());
  EXPECT_EQ(PackedBuffer(), PackedBuffer(base::Bytes{}));
}

TEST(PackedBuffer, FreedModelSizedBytesServeTheThreadsNextBuffer) {
  for (Model m : {Model::MODEL_64K_8BIT, Model::MODEL_4G_16BIT}) {
    SCOPED_TRACE(model_code(m));
    const size_t size = offsets_total_byte(m);
    PackedBuffer a = PackedBuffer::unfilled(size);
    const uint8_t* where = a.data();
    a.clear();
    PackedBuffer b = PackedBuffer::zeros(size);  // the same bytes again, cleared as asked
    EXPECT_EQ(b.data(), where);
    EXPECT_TRUE(all_zero(b.view()));
    // A copy takes fresh bytes while the first is alive.
    PackedBuffer c = b;
    EXPECT_NE(c.data(), b.data());
    EXPECT_EQ(c, b);
  }
  // Buffers freed on a thread that then ends, and many freed at once, are released with no
  // leak (checked by the sanitizer build).
  std::vector<PackedBuffer> many;
  for (int i = 0; i < 10; ++i) many.push_back(PackedBuffer::zeros(offsets_total_byte(Model::MODEL_1M_10BIT)));
  std::thread([moved = std::move(many)]() mutable { moved.clear(); }).join();
  EXPECT_EQ(PackedBuffer::unfilled(7).size(), 7u);  // other sizes are plain allocations
}

TEST(AllZero, FindsAnyNonZeroByte) {
  EXPECT_TRUE(all_zero({}));
  for (size_t size : {1u, 7u, 8u, 63u, 64u, 65u, 200u, 131072u}) {
    base::Bytes b(size, 0);
    EXPECT_TRUE(all_zero(b)) << size;
    for (size_t at : {size_t(0), size / 2, size - 1}) {
      b[at] = 0x80;
      EXPECT_FALSE(all_zero(b)) << size << " at " << at;
      b[at] = 0;
    }
  }
}

// The stable hash of a core is taken when first asked for; every answer is XXH64 of the
// buffer, whoever asks first and however many threads ask at once.
TEST(LazyStableHash, FirstRequestTakesItAndCopiesCarryIt) {
  for (Model m : kAllModels) {
    std::mt19937 gen{static_cast<uint32_t>(m)};
    base::Bytes bytes(offsets_total_byte(m));
    for (auto& x : bytes) x = uint8_t(gen());
    SparseSegmented c = SparseSegmented::from_packed(m, Domain(), Pod(), bytes);
    SparseSegmented early_copy = c;
    EXPECT_EQ(c.stable_hash(), base::xxh64(bytes));
    EXPECT_EQ(c.known_hash(), base::xxh64(bytes));
    SparseSegmented late_copy = c;
    EXPECT_EQ(early_copy.stable_hash(), base::xxh64(bytes));
    EXPECT_EQ(late_copy.stable_hash(), base::xxh64(bytes));
    EXPECT_EQ(early_copy, late_copy);
    EXPECT_EQ(SparseSegmented::identity(m).stable_hash(), identity_hash(m));
  }
}

}  // namespace hv_packed_buffer_test
}  // namespace quorvane::hv
