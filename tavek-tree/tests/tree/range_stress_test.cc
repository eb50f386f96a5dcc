// Range reads of one tree while writers insert and delete and a flusher rotates and flushes
// with the version GC below the oldest held snapshot. Readers walk their writer's keys from the
// front, the back or both ends mixed, at a snapshot and at the newest state: every key a writer
// had finished before the read began must be there (deleted ones absent) with its value, in
// order, and nothing written at or after the snapshot may show. Built and run under
// ThreadSanitizer by the test command; ends on its own.
#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavek/tree/read/key_bounds.h"
#include "tavek/tree/testing/first_failure.h"
#include "tavek/tree/testing/tree_fixture.h"
#include "tavek/tree/tree.h"

namespace tavek::tree {
namespace tree_range_stress_test {

// Writer w deletes its key i - kDeleteLag after writing key i, when i - kDeleteLag is a
// multiple of 10.
constexpr uint64_t kDeleteLag = 50;
constexpr uint64_t kWritesEach = 3000;
constexpr int kWriters = 3, kReaders = 3;
constexpr int kMaxFlushes = 60;  // each flush adds a level-0 run; a level holds at most 255
constexpr int kMinReads = 6;     // each reader reads at least this often

using testing::flush;
using testing::writer_key;
using testing::writer_value;


// Whether key i is deleted once writer steps 0 .. done-1 have finished. Keys that are
// multiples of 10 are deleted in the end.
bool deleted(uint64_t i, uint64_t done) { return i % 10 == 0 && i + kDeleteLag < done; }

// Checks one walk over writer w's keys. `done`: the writer's finished steps before the read
// began; `snapshot`: the read's bound, if any.
std::optional<std::string> check_walk(TreeIter it, int w, uint64_t done, std::optional<uint64_t> snapshot,
                                      std::mt19937& rng) {
  const int mode = int(rng() % 3);  // 0 front, 1 back, 2 mixed
  const bool lent = rng() % 2 == 0;  // items lent by next_borrowed, or handed over
  std::optional<uint64_t> front_last, back_last;
  std::vector<bool> seen(kWritesEach, false);
  for (;;) {
    const bool back = mode == 1 || (mode == 2 && rng() % 2 == 0);
    ItemStep step = std::optional<InternalValue>();
    const InternalValue* item = nullptr;
    if (lent) {
      auto s = back ? it.next_back_borrowed() : it.next_borrowed();
      if (!s.ok()) return "read error " + s.error().debug();
      item = *s;
    } else {
      step = back ? it.next_back() : it.next();
      if (!step.ok()) return "read error " + step.error().debug();
      if (*step) item = &**step;
    }
    if (!item) break;
    const InternalValue& v = *item;
    const std::string key(v.user_key().chars());
    uint64_t i = 0;
    if (key.size() != 9 || key.substr(0, 3) != fmt::format("w{}-", w)) return "foreign key " + key;
    i = std::stoull(key.substr(3));
    if (i >= kWritesEach || seen[i]) return "unknown or repeated key " + key;
    seen[i] = true;
    if (snapshot && v.seqno() >= *snapshot) return fmt::format("{} at seqno {} seen at {}", key, v.seqno(), *snapshot);
    if (v.value.chars() != writer_value(w, i)) return "wrong value of " + key;
    if (i < done && deleted(i, done)) return "deleted key " + key + " seen";
    // Each end yields keys in order, and the ends never cross.
    std::optional<uint64_t>& last = back ? back_last : front_last;
    if (last && (back ? i >= *last : i <= *last)) return "out of order at " + key;
    last = i;
    if (front_last && back_last && *front_last >= *back_last) return "ends crossed at " + key;
  }
  // A key due for deletion may be gone already: its writer may have deleted it during the read
  // (or, at a snapshot, under a number drawn before the snapshot was taken).
  for (uint64_t i = 0; i < done && i < kWritesEach; ++i)
    if (!seen[i] && i % 10 != 0) return fmt::format("missing {} (mode {}, {} steps done)", writer_key(w, i), mode, done);
  return std::nullopt;
}

TEST(RangeStress, ReadersFromBothEndsWhileWritersAndFlushesRun) {
  testing::TreeEnv env;
  Tree tree = env.open().value();
  testing::Snapshots snapshots(env.seqno);
  std::vector<std::atomic<uint64_t>> done(kWriters);
  std::atomic<int> writers_left{kWriters};
  testing::FirstFailure failures;

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t i = 0; i < kWritesEach && !failures.failed(); ++i) {
        tree.insert(base::as_bytes(writer_key(w, i)), base::as_bytes(writer_value(w, i)), env.seqno.next());
        if (i >= kDeleteLag && (i - kDeleteLag) % 10 == 0)
          tree.remove(base::as_bytes(writer_key(w, i - kDeleteLag)), env.seqno.next());
        done[w].store(i + 1, std::memory_order_release);
      }
      writers_left.fetch_sub(1, std::memory_order_acq_rel);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r);
      for (int reads = 0; (reads < kMinReads || writers_left.load(std::memory_order_acquire) > 0) &&
                          !failures.failed();
           ++reads) {
        const int w = int(rng() % kWriters);
        const uint64_t finished = done[w].load(std::memory_order_acquire);
        // Opened after the writes it checks had finished, so it sees them.
        const uint64_t snapshot = snapshots.open();
        const read::KeyBounds bounds = read::prefix_to_range(base::as_bytes(fmt::format("w{}-", w)));
        auto at = check_walk(TreeIter::create_range(tree.get_version_for_snapshot(snapshot), bounds, snapshot), w,
                             finished, snapshot, rng);
        if (at) failures.fail("at snapshot: " + *at);
        auto newest = check_walk(tree.create_range(bounds), w, finished, std::nullopt, rng);
        if (newest) failures.fail("newest: " + *newest);
        snapshots.close(snapshot);
      }
    });
  }
  threads.emplace_back([&] {
    int flushes = 0;
    for (uint64_t round = 0; (round < 8 || writers_left.load(std::memory_order_acquire) > 0) && !failures.failed();
         ++round) {
      tree.rotate_memtable();
      if (flushes < kMaxFlushes) {
        auto flushed = flush(tree, snapshots.watermark());
        if (!flushed.ok()) failures.fail("flush: " + flushed.error().debug());
        ++flushes;
      }
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failures.failed()) << failures.message();

  // Everything flushed: the same reads over tables alone.
  tree.rotate_memtable();
  ASSERT_TRUE(flush(tree, env.seqno.get()).ok());
  std::mt19937 rng(7);
  for (int w = 0; w < kWriters; ++w) {
    const read::KeyBounds bounds = read::prefix_to_range(base::as_bytes(fmt::format("w{}-", w)));
    EXPECT_EQ(check_walk(tree.create_range(bounds), w, kWritesEach, std::nullopt, rng), std::nullopt);
  }
}

}  // namespace tree_range_stress_test
}  // namespace tavek::tree
