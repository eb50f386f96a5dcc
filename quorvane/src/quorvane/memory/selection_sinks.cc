/*
 * Implements the two sinks that copy picked chunks: one keeps a single pick and stops the walk,
 * the other gathers stored chunks as messages.
 */
#include "quorvane/memory/selection_sinks.h"

#include "quorvane/memory/operations.h"

namespace quorvane::memory {

Status FirstPickedSink::operator()(const Chunk& chunk, const std::optional<SelectorExtra>& extra) {
  // The copy is made before the old pick is cleared, so a failed copy leaves that pick in place.
  Chunk copy = QV_TRY(Chunk::from_proto(QV_TRY(chunk.to_checked_proto())));
  picked_.reset();
  picked_.emplace(std::move(copy), extra);
  return hv::HvError(hv::StatusCode::Aborted, "first picked");
}

Status CollectingSink::operator()(const Chunk& chunk, const std::optional<SelectorExtra>&) {
  Chunk stored = QV_TRY(read_chunk_at(view_, chunk.domain_id(), chunk.pod_seed()));
  collected_.push_back(stored.to_proto());
  return {};
}

}  // namespace quorvane::memory
