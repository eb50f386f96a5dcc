// Many threads reading, inserting, replacing and removing in the block cache and the
// descriptor table at once. Built and run under ThreadSanitizer by the test command; ends on
// its own.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavek/tree/cache/cache.h"
#include "tavek/tree/cache/descriptor_table.h"

namespace tavek::tree::cache {
namespace cache_cache_stress_test {

constexpr int kThreads = 6;
constexpr int kRounds = 20000;
constexpr uint64_t kKeys = 500;

// The payload of a key: 60 bytes naming the key, so that a hit can be checked.
std::string payload_of(uint64_t key) {
  std::string s = "payload-" + std::to_string(key);
  s.resize(60, '#');
  return s;
}

TEST(CacheStress, ConcurrentUseKeepsWeightAndContents) {
  // Room for about a fifth of the keys: constant eviction.
  const uint64_t weight = 60 + 33;
  auto c = Cache::with_capacity_bytes(kKeys / 5 * weight);
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      unsigned x = 777u * unsigned(t + 1);
      for (int i = 0; i < kRounds; ++i) {
        x = x * 1103515245u + 12345u;
        const uint64_t key = (x >> 8) % kKeys;
        if (auto b = c->get_block(3, key, key * 4096)) {
          hits.fetch_add(1, std::memory_order_relaxed);
          if (b->data.chars() != payload_of(key)) failed.store(true);
        } else {
          table::Block block;
          block.header.uncompressed_length = 60;
          block.data = Slice(payload_of(key));
          c->insert_block(3, key, key * 4096, std::move(block));
        }
        if (i % 64 == 0 && c->weight() > c->capacity()) failed.store(true);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed.load());
  EXPECT_LE(c->weight(), c->capacity());
  EXPECT_EQ(c->weight(), c->len() * weight);
  EXPECT_GT(hits.load(), 0u);
}

TEST(CacheStress, DescriptorTableUnderInsertsAndRemoves) {
  auto d = DescriptorTable::create(DescriptorTable::kDatabaseCapacity);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      unsigned x = 99u * unsigned(t + 1);
      for (int i = 0; i < kRounds; ++i) {
        x = x * 1103515245u + 12345u;
        const uint64_t id = (x >> 8) % 1000;
        switch ((x >> 20) % 4) {
          case 0: d->remove_for_table(7, id); break;
          case 1: d->insert_for_table(7, id, nullptr); break;  // the handle's value does not matter here
          default:
            if (auto h = d->access_for_table(7, id); h && *h != nullptr) failed.store(true);
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed.load());
  EXPECT_LE(d->len(), DescriptorTable::kDatabaseCapacity);
}

}  // namespace cache_cache_stress_test
}  // namespace tavek::tree::cache
