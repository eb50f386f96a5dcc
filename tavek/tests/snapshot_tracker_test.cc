/*
 * Checks how open snapshots hold back the tracker's watermark. The tests move the visible sequence
 * number by hand, open snapshots at it and let the nonces close them. A closed snapshot leaves its
 * entry behind at count 0; gc() drops such entries below the visible number and moves the
 * watermark, while pull_up() moves it only when there is no entry.
 */
#include "tavek/snapshot_tracker.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

namespace tavek {
namespace snapshot_tracker_test {

// `visible` comes first because members are initialised in declaration order and create() takes
// it. The tracker sees later visible.set() calls.
struct Tracker {
  tree::SequenceNumberCounter visible{0};
  std::shared_ptr<SnapshotTracker> t = SnapshotTracker::create(visible);
};

TEST(SnapshotTracker, SnapshotsBeforeAnyWriteShareEntryZero) {
  Tracker k;
  auto a = k.t->open();
  auto b = k.t->open();
  EXPECT_EQ(a.seqno(), 0u);
  EXPECT_EQ(b.seqno(), 0u);
  EXPECT_EQ(k.t->open_count(0), std::optional<uint64_t>(2));
  EXPECT_EQ(k.t->entry_count(), 1u);
  k.visible.set(5);
  auto c = k.t->open();
  EXPECT_EQ(c.seqno(), 5u);
  EXPECT_EQ(k.t->entry_count(), 2u);
}

TEST(SnapshotTracker, GcRunsOnEveryTenThousandthClose) {
  Tracker k;
  // At 100 a gc run would lift the watermark to 99, so the 0 after 9,999 closes shows that none
  // has run.
  k.visible.set(100);
  for (int i = 0; i < 9'999; ++i) k.t->close(42);  // numbers without an entry still count
  EXPECT_EQ(k.t->closed_count(), 9'999u);
  EXPECT_EQ(k.t->watermark(), 0u);
  k.t->close(42);
  EXPECT_EQ(k.t->watermark(), 99u);  // the 10,000th ran gc
  k.visible.set(200);
  k.t->close(42);
  EXPECT_EQ(k.t->watermark(), 99u);  // the 10,001st did not
  EXPECT_EQ(k.t->entry_count(), 0u);
}

TEST(SnapshotTracker, GcWatermarks) {
  {
    Tracker k;
    k.visible.set(100);
    k.t->gc();
    EXPECT_EQ(k.t->watermark(), 99u);
    // A snapshot at 100 makes gc compute 99 again, and the watermark never goes back.
    auto s = k.t->open();
    k.visible.set(150);
    k.t->gc();
    EXPECT_EQ(k.t->watermark(), 99u);
  }
  {
    Tracker k;
    // No number lies below 0, so the watermark stays at 0 and does not wrap around.
    k.t->gc();
    EXPECT_EQ(k.t->watermark(), 0u);
  }
  {
    Tracker k;
    k.visible.set(40);
    std::optional<SnapshotNonce> a = k.t->open();
    k.visible.set(70);
    std::optional<SnapshotNonce> b = k.t->open();
    k.visible.set(100);
    // The lowest open snapshot decides: 40 gives 39, whatever happens to the one at 70. With none
    // open the visible number decides: 100 gives 99.
    k.t->gc();
    EXPECT_EQ(k.t->watermark(), 39u);
    b.reset();
    k.t->gc();
    EXPECT_EQ(k.t->watermark(), 39u);  // 40 still open
    a.reset();
    k.t->gc();
    EXPECT_EQ(k.t->watermark(), 99u);
    EXPECT_EQ(k.t->entry_count(), 0u);
  }
}

TEST(SnapshotTracker, AnOpenSnapshotAtZeroHoldsTheWatermark) {
  Tracker k;
  auto zero = k.t->open();
  k.visible.set(100);
  auto later = k.t->open();
  k.t->gc();
  EXPECT_EQ(k.t->watermark(), 0u);
  k.t->pull_up();
  EXPECT_EQ(k.t->watermark(), 0u);
}

TEST(SnapshotTracker, ClosedEntryAtTheVisibleNumberSurvivesUntilItIsPassed) {
  Tracker k;
  k.visible.set(50);
  { auto s = k.t->open(); }
  // A count of 0 means that the entry is still there; nullopt means that there is none. gc keeps
  // the entry at 50 until the visible number is past it.
  EXPECT_EQ(k.t->open_count(50), std::optional<uint64_t>(0));
  k.t->gc();
  EXPECT_EQ(k.t->open_count(50), std::optional<uint64_t>(0));
  EXPECT_EQ(k.t->watermark(), 49u);
  k.visible.set(51);
  k.t->gc();
  EXPECT_EQ(k.t->open_count(50), std::nullopt);
  EXPECT_EQ(k.t->watermark(), 50u);
}

TEST(SnapshotTracker, PullUpOnlyWithoutAnyEntry) {
  Tracker k;
  k.visible.set(30);
  { auto s = k.t->open(); }  // leaves an entry at count 0
  k.visible.set(80);
  k.t->pull_up();
  EXPECT_EQ(k.t->watermark(), 0u);
  k.t->gc();  // forgets it (count 0, below 80) and moves the watermark
  EXPECT_EQ(k.t->watermark(), 79u);
  k.visible.set(90);
  k.t->pull_up();
  EXPECT_EQ(k.t->watermark(), 89u);
  // With the visible number at 0 there is nothing to pull up to.
  Tracker fresh;
  fresh.t->pull_up();
  EXPECT_EQ(fresh.t->watermark(), 0u);
}

TEST(SnapshotTracker, NonceClosesOnceAndKeepsTheTracker) {
  Tracker k;
  k.visible.set(7);
  std::optional<SnapshotNonce> moved;
  std::weak_ptr<SnapshotTracker> weak = k.t;
  {
    auto n = k.t->open();
    moved.emplace(std::move(n));
  }  // the moved-from nonce closes nothing
  EXPECT_EQ(k.t->open_count(7), std::optional<uint64_t>(1));
  EXPECT_EQ(k.t->closed_count(), 0u);
  // Drops the test's own reference, so the nonce in `moved` is the last owner.
  k.t.reset();
  EXPECT_FALSE(weak.expired());  // the open snapshot holds the tracker
  moved.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(SnapshotTracker, AssignedNonceClosesTheOneItReplaces) {
  Tracker k;
  k.visible.set(1);
  auto a = k.t->open();
  k.visible.set(2);
  auto b = k.t->open();
  // Closes the snapshot at 1 and takes over the one at 2, whose count stays 1 because `b` no
  // longer closes it.
  a = std::move(b);
  EXPECT_EQ(a.seqno(), 2u);
  EXPECT_EQ(k.t->open_count(1), std::optional<uint64_t>(0));
  EXPECT_EQ(k.t->open_count(2), std::optional<uint64_t>(1));
  EXPECT_EQ(k.t->closed_count(), 1u);
}

}  // namespace snapshot_tracker_test
}  // namespace tavek
