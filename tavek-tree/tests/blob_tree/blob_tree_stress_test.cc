// One blob tree used by several threads at once: one thread ingests rounds of keys, short values
// inline and long ones into blob files; another writes keys into the memtable and flushes them
// with key-value separation every few writes; readers resolve values of the finished rounds at
// the newest sequence number and at the visible one they saw, and of the finished writes at the
// newest. Every round or write that finished before a read began must be read back whole, its
// separated values from their blob files.
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "blob_tree_fixture.h"

namespace tavek::tree::blob_tree {
namespace {

using testing::TreeEnv;

constexpr int kRounds = 40;
constexpr int kKeysPerRound = 20;
constexpr int kReaders = 3;
constexpr int kWrites = 300;
constexpr int kWritesPerFlush = 10;

std::string key_of(int round, int i) { return fmt::format("r{:03}-{:02}", round, i); }
// Odd keys get values above the separation threshold.
std::string value_of(int round, int i) {
  return fmt::format("{}/{}", round, i) + std::string(i % 2 ? 40 + i : 2, char('a' + round % 26));
}
std::string written_key(int i) { return fmt::format("w{:04}", i); }
std::string written_value(int i) { return fmt::format("w/{}", i) + std::string(i % 3 ? 30 + i % 50 : 1, 'w'); }

TEST(BlobTreeStress, ReadersResolveWhileIngestionsAndFlushesInstall) {
  TreeEnv env;
  // Small blob files, so that rounds spread over several.
  const BlobTree tree = BlobTree::open(env.fs, testing::blob_config(env, testing::small_blobs(16, 256))).value();
  std::atomic<int> rounds_done{0};
  std::atomic<bool> failed{false};

  std::thread ingester([&] {
    for (int round = 0; round < kRounds && !failed; ++round) {
      testing::Pairs pairs;
      for (int i = 0; i < kKeysPerRound; ++i) pairs.emplace_back(key_of(round, i), value_of(round, i));
      if (!testing::blob_ingest(tree, pairs).ok()) {
        failed = true;
        ADD_FAILURE() << "ingestion of round " << round;
      }
      rounds_done.store(round + 1, std::memory_order_release);
    }
  });
  std::atomic<int> writes_done{0};
  std::thread writer([&] {
    for (int i = 0; i < kWrites && !failed; ++i) {
      tree.index().insert(base::as_bytes(written_key(i)), base::as_bytes(written_value(i)), env.seqno.next());
      writes_done.store(i + 1, std::memory_order_release);
      if (i % kWritesPerFlush != kWritesPerFlush - 1) continue;
      tree.index().rotate_memtable();
      if (!testing::blob_flush(tree).ok()) {
        failed = true;
        ADD_FAILURE() << "flush after write " << i;
      }
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (!failed) {
        const int done = rounds_done.load(std::memory_order_acquire);
        // Taken after the count, so it lies above every finished round's sequence number.
        const uint64_t visible = env.visible_seqno.get();
        if (done > 0) {
          const int round = int(rng() % done), i = int(rng() % kKeysPerRound);
          for (const uint64_t seqno : {UINT64_MAX, visible}) {
            const std::string got = testing::read_value(tree, key_of(round, i), seqno);
            if (got != value_of(round, i)) {
              failed = true;
              ADD_FAILURE() << key_of(round, i) << " at " << seqno << ": " << got;
            }
          }
        }
        if (const int writes = writes_done.load(std::memory_order_acquire); writes > 0) {
          const int i = int(rng() % writes);
          const std::string got = testing::read_value(tree, written_key(i));
          if (got != written_value(i)) {
            failed = true;
            ADD_FAILURE() << written_key(i) << ": " << got;
          }
        }
        if (done == kRounds && writes_done.load() == kWrites) break;
      }
    });
  }
  ingester.join();
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(failed);
  // Every ingestion and every flush made one version (an ingestion's own flush found nothing
  // sealed, or made one more).
  EXPECT_GE(tree.index().current_version().id(), uint64_t(kRounds + kWrites / kWritesPerFlush));
  EXPECT_EQ(tree.index().sealed_memtable_count(), 0u);
  for (int i = 0; i < kWrites; i += 7) EXPECT_EQ(testing::read_value(tree, written_key(i)), written_value(i));
  for (int round = 0; round < kRounds; round += 13)
    for (int i = 0; i < kKeysPerRound; ++i) EXPECT_EQ(testing::read_value(tree, key_of(round, i)), value_of(round, i));
}

}  // namespace
}  // namespace tavek::tree::blob_tree
