// Threads reading one shared data block, index block and bloom filter at once, as the block
// cache lets them: point reads, seeks and iterators that share the payload. Built and run
// under ThreadSanitizer by the test command; ends on its own.
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavek/tree/table/data_block.h"
#include "tavek/tree/table/filter.h"
#include "tavek/tree/table/index_block.h"

namespace tavek::tree::table {
namespace table_blocks_stress_test {

constexpr int kThreads = 6;
// Fixed counts bound the run: six threads make 150 rounds of four lookups each.
constexpr int kRounds = 150;

TEST(BlocksStress, SharedBlocksReadFromManyThreads) {
  std::vector<InternalValue> items;
  std::vector<KeyedBlockHandle> handles;
  auto bloom = StandardBloomBuilder::with_policy({}, 200);
  for (int i = 0; i < 200; ++i) {
    const std::string key = fmt::format("key{:04}", i);
    items.push_back(InternalValue::from_components(base::as_bytes(key), base::as_bytes(std::string(30, 'v')), 5,
                                                   ValueType::Value));
    handles.push_back(KeyedBlockHandle{Slice(key), BlockHandle{BlockOffset{uint64_t(i) * 100}, 100}, 5});
    bloom.set_with_hash(filter_key_hash(base::as_bytes(key)));
  }
  base::Bytes data_payload, index_payload;
  ASSERT_TRUE(DataBlock::encode_into(data_payload, items, 16, 0.75f).ok());
  IndexBlock::encode_into(index_payload, handles);
  const base::Bytes filter = bloom.build();
  Block db, ib;
  db.data = Slice(base::ByteView(data_payload));
  ib.data = Slice(base::ByteView(index_payload));
  const DataBlock data = DataBlock::open(db).value();
  const IndexBlock index = IndexBlock::open(ib).value();

  // One slot per thread: no two threads write the same element, so the counters need neither a
  // lock nor an atomic and add no race of their own.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // 7 and 200 share no factor, so a thread meets 150 different keys. Threads start 13 keys
        // apart, thread 1 at key0013, and so overlap on many of them.
        const std::string key = fmt::format("key{:04}", (r * 7 + t * 13) % 200);
        const auto kb = base::as_bytes(key);
        // The entries were written at sequence number 5, so a snapshot of 10 sees them and a miss
        // is a failure.
        auto v = data.point_read(kb, 10);
        if (!v || v->user_key() != key) ++failures[size_t(t)];
        auto it = data.iter();
        it.seek(kb);
        if (auto p = it.next(); !p || it.materialize(*p).user_key() != key) ++failures[size_t(t)];
        auto ix = index.iter_from(kb, 10);
        if (!ix || !ix->next()) ++failures[size_t(t)];
        // A bloom filter may report keys it does not hold but never misses one that was added, so
        // false is a failure here.
        if (!bloom_may_contain(filter, filter_key_hash(kb)).value()) ++failures[size_t(t)];
      }
    });
  // The counters are read only after the joins, which order the threads' writes before the reads.
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace table_blocks_stress_test
}  // namespace tavek::tree::table
