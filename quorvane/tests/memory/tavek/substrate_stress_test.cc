// An embedded store whose background thread major-compacts both keyspaces every second while
// writers put chunks through views of their own and a reader counts and reads them; then the
// store is released while a pass may be running. Every chunk put is read back, and the count
// never goes down. Runs under ThreadSanitizer in the test command; bounded by a fixed number of
// puts and by waiting for a single compaction pass.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/testing/capture_events.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/tavek/substrate.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory::tavek {
namespace {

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
        const Chunk c = testing::sparkle_chunk(Model::MODEL_64K_8BIT, "w" + std::to_string(w), std::to_string(i));
        EXPECT_TRUE(put_chunk(*store, c, c.id(), {.enable_semantic_indexing = i % 2 == 0}).ok());
      }
      writers_done.fetch_add(1);
    });
  }
  threads.emplace_back([&] {
    uint64_t last = 0;
    const Chunk first = testing::sparkle_chunk(Model::MODEL_64K_8BIT, "w0", "0");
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
      const Chunk c = testing::sparkle_chunk(Model::MODEL_64K_8BIT, "w" + std::to_string(w), std::to_string(i));
      auto read = read_chunk_at(**view, c.domain_id(), c.pod_seed());
      ASSERT_TRUE(read.ok()) << w << "/" << i;
      EXPECT_EQ(read->to_proto(), c.to_proto());
    }
  store.reset();  // with the compaction thread possibly inside a pass
  EXPECT_TRUE(compaction_pass_seen(log));
}

}  // namespace
}  // namespace quorvane::memory::tavek
