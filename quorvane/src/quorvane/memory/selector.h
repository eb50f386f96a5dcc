// Selector: the read side of the memory. A query object that, run against a view, picks chunks
// one by one and hands each to a sink supplied by the caller. Selectors nest: one may own inner
// selectors and run them against the same view, filtering, bounding or transforming their picks.
//
// Stop convention: a sink ends a walk early by returning an error record with code Aborted.
// Selectors pass every sink error back unchanged and stop at once; only the outermost driver
// (pick_first, the lazy iterator, near-neighbour search towards its attractor) treats Aborted
// as a clean end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quorvane/memory/chunk.h"
#include "quorvane/memory/query_messages.h"
#include "quorvane/memory/substrate.h"

namespace quorvane::memory {

// Per-pick metadata: a position the selector assigns, from 0, and a selector-defined score.
struct SelectorExtra {
  int32_t idx = 0;
  uint32_t weight = 0;
  friend bool operator==(const SelectorExtra&, const SelectorExtra&) = default;
};

// Receives one picked chunk, lent for the call (a sink that keeps it copies it), and the extra
// that came with it. Returns ok to go on, or an error that ends the walk.
using ChunkSink = std::function<Status(const Chunk& chunk, const std::optional<SelectorExtra>& extra)>;

class Selector {
 public:
  virtual ~Selector() = default;
  // Appends the selector's display text.
  virtual void fmt(std::string& out) const = 0;
  // Runs the query against `view`, calling `sink` once per pick in the selector's order.
  // Returns ok or the first error (a sink's included). Does not consume the selector: it may be
  // run again.
  virtual Status select(const SubstrateView& view, const ChunkSink& sink) const = 0;
  // The message form; a selector that wraps others fails with the first inner failure.
  virtual Result<SelectorMessage> to_proto() const = 0;
};

// The display text as a new string.
inline std::string display_text(const Selector& selector) {
  std::string out;
  selector.fmt(out);
  return out;
}

}  // namespace quorvane::memory
