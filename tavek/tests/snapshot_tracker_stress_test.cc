// Snapshots opened and closed on several threads while writes raise the visible sequence
// number and garbage collection runs. Built and run under ThreadSanitizer by the test
// command; ends on its own.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavek/snapshot_tracker.h"

namespace tavek {
namespace snapshot_tracker_stress_test {

constexpr int kReaders = 4;
constexpr int kRounds = 6000;

// The watermark never passes an open snapshot: below s while one at s > 0 is open, and 0
// while one at 0 is open.
bool below(uint64_t watermark, uint64_t s) { return s == 0 ? watermark == 0 : watermark < s; }

TEST(SnapshotTrackerStress, WatermarkNeverPassesAnOpenSnapshot) {
  tree::SequenceNumberCounter visible(0);
  auto tracker = SnapshotTracker::create(visible);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> violations{0};

  std::vector<std::thread> threads;
  // A writer moves the visible number on; a worker pulls up and collects, as memtable rotations do.
  threads.emplace_back([&] {
    while (!stop.load()) {
      visible.fetch_max(visible.get() + 1);
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    uint64_t last = 0;
    while (!stop.load()) {
      tracker->pull_up();
      tracker->gc();
      const uint64_t w = tracker->watermark();
      if (w < last) violations.fetch_add(1);  // never decreases
      last = w;
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      std::vector<SnapshotNonce> held;
      for (int i = 0; i < kRounds; ++i) {
        held.push_back(tracker->open());
        for (const auto& n : held)
          if (!below(tracker->watermark(), n.seqno())) violations.fetch_add(1);
        // Hold a few at a time, released in varying order.
        if (held.size() > size_t(1 + (i + r) % 4)) held.erase(held.begin() + ptrdiff_t((i * 7 + r) % held.size()));
      }
    });
  for (auto& t : readers) t.join();
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(violations.load(), 0u);
  EXPECT_EQ(tracker->closed_count(), uint64_t(kReaders) * kRounds);
  // Everything closed: one collection forgets every entry below the visible number.
  visible.fetch_max(visible.get() + 1);
  tracker->gc();
  EXPECT_EQ(tracker->entry_count(), 0u);
  EXPECT_EQ(tracker->watermark(), visible.get() - 1);
}

}  // namespace snapshot_tracker_stress_test
}  // namespace tavek
