// The four interfaces through which the memory reaches storage: a store (`Substrate`), a read
// view (`SubstrateView`), a mutable view (`MutableSubstrateView`) and the store's associative
// index (`SubstrateIndex`). The in-process store (quorvane/memory/in_memory.h) and the embedded
// store implement them; selectors, producers, memory operations, the Python classes and the Lisp
// environment are written against them alone, so each implementation meets this contract
// exactly: the order of visits, the live rule and the precedence of staged writes.
//
// Cells. A store is one map from keys to cells ordered by key bytes (unsigned, lexicographic; a
// key sorts before every longer key that begins with it). A cell is (key, value, expires_at);
// an item cell's value is an encoded Chunk message, an index cell's value is empty. Cells that
// are not live (quorvane/memory/expiry.h) are invisible to every read and scan.
//
// The scan walk (of scan_prefix, and of the walk inside delete):
//   1. start at the first key not less than KeyMatcher::seek_key, in ascending key order;
//   2. end at the first key that does not begin with KeyMatcher::prefix;
//   3. skip a cell that is not live;
//   4. hand a live cell that KeyMatcher::matches to the sink (with its value when the sink
//      wants values, else an empty value); a sink error ends the walk and is returned;
//   5. at a live cell that does not match, end with ok when KeyMatcher::stops_at_mismatch.
//
// Staged writes. A mutable view stages sets and deletions privately; other views see them only
// after commit. Its own reads see the staging, with this precedence: a key staged for deletion
// reads as absent (whatever was staged for it before or after); otherwise the latest staged set
// decides (the live rule applied to its expires_at); otherwise the store's cell. A scan merges
// the staged sets into the store's cells in key order under the same precedence. Commit applies
// the staged sets (the latest of each key), then the staged deletions, so the committed store shows
// exactly what the view showed; the view stays open and usable. The one exception is the item of
// a short address (quorvane/memory/item_cells.h) in a store whose commits can meet other
// writers': when another writer wrote under the address's 10-byte key meanwhile, its commit
// writes the address's latest staged value, or applies its deletion, where the item-cell rule
// places it in the store as committed then (note_short_item), so that it never replaces or
// removes another writer's cell. A raw write (a set or deletion the rule did not stage,
// staging_short_item) acts on its cell by the precedence above, in the view's order with the
// rule's writes, and makes that one cell the view's: the commit writes it as staged, whether
// or not another writer committed meanwhile; the rule's items are placed around it. An item
// whose value a later raw write of its cell replaced is not written again.
//
// Items of short addresses. Every read of an item goes through quorvane/memory/item_cells.h,
// which asks the view the questions below (staged_item, read_at_once, scan_items). A view whose
// store admits no other writer while it is open answers them from its cells as above (the
// defaults). A view whose store's other writers may commit meanwhile keeps its own latest write
// or deletion of each short address apart and answers that address from there; every other
// short address it reads as the store holds it committed, one state of the store at a time,
// whatever it staged for other addresses in the same cells. An address one of whose cells the
// view wrote raw after its item it reads from its cells as they stand, raw cells included.
//
// Ownership. Stores, views and indexes are held through owned or shared handles. A view owns a
// share of its store's state, so a view may outlive the handle it was opened from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/bytes.h"
#include "quorvane/hv/error.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/sparse_op.h"
#include "quorvane/memory/key_matcher.h"
#include "quorvane/memory/keys.h"

