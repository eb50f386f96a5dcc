#include "tavek/tree/memtable/arena.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavek::tree::memtable {
namespace memtable_arena_test {

TEST(Arena, AllocationsAreAlignedDisjointAndKept) {
  for (size_t align : {Arena::kMinAlign, size_t(32), Arena::kMaxAlign}) {
    SCOPED_TRACE(align);
    Arena arena(align);
    const size_t base_usage = arena.memory_usage();
    EXPECT_GE(base_usage, Arena::kBlockSize);
    // Small sizes fill blocks; sizes past a quarter block get blocks of their own.
    const size_t sizes[] = {0, 1, 7, 8, 15, 16, 17, 100, 4096, Arena::kBlockSize / 4, Arena::kBlockSize / 4 + 1,
                            Arena::kBlockSize, 3 * Arena::kBlockSize};
    std::vector<std::pair<uint8_t*, size_t>> got;
    for (int round = 0; round < 40; ++round)
      for (size_t n : sizes) {
        auto* p = static_cast<uint8_t*>(arena.allocate(n));
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << n;
        std::memset(p, int(got.size() & 0xff), n);
        got.emplace_back(p, n);
      }
    // Every allocation still holds what was written to it: none overlaps another.
    for (size_t i = 0; i < got.size(); ++i) {
      const auto [p, n] = got[i];
      ASSERT_TRUE(std::all_of(p, p + n, [&](uint8_t b) { return b == uint8_t(i & 0xff); })) << i;
    }
    std::sort(got.begin(), got.end());
    for (size_t i = 1; i < got.size(); ++i) ASSERT_LE(got[i - 1].first + got[i - 1].second, got[i].first);
    EXPECT_GT(arena.memory_usage(), base_usage + 40 * 4 * Arena::kBlockSize);
  }
}

// Blocks grow from kBlockSize to a huge page each: a memtable's worth of small allocations all
// stay whole, and the arena takes little more than it hands out.
TEST(Arena, GrowingBlocksKeepEveryAllocation) {
  Arena arena(Arena::kMaxAlign);
  constexpr size_t kPiece = 128, kPieces = (size_t(12) << 20) / kPiece;
  std::vector<uint8_t*> got;
  for (size_t i = 0; i < kPieces; ++i) {
    auto* p = static_cast<uint8_t*>(arena.allocate(kPiece));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % Arena::kMaxAlign, 0u);
    std::memset(p, int(i * 31 & 0xff), kPiece);
    got.push_back(p);
  }
  for (size_t i = 0; i < kPieces; ++i) ASSERT_EQ(got[i][kPiece - 1], uint8_t(i * 31 & 0xff)) << i;
  EXPECT_GE(arena.memory_usage(), kPieces * kPiece);
  // Each block's unused tail is less than one piece.
  EXPECT_LT(arena.memory_usage(), kPieces * kPiece + 2 * Arena::kLargeBlockSize);
}

}  // namespace memtable_arena_test
}  // namespace tavek::tree::memtable
