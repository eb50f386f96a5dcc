#include "quorvane/hv/large_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorvane::hv {
namespace hv_large_array_test {

std::vector<uint32_t> contents(const LargeArray<uint32_t>& a) { return std::vector<uint32_t>(a.begin(), a.end()); }

// Growth keeps the values, and every new element reads 0: those never written, and those written
// before a shrink and reached again by a later growth.
TEST(LargeArray, ResizeKeepsValuesAndNewElementsReadZero) {
  LargeArray<uint32_t> a;
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.memory_bytes(), 0u);
  a.resize(3);
  EXPECT_EQ(contents(a), (std::vector<uint32_t>{0, 0, 0}));
  a[0] = 7;
  a[2] = 9;
  a.resize(5);
  EXPECT_EQ(contents(a), (std::vector<uint32_t>{7, 0, 9, 0, 0}));
  a[4] = 4;
  a.resize(2);
  a.resize(6);  // elements 2 and 4 were written before the shrink
  EXPECT_EQ(contents(a), (std::vector<uint32_t>{7, 0, 0, 0, 0, 0}));
  a.reserve(1000);  // moves the values to a larger block
  EXPECT_EQ(contents(a), (std::vector<uint32_t>{7, 0, 0, 0, 0, 0}));
  EXPECT_GE(a.memory_bytes(), 1000 * sizeof(uint32_t));
  // A block from 2 MiB up, grown past its room.
  a.resize(size_t(1) << 20);
  a[(size_t(1) << 20) - 1] = 1;
  a.resize((size_t(3) << 20) / 2);
  EXPECT_EQ(a[0], 7u);
  EXPECT_EQ(a[(size_t(1) << 20) - 1], 1u);
  EXPECT_EQ(a[(size_t(1) << 20)], 0u);
  EXPECT_EQ(a[a.size() - 1], 0u);
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.memory_bytes(), 0u);
}

TEST(LargeArray, MovesTakeTheBlock) {
  LargeArray<uint16_t> a(4);
  a[1] = 5;
  const uint16_t* block = a.data();
  LargeArray<uint16_t> b = std::move(a);
  EXPECT_EQ(b.data(), block);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b[1], 5u);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from array is empty
  LargeArray<uint16_t> c(2);
  c = std::move(b);
  EXPECT_EQ(c.data(), block);
  EXPECT_EQ(c[1], 5u);
}

}  // namespace hv_large_array_test
}  // namespace quorvane::hv
