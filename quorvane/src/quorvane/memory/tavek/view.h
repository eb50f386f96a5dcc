// TavekView: the embedded store's view. A read view (SubstrateView) sees the store's keyspaces
// "items" and "index" as one ordered map of cells; a mutable view (MutableSubstrateView) also
// stages sets and deletions until commit, and its own reads see them (the precedence of
// quorvane/memory/substrate.h). Keys go to the keyspace route_keyspace names.
//
// Reads. A view holds no lock and no snapshot: point reads (key_exists, get, and scans with an
// exact-key matcher) see the newest data of the database; every other scan opens a snapshot of
// the database when it starts and sees the store as of that moment, staging merged in. Stored
// values are taken apart by ValueEnvelope::decode, which stops the read on a malformed
// envelope ("truncated envelope", "unknown envelope version: <byte>"). A scan of one 6-byte
// posting prefix of "index" is first offered to the store's posting cache.
//
// Reads of items (quorvane/memory/item_cells.h). Other views may commit while this one has
// staged short addresses' items, so the view answers each short address whose item it keeps
// (Staging::fate) from its latest write or deletion of it (Staging::short_items), and reads
// every other short address's cells as committed past what it staged in them for those items
// (Staging::holds_apart, staged_item). The two cells a read of a short address looks at are
// read as of one state of the store (read_at_once); an item scan reads at one snapshot, the
// second cells of item_cells.h passed over (scan_items).
//
// Raw writes of item cells. A set or deletion that the item-cell rule does not stage
// (staging_short_item) is a raw write. It acts on its cell as every set and deletion does, in the
// view's order with the rule's writes: a raw write after a staged item replaces it in that cell (a
// later set replaces the item's value, a deletion removes it), and an item staged after a raw write
// is placed by the cells as the raw write left them (a staged deletion hides its cell for good, so
// the cell is not free). A raw write of a cell a short address may live in (a 10-byte item key, or
// an 18-byte one with a zero low half) makes that cell the view's (Staging::raw_cells): the commit
// writes it as staged, whoever committed meanwhile, the later commit of the cell winning; a 10-byte
// cell with the rule's later writes in it, a full key until the rule writes it again for its own
// address. It also ends what the view keeps apart of an item whose cell it wrote after the item
// (Staging::fate): the view reads that address from its cells as they stand, and when the raw write
// went to the very cell the item's value went to, the item's write is gone. No other cell is the
// view's: a raw write of one cell never makes the view's commit write another as staged.
//
// Commit writes the staged sets in ascending key order, then the staged deletions in ascending key
// order, one keyspace write each (so a key both set and deleted ends absent); it is not atomic:
// cells written before a failing write stay written, the rest is dropped. Views hold no lock, so
// another view may commit between this view's staging and its commit. The cells that the item-cell
// rule staged for short addresses under a 10-byte key that another commit wrote a cell under
// meanwhile (StoreCommits) are therefore not written where they were staged, but for the view's raw
// cells (above): they are left out of the two passes above, and after them each of those addresses
// whose write no raw write replaced, in ascending order, gets its latest staged value or its
// deletion where the item-cell rule places it in the store as committed then, around the view's raw
// cells, one keyspace write each, but for a second cell it removes. The rule reads the raw cells as
// the view staged them and never writes them, but for an address's own full key written raw before
// the item, which the item's write takes back as it did in the view; a raw 10-byte cell is an
// address's only while it holds that address's chunk, and taken for every other. So no commit
// replaces or removes another address's cell that another writer committed meanwhile unless the
// view wrote that very cell raw, no two commits take one free 10-byte cell, no deletion removes a
// twin's cell and no address ends with two cells by the rule. Every commit of a store takes the
// store's commit lock for its writes, so the rule's reads and writes see no other commit in
// between. Under a 10-byte key that no other commit wrote under since the view was made or last
// committed, the cells are written as staged: a commit that other writers overlapped elsewhere
// leaves the cells a lone one would, which are the cells the view read.
// A payload with an expiry is stored in its envelope; one without is stored raw, except a
// payload that begins with 0x00, which is stored in an envelope that never expires so that it
// reads back unchanged. The view's staging is empty after every commit, failed or not, but
// one refused during a clear.
//
// While a clear of the store runs (TavekSubstrate::close), the commits of every other view are
// refused before they write anything, and keep their staging for a commit after it.
//
// Each commit that writes anything logs DEBUG "tavek_commit sets=<n> deletes=<m>" inside the
// store's span first.
//
// Errors (Internal): "tavek get: ", "tavek scan point get: ", "tavek scan: ", "tavek insert: "
// and "tavek delete: " + the engine error's display text; FailedPrecondition "empty prefix not
// supported" for a scan or delete with empty start bytes, "view not mutable" for set, del and
// commit of a read view, "store is being cleared" for a commit refused as above.
//
// A view is used by one thread at a time. It holds its own references to the keyspaces, the
// index and the posting cache, so it stays usable after its store is released.
// Log target "quorvane::memory::tavek::view".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/memory/substrate.h"
#include "quorvane/memory/tavek/index.h"
#include "quorvane/memory/tavek/posting_cache.h"
#include "quorvane/memory/tavek/routing.h"
#include "quorvane/memory/tavek/staging.h"
#include "quorvane/memory/tavek/store_span.h"
#include "tavek/keyspace/keyspace.h"
#include "tavek/snapshot_tracker.h"

