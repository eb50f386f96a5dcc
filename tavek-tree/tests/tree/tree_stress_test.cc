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
#include "tavek/tree/testing/tree_fixture.h"
#include "tavek/tree/tree.h"

namespace tavek::tree {
namespace tree_tree_stress_test {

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

// The writers and readers both tests run, and what they share.
class Workload {
 public:
  // `writes_each` per writer; a writer that `pauses` sleeps briefly after every 32 writes.
  Workload(TreeEnv& env, Tree& tree, uint64_t writes_each, bool pauses)
      : snapshots(env.seqno), env_(env), tree_(tree), writes_each_(writes_each), pauses_(pauses), done_(kWriters) {}

  // Starts the writers and `readers` point readers on `threads`.
  void start(std::vector<std::thread>& threads, int readers) {
    for (int w = 0; w < kWriters; ++w) threads.emplace_back([this, w] { write(w); });
    for (int r = 0; r < readers; ++r) threads.emplace_back([this, r] { read(r); });
  }
  bool writing() const { return writers_left_.load(std::memory_order_acquire) > 0; }
  // At least `rounds` rounds, and on while the writers are busy.
  bool running(uint64_t round, uint64_t rounds) const { return round < rounds || writing(); }
  void fail() { failures_.fetch_add(1); }
  uint64_t failures() const { return failures_.load(); }

  // Every 97th write of every writer reads back at the newest seqno.
  void expect_all_written() const {
    for (int w = 0; w < kWriters; ++w)
      for (uint64_t i = 0; i < writes_each_; i += 97) {
        auto got = tree_.get(base::as_bytes(writer_key(w, i)), UINT64_MAX);
        ASSERT_TRUE(got.ok() && *got);
        EXPECT_EQ((*got)->chars(), writer_value(w, i));
      }
  }

  Snapshots snapshots;

 private:
  void write(int w) {
    for (uint64_t i = 0; i < writes_each_; ++i) {
      const std::string k = writer_key(w, i);
      const std::string v = writer_value(w, i);
      tree_.insert(base::as_bytes(k), base::as_bytes(v), env_.seqno.next());
      done_[w].store(i + 1, std::memory_order_release);
      // Gaps between bursts of writes, so that rotations (which wait for the history lock that
      // every insert holds shared) and the other threads get their turn.
      if (pauses_ && i % 32 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    writers_left_.fetch_sub(1, std::memory_order_acq_rel);
  }

  void read(int r) {
    std::mt19937 rng(r);
    while (writing()) {
      const int w = int(rng() % kWriters);
      const uint64_t finished = done_[w].load(std::memory_order_acquire);
      // Taken after the writes it checks had finished, so it sees them.
      const uint64_t snapshot = snapshots.open();
      for (int n = 0; n < 8 && finished > 0; ++n) {
        const uint64_t i = rng() % finished;
        for (uint64_t at : {snapshot, UINT64_MAX}) {
          auto got = tree_.get(base::as_bytes(writer_key(w, i)), at);
          if (!got.ok() || !*got || (*got)->chars() != writer_value(w, i)) fail();
        }
      }
      auto missing = tree_.get(base::as_bytes(writer_key(w, writes_each_ + 1)), UINT64_MAX);
      if (!missing.ok() || *missing) fail();
      snapshots.close(snapshot);
    }
  }

  TreeEnv& env_;
  Tree& tree_;
  const uint64_t writes_each_;
  const bool pauses_;
  // How many writes of each writer have finished.
  std::vector<std::atomic<uint64_t>> done_;
  std::atomic<int> writers_left_{kWriters};
  std::atomic<uint64_t> failures_{0};
};

TEST(TreeStress, WritersReadersAndRotationWithFlushes) {
  TreeEnv env;
  Tree tree = env.open().value();
  Workload work(env, tree, kWritesEach, false);
  std::vector<std::thread> threads;
  work.start(threads, kReaders);
  threads.emplace_back([&] {
    int flushes = 0;
    // A few rounds at least, however quickly the writers finish.
    for (uint64_t round = 0; work.running(round, 16); ++round) {
      tree.rotate_memtable();
      (void)tree.get_highest_seqno();
      (void)tree.l0_run_count();
      if (round % 4 == 0 && flushes < kMaxFlushes) {
        if (!flush(tree, work.snapshots.watermark()).ok()) work.fail();
        ++flushes;
      }
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(work.failures(), 0u);
  tree.rotate_memtable();
  ASSERT_TRUE(flush(tree, env.seqno.get()).ok());
  EXPECT_EQ(tree.sealed_memtable_count(), 0u);
  EXPECT_EQ(tree.get_highest_memtable_seqno(), std::nullopt);
  work.expect_all_written();
}

TEST(TreeStress, CompactionsBesideWritersReadersAndFlushes) {
  TreeEnv env;
  Tree tree = env.open().value();
  Workload work(env, tree, kCompactionWritesEach, true);
  std::atomic<uint64_t> majors{0};
  // Small tables and levels, so that the compactions move, merge and open levels often.
  const auto leveled = std::make_shared<const compaction::LeveledCompaction>(
      compaction::LeveledCompaction().with_target_size(16 * 1024).with_level_ratio_policy({2.0f}));

  std::vector<std::thread> threads;
  work.start(threads, 2);
  threads.emplace_back([&] {
    for (uint64_t round = 0; work.running(round, 16); ++round) {
      tree.rotate_memtable();
      if (tree.sealed_memtable_count() > 0 && tree.l0_run_count() < 100) {
        if (!flush(tree, work.snapshots.watermark()).ok()) work.fail();
      }
      std::this_thread::yield();
    }
  });
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      for (uint64_t round = 0; work.running(round, 16); ++round) {
        if (!tree.compact(leveled, work.snapshots.watermark()).ok()) work.fail();
        // A pause, so that two idle compaction loops do not crowd out the flushes.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  threads.emplace_back([&] {
    for (uint64_t round = 0; work.running(round, 2); ++round) {
      if (round % 64 == 0) {
        if (!tree.major_compact(64 * 1024, work.snapshots.watermark()).ok()) work.fail();
        majors.fetch_add(1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(work.failures(), 0u);
  EXPECT_GT(majors.load(), 0u);
  // Nothing is left hidden once every compaction has returned.
  EXPECT_TRUE(tree.inner().compaction_state->lock()->hidden_set.empty());
  tree.rotate_memtable();
  ASSERT_TRUE(flush(tree, env.seqno.get()).ok());
  ASSERT_TRUE(tree.major_compact(64 * 1024, env.seqno.get()).ok());
  const version::Version v = tree.current_version();
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(v.level(i).empty()) << i;
  work.expect_all_written();
}

}  // namespace tree_tree_stress_test
}  // namespace tavek::tree
