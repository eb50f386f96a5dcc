// One tree used by several threads at once, as a database uses it: writer threads insert under
// sequence numbers drawn from the shared counter, point readers read at the newest sequence
// number and at snapshots they hold, and one thread rotates the memtable, flushes the sealed
// memtables into tables and runs the version GC below the oldest held snapshot. The second test
// adds two threads running leveled compactions and one running major compactions now and then.
// Every write that finished before a read began must be found by it.
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavek/tree/compaction/leveled.h"
#include "tavek/tree/tree.h"
#include "tree_fixture.h"

namespace tavek::tree {
namespace {

using testing::flush;
using testing::Snapshots;
using testing::TreeEnv;
using testing::writer_key;
using testing::writer_value;

constexpr int kWriters = 3;
constexpr int kReaders = 3;
constexpr uint64_t kWritesEach = 6000;
// More for the compaction test, so that its flushes and compactions overlap the writes longer.
constexpr uint64_t kCompactionWritesEach = 20000;
// Each flush of overlapping keys adds a level-0 run, and a level holds at most 255.
constexpr int kMaxFlushes = 120;


TEST(TreeStress, WritersReadersAndRotationWithFlushes) {
  TreeEnv env;
  Tree tree = env.open().value();
  Snapshots snapshots(env.seqno);
  // How many writes of each writer have finished.
  std::vector<std::atomic<uint64_t>> done(kWriters);
  std::atomic<int> writers_left{kWriters};
  std::atomic<uint64_t> failures{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t i = 0; i < kWritesEach; ++i) {
        const std::string k = writer_key(w, i);
        const std::string v = writer_value(w, i);
        tree.insert(base::as_bytes(k), base::as_bytes(v), env.seqno.next());
        done[w].store(i + 1, std::memory_order_release);
      }
      writers_left.fetch_sub(1, std::memory_order_acq_rel);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (writers_left.load(std::memory_order_acquire) > 0) {
        const int w = int(rng() % kWriters);
        const uint64_t finished = done[w].load(std::memory_order_acquire);
        // Taken after the writes it checks had finished, so it sees them.
        const uint64_t snapshot = snapshots.open();
        for (int n = 0; n < 8 && finished > 0; ++n) {
          const uint64_t i = rng() % finished;
          for (uint64_t at : {snapshot, UINT64_MAX}) {
            auto got = tree.get(base::as_bytes(writer_key(w, i)), at);
            if (!got.ok() || !*got || (*got)->chars() != writer_value(w, i)) failures.fetch_add(1);
          }
        }
        auto missing = tree.get(base::as_bytes(writer_key(w, kWritesEach + 1)), UINT64_MAX);
        if (!missing.ok() || *missing) failures.fetch_add(1);
        snapshots.close(snapshot);
      }
    });
  }
  threads.emplace_back([&] {
    int flushes = 0;
    // A few rounds at least, however quickly the writers finish.
    for (uint64_t round = 0; round < 16 || writers_left.load(std::memory_order_acquire) > 0; ++round) {
      tree.rotate_memtable();
      (void)tree.get_highest_seqno();
      (void)tree.l0_run_count();
      if (round % 4 == 0 && flushes < kMaxFlushes) {
        auto flushed = flush(tree, snapshots.watermark());
        if (!flushed.ok()) failures.fetch_add(1);
        ++flushes;
      }
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0u);
  tree.rotate_memtable();
  ASSERT_TRUE(flush(tree, env.seqno.get()).ok());
  EXPECT_EQ(tree.sealed_memtable_count(), 0u);
  EXPECT_EQ(tree.get_highest_memtable_seqno(), std::nullopt);
  for (int w = 0; w < kWriters; ++w)
    for (uint64_t i = 0; i < kWritesEach; i += 97) {
      auto got = tree.get(base::as_bytes(writer_key(w, i)), UINT64_MAX);
      ASSERT_TRUE(got.ok() && *got);
      EXPECT_EQ((*got)->chars(), writer_value(w, i));
    }
}

TEST(TreeStress, CompactionsBesideWritersReadersAndFlushes) {
  TreeEnv env;
  Tree tree = env.open().value();
  Snapshots snapshots(env.seqno);
  std::vector<std::atomic<uint64_t>> done(kWriters);
  std::atomic<int> writers_left{kWriters};
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> majors{0};
  // Small tables and levels, so that the compactions move, merge and open levels often.
  const auto leveled = std::make_shared<const compaction::LeveledCompaction>(
      compaction::LeveledCompaction().with_target_size(16 * 1024).with_level_ratio_policy({2.0f}));
  auto running = [&](uint64_t round, uint64_t at_least) {
    return round < at_least || writers_left.load(std::memory_order_acquire) > 0;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t i = 0; i < kCompactionWritesEach; ++i) {
        const std::string k = key_of(w, i);
        const std::string v = value_of(w, i);
        tree.insert(base::as_bytes(k), base::as_bytes(v), env.seqno.next());
        done[w].store(i + 1, std::memory_order_release);
        // Gaps between bursts of writes, so that rotations (which wait for the history lock
        // that every insert holds shared) get their turn.
        if (i % 32 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      writers_left.fetch_sub(1, std::memory_order_acq_rel);
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (writers_left.load(std::memory_order_acquire) > 0) {
        const int w = int(rng() % kWriters);
        const uint64_t finished = done[w].load(std::memory_order_acquire);
        const uint64_t snapshot = snapshots.open();
        for (int n = 0; n < 8 && finished > 0; ++n) {
          const uint64_t i = rng() % finished;
          for (uint64_t at : {snapshot, UINT64_MAX}) {
            auto got = tree.get(base::as_bytes(key_of(w, i)), at);
            if (!got.ok() || !*got || (*got)->chars() != value_of(w, i)) failures.fetch_add(1);
          }
        }
        snapshots.close(snapshot);
      }
    });
  }
  threads.emplace_back([&] {
    for (uint64_t round = 0; running(round, 16); ++round) {
      tree.rotate_memtable();
      if (tree.sealed_memtable_count() > 0 && tree.l0_run_count() < 100) {
        if (!flush_sealed(tree, snapshots.watermark()).ok()) failures.fetch_add(1);
      }
      std::this_thread::yield();
    }
  });
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      for (uint64_t round = 0; running(round, 16); ++round) {
        if (!tree.compact(leveled, snapshots.watermark()).ok()) failures.fetch_add(1);
        // A pause, so that two idle compaction loops do not crowd out the flushes.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  threads.emplace_back([&] {
    for (uint64_t round = 0; running(round, 2); ++round) {
      if (round % 64 == 0) {
        if (!tree.major_compact(64 * 1024, snapshots.watermark()).ok()) failures.fetch_add(1);
        majors.fetch_add(1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(majors.load(), 0u);
  // Nothing is left hidden once every compaction has returned.
  EXPECT_TRUE(tree.inner().compaction_state->lock()->hidden_set.empty());
  tree.rotate_memtable();
  ASSERT_TRUE(flush_sealed(tree, env.seqno.get()).ok());
  ASSERT_TRUE(tree.major_compact(64 * 1024, env.seqno.get()).ok());
  const version::Version v = tree.current_version();
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(v.level(i).empty()) << i;
  for (int w = 0; w < kWriters; ++w)
    for (uint64_t i = 0; i < kCompactionWritesEach; i += 97) {
      auto got = tree.get(base::as_bytes(key_of(w, i)), UINT64_MAX);
      ASSERT_TRUE(got.ok() && *got);
      EXPECT_EQ((*got)->chars(), value_of(w, i));
    }
}

}  // namespace
}  // namespace tavek::tree