namespace quorvane::memory {

using hv::Result;
using hv::Status;

class SubstrateIndex;
class SecondCells;

// One cell handed to a scan sink.
struct ScanEntry {
  base::Bytes key;
  base::Bytes value;  // empty when the sink does not want values
  int64_t expires_at = 0;
};

// The receiver of a scan. A store may call either visit form; every sink treats them alike.
// A returned error ends the scan and is returned by it (selectors stop early with Aborted).
class ScanSink {
 public:
  virtual ~ScanSink() = default;
  // Whether the sink needs values; when false a store hands empty values.
  virtual bool wants_values() const = 0;
  // Receives one cell as an owned entry.
  virtual Status visit(ScanEntry entry) = 0;
  // The same with the parts lent for the call; by default copies them and calls visit.
  virtual Status visit_parts(base::ByteView key, base::ByteView value, int64_t expires_at);
};

// Steps 3 to 5 of the scan walk for one cell inside the prefix range: a cell that is not live
// is skipped; a live cell that `matcher` rejects sets `done` when the matcher stops at a
// mismatch; any other is handed to `sink` (its value only when `wants_values`), but for a
// second cell that `seconds` tells (an item scan, quorvane/memory/item_cells.h), which is
// passed over.
Status visit_scanned_cell(const KeyMatcher& matcher, ScanSink& sink, bool wants_values, base::ByteView key,
                          base::ByteView value, int64_t expires_at, bool& done, SecondCells* seconds = nullptr);

// Reads the live value of one cell, or nothing.
using ReadCell = absl::FunctionRef<Result<std::optional<base::Bytes>>(base::ByteView key)>;

// A view's own latest staged item write of a short address (its value, live), or its deletion
// (no value; a write whose expiry has passed reads the same).
struct StagedItem {
  std::optional<base::ByteView> value;  // valid until the view changes
};

// How a selection's long walks, and the index scans and counts they run, end early when an
// interrupt is requested (base/interrupt.h): Error Cancelled: "selection interrupted".
hv::HvError selection_interrupted();
// selection_interrupted() when an interrupt is requested now, else success.
Status check_interrupt();

// An index scan or count of posting ids asks for an interrupt once it has met this many ids
// since the last ask, or, where it walks postings in runs, after each run of this many postings.
constexpr size_t kPostingIdsPerInterruptPoll = size_t(1) << 16;
constexpr size_t kPostingsPerInterruptPoll = 64;

// A write of many cells (a store's clear, an export into a store) commits them in batches of at
// most this many and asks for an interrupt after each batch: one batch takes a few milliseconds,
// so Ctrl-C ends the write well within 0.2 s, and what the batches before wrote stays written.
// Smaller batches cost no more: a commit's own work grows with its cells.
constexpr size_t kCellWritesPerInterruptPoll = 1024;

// Receives the key of one index cell found by a posting scan. A returned error ends the scan.
using PostingCallback = std::function<Status(base::ByteView key)>;

// Appends the candidate id of an index cell key to `ids` as collect_posting_ids lists it: its
// last 8 bytes read big-endian; a key shorter than 10 bytes gives none.
inline void append_posting_id(base::ByteView key, std::vector<uint64_t>& ids) {
  if (key.size() >= kItemKeyShortLength) ids.push_back(base::load_be64(key.data() + key.size() - 8));
}

// A sink that wants no values and hands each visited key to a posting callback, which must
// outlive it.
class PostingKeySink final : public ScanSink {
 public:
  explicit PostingKeySink(const PostingCallback& callback) : callback_(callback) {}
  bool wants_values() const override { return false; }
  Status visit(ScanEntry entry) override { return callback_(entry.key); }
  Status visit_parts(base::ByteView key, base::ByteView, int64_t) override { return callback_(key); }

 private:
  const PostingCallback& callback_;
};

// A time to live: whole seconds and sub-second nanoseconds.
struct TtlDuration {
  uint64_t seconds = 0;
  uint32_t nanos = 0;
  bool is_zero() const { return seconds == 0 && nanos == 0; }
  friend bool operator==(const TtlDuration&, const TtlDuration&) = default;
};

// A read view of a store's current cells. Reads never fail on their own account in the
// in-process store; the embedded store reports storage failures as error records.
class SubstrateView {
 public:
  virtual ~SubstrateView() = default;
  // The view's default time to live in seconds, if it has one.
  virtual std::optional<int32_t> ttl() const = 0;
  // Whether a live cell exists at `key`. Never fails (a store error reads as false).
  virtual bool key_exists(base::ByteView key) const = 0;
  // A copy of the value of the live cell at `key`, or nothing.
  virtual Result<std::optional<base::Bytes>> get(base::ByteView key) const = 0;
  // The scan walk above over the cells `matcher` selects; the sink's first error is returned.
  // The in-process store accepts an empty prefix (every cell is then in range).
  virtual Status scan_prefix(const KeyMatcher& matcher, ScanSink& sink) const = 0;
  // The store's model.
  virtual Model model() const = 0;
  // The store's index (the same object for every view of a store), or nullptr.
  virtual const SubstrateIndex* index() const = 0;

