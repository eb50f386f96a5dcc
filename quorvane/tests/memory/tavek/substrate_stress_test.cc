// An embedded store whose background thread major-compacts both keyspaces every second while
// writers put chunks through views of their own and a reader counts and reads them; then the
// store is released while a pass may be running. Every chunk put is read back, and the count
// never goes down. And one whose writers put while another thread clears it. Runs under
// ThreadSanitizer in the test command; bounded by fixed numbers of puts and clears and by
// waiting for a single compaction pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/testing/capture_events.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/near_neighbor_search.h"
#include "quorvane/memory/selector_impls.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/tavek/substrate.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_substrate_stress_test {

using memory::testing::bytes;
using memory::testing::count_cells;
using memory::testing::notes_of;
using memory::testing::sparkle_chunk;

constexpr int kWriters = 3;
constexpr int kPutsPerWriter = 60;

bool compaction_pass_seen(const CaptureEvents& log) {
  for (const auto& line : log.of("quorvane::memory::tavek::substrate"))
    if (line.ends_with("gc compaction completed")) return true;
  return false;
}

TEST(SubstrateStress, WritersAndReadersBesideTheCompactionThread) {
  CaptureEvents log;
  base::fs::FaultFileSystem fs;
  auto created = create_substrate_with_seeds("/data/store", Model::MODEL_64K_8BIT, 1, 2, 0, 0, 1, fs);
  ASSERT_TRUE(created.ok()) << created.error().message;
  std::unique_ptr<TavekSubstrate> store = std::move(*created);

  std::atomic<int> writers_done{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPutsPerWriter; ++i) {
        const Chunk c = sparkle_chunk(Model::MODEL_64K_8BIT, "w" + std::to_string(w), std::to_string(i));
        EXPECT_TRUE(put_chunk(*store, c, c.id(), {.enable_semantic_indexing = i % 2 == 0}).ok());
      }
      writers_done.fetch_add(1);
    });
  }
  threads.emplace_back([&] {
    uint64_t last = 0;
    const Chunk first = sparkle_chunk(Model::MODEL_64K_8BIT, "w0", "0");
    while (writers_done.load() < kWriters || !compaction_pass_seen(log)) {
      auto n = count_items(*store);
      ASSERT_TRUE(n.ok());
      EXPECT_GE(*n, last);
      last = *n;
      auto view = store->new_view(std::nullopt);
      ASSERT_TRUE(view.ok());
      if (last > 0) (void)chunk_exists_at(**view, first.domain_id(), first.pod_seed());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(*count_items(*store), uint64_t(kWriters * kPutsPerWriter));
  auto view = store->new_view(std::nullopt);
  ASSERT_TRUE(view.ok());
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kPutsPerWriter; ++i) {
      const Chunk c = sparkle_chunk(Model::MODEL_64K_8BIT, "w" + std::to_string(w), std::to_string(i));
      auto read = read_chunk_at(**view, c.domain_id(), c.pod_seed());
      ASSERT_TRUE(read.ok()) << w << "/" << i;
      EXPECT_EQ(read->to_proto(), c.to_proto());
    }
  store.reset();  // with the compaction thread possibly inside a pass
  EXPECT_TRUE(compaction_pass_seen(log));
}

// Writers put chunks through views of their own on several threads while another thread clears
// the store again and again: each put is taken or refused with "store is being cleared" before
// it writes, and once all have joined every chunk is either there whole, found by a search of
// its own code, or gone with every index cell. The clears go on until the writers are done.
TEST(SubstrateStress, CommitsBesideClearsEndWholeBeforeOrAfterEachClear) {
  constexpr int kClearWriters = 2;
  constexpr int kPuts = 30;
  constexpr int kClears = 4;
  base::fs::FaultFileSystem fs;
  auto created = create_substrate_with_seeds("/data/store", Model::MODEL_64K_8BIT, 1, 2, 0, 0, 0, fs);
  ASSERT_TRUE(created.ok()) << created.error().message;
  std::unique_ptr<TavekSubstrate> store = std::move(*created);
  auto chunk = [](int w, int i) {
    return sparkle_chunk(Model::MODEL_64K_8BIT, "c" + std::to_string(w), std::to_string(i),
                         std::to_string(w) + "/" + std::to_string(i));
  };

  std::atomic<int> writers_done{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kClearWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPuts; ++i) {
        const Chunk c = chunk(w, i);
        const Status put = put_chunk(*store, c, c.id(), {});
        if (!put.ok()) {
          EXPECT_EQ(put.error().to_string(), "FailedPrecondition: store is being cleared") << w << "/" << i;
        }
      }
      writers_done.fetch_add(1);
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < kClears || writers_done.load() < kClearWriters; ++k) {
      EXPECT_TRUE(store->close().ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // room for puts between clears
    }
  });
  for (auto& t : threads) t.join();

  auto view = store->new_view(std::nullopt);
  ASSERT_TRUE(view.ok());
  uint64_t there = 0;
  for (int w = 0; w < kClearWriters; ++w)
    for (int i = 0; i < kPuts; ++i) {
      const Chunk c = chunk(w, i);
      const bool read = read_chunk_at(**view, c.domain_id(), c.pod_seed()).ok();
      const std::vector<std::string> found = notes_of(NearNeighborSearch(std::nullopt, Literal::from_chunk(c)), **view);
      EXPECT_EQ(std::count(found.begin(), found.end(), c.note), read ? 1 : 0) << c.note;
      there += read;
    }
  EXPECT_EQ(*count_items(*store), there);
  EXPECT_EQ(count_cells(**view, bytes("8i")), there * 256);
}

}  // namespace memory_tavek_substrate_stress_test
}  // namespace quorvane::memory::tavek
