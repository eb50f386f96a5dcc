// One blob tree used by several threads at once: one thread ingests rounds of keys, short values
// inline and long ones into blob files, while readers resolve values of the finished rounds at
// the newest sequence number and at the visible one they saw. Every round that finished before
// a read began must be read back whole, its separated values from their blob files.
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

std::string key_of(int round, int i) { return fmt::format("r{:03}-{:02}", round, i); }
// Odd keys get values above the separation threshold.
std::string value_of(int round, int i) {
  return fmt::format("{}/{}", round, i) + std::string(i % 2 ? 40 + i : 2, char('a' + round % 26));
}

TEST(BlobTreeStress, ReadersResolveWhileIngestionsInstallRounds) {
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
        if (done == kRounds) break;
      }
    });
  }
  ingester.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(tree.index().current_version().id(), uint64_t(kRounds));
  for (int round = 0; round < kRounds; round += 13)
    for (int i = 0; i < kKeysPerRound; ++i) EXPECT_EQ(testing::read_value(tree, key_of(round, i)), value_of(round, i));
}

}  // namespace
}  // namespace tavek::tree::blob_tree
