// View-level reads that the rest of the system calls directly: run a selector to its first
// pick, and test for and read a chunk by its address (domain id, pod seed), whose item cell is
// the one the address lives in (quorvane/memory/item_cells.h). None of them writes.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "quorvane/hv/sparkle.h"
#include "quorvane/memory/chunk.h"
#include "quorvane/memory/selector.h"
#include "quorvane/memory/substrate.h"

namespace quorvane::memory {

// The first chunk `selector` picks over `view`, with its extra, as an independent copy (made
// through the chunk's message). The selector is borrowed and can be run again. Once a chunk is
// picked it is the result, whatever the walk returns afterwards.
// Error NotFound: "nothing picked" when the walk ends without error and without a pick.
// A walk that fails before its first pick returns that error; so does a failed copy.
Result<std::pair<Chunk, std::optional<SelectorExtra>>> pick_first(const SubstrateView& view, const Selector& selector);

// Whether the address (domain id, pod seed) lives in a live item cell of the view.
// Stops: "ItemMemoryKey: unsupported model <name>" on a view of model 4 or 5 (all reads here).
bool chunk_exists_at(const SubstrateView& view, uint64_t domain_id, uint64_t pod_seed);

// The chunk stored at (domain id, pod seed).
// Error NotFound: "item not found" when the address lives in no live cell.
// Error FailedPrecondition: "proto decode: <decoder text>" when the value is not a Chunk message.
// Error FailedPrecondition: "chunk missing code", and the code conversion's errors.
// The view's own errors are returned unchanged.
Result<Chunk> read_chunk_at(const SubstrateView& view, uint64_t domain_id, uint64_t pod_seed);

// What count_items makes of a scan that fails part way: its error, or the count reached.
enum class OnScanFailure { Fail, KeepCount };

// The number of live item cells of `store` (index cells are not counted), through a read view
// of its own held for the scan.
// The errors of Substrate::new_view (the in-process store's lock conflict) are returned, and
// those of the scan unless `on_failure` keeps the count reached before it.
// Stops: "ItemMemoryKey: unsupported model <name>" on a store of model 4 or 5.
Result<uint64_t> count_items(Substrate& store, OnScanFailure on_failure = OnScanFailure::Fail);

// read_chunk_at at the identity's Domain id and Pod seed (`identity` is a chunk's Chunk::id).
Result<Chunk> read_chunk_by_seed(const SubstrateView& view, const hv::Sparkle& identity);

}  // namespace quorvane::memory
