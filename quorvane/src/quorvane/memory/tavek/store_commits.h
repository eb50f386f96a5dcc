// The commits of one embedded store's views, which the store and every view of it share: one
// commit at a time, each counted, the mark of a clear under way, and where each commit wrote
// the cells short addresses live in, so that a view's commit can tell whether another commit
// wrote under one of its 10-byte item keys since the view saw the store
// (quorvane/memory/tavek/view.h).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "base/bytes.h"
#include "quorvane/hv/error.h"
#include "quorvane/memory/keys.h"

namespace quorvane::memory::tavek {

class TavekView;

class StoreCommits {
 public:
  // The 10-byte keys remembered one by one before they are folded into buckets (below).
  static constexpr size_t kExactGroups = size_t(1) << 16;

  explicit StoreCommits(size_t exact_groups = kExactGroups) : exact_groups_(exact_groups) {}
  StoreCommits(const StoreCommits&) = delete;
  StoreCommits& operator=(const StoreCommits&) = delete;

  // From now until end_clear, the store takes the commits of `clear` alone; waits for a commit
  // under way to end first. Error FailedPrecondition "store is being cleared" when a clear runs
  // already (it goes on as before).
  hv::Status begin_clear(const TavekView& clear);
  void end_clear();

  std::mutex mu;  // held by each commit for its writes; see tavek/tree/lock_order.h, row 0
  // The commits that wrote anything, each counted once its writes are done.
  std::atomic<uint64_t> count{0};
  // The mutable views open now, each counted in before it reads `count` and out when it goes. A
  // commit notes where it wrote (note_write) only when another is open after it counted itself:
  // a view that opens later has seen the store with that commit in it. Both sequentially
  // consistent, so that of a commit and a view opening at once, one sees the other.
  std::atomic<uint64_t> open_views{0};
  // The view of the clear under way, null when none runs. Guarded by mu.
  const TavekView* clearing = nullptr;

  // The number of the last commit (the count once it was done) that wrote or deleted a cell
  // under the 10-byte key `key` begins with, or a larger number of a commit that wrote under a
  // key folded into the same bucket; 0 when none did. REQUIRES: key.size() >= 10; mu held.
  uint64_t last_write_under(base::ByteView key) const;
  // The bucket the 10-byte key `key` begins with is remembered under once folded (below).
  // REQUIRES: key.size() >= 10.
  static size_t bucket(base::ByteView key) { return bucket_of(group_of(key)); }
  // Notes that the commit numbered `number` writes or deletes `key`, when a short address may
  // live in it: a key of 10 bytes, or of 18 with a zero low half. Inline: a commit asks it of
  // every cell it writes, index cells (14 bytes) the most. REQUIRES: mu held.
  void note_write(base::ByteView key, uint64_t number) {
    if (key.size() == kItemKeyShortLength || (key.size() == kItemKeyLength && ItemMemoryKey::has_short_low_halves(key)))
      note_group_write(key, number);
  }

 private:
  // A 10-byte key: its first two bytes, and the eight after them (an item key's interleave of the
  // high halves, which tell its 10-byte keys apart).
  struct Group {
    uint16_t head;
    uint64_t ids;
    bool operator==(const Group&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const Group& g) {
      return H::combine(std::move(h), g.ids, g.head);
    }
  };
  static constexpr size_t kBuckets = 1024;
  static Group group_of(base::ByteView key);
  static size_t bucket_of(const Group& group);
  void note_group_write(base::ByteView key, uint64_t number);

  const size_t exact_groups_;
  // Each 10-byte key written under, with the number of its last commit. Once it holds more than
  // exact_groups_ keys they are folded into `folded_`, which keeps memory bounded: a view that
  // saw the store before the fold may then take a key that shares a bucket with one written
  // since for written under (its commit then places its items again where it need not).
  // Guarded by mu.
  absl::flat_hash_map<Group, uint64_t> written_;
  std::array<uint64_t, kBuckets> folded_{};  // by bucket: the largest number folded into it
};

}  // namespace quorvane::memory::tavek
