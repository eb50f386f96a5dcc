// SnapshotTracker: which read snapshots of a database are open, and from that the
// garbage-collection watermark: the sequence number below which no open snapshot can need an
// old version of a key, which flushes, compactions and version-history pruning hand to the
// tree. One per open database, shared by the database state and every open snapshot.
//
// A snapshot opened at s sees the writes numbered below s. The watermark starts at 0 and only
// grows; while a snapshot at s > 0 is open it stays below s, and while one at 0 is open it
// stays where it is.
//
// Thread-safe: opens and closes run in parallel (a shared lock and one shard lock each); `gc`
// and `pull_up` exclude them for their whole run; `watermark` takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "tavek/tree/poison.h"
#include "tavek/tree/seqno.h"

namespace tavek {

class SnapshotNonce;

class SnapshotTracker : public std::enable_shared_from_this<SnapshotTracker> {
 public:
  // Every this-many-th close runs `gc`.
  static constexpr uint64_t kGcInterval = 10'000;

  // An empty tracker over the database's visible sequence number counter.
  static std::shared_ptr<SnapshotTracker> create(tree::SequenceNumberCounter visible_seqno);
  SnapshotTracker(const SnapshotTracker&) = delete;
  SnapshotTracker& operator=(const SnapshotTracker&) = delete;

  // Registers a snapshot at the current visible sequence number; releasing the nonce closes it.
  // Stops: "lock is poisoned".
  SnapshotNonce open();
  // Unregisters one snapshot at `seqno` (its entry stays, possibly at count 0, until a `gc`);
  // a number without an entry is left alone but still counted. Runs `gc` on every 10,000th
  // close. Stops: "lock is poisoned".
  void close(uint64_t seqno);
  // Forgets the entries at count 0 below the visible sequence number and raises the watermark
  // to just below the lowest remaining entry (or below the visible sequence number when none
  // remains). Stops: "lock is poisoned".
  void gc();
  // When no entry exists at all (not even one at count 0), raises the watermark to just below
  // the visible sequence number. Stops: "lock is poisoned".
  void pull_up();
  // The garbage-collection watermark.
  uint64_t watermark() const { return gc_watermark_.load(std::memory_order_acquire); }
  // A handle to the visible sequence number counter the tracker reads: one past the newest
  // write that new snapshots see. Writers raise it.
  tree::SequenceNumberCounter visible_seqno() const { return visible_seqno_; }
  // That number now, read without taking a handle.
  uint64_t visible() const { return visible_seqno_.get(); }

  // Observers, for tests and diagnostics: the count at `seqno` (nothing without an entry),
  // the number of entries, and the closes so far.
  std::optional<uint64_t> open_count(uint64_t seqno) const;
  size_t entry_count() const;
  uint64_t closed_count() const { return closed_count_.load(std::memory_order_acquire); }

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    // Lock 6 of tavek/tree/lock_order.h: one shard at a time, under gc_lock_.
    mutable std::mutex mu;
    absl::flat_hash_map<uint64_t, uint64_t> counts;
  };

  explicit SnapshotTracker(tree::SequenceNumberCounter visible_seqno);
  friend class SnapshotNonce;

  Shard& shard_of(uint64_t seqno) const;
  // With `quiet`, a poisoned lock skips the work instead of stopping (for destructors).
  void close_impl(uint64_t seqno, bool quiet);
  void gc_impl(bool quiet);
  void raise_watermark(uint64_t w);

  tree::SequenceNumberCounter visible_seqno_;
  mutable std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> closed_count_{0};
  std::atomic<uint64_t> gc_watermark_{0};
  // Lock 5 of tavek/tree/lock_order.h. Guards no data: opens and closes share it, gc and
  // pull_up hold it alone, so that a snapshot is either in the map when gc scans it or opens at
  // or above the visible sequence number gc read.
  tree::PoisonRwLock<> gc_lock_;
};

// One open snapshot: the tracker and the sequence number it reads at. Move-only; releasing it
// closes the snapshot (then releases the tracker). A scan that owns a nonce is released before
// its nonce, so the snapshot stays registered for as long as the scan can read.
class SnapshotNonce {
 public:
  SnapshotNonce(SnapshotNonce&& o) noexcept : tracker_(std::move(o.tracker_)), seqno_(o.seqno_) {}
  SnapshotNonce& operator=(SnapshotNonce&& o) noexcept;
  SnapshotNonce(const SnapshotNonce&) = delete;
  SnapshotNonce& operator=(const SnapshotNonce&) = delete;
  // Closes the snapshot. Never stops: with the tracker's lock poisoned the close is skipped.
  ~SnapshotNonce();

  uint64_t seqno() const { return seqno_; }

 private:
  friend class SnapshotTracker;
  SnapshotNonce(std::shared_ptr<SnapshotTracker> tracker, uint64_t seqno)
      : tracker_(std::move(tracker)), seqno_(seqno) {}

  std::shared_ptr<SnapshotTracker> tracker_;
  uint64_t seqno_;
};

}  // namespace tavek