  // The reads of short addresses' items (see the top of this file), for item_cells.h alone.
  // The view's own latest write or deletion of the short `address` when it keeps that apart;
  // by default nothing.
  virtual std::optional<StagedItem> staged_item(const ItemMemoryKey& /*address*/) const { return std::nullopt; }
  // Whether staged_item may answer anything (it keeps some short address apart).
  virtual bool stages_items_apart() const { return false; }
  // Calls `reads` with point reads of cells that all see one state of the store when each key is
  // read once, laid over with this view's staging but for the cells of the addresses
  // staged_item answers, which read as committed; returns what its last call returns (a view may
  // call it again, should a first call's reads have met other writers). By default once, with
  // the view's own get, for a view that no other writer's commit can meet.
  virtual Status read_at_once(absl::FunctionRef<Status(ReadCell)> reads) const;
  // The scan walk over the item cells `matcher` selects, as scan_prefix, but each address once
  // (the second cells of item_cells.h are passed over) and, in a view that keeps short
  // addresses apart, each short address as staged_item and read_at_once answer it (one it
  // staged comes with its staged value, at its 10-byte key or at its full key). By default
  // scan_prefix with the second cells told apart by a get of their 10-byte cells, for a view
  // that no other writer's commit can meet. Defined in quorvane/memory/item_cells.cc.
  virtual Status scan_items(const KeyMatcher& matcher, ScanSink& sink) const;
  // Whether staged_item and read_at_once are the defaults, so that item_cells.h reads the cells
  // of a short address with get directly. Not virtual: every point read of a short address asks.
  bool reads_items_with_get() const { return reads_items_with_get_; }

 protected:
  SubstrateView() = default;
  // For a view that no other writer's commit can meet and that keeps the defaults above.
  explicit SubstrateView(bool reads_items_with_get) : reads_items_with_get_(reads_items_with_get) {}

 private:
  bool reads_items_with_get_ = false;
};

// A view that also stages writes until commit. Reads see its own staging (precedence above).
class MutableSubstrateView : public SubstrateView {
 public:
  using SubstrateView::SubstrateView;
  // Stages a copy of one cell. An expires_at of 0 takes the view's default time to live when
  // it is positive (quorvane/memory/expiry.h); a later set of the same key supersedes this one.
  virtual Status set(base::ByteView key, base::ByteView value, int64_t expires_at) = 0;
  // (`delete`) Stages the deletion of every key `matcher` selects: afterwards each reads as absent through
  // the view and is absent after commit.
  virtual Status del(const KeyMatcher& matcher) = 0;
  // Applies the staged sets (the latest of each key), then the staged deletions; empties the staging.
  virtual Status commit() = 0;
  // Told by the item-cell rule (quorvane/memory/item_cells.h) right after it staged a write or a
  // deletion of a short address's item: for a write `staged_at` is the key it staged the value
  // under, for a deletion nothing. A store whose mutable views exclude every other writer until
  // they go needs nothing of it (the default); one whose commits can meet other writers' commits
  // re-runs the rule for each such address at commit, against what is committed then, so that
  // two writers never both take one free 10-byte cell.
  virtual void note_short_item(uint64_t /*domain_id*/, uint64_t /*pod_seed*/,
                               std::optional<base::ByteView> /*staged_at*/) {}
  // Told by the item-cell rule around the sets and deletions it stages for one short address:
  // the address before the first, nullptr after the last, on every path. Every other set or
  // deletion of an item cell is a raw write (see the top of this file). By default nothing.
  virtual void staging_short_item(const ItemMemoryKey* /*address*/) {}
};

// Exclusive access to a store's SparseOperation (model, seed, generator) for the life of the
// handle: drawing from it advances the store's generator. Hold it only for the draws.
class SparseOpAccess {
 public:
  SparseOpAccess(std::unique_lock<std::mutex> hold, hv::SparseOperation& op) : hold_(std::move(hold)), op_(&op) {}
  hv::SparseOperation& operator*() const { return *op_; }
  hv::SparseOperation* operator->() const { return op_; }

 private:
  std::unique_lock<std::mutex> hold_;
  hv::SparseOperation* op_;
};

// A store's SparseOperation behind a mutex: the one implementation of Substrate::sparse_op and
// Substrate::reseed that both stores share.
class SparseOpSlot {
 public:
  // The operation of (model, seed_high, seed_low) with the process's default generator kind.
  SparseOpSlot(Model model, uint64_t seed_high, uint64_t seed_low);
  SparseOpAccess access() { return SparseOpAccess(std::unique_lock(mu_), op_); }
  // The seed becomes (Domain id high, Pod seed low), the generator restarts from (high, low)
  // with the kind it was built with.
  void reseed(uint64_t high, uint64_t low);

