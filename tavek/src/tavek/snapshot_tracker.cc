/*
 * Counts open snapshots per sequence number in sharded maps and derives the garbage-collection
 * watermark from the lowest entry. A close only lowers a count; the entry stays until a sweep,
 * which every 10,000th close triggers. Opens and closes share gc_lock_, while the sweep and
 * pull_up hold it alone, so neither meets a half-registered snapshot.
 */
#include "tavek/snapshot_tracker.h"

#include <algorithm>

namespace tavek {

std::shared_ptr<SnapshotTracker> SnapshotTracker::create(tree::SequenceNumberCounter visible_seqno) {
  return std::shared_ptr<SnapshotTracker>(new SnapshotTracker(std::move(visible_seqno)));
}

SnapshotTracker::SnapshotTracker(tree::SequenceNumberCounter visible_seqno)
    : visible_seqno_(std::move(visible_seqno)) {}

SnapshotTracker::Shard& SnapshotTracker::shard_of(uint64_t seqno) const {
  // Neighbouring numbers (the common case: snapshots at the latest few writes) spread out.
  return shards_[size_t((seqno * 0x9E3779B97F4A7C15ull) >> 60) % kShards];
}

SnapshotNonce SnapshotTracker::open() {
  auto shared = gc_lock_.read();
  // Read under the shared lock: otherwise a sweep could raise the watermark past s before s is
  // counted.
  const uint64_t s = visible_seqno_.get();
  Shard& shard = shard_of(s);
  {
    std::lock_guard<std::mutex> g(shard.mu);
    ++shard.counts[s];
  }
  return SnapshotNonce(shared_from_this(), s);
}

void SnapshotTracker::close(uint64_t seqno) { close_impl(seqno, false); }

void SnapshotTracker::close_impl(uint64_t seqno, bool quiet) {
  uint64_t n;
  {
    auto shared = gc_lock_.read_unless_poisoned();
    if (!shared) {
      if (quiet) return;
      base::stop(tree::kLockPoisoned);
    }
    Shard& shard = shard_of(seqno);
    {
      std::lock_guard<std::mutex> g(shard.mu);
      auto it = shard.counts.find(seqno);
      // The check for 0 keeps an extra close from wrapping the unsigned count.
      if (it != shard.counts.end() && it->second > 0) --it->second;
    }
    n = closed_count_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  // Runs after the shared lock is released, since gc_impl takes the same lock exclusively.
  if (n % kGcInterval == 0) gc_impl(quiet);
}

void SnapshotTracker::gc() { gc_impl(false); }

void SnapshotTracker::gc_impl(bool quiet) {
  auto exclusive = gc_lock_.write_unless_poisoned();
  if (!exclusive) {
    if (quiet) return;
    base::stop(tree::kLockPoisoned);
  }
  const uint64_t v = visible_seqno_.get();
  std::optional<uint64_t> lowest;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> g(shard.mu);
    for (auto it = shard.counts.begin(); it != shard.counts.end();) {
      const auto [q, count] = *it;
      if (count == 0 && q < v) {
        // The iterator steps on before its old element is erased, which would invalidate it.
        shard.counts.erase(it++);
        continue;
      }
      // Every kept entry takes part, 0 included: a snapshot at 0 holds the watermark where it is.
      lowest = std::min(lowest.value_or(q), q);
      ++it;
    }
  }
  const uint64_t l = lowest.value_or(v);
  // Entries at 8 and 12 give 7; no entries with 20 visible give 19.
  raise_watermark(l == 0 ? 0 : l - 1);
}

void SnapshotTracker::pull_up() {
  auto exclusive = gc_lock_.write();
  size_t entries = 0;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> g(shard.mu);
    entries += shard.counts.size();
  }
  if (entries != 0) return;
  const uint64_t v = visible_seqno_.get();
  raise_watermark(v == 0 ? 0 : v - 1);
}

void SnapshotTracker::raise_watermark(uint64_t w) {
  uint64_t cur = gc_watermark_.load(std::memory_order_acquire);
  // A failed exchange reloads cur, and the loop ends once cur reaches w, so the watermark never
  // drops.
  while (cur < w && !gc_watermark_.compare_exchange_weak(cur, w, std::memory_order_acq_rel)) {
  }
}

std::optional<uint64_t> SnapshotTracker::open_count(uint64_t seqno) const {
  Shard& shard = shard_of(seqno);
  std::lock_guard<std::mutex> g(shard.mu);
  auto it = shard.counts.find(seqno);
  if (it == shard.counts.end()) return std::nullopt;
  return it->second;
}

size_t SnapshotTracker::entry_count() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard<std::mutex> g(shard.mu);
    n += shard.counts.size();
  }
  return n;
}

SnapshotNonce& SnapshotNonce::operator=(SnapshotNonce&& o) noexcept {
  if (this != &o) {
    // The snapshot held so far must be closed first, or its count would stay raised and hold the
    // watermark down.
    if (tracker_) tracker_->close_impl(seqno_, true);
    tracker_ = std::move(o.tracker_);
    seqno_ = o.seqno_;
  }
  return *this;
}

SnapshotNonce::~SnapshotNonce() {
  if (tracker_) tracker_->close_impl(seqno_, true);
}

}  // namespace tavek
