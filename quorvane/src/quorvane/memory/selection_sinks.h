// The two selection sinks that copy chunks through their message form: the first-picked sink
// behind pick_first, and the collecting sink behind a store's read of a selection (the
// stored form of every chunk a selector picks). Each is a ChunkSink (call it, or pass
// as_sink()) and is used for one walk at a time.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "quorvane/memory/chunk.h"
#include "quorvane/memory/selector.h"
#include "quorvane/memory/substrate.h"
#include "quorvane/proto/memory_messages.h"

namespace quorvane::memory {

// Keeps an independent copy of the chunk it is handed (Chunk::to_checked_proto, then
// Chunk::from_proto), replacing anything it held, and always ends the walk.
// Error Aborted: "first picked" after keeping the copy; a failed copy's error otherwise (a code
// whose message would not read back as itself is refused with InvalidArgument).
class FirstPickedSink {
 public:
  Status operator()(const Chunk& chunk, const std::optional<SelectorExtra>& extra);
  ChunkSink as_sink() { return std::ref(*this); }

  // The kept pick, if any.
  std::optional<std::pair<Chunk, std::optional<SelectorExtra>>>& picked() { return picked_; }

 private:
  std::optional<std::pair<Chunk, std::optional<SelectorExtra>>> picked_;
};

// For each chunk it is handed, re-reads the chunk stored under its identity from `view`
// (read_chunk_at) and appends that chunk's message to its list; extras are ignored. A failed
// read (for example Error NotFound: "item not found" for a chunk the store does not hold) is
// returned and ends the walk; what was collected before it stays in the list.
// REQUIRES: `view` outlives the sink.
class CollectingSink {
 public:
  explicit CollectingSink(const SubstrateView& view) : view_(view) {}
  Status operator()(const Chunk& chunk, const std::optional<SelectorExtra>& extra);
  ChunkSink as_sink() { return std::ref(*this); }

  // The collected messages, in pick order (a chunk picked twice is there twice).
  std::vector<proto::Chunk>& collected() { return collected_; }

 private:
  const SubstrateView& view_;
  std::vector<proto::Chunk> collected_;
};

}  // namespace quorvane::memory