 private:
  std::mutex mu_;
  hv::SparseOperation op_;
};

// A store. Safe to call from several threads at once.
class Substrate {
 public:
  virtual ~Substrate() = default;
  // Exclusive access to the store's generator state.
  virtual SparseOpAccess sparse_op() = 0;
  // Restarts the store's generator from (high, low); the seed becomes (id high, seed low).
  virtual void reseed(uint64_t high, uint64_t low) = 0;
  // A read view of the store's current cells, owned by the caller.
  virtual Result<std::unique_ptr<SubstrateView>> new_view(std::optional<int32_t> ttl) = 0;
  // A mutable view whose default time to live is `ttl`, owned by the caller.
  virtual Result<std::unique_ptr<MutableSubstrateView>> new_mutable_view(std::optional<int32_t> ttl) = 0;
  // The store's one index, or nullptr; valid while the store lives.
  virtual const SubstrateIndex* index() const = 0;
  // A shared handle to the same index, or nullptr.
  virtual std::shared_ptr<const SubstrateIndex> index_arc() const = 0;
  // Drops the store's data: the in-process store empties its map in one step; the embedded
  // store deletes every cell but its bootstrap record, in batches, and asks for an interrupt
  // after each (Error Cancelled: "clear interrupted", the cells deleted before it staying
  // deleted). The generator stays as it is.
  virtual Status close() = 0;
};

// The store's index of ON-bit positions: one index cell (IndexCompactEntryKey, empty value) per
// (band, position, chunk). Immutable; shared by every view of its store.
class SubstrateIndex {
 public:
  virtual ~SubstrateIndex() = default;
  // Stages, through `view`, the index cell of (the index's model, band, its realm, position,
  // domain id, pod seed) with an empty value.
  // Stops: the key layer's stops (quorvane/memory/keys.h) for a model without keys, a band other
  // than Id and Semantic, or a position of 2^(2b) or more.
  virtual Status impress(MutableSubstrateView& view, IndexBand band, uint32_t position, uint64_t domain_id,
                         uint64_t pod_seed) const = 0;
  // Calls `callback` with the key of every live index cell under the 6-byte posting prefix of
  // (model, band, realm, position), in key order (ascending item id). Stops as impress.
  virtual Status scan_posting(const SubstrateView& view, IndexBand band, uint32_t position,
                              const PostingCallback& callback) const = 0;
  // impress for each of `positions` in order, returning the first error. By default one
  // impress after another; a store may stage them in one step. Stops as impress.
  virtual Status impress_all(MutableSubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                             uint64_t domain_id, uint64_t pod_seed) const;
  // scan_posting for each position in list order, returning the first error.
  virtual Status scan_postings(const SubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                               const PostingCallback& callback) const = 0;
  // The candidate ids of scan_postings in one batch: for each position in list order, appends
  // to `ids` the last 8 bytes, read big-endian, of every live index cell key of 10 bytes or
  // more under its posting prefix (shorter keys are passed over); within one position the ids
  // may come in any order (counting needs none). Returns the first scan error, with the ids of
  // the positions scanned so far. By default through scan_postings, in key order; a store may
  // walk its postings more directly.
  // Error Cancelled: "selection interrupted" when an interrupt is requested after a batch of
  // ids (check_interrupt), with the ids collected so far.
  virtual Status collect_posting_ids(const SubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                                     std::vector<uint64_t>& ids) const;
  // The ids of collect_posting_ids counted: appends to `hits` (id, count) for every id listed
  // at least `min` times (at least once when `min` is 0), counts saturating at 65535, in no
  // particular order, and returns true; or returns false, having appended nothing, when this
  // index has no direct way to count them over `view` (the caller then collects the ids).
  // By default false.
  // Error Cancelled: "selection interrupted" when an interrupt is requested after a batch of
  // ids or a run of postings (check_interrupt), having appended nothing.
  virtual Result<bool> count_posting_ids(const SubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                                         uint16_t min, std::vector<std::pair<uint64_t, uint16_t>>& hits) const;
  // The time to live of index cells; zero means none of the index's own.
  virtual TtlDuration ttl() const = 0;
  // Has no effect in either store.
  virtual Status flush() const = 0;
};

}  // namespace quorvane::memory
