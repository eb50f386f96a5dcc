// The write path of a chunk: its item cell (write_chunk) and the index cells of its identity
// and code (for_each_on_position), and the write sequence that the stores' put and the
// producers follow:
//   1. open a mutable view (the caller's, or a fresh one without time to live);
//   2. unless disable_id_indexing: the identity's positions into band Id;
//   3. if enable_semantic_indexing: the code's positions into band Semantic, still keyed by the
//      identity's Domain id and Pod seed;
//   4. write_chunk;
//   5. commit, when the sequence opened the view itself (a caller's view is the caller's to
//      commit).
// The first error ends the sequence and is returned; what was staged before it stays in a
// caller's view (committed only if the caller commits).
#pragma once

#include "quorvane/hv/hyper_binary.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/memory/chunk.h"
#include "quorvane/memory/substrate.h"

namespace quorvane::memory {

// Stages the item cell: the encoded Chunk message with expires_at 0, in the cell of the
// identity's address (Domain id, Pod seed) by the write rule of quorvane/memory/item_cells.h.
// Writes no index cell. A later write of a chunk with the same ids stages the same key; the
// later value wins at commit. The view's read errors are returned.
// Error InvalidArgument: hv::types::check_writable's, for a code whose message would not read
// back (nothing is staged).
// Stops: "ItemMemoryKey: unsupported model <name>" on a view of model 4 or 5.
Status write_chunk(MutableSubstrateView& view, const Chunk& chunk);

// The index walk: with no index does nothing; otherwise, for each segment s of `value` in
// ascending order, impresses (band, (s << b) | offset of s, the identity's Domain id, its Pod
// seed) through `view`, and returns the first error (cells staged before it stay staged).
// Stops: "invalid model" for a value of model 0; the index's stops (quorvane/memory/keys.h).
Status for_each_on_position(const SubstrateIndex* index, MutableSubstrateView& view, IndexBand band,
                            const hv::HyperBinary& value, const hv::Sparkle& identity);

// How a chunk is indexed by stage_chunk.
struct IndexingFlags {
  bool enable_semantic_indexing = false;
  bool disable_id_indexing = false;
};

// Steps 2 to 4 of the write sequence into the caller's view, with `identity` the Sparkle whose
// positions and ids index the chunk (Chunk::id, or the store's put builds it with the store's
// model). `index` may be null: then only the item cell is staged. A code that write_chunk
// refuses is refused before anything is staged.
Status stage_chunk(MutableSubstrateView& view, const SubstrateIndex* index, const Chunk& chunk,
                   const hv::Sparkle& identity, IndexingFlags flags);

// The whole write sequence in a fresh mutable view of `store` (no time to live), committed on
// success and released on every path; nothing of a failed call reaches the store.
// The errors of Substrate::new_mutable_view (the in-process store's lock conflict) come first.
Status put_chunk(Substrate& store, const Chunk& chunk, const hv::Sparkle& identity, IndexingFlags flags);

}  // namespace quorvane::memory
