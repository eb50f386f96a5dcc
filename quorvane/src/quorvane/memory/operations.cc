/*
 * Turns view-level primitives into direct answers: a first pick, a presence test, a chunk or a
 * count. The reads by address go through the item-cell lookup on the caller's view, while the
 * count scans a view it opens itself. Failures come back as error results, except in the presence
 * test, which yields only a bool.
 */
#include "quorvane/memory/operations.h"

#include "quorvane/memory/item_cells.h"
#include "quorvane/memory/keys.h"
#include "quorvane/memory/selection_sinks.h"
#include "quorvane/proto/memory_messages.h"

namespace quorvane::memory {

Result<std::pair<Chunk, std::optional<SelectorExtra>>> pick_first(const SubstrateView& view, const Selector& selector) {
  FirstPickedSink keep;
  Status walk = selector.select(view, keep.as_sink());
  // Tested before the walk's status: with the order swapped, an error raised after the pick would
  // discard it.
  if (keep.picked()) return std::move(*keep.picked());
  if (walk.ok()) return hv::HvError::not_found("nothing picked");
  return base::err(std::move(walk).error());
}

bool chunk_exists_at(const SubstrateView& view, uint64_t domain_id, uint64_t pod_seed) {
  return item_exists(view, domain_id, pod_seed);
}

Result<Chunk> read_chunk_at(const SubstrateView& view, uint64_t domain_id, uint64_t pod_seed) {
  std::optional<ItemCell> cell = QV_TRY(find_item(view, domain_id, pod_seed));
  if (!cell) return hv::HvError::not_found("item not found");
  return cell->chunk();
}

Result<uint64_t> count_items(Substrate& store, OnScanFailure on_failure) {
  class Counter final : public ScanSink {
   public:
    bool wants_values() const override { return false; }
    Status visit(ScanEntry) override {
      ++n;
      return {};
    }
    // Counts one like visit, so the total is the same whichever form the scan delivers entries in.
    Status visit_parts(base::ByteView, base::ByteView, int64_t) override {
      ++n;
      return {};
    }
    uint64_t n = 0;
  };
  std::unique_ptr<SubstrateView> view = QV_TRY(store.new_view(std::nullopt));
  const Model model = store.sparse_op()->model();
  Counter counter;
  Status scanned = view->scan_items(KeyPrefix(ItemMemoryKey::prefix(model)), counter);
  // With KeepCount, a scan that fails after 3 entries returns 3; a view that fails to open is an
  // error in either mode.
  if (!scanned.ok() && on_failure == OnScanFailure::Fail) return base::err(std::move(scanned).error());
  return counter.n;
}

Result<Chunk> read_chunk_by_seed(const SubstrateView& view, const hv::Sparkle& identity) {
  // Requires a non-null identity.node.
  return read_chunk_at(view, identity.node->domain().id, identity.node->pod().seed);
}

}  // namespace quorvane::memory
