// The in-process store: every cell (items and index postings alike) in one ordered map behind
// one read-write lock, living as long as its holders. Backs the Python class `InMemory`, the
// in-memory Lisp environment and training targets.
//
// Locking. A read view holds the store's lock shared and a mutable view holds it exclusively,
// each for its whole life, so no reader ever sees a partly applied commit or another view's
// staging. The lock never waits: every caller holds the interpreter lock, so a conflicting view
// could never be released while a caller waited for it. A request that conflicts with an open
// view fails at once:
//   Error FailedPrecondition: "store is locked by an open view"
// (from new_view, new_mutable_view and close).
//
// The lock belongs to no thread: a view may be released, or give its lock back
// (give_back_view_lock), on another thread than the one that opened it.
//
// Lifetime. Views hold a share of the store's state (map, lock, index), so a view may outlive
// the InMemorySubstrate it was opened from; the map goes with the last holder. Releasing a view
// releases its lock and drops whatever it staged and did not commit, on every path: a stop
// that unwinds through a view leaves the committed cells as they were and the store usable.
//
// Expired cells stay in the map, invisible to every read, until their key is set again,
// deleted, or the store is closed.
//
// A mutable view refuses set, del and commit while a scan of it is in progress (a scan may be
// suspended inside its sink, as a lazy iterator does), since they would change the cells under
// the scan:
//   Error FailedPrecondition: "view is being scanned"
// No other view or index operation returns an error record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "quorvane/memory/substrate.h"

namespace quorvane::memory {

// The bound of in_memory_kept_posting_count_bytes.
constexpr size_t kKeptPostingCountBytes = size_t(2) << 20;

// The bytes the calling thread keeps for its next counts of plain postings
// (InMemoryIndex::count_posting_ids). Guarantees: at most kKeptPostingCountBytes, whatever
// the stores it counted in.
size_t in_memory_kept_posting_count_bytes();

// The in-process index: its cells live in the store's own map, next to the item cells.
class InMemoryIndex final : public SubstrateIndex {
 public:
  InMemoryIndex(Model model, uint16_t realm) : model_(model), realm_(realm) {}

  // Stages (IndexCompactEntryKey of model, band, realm, position, ids; empty value; expires_at 0),
  // so an index cell takes the view's default time to live when the view has one.
  Status impress(MutableSubstrateView& view, IndexBand band, uint32_t position, uint64_t domain_id,
                 uint64_t pod_seed) const override;
  // Over the in-process mutable view, the cells staged in one step; over others as the default.
  Status impress_all(MutableSubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                     uint64_t domain_id, uint64_t pod_seed) const override;
  // A KeyPrefix scan over the 6-byte posting prefix with a sink that wants no values.
  Status scan_posting(const SubstrateView& view, IndexBand band, uint32_t position,
                      const PostingCallback& callback) const override;
  Status scan_postings(const SubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                       const PostingCallback& callback) const override;
  // Walks the postings of the in-process views directly; other views as the default.
  Status collect_posting_ids(const SubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                             std::vector<uint64_t>& ids) const override;
  // Counts in place, by the store's dense numbers of the ids, over the in-process views when
  // the postings hold plain index cells only and nothing is staged; false otherwise.
  Result<bool> count_posting_ids(const SubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                                 uint16_t min, std::vector<std::pair<uint64_t, uint16_t>>& hits) const override;
  TtlDuration ttl() const override { return {}; }
  Status flush() const override { return {}; }

  Model model() const { return model_; }
  uint16_t realm() const { return realm_; }

 private:
  // The posting prefix of (model, band, realm, position). Stops as IndexCompactEntryKey::make.
  base::Bytes posting_prefix(IndexBand band, uint32_t position) const;

  Model model_;
  uint16_t realm_;
};

class InMemorySubstrate final : public Substrate {
 public:
  // `InMemorySubstrate::new`: an empty store with an InMemoryIndex {model, realm 0}. The
  // SparseOperation's seed is (Domain id seed_high, Pod seed seed_low) and its generator the
  // process's default kind seeded from (seed_high, seed_low).
  // REQUIRES: model is 1 to 5 (Stops: "invalid model" otherwise). Models 4 and 5 have no
  // keys: the store is built, but its first item or index key stops (quorvane/memory/keys.h).
  InMemorySubstrate(Model model, uint64_t seed_high, uint64_t seed_low);
  // `InMemorySubstrate::with_index`: the same with the given index (REQUIRES: not null).
  InMemorySubstrate(Model model, uint64_t seed_high, uint64_t seed_low, std::shared_ptr<const SubstrateIndex> index);
  InMemorySubstrate(const InMemorySubstrate&) = delete;
  InMemorySubstrate& operator=(const InMemorySubstrate&) = delete;
  ~InMemorySubstrate() override;

  SparseOpAccess sparse_op() override { return sparse_op_.access(); }
  void reseed(uint64_t high, uint64_t low) override { sparse_op_.reseed(high, low); }
  // Holds the lock shared for the life of the view; `ttl` is ignored (a read view has none).
  // Error FailedPrecondition: "store is locked by an open view" while a mutable view is open.
  Result<std::unique_ptr<SubstrateView>> new_view(std::optional<int32_t> ttl) override;
  // Holds the lock exclusively for the life of the view, with empty staging and `ttl` as its
  // default time to live.
  // Error FailedPrecondition: "store is locked by an open view" while any view is open.
  Result<std::unique_ptr<MutableSubstrateView>> new_mutable_view(std::optional<int32_t> ttl) override;
  const SubstrateIndex* index() const override;
  std::shared_ptr<const SubstrateIndex> index_arc() const override;
  // Empties the map under the exclusive lock: every item and index cell goes.
  // Error FailedPrecondition: "store is locked by an open view" while any view is open.
  Status close() override;

  Model model() const;

  struct State;  // the shared part: model, index, lock and map

 private:
  std::shared_ptr<State> state_;
  SparseOpSlot sparse_op_;
};

// Gives back at once the store lock that `view`, a view of an in-process store, holds: for a
// view that will never be used again but cannot be released yet (its owner may not release it
// on the calling thread). Whatever a mutable view staged is never committed. The view's release
// then gives nothing back; a second call does nothing. Any thread may call it. Returns whether
// this call gave a lock back.
// REQUIRES: nothing uses `view` afterwards but its release. A view of another store: nothing.
bool give_back_view_lock(SubstrateView& view) noexcept;

}  // namespace quorvane::memory