namespace quorvane::memory::tavek {

class StoreCommits;

// What every view of one store shares with the store.
struct ViewParts {
  std::shared_ptr<::tavek::Keyspace> items;        // the keyspace "items"
  std::shared_ptr<::tavek::Keyspace> index_cells;  // the keyspace "index"
  // The database's snapshot tracker, which every scan registers its snapshot with.
  std::shared_ptr<::tavek::SnapshotTracker> snapshots;
  std::shared_ptr<const TavekIndex> index;  // its model is the store's
  std::shared_ptr<PostingCache> posting_cache;
  // A copy of the store's span, which the view's events are written inside.
  StoreSpan span;
  std::shared_ptr<StoreCommits> commits;  // quorvane/memory/tavek/store_commits.h
};

class TavekView final : public MutableSubstrateView {
 public:
  // A view with empty staging. `default_ttl_secs`: the time to live `set` gives a cell staged
  // without an expiration (only a positive value has an effect).
  // REQUIRES: every handle of `parts` is set.
  TavekView(ViewParts parts, std::optional<int32_t> default_ttl_secs, bool is_mutable);
  ~TavekView() override;
  TavekView(const TavekView&) = delete;
  TavekView& operator=(const TavekView&) = delete;

  std::optional<int32_t> ttl() const override { return default_ttl_secs_; }
  // False also when the engine read fails (ERROR "tavek key_exists error err=<error>", inside
  // the store's span).
  bool key_exists(base::ByteView key) const override;
  Result<std::optional<base::Bytes>> get(base::ByteView key) const override;
  // An exact-key matcher is answered by a point read (its `matches` is not asked). Otherwise a
  // one-byte prefix scans "items" (never index cells), a longer one the keyspace of its
  // routing; staged sets outside that keyspace are left out too. The walk starts at the
  // matcher's seek key.
  Status scan_prefix(const KeyMatcher& matcher, ScanSink& sink) const override;
  Model model() const override { return parts_.index->model(); }
  const SubstrateIndex* index() const override { return parts_.index.get(); }

  // Stages (value, expiration); an expiration of 0 takes the default time to live.
  Status set(base::ByteView key, base::ByteView value, int64_t expires_at) override;
  // Stages the deletion of every key this view's own scan with `matcher` visits now (so a key
  // that is absent or expired stages nothing). The scan's error is returned, nothing staged.
  Status del(const KeyMatcher& matcher) override;
  // Error FailedPrecondition "store is being cleared" while a clear of the store runs through
  // another view: nothing is written and the staging stays, for a commit after the clear.
  Status commit() override;
  // Keeps the address's latest write (the staged cell at `staged_at`) or deletion for commit
  // and for the view's item reads.
  void note_short_item(uint64_t domain_id, uint64_t pod_seed, std::optional<base::ByteView> staged_at) override;
  void staging_short_item(const ItemMemoryKey* address) override;

