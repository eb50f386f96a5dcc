// Memtable: the in-memory sorted write buffer of a tree. Holds InternalValues in InternalKey
// order, counts the approximate size of what was inserted and the highest sequence number.
//
// Always held through a shared handle (std::make_shared); cursors from `range` hold one too,
// so a memtable lives while anything can still read it. Any number of threads insert and read
// at once without a lock. The caller (the tree) guarantees that no insert reaches a sealed
// memtable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/bytes.h"
#include "tavek/tree/bound.h"
#include "tavek/tree/item_stream.h"
#include "tavek/tree/memtable/skip_list.h"
#include "tavek/tree/value.h"

namespace tavek::tree::memtable {

class MemtableRange;

class Memtable : public std::enable_shared_from_this<Memtable> {
 public:
  // What an insert adds to the approximate size besides the key and value bytes.
  static constexpr uint64_t kItemOverhead = 64;

  // An empty memtable: length, size and highest sequence number 0.
  explicit Memtable(uint64_t id) : id_(id) {}
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;

  // Adds the entry, replacing one with the same user key and sequence number (whatever its
  // type). Result (item size, approximate size after this insert), where the item size is
  // key length + value length + 64; the size grows by the item size even when the entry
  // replaced another. The size is counted before the entry is visible, the highest sequence
  // number after. Stops: "keys can be 65535 bytes in length" (after the size has grown).
  std::pair<uint64_t, uint64_t> insert(InternalValue entry);
  // As insert(entry), the skip list's insert starting from `finger` (see SkipList::Finger).
  std::pair<uint64_t, uint64_t> insert(InternalValue entry, SkipList::Finger& finger);
  // Each of `entries` as insert(entry), in that order, through one finger (so entries in
  // InternalKey order go in at the cost of a walk in order); the size grows by all their item
  // sizes before the first is visible, the highest sequence number after the last. The entries
  // are moved from. Long keys and values keep the buffers they share (held once each) rather
  // than being copied. Stops as insert. With `sole_writer` it links as the only writer
  // (SkipList::insert with `sole_writer`). REQUIRES with `sole_writer`: no other insert into
  // this memtable runs at once (readers may).
  void insert_all(std::span<InternalValue> entries, bool sole_writer = false);

  // Fills this empty memtable in one pass (SkipList::BulkLoad): once finish has returned, the
  // memtable is the one insert_all of the entries, in the order added, with `sole_writer`
  // would give (the same entries, length, size and highest sequence number). Entries added in
  // key order may be seen by readers as they are added; the size, length and highest sequence
  // number change at finish. Long keys and values keep the buffers they share, as insert_all.
  // A load left unfinished leaves the memtable empty (its size 0). It holds the memtable. Not
  // shared between threads.
  // REQUIRES: the memtable is empty when the load is made, and nothing else writes to it until
  // finish has returned (readers may read).
  class BulkLoad {
   public:
    explicit BulkLoad(std::shared_ptr<Memtable> memtable);
    // Stops as insert.
    void add(const InternalValue& entry);
    // As add of InternalValue::from_components(user_key, value, seqno, type), without making it.
    void add(const Slice& user_key, const Slice& value, uint64_t seqno, ValueType type);
    // Makes every entry added visible. Once only.
    void finish();
    const Memtable& memtable() const { return *memtable_; }

   private:
    std::shared_ptr<Memtable> memtable_;
    SkipList::BulkLoad load_;
    std::unique_ptr<SliceStore::SharedBuffers> shared_;
    uint64_t size_ = 0;
    uint64_t highest_ = 0;
  };

  // The newest entry of `user_key` with a sequence number below `seqno`, tombstones included;
  // nothing when `seqno` is 0. Stops: "keys can be 65535 bytes in length".
  std::optional<InternalValue> get(base::ByteView user_key, uint64_t seqno) const;

  // Entries within the bounds, in order from either end. The range holds this memtable.
  // REQUIRES: the memtable is held by a std::shared_ptr.
  MemtableRange range(Bound<InternalKey> lower, Bound<InternalKey> upper) const;
  // Every entry.
  MemtableRange iter() const;

  uint64_t id() const { return id_; }
  // The number of entries; exact once the inserts that added them have returned.
  uint64_t len() const { return entries_.len(); }
  bool is_empty() const { return len() == 0; }
  // The running sum of the item sizes of all inserts.
  uint64_t size() const { return approximate_size_.load(std::memory_order_acquire); }
  // The largest sequence number inserted; 0 while empty.
  uint64_t highest_seqno() const { return highest_seqno_.load(std::memory_order_acquire); }
  // The largest sequence number inserted, or nothing while empty.
  std::optional<uint64_t> get_highest_seqno() const;

 private:
  friend class MemtableRange;

  std::pair<uint64_t, uint64_t> insert_with(InternalValue entry, SkipList::Finger* finger);
  void raise_highest_seqno(uint64_t seqno);

  SkipList entries_;
  const uint64_t id_;
  std::atomic<uint64_t> approximate_size_{0};
  std::atomic<uint64_t> highest_seqno_{0};
};

// Entries of one memtable between two InternalKey bounds. `next` yields from the front in
// ascending order, `next_back` from the back in descending order; the two ends meet and never
// yield an entry twice. Each item is a copy of the entry (its bytes shared). Entries inserted
// while the range is read may or may not be seen. Not shared between threads. It cannot fail:
// as an item stream it is infallible(range) (see tavek/tree/item_stream.h).
class MemtableRange {
 public:
  std::optional<InternalValue> next();
  std::optional<InternalValue> next_back();

  // Items from now on borrow the memtable's bytes (Slice::borrow, no reference counted per
  // item): valid while the memtable lives, which the range holds; a copy of one is ordinary.
  void borrow_items() { borrow_ = true; }

 private:
  friend class Memtable;
  MemtableRange(std::shared_ptr<const Memtable> memtable, Bound<InternalKey> lower, Bound<InternalKey> upper);

  bool above_lower(const SkipList::Cursor& c) const;
  bool below_upper(const SkipList::Cursor& c) const;

  std::shared_ptr<const Memtable> memtable_;
  Bound<InternalKey> lower_;
  Bound<InternalKey> upper_;
  SkipList::Cursor front_;  // the entry last yielded from the front
  SkipList::Cursor back_;   // the entry last yielded from the back
  SkipList::Readahead ahead_;  // engaged once the front has gone a few steps
  uint32_t front_steps_ = 0;
  bool front_started_ = false;
  bool back_started_ = false;
  bool done_ = false;
  bool borrow_ = false;
};

static_assert(ItemStream<Infallible<MemtableRange>>);

}  // namespace tavek::tree::memtable
