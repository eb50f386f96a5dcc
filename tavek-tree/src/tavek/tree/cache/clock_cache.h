// ClockCache: a concurrent weighted cache from K to V, split into independently locked shards.
// Included by the caches built on it, not by their users.
//
// Each shard keeps its entries in a ring swept by a CLOCK hand: a hit only sets the entry's
// reference bit (under the shard's shared lock, no list is reordered), and eviction sweeps
// the ring, clearing set bits and evicting the first entry found without one. Eviction keeps
// every shard's weight, and so the total, at or below its capacity; an entry heavier than its
// shard's capacity is not kept. Values are handed out as copies, so V is a shared handle (a
// Slice, a std::shared_ptr); values that leave the cache are released after the shard's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

namespace tavek::tree::cache {

template <typename K, typename V>
class ClockCache {
 public:
  static constexpr size_t kMaxShards = 16;

  // `capacity` in weight units, split over a power of two of shards (at most 16), as many as
  // leave each shard at least `min_shard_capacity`; the shards' capacities add up to `capacity`.
  ClockCache(uint64_t capacity, uint64_t min_shard_capacity) : capacity_(capacity) {
    size_t n = 1;
    while (n < kMaxShards && capacity / (n * 2) >= min_shard_capacity) n *= 2;
    shift_ = 64;
    for (size_t s = n; s > 1; s /= 2) --shift_;
    shards_ = std::make_unique<Shard[]>(n);
    shard_count_ = n;
    for (size_t i = 0; i < n; ++i) shards_[i].capacity = capacity / n + (i < capacity % n ? 1 : 0);
  }

  uint64_t capacity() const { return capacity_; }
  size_t shard_count() const { return shard_count_; }

  std::optional<V> get(const K& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    auto it = s.index.find(key);
    if (it == s.index.end()) return std::nullopt;
    const Slot& slot = s.slots[it->second];
    // Only write the bit when it changes, so that hot entries do not bounce a cache line.
    if (!slot.referenced.load(std::memory_order_relaxed)) slot.referenced.store(true, std::memory_order_relaxed);
    return slot.value;
  }

  // Inserts or replaces the entry for `key`, then evicts until the shard fits its capacity.
  void insert(const K& key, V value, uint64_t weight) {
    Shard& s = shard_for(key);
    std::vector<V> released;  // destroyed after the lock
    std::unique_lock lock(s.mu);
    uint32_t index;
    if (auto it = s.index.find(key); it != s.index.end()) {
      index = it->second;
      Slot& slot = s.slots[index];
      released.push_back(std::move(slot.value));
      s.weight -= slot.weight;
      slot.value = std::move(value);
      slot.weight = weight;
    } else {
      if (!s.free.empty()) {
        index = s.free.back();
        s.free.pop_back();
      } else {
        index = uint32_t(s.slots.size());
        s.slots.emplace_back();
      }
      Slot& slot = s.slots[index];
      slot.key = key;
      slot.value = std::move(value);
      slot.weight = weight;
      slot.live = true;
      s.index.emplace(key, index);
    }
    s.slots[index].referenced.store(false, std::memory_order_relaxed);
    s.weight += weight;
    while (s.weight > s.capacity) s.evict_one(index, released);
  }

  // Drops the entry for `key`; true when there was one.
  bool remove(const K& key) {
    Shard& s = shard_for(key);
    std::vector<V> released;
    std::unique_lock lock(s.mu);
    auto it = s.index.find(key);
    if (it == s.index.end()) return false;
    s.drop(it->second, released);
    return true;
  }

  // The total weight and number of entries held (a sum over the shards, each read under its lock).
  uint64_t weight() const {
    uint64_t w = 0;
    for (size_t i = 0; i < shard_count_; ++i) {
      std::shared_lock lock(shards_[i].mu);
      w += shards_[i].weight;
    }
    return w;
  }
  size_t len() const {
    size_t n = 0;
    for (size_t i = 0; i < shard_count_; ++i) {
      std::shared_lock lock(shards_[i].mu);
      n += shards_[i].index.size();
    }
    return n;
  }

 private:
  struct Slot {
    K key{};
    V value{};
    uint64_t weight = 0;
    mutable std::atomic<bool> referenced{false};
    bool live = false;
  };

  struct alignas(64) Shard {
    // A leaf of the lock order (block cache and descriptor table shards): nothing is taken and
    // no file is touched while it is held; see tavek/tree/lock_order.h.
    mutable std::shared_mutex mu;
    absl::flat_hash_map<K, uint32_t> index;
    std::deque<Slot> slots;  // the ring; a deque, so that slots never move
    std::vector<uint32_t> free;
    size_t hand = 0;
    uint64_t weight = 0;
    uint64_t capacity = 0;

    void drop(uint32_t i, std::vector<V>& released) {
      Slot& slot = slots[i];
      index.erase(slot.key);
      released.push_back(std::move(slot.value));
      slot.value = V{};
      slot.key = K{};
      weight -= slot.weight;
      slot.weight = 0;
      slot.live = false;
      free.push_back(i);
    }

    // Evicts one entry, sparing `fresh` (the entry just inserted) unless it is the only one.
    // Ends within two sweeps: the first clears every reference bit it passes.
    void evict_one(uint32_t fresh, std::vector<V>& released) {
      if (index.size() == 1) {
        drop(fresh, released);
        return;
      }
      while (true) {
        const uint32_t i = uint32_t(hand);
        hand = (hand + 1) % slots.size();
        Slot& slot = slots[i];
        if (!slot.live || i == fresh) continue;
        if (slot.referenced.load(std::memory_order_relaxed)) {
          slot.referenced.store(false, std::memory_order_relaxed);
          continue;
        }
        drop(i, released);
        return;
      }
    }
  };

  Shard& shard_for(const K& key) const {
    if (shard_count_ == 1) return shards_[0];
    return shards_[absl::Hash<K>{}(key) >> shift_];
  }

  uint64_t capacity_;
  size_t shard_count_ = 1;
  int shift_ = 64;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace tavek::tree::cache