  std::optional<StagedItem> staged_item(const ItemMemoryKey& address) const override;
  bool stages_items_apart() const override { return !staging_.short_items.empty(); }
  // At the newest data when no write became visible meanwhile (so at most one write of one cell
  // met the reads, and reads of distinct keys see one state), else again at one snapshot: so
  // `reads` may run twice, and reads each key once. Error Internal: "tavek get: " + the engine
  // error's text.
  Status read_at_once(absl::FunctionRef<Status(ReadCell)> reads) const override;
  // At one snapshot of the database; a scan with an empty prefix fails as scan_prefix does, and
  // any other matcher walks as a prefix matcher does (an exact key is not read as a point).
  Status scan_items(const KeyMatcher& matcher, ScanSink& sink) const override;

  bool is_mutable() const { return mutable_; }
  const Staging& staging() const { return staging_; }

 private:
  const std::shared_ptr<::tavek::Keyspace>& keyspace(KeyspaceKind kind) const;
  // The scan of the cells under `prefix` in `kind`'s keyspace, staging merged in.
  Status scan_keyspace(KeyspaceKind kind, base::ByteView prefix, const KeyMatcher& matcher, ScanSink& sink) const;
  // The stored cells under `prefix` from `from` on in `kind`'s keyspace at a snapshot taken
  // when called.
  OpenStoredCells open_cells(KeyspaceKind kind, base::ByteView prefix, base::ByteView from) const;
  // A point read of the stored value of `key`, envelope and all.
  ::tavek::TavekResult<std::optional<::tavek::tree::Slice>> read_stored(base::ByteView key) const;
  // The live value of `key` as an item read sees it: the staging, but for the cells it holds
  // apart for its kept items (Staging::holds_apart), over the store as of sequence number
  // `seqno` (an open snapshot's, or 2^64 - 1 for the newest data).
  Result<std::optional<base::Bytes>> read_item_cell(base::ByteView key, uint64_t seqno) const;
  // Writes `staged`'s sets, then its deletions, each in ascending key order, but the cells
  // `skipped` names. The first engine error ends it. A template, so that the test of each cell
  // is not an indirect call. REQUIRES: the store's commit lock held.
  template <typename Skipped>
  Status write_cells(const Staging& staged, const Skipped& skipped) const;
  // Places again each of `staged`'s short items under the 10-byte keys `groups` (ascending) that
  // no raw write replaced, by the item-cell rule against the committed store and around the
  // staging's raw cells. REQUIRES: the store's commit lock held.
  Status place_short_items(const Staging& staged, const std::vector<std::string_view>& groups) const;
  // For a set or deletion just staged at `key` (a set that a staged deletion hides is not
  // told): a raw write of a cell a short address may live in makes it the view's, and the rule's
  // write of a 10-byte cell makes it its address's. Inline, so that index cells (14 bytes), the
  // most of a commit, cost a look at their length, and the item cell of an address with both
  // low halves set a look at those.
  void note_write(base::ByteView key) {
    if (key.size() == kItemKeyShortLength || (key.size() == kItemKeyLength && ItemMemoryKey::has_short_low_halves(key)))
      note_item_cell_write(key);
  }
  void note_item_cell_write(base::ByteView key);

  const ViewParts parts_;
  const std::optional<int32_t> default_ttl_secs_;
  const bool mutable_;
  Staging staging_;
  // While the item-cell rule stages one short address's cells (staging_short_item): its full
  // key.
  std::optional<FullKey> staging_short_item_;
  // Whether the rule staged a set or deletion of the 10-byte cell for that address, which
  // note_short_item records as the address's ShortItem::shared_write.
  bool rule_staged_shared_ = false;
  // The store's commit count when the view was made or last committed.
  uint64_t commits_seen_ = 0;
};

}  // namespace quorvane::memory::tavek
