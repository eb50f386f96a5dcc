// One blob tree used by several threads at once: one thread ingests rounds of keys, short values
// inline and long ones into blob files; another writes keys into the memtable and flushes them
// with key-value separation every few writes; readers resolve values of the finished rounds at
// the newest sequence number and at the visible one they saw, and of the finished writes at the
// newest. Every round or write that finished before a read began must be read back whole, its
// separated values from their blob files. A second test overwrites keys with long values while
// flushes and compactions relocate blob files, and readers read each key twice at a snapshot
// they hold: both reads must agree, whatever was relocated or retired in between.
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/thread_testing.h"
#include "tavek/tree/compaction/leveled.h"
#include "tavek/tree/testing/blob_tree_fixture.h"

namespace tavek::tree::blob_tree {
namespace blob_tree_blob_tree_stress_test {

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

constexpr int kKeys = 40;
constexpr int kOverwrites = 4000;

std::string overwritten_key(int j) { return fmt::format("o{:02}", j); }
std::string overwritten_value(int j, int n) { return fmt::format("o/{}/{}/", j, n) + std::string(40, 'x'); }
// The write number a value of key j carries, or -1 when it is not one of key j's values.
int write_number(int j, const std::string& value) {
  const std::string head = fmt::format("o/{}/", j);
  if (!value.starts_with(head) || !value.ends_with(std::string(40, 'x'))) return -1;
  return std::atoi(value.c_str() + head.size());
}

TEST(BlobTreeStress, SnapshotsReadTheSameWhileCompactionsRelocate) {
  TreeEnv env;
  KvSeparationOptions kv = testing::small_blobs(16, 1024);
  kv.staleness_threshold = 0.25f;
  const BlobTree tree = BlobTree::open(env.fs, testing::blob_config(env, kv)).value();
  // Snapshots are taken at the seqno the writer publishes once a write is in the memtable, as a
  // database's visible seqno (the seqno counter runs ahead: flushes and compactions draw too).
  SequenceNumberCounter published{0};
  testing::Snapshots snapshots(published);
  std::atomic<int> written{0};
  std::atomic<int> failures{0};
  std::atomic<uint64_t> relocations{0};
  auto fail = [&](const std::string& what) {
    if (failures.fetch_add(1) < 5) ADD_FAILURE() << what;
  };
  std::atomic<bool> writing_done{false}, reading_done{false};
  auto writing = [&] { return !writing_done.load(std::memory_order_acquire); };
  // As a database's journal lock: a write draws its seqno, goes into the memtable and is
  // published with no rotation in between. A rotation between the draw and the insert would put
  // the write into a memtable that only SuperVersions of a later seqno hold (a flush or compaction
  // may draw one meanwhile), where a snapshot just above the write would not look.
  std::mutex journal;
  const auto write = [&](int n) {
    {
      std::lock_guard<std::mutex> lock(journal);
      const uint64_t seqno = env.seqno.next();
      tree.index().insert(base::as_bytes(overwritten_key(n % kKeys)), base::as_bytes(overwritten_value(n % kKeys, n)),
                          seqno);
      published.fetch_max(seqno + 1);
    }
    written.store(n + 1, std::memory_order_release);
  };
  const auto rotate_and_flush = [&] {
    {
      std::lock_guard<std::mutex> lock(journal);
      tree.index().rotate_memtable();
    }
    if (!testing::blob_flush(tree, snapshots.watermark()).ok()) fail("flush");
  };
  // The blob files a compaction took from `before` to `after` while some of their blobs were
  // live: those it relocated.
  const auto relocated = [](const version::Version& before, const version::Version& after) {
    uint64_t n = 0;
    for (const auto& [id, file] : before.blob_files()) {
      const vlog::FragmentationEntry* e = before.gc_stats().get(id);
      if (!after.blob_files().contains(id) && !(e && e->bytes == file.uncompressed_size())) ++n;
    }
    return n;
  };

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int n = 0; n < kOverwrites; ++n) {
      write(n);
      if (n % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    writing_done.store(true, std::memory_order_release);
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 8 || writing(); ++round) {
      rotate_and_flush();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  // Small tables and levels, so that merges (and with them relocations) come often.
  const auto leveled = std::make_shared<const compaction::LeveledCompaction>(
      compaction::LeveledCompaction().with_target_size(4096).with_l0_threshold(2).with_level_ratio_policy({2.0f}));
  threads.emplace_back([&] {
    for (int round = 0; round < 8 || writing(); ++round) {
      const version::Version before = tree.index().current_version();
      const auto done = round % 16 == 15 ? tree.index().major_compact(4096, snapshots.watermark())
                                         : tree.index().compact(leveled, snapshots.watermark());
      if (!done.ok()) fail("compaction: " + done.error().debug());
      relocations += relocated(before, tree.index().current_version());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::atomic<int> readers_left{kReaders};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (!reading_done.load(std::memory_order_acquire)) {
        const int finished = written.load(std::memory_order_acquire);
        const uint64_t snapshot = snapshots.open();  // above every finished write
        const int j = int(rng() % kKeys);
        // The last finished write of key j, which the snapshot sees (or a later one).
        const int newest = finished > j ? j + (finished - 1 - j) / kKeys * kKeys : -1;
        const std::string first = testing::read_value(tree, overwritten_key(j), snapshot);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
        const std::string second = testing::read_value(tree, overwritten_key(j), snapshot);
        if (first != second) fail(fmt::format("{} at {}: {} then {}", overwritten_key(j), snapshot, first, second));
        if (newest >= 0 && write_number(j, first) < newest)
          fail(fmt::format("{} at {}: {} (write {} had finished)", overwritten_key(j), snapshot, first, newest));
        snapshots.close(snapshot);
      }
      readers_left.fetch_sub(1);
    });
  }
  for (auto& t : threads) t.join();

  // Whatever the threads' timing relocated, one relocation is made here beside the readers, by
  // construction. Every key is written once more, into blob files of their own that a major
  // compaction leaves the only live ones, their blobs in key order; then keys 3 to 24 are
  // written again, so that the file holding keys 0 to 3 (a blob file holds several values)
  // becomes partly stale: the major compaction after the one that counts its stale blobs
  // relocates it. Each compaction waits until no snapshot lies below the writes before it, so
  // that it drops every older value (readers close theirs within a read).
  uint64_t relocated_here = 0;
  const auto major_compaction = [&] {
    wait_until([&] { return snapshots.watermark() >= published.get(); }, [&] { return readers_left.load() == 0; });
    const version::Version before = tree.index().current_version();
    const auto done = tree.index().major_compact(4096, snapshots.watermark());
    if (!done.ok()) fail("major compaction: " + done.error().debug());
    relocated_here += relocated(before, tree.index().current_version());
  };
  int n = written.load();
  rotate_and_flush();
  for (const int first = n; n < first + kKeys || n % kKeys != 3; ++n) write(n);
  rotate_and_flush();
  major_compaction();
  for (const int end = n + 22; n < end; ++n) write(n);
  rotate_and_flush();
  major_compaction();
  major_compaction();
  reading_done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(relocated_here, 0u) << relocations.load() << " relocated while the threads wrote";
  EXPECT_TRUE(tree.index().inner().compaction_state->lock()->hidden_set.empty());
  const int total = written.load();
  for (int j = 0; j < kKeys; ++j) {
    const int last = j + (total - 1 - j) / kKeys * kKeys;
    EXPECT_EQ(testing::read_value(tree, overwritten_key(j)), overwritten_value(j, last));
  }
}

}  // namespace blob_tree_blob_tree_stress_test
}  // namespace tavek::tree::blob_tree
