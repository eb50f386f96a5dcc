// PostingCache: the embedded store's in-memory copy of recently scanned posting prefixes of its
// index keyspace, so that repeated near-neighbour searches do not range-scan the engine again.
// One per open store, shared by all its views; never written to disk.
//
// An entry maps a 6-byte posting prefix to either the postings list read under it (one (id,
// expiry) pair per index cell, in key order) or the mark NotCacheable, when some cell under it
// has a key of other than 14 bytes or a non-empty payload. Entries appear on the first scan of
// a prefix and go only when a commit touches the prefix; there is no other eviction.
//
// Consistency with commits. Every change to the cells under a prefix passes through a commit
// of this store, which runs inside a CommitScope: the scope counts the commit as begun before
// its first write and, after its last, removes the entries of every prefix it touched and
// counts the commit as ended. A fill stores what it read only when no commit was in progress
// when it started and none has begun since (checked under the write lock), so no list read
// before or during a commit's writes stays cached for a prefix the commit touched, even with
// commits of several views on several threads at once.
//
// Thread-safe. The map is behind a read-write lock (row 10 of tavek/tree/lock_order.h), never
// held during an engine scan or a sink call; the commit counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/bytes.h"
#include "quorvane/memory/key_matcher.h"
#include "quorvane/memory/substrate.h"
#include "quorvane/memory/tavek/staging.h"

namespace quorvane::memory::tavek {

// One cached index cell: the big-endian number in key bytes 6..13 and the cell's expiry.
struct Posting {
  uint64_t id = 0;
  int64_t expiry = 0;
  friend bool operator==(const Posting&, const Posting&) = default;
};

class PostingCache {
 public:
  enum class EntryKind { Absent, Postings, NotCacheable };

  PostingCache() = default;
  PostingCache(const PostingCache&) = delete;
  PostingCache& operator=(const PostingCache&) = delete;

  // Offers a merged scan (quorvane/memory/tavek/merged_scan.h) of the 6-byte posting prefix
  // `prefix` of the index keyspace. With a cached list, serves it merged with `staging`;
  // with nothing cached, fills: reads the cells `open` yields and serves the list when they
  // qualify (storing it by the rule above), else stores NotCacheable. Result the scan's result;
  // nothing when declined (NotCacheable, or a read error while filling, which is dropped and
  // leaves the cache as it was), so that the caller runs the general scan.
  // REQUIRES: `open` yields cells under `prefix`.
  // Stops: "posting prefix of other than 6 bytes"; a malformed envelope under the prefix (the
  // cache is left as it was).
  std::optional<Status> offer(base::ByteView prefix, const OpenStoredCells& open, const Staging& staging,
                              const KeyMatcher& matcher, ScanSink& sink);

  // Brackets one commit's writes. REQUIRES: `touched` holds the posting prefixes of every
  // index key the commit writes or deletes; the scope lives across all of its writes.
  class CommitScope {
   public:
    // Stops: "posting prefix of other than 6 bytes" for a touched prefix of another length
    // (before anything is counted).
    CommitScope(PostingCache& cache, std::set<std::string> touched);
    // Removes the entries of the touched prefixes, then counts the commit as ended.
    ~CommitScope();
    CommitScope(const CommitScope&) = delete;
    CommitScope& operator=(const CommitScope&) = delete;

   private:
    PostingCache& cache_;
    std::set<std::string> touched_;
  };

  // Starts at 0; each commit adds one when it begins and one when it ends.
  uint64_t generation() const;
  // Stops: "posting prefix of other than 6 bytes".
  EntryKind entry_kind(base::ByteView prefix) const;

 private:
  using PostingList = std::vector<Posting>;
  using PostingsRef = std::shared_ptr<const PostingList>;  // null: NotCacheable

  // Commit counters in one word, so a fill reads both at once: commits begun in the high
  // bits, commits in progress in the low kInProgressBits.
  static constexpr unsigned kInProgressBits = 24;
  static constexpr uint64_t kBegun = uint64_t(1) << kInProgressBits;
  static constexpr uint64_t kInProgressMask = kBegun - 1;

  // What a fill read: a list, or NotCacheable (null), or nothing after a read error.
  std::optional<PostingsRef> fill(base::ByteView prefix, const OpenStoredCells& open);
  Status serve(base::ByteView prefix, const PostingList& list, const Staging& staging, const KeyMatcher& matcher,
               ScanSink& sink) const;

  mutable std::shared_mutex mu_;  // see tavek/tree/lock_order.h, row 10
  absl::flat_hash_map<uint64_t, PostingsRef> entries_;  // by the prefix's 6 bytes as a number
  std::atomic<uint64_t> commits_{0};
};

}  // namespace quorvane::memory::tavek
