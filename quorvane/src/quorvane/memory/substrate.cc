/*
 * Supplies the shared parts of the storage interfaces: the per-cell step of a scan, the interrupt
 * check, index defaults built on simpler index calls, and the locked generator slot. Cells that
 * pass visit_scanned_cell reach the sink through visit_parts, whose default copies the lent bytes
 * into an entry for visit. Errors travel back as a Status through each layer.
 */
#include "quorvane/memory/substrate.h"

#include "base/interrupt.h"
#include "quorvane/hv/rng.h"
#include "quorvane/memory/expiry.h"
#include "quorvane/memory/item_cells.h"

namespace quorvane::memory {

Status ScanSink::visit_parts(base::ByteView key, base::ByteView value, int64_t expires_at) {
  return visit(ScanEntry{base::Bytes(key.begin(), key.end()), base::Bytes(value.begin(), value.end()), expires_at});
}

hv::HvError selection_interrupted() { return hv::HvError(hv::StatusCode::Cancelled, "selection interrupted"); }

Status check_interrupt() {
  if (base::interrupt_requested()) return selection_interrupted();
  return {};
}

Status visit_scanned_cell(const KeyMatcher& matcher, ScanSink& sink, bool wants_values, base::ByteView key,
                          base::ByteView value, int64_t expires_at, bool& done, SecondCells* seconds) {
  // Liveness comes before matching, so an expired cell that does not match leaves `done` untouched
  // and cannot end the walk.
  if (!is_live(expires_at)) return {};
  if (!matcher.matches(key)) {
    done = matcher.stops_at_mismatch();
    return {};
  }
  if (seconds != nullptr && seconds->second(key)) return {};
  return sink.visit_parts(key, wants_values ? value : base::ByteView(), expires_at);
}

Status SubstrateIndex::impress_all(MutableSubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                                   uint64_t domain_id, uint64_t pod_seed) const {
  for (uint32_t position : positions) QV_TRY_VOID(impress(view, band, position, domain_id, pod_seed));
  return {};
}

Status SubstrateIndex::collect_posting_ids(const SubstrateView& view, IndexBand band,
                                           std::span<const uint32_t> positions, std::vector<uint64_t>& ids) const {
  // One counter spans all positions, so short postings add up: with 30000 ids in each of three,
  // the ask falls within the third.
  base::InterruptBatches batches(kPostingIdsPerInterruptPoll);
  return scan_postings(view, band, positions, [&ids, &batches](base::ByteView key) -> Status {
    append_posting_id(key, ids);
    if (batches.count(1)) return selection_interrupted();
    return {};
  });
}

Result<bool> SubstrateIndex::count_posting_ids(const SubstrateView&, IndexBand, std::span<const uint32_t>, uint16_t,
                                               std::vector<std::pair<uint64_t, uint16_t>>&) const {
  return false;
}

SparseOpSlot::SparseOpSlot(Model model, uint64_t seed_high, uint64_t seed_low)
    : op_(model, seed_high, seed_low, hv::default_rng_hint()) {}

void SparseOpSlot::reseed(uint64_t high, uint64_t low) {
  // Waits until any SparseOpAccess is gone; a thread still holding one must not call this, as the
  // mutex is not recursive.
  std::lock_guard hold(mu_);
  op_ = hv::SparseOperation(op_.model(), high, low, op_.rng_hint());
}

}  // namespace quorvane::memory
