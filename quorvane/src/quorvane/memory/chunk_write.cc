/*
 * Stages what a chunk needs in a store: index cells for its identity and code, then the item cell.
 * stage_chunk works in a view it is given and leaves the commit to the caller, while put_chunk
 * opens a view, calls stage_chunk and commits.
 */
#include "quorvane/memory/chunk_write.h"

#include <vector>

#include "quorvane/hv/sparse_segmented.h"
#include "quorvane/hv/types/writable.h"
#include "quorvane/memory/item_cells.h"

namespace quorvane::memory {

Status write_chunk(MutableSubstrateView& view, const Chunk& chunk) {
  QV_TRY_VOID(hv::types::check_writable(chunk.code));
  return stage_item(view, chunk.domain_id(), chunk.pod_seed(), chunk.to_proto().encode_to_vec());
}

Status for_each_on_position(const SubstrateIndex* index, MutableSubstrateView& view, IndexBand band,
                            const hv::HyperBinary& value, const hv::Sparkle& identity) {
  // A store without an index counts as success, so stage_chunk can call this without testing the
  // pointer.
  if (index == nullptr) return {};
  // The positions are gathered first and staged in one step.
  std::vector<uint32_t> positions;
  positions.reserve(hv::segment_size(value.model()));
  hv::append_on_positions(value, positions);
  return index->impress_all(view, band, positions, identity.node->domain().id, identity.node->pod().seed);
}

Status stage_chunk(MutableSubstrateView& view, const SubstrateIndex* index, const Chunk& chunk,
                   const hv::Sparkle& identity, IndexingFlags flags) {
  // Refused before any index cell is staged: a chunk that could not be read back is never stored.
  QV_TRY_VOID(hv::types::check_writable(chunk.code));
  // The flags come from the argument; the chunk's own two flag fields are not consulted here and
  // only travel in its message.
  if (!flags.disable_id_indexing)
    QV_TRY_VOID(for_each_on_position(index, view, IndexBand::Id, hv::HyperBinaryKind(identity), identity));
  if (flags.enable_semantic_indexing)
    QV_TRY_VOID(for_each_on_position(index, view, IndexBand::Semantic, chunk.code, identity));
  // Checks the code a second time, but by now index cells may be staged, hence the earlier check.
  return write_chunk(view, chunk);
}

Status put_chunk(Substrate& store, const Chunk& chunk, const hv::Sparkle& identity, IndexingFlags flags) {
  std::unique_ptr<MutableSubstrateView> view = QV_TRY(store.new_mutable_view(std::nullopt));
  // An error returns here before commit, and the unique_ptr then destroys the view.
  QV_TRY_VOID(stage_chunk(*view, store.index(), chunk, identity, flags));
  return view->commit();
}

}  // namespace quorvane::memory
