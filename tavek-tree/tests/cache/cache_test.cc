/*
 * Checks on one thread how cached entries are told apart, what each one weighs and which ones
 * eviction keeps. The Cache tests store blocks made by block_of next to blobs, then look them up
 * and compare bytes, headers and the running weight. The ClockCache tests go to the template
 * itself with integer keys and explicit weights, so that shard counts and totals can be worked out
 * by hand.
 */
#include "tavek/tree/cache/cache.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavek/tree/cache/clock_cache.h"

namespace tavek::tree::cache {
namespace cache_cache_test {

// The header is derived from the payload alone, so a second call with the same text gives an equal
// header. The lookup test relies on this when it compares a cached header with a freshly built
// one.
table::Block block_of(std::string_view payload) {
  table::Block b;
  b.header.uncompressed_length = uint32_t(payload.size());
  b.header.data_length = uint32_t(payload.size());
  b.header.block_type = table::BlockType::Data;
  b.header.checksum = Checksum::of(base::as_bytes(payload));
  b.data = Slice(payload);
  return b;
}

TEST(Cache, KeysSeparateTreesFilesOffsetsAndKinds) {
  auto c = Cache::with_capacity_bytes(1 << 20);
  EXPECT_EQ(c->capacity(), uint64_t(1 << 20));
  c->insert_block(1, 5, 0, block_of("block of tree 1 table 5"));
  c->insert_blob(1, 6, 0, Slice("blob of tree 1 file 6"));
  struct Case {
    const char* what;
    uint64_t tree, file, offset;
    bool as_blob;
    const char* want;  // nullptr: a miss
  };
  const Case cases[] = {
      {"the block", 1, 5, 0, false, "block of tree 1 table 5"},
      {"other tree", 2, 5, 0, false, nullptr},
      {"same place as blob", 1, 5, 0, true, nullptr},
      {"other offset", 1, 5, 1, false, nullptr},
      {"other table", 1, 6, 0, false, nullptr},
      {"the blob", 1, 6, 0, true, "blob of tree 1 file 6"},
      {"blob from another tree", 2, 6, 0, true, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.as_blob) {
      auto got = c->get_blob(k.tree, k.file, k.offset);
      // A wrong hit or miss ends the test here, so the value is read only when a hit was both
      // expected and found.
      ASSERT_EQ(got.has_value(), k.want != nullptr);
      if (got) {
        EXPECT_EQ(got->chars(), k.want);
      }
    } else {
      auto got = c->get_block(k.tree, k.file, k.offset);
      ASSERT_EQ(got.has_value(), k.want != nullptr);
      if (got) {
        EXPECT_EQ(got->data.chars(), k.want);
        EXPECT_EQ(got->header, block_of(k.want).header);
      }
    }
  }
}

TEST(Cache, WeightsAreUncompressedLengthPlusHeaderAndBlobLength) {
  auto c = Cache::with_capacity_bytes(1 << 20);
  table::Block b = block_of(std::string(100, 'x'));
  // The weight is 100 + 33 = 133; counting the stored length instead would give 73. The blob then
  // adds its bare 70 bytes, with nothing for a header.
  b.header.data_length = 40;  // compressed on disk: the weight counts the uncompressed bytes
  c->insert_block(1, 1, 0, b);
  EXPECT_EQ(c->weight(), 133u);
  c->insert_blob(1, 1, 0, Slice(std::string(70, 'y')));
  EXPECT_EQ(c->weight(), 203u);
  EXPECT_EQ(c->len(), 2u);
  // Replacing under the same key swaps the weight.
  c->insert_block(1, 1, 0, block_of("tiny"));
  EXPECT_EQ(c->weight(), 37u + 70u);
  EXPECT_EQ(c->len(), 2u);
  EXPECT_EQ(c->get_block(1, 1, 0)->data.chars(), "tiny");
}

TEST(Cache, EvictionKeepsTheWeightWithinCapacity) {
  auto c = Cache::with_capacity_bytes(10 * 133);  // ten blocks of 100 bytes
  for (uint64_t i = 0; i < 100; ++i) {
    c->insert_block(1, 1, i, block_of(std::string(100, char('a' + i % 26))));
    // Checked after each insert, since the limit must hold throughout the filling and not just at
    // its end.
    ASSERT_LE(c->weight(), c->capacity());
  }
  EXPECT_EQ(c->len(), 10u);
  EXPECT_EQ(c->weight(), 10u * 133);
  // The entry just inserted is kept.
  EXPECT_TRUE(c->get_block(1, 1, 99));
  // An item heavier than the whole cache is not kept, and pushes out nothing it would not.
  c->insert_blob(1, 1, 0, Slice(std::string(2000, 'z')));
  EXPECT_FALSE(c->get_blob(1, 1, 0));
  EXPECT_LE(c->weight(), c->capacity());
}

TEST(Cache, HitEntriesOutliveAScanOfNewOnes) {
  auto c = Cache::with_capacity_bytes(8 * 133);
  for (uint64_t i = 0; i < 8; ++i) c->insert_block(1, 1, i, block_of(std::string(100, 'h')));
  for (uint64_t i = 100; i < 200; ++i) {
    // Without credit for the hits, first-in first-out eviction would drop block 3 on the fourth
    // insert, and this read would fail at i = 104.
    ASSERT_TRUE(c->get_block(1, 1, 3)) << i;  // one hot block, read between the inserts
    c->insert_block(1, 1, i, block_of(std::string(100, 'c')));
  }
  EXPECT_TRUE(c->get_block(1, 1, 3));
}

TEST(ClockCache, ShardsSplitTheCapacityExactly) {
  struct Case {
    uint64_t capacity, min_shard;
    size_t shards;
  };
  // The shard count is capacity / min_shard in whole numbers, held between 1 and 16: 31 / 16 gives
  // 1, 32 / 16 gives 2, and 400 / 16 = 25 is cut to 16. The last case does not divide evenly: 16
  // shards of 62 hold only 992, so the remaining 8 must be handed out too.
  const Case cases[] = {{0, 16, 1}, {1, 16, 1}, {31, 16, 1}, {32, 16, 2}, {400, 16, 16}, {256, 16, 16}, {1000, 1, 16}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.capacity);
    ClockCache<uint64_t, int> c(k.capacity, k.min_shard);
    EXPECT_EQ(c.shard_count(), k.shards);
    // Fill far past the capacity: every shard ends full, so the total is the capacity.
    for (uint64_t i = 0; i < k.capacity * 8 + 8; ++i) c.insert(i, int(i), 1);
    EXPECT_EQ(c.weight(), k.capacity);
    EXPECT_EQ(c.len(), k.capacity);
  }
}

TEST(ClockCache, RemoveDropsTheEntryAndItsWeight) {
  ClockCache<uint64_t, std::string> c(100, 100);
  c.insert(1, "one", 10);
  c.insert(2, "two", 20);
  EXPECT_TRUE(c.remove(1));
  EXPECT_FALSE(c.remove(1));
  EXPECT_FALSE(c.get(1));
  EXPECT_EQ(*c.get(2), "two");
  EXPECT_EQ(c.weight(), 20u);
  c.insert(3, "three", 30);  // reuses the freed slot
  EXPECT_EQ(c.weight(), 50u);
  EXPECT_EQ(c.len(), 2u);
}

}  // namespace cache_cache_test
}  // namespace tavek::tree::cache
