// Near-neighbour search: the associative retrieval of the memory. An attractor (any selector)
// yields query chunks; the set bits of each query code are looked up in the store's index
// cells of one band, every cell names the item it belongs to, and the items that share enough
// set bits with the queries are fetched from their item cells and handed on, best first.
//
//   NearNeighborSearch  band Id: chunks whose identity overlaps the queries (the members of a
//                       composite code)
//   Similar             band Semantic: chunks stored with semantic indexing whose code overlaps
//                       them (the composites that contain a member)
//
// Ranking. The candidate id of an index cell is its last 8 bytes (the interleaved high halves
// of the owner's domain id and pod seed) read big-endian. With one query chunk a candidate's
// weight is its hit count; with several, the counts that reach the minimum overlap are summed
// and the weight is that sum divided by the number of query chunks, rounded half up, at least
// 1. Only candidates that reached the minimum in some query chunk are ranked. They go out by
// weight descending, ties by ascending id, each as the live item under [letter]['m'][id] with
// extra {idx = number of chunks delivered before, weight}. Hit counts and sums saturate.
//
// An id's index cells are those of every item under it, and those that deleted items and
// overwritten codes left behind (writes add index cells and remove none). So each live item
// under the id is weighed alone, counted as a candidate is, by the positions it put into the
// band: its identity's for Id (none when its record says disable_id_indexing), its code's for
// Semantic. An item that reaches the minimum in no query chunk is not delivered; the others go
// out with their own weights, capped at their id's, in the same order (ties within one id by
// item key). Items are read in rounds, ahead of the consumer: the items of one id, then of two,
// four and so on, each weighed as the scan reaches it.
//
// Memory. A search keeps the query chunks' positions only up to a fixed room (1 MiB). Past it, a
// round reads the items of as many ids as 2^20 of their positions fill and weighs them together
// while the attractor runs again over the same view, so that the attractor must yield the same
// chunks when run again. Besides its ranking and the items it weighed and has not delivered yet,
// what a search holds is bounded, and what a thread keeps between searches stays within
// kKeptSearchBytes whatever the searches met.
//
// The search runs on the calling thread. Its hit-count maps and buffers come from a pool per
// thread and are borrowed only while no attractor or scan runs, so a search nested in an
// attractor on the same thread is served from the same pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quorvane/memory/keys.h"
#include "quorvane/memory/selector_impls.h"

namespace quorvane::memory {

// The minimum overlap when none is given (the noise threshold of every model).
constexpr uint32_t kDefaultMinOverlap = 8;

// Runs `attractor` over `view` and delivers the ranked candidates to `sink`. The minimum
// overlap is the low 16 bits of `min_overlap`, or 8. An Aborted from the attractor's walk ends
// the query phase cleanly; an Aborted from `sink` ends the search with success.
// Error FailedPrecondition: "no index" when the view has none (before anything else).
// Error FailedPrecondition: "proto decode: <decoder text>" for a candidate's item cell that is
// not a Chunk message, and Chunk::from_proto's errors (after the chunks delivered so far).
// Errors of the attractor's walk or of a posting scan are returned unchanged, before anything
// was delivered; the sink's other errors likewise after what was delivered.
// Error Cancelled: "selection interrupted" when an interrupt is requested (base/interrupt.h):
// asked every few query chunks and before each one the attractor yields again to weigh a round,
// after each batch of posting ids, every few ids whose items are read and before each item
// cell; returned at once, after the chunks delivered so far.
// Stops: "ItemMemoryKey: unsupported model <name>" on a view of model 4 or 5.
// REQUIRES: query codes have the view's model (segments are counted by the code's model and
// shifted by the view's).
Status near_neighbor_search(const Selector& attractor, std::optional<uint32_t> min_overlap, IndexBand band,
                            const SubstrateView& view, const ChunkSink& sink);

// The bound of near_neighbor_search_kept_bytes.
constexpr size_t kKeptSearchBytes = size_t(16) << 20;

// The bytes the calling thread keeps for its next searches (its spare hit-count maps and
// buffers). Guarantees: at most kKeptSearchBytes.
size_t near_neighbor_search_kept_bytes();

// Display: "NearNeighborSearch(<attractor>)".
class NearNeighborSearch final : public Selector {
 public:
  NearNeighborSearch(std::optional<uint32_t> min_overlap, SelectorPtr attractor)
      : min_overlap_(min_overlap), attractor_(std::move(attractor)) {}

  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  std::optional<uint32_t> min_overlap_;
  SelectorPtr attractor_;
};

// Always the default minimum overlap. Display: "Similar(<attractor>)".
class Similar final : public Selector {
 public:
  explicit Similar(SelectorPtr attractor) : attractor_(std::move(attractor)) {}

  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  SelectorPtr attractor_;
};

}  // namespace quorvane::memory
