// The writes a mutable view of the embedded store stages until commit, and the source of
// stored cells that its scans merge them with.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "quorvane/hv/error.h"
#include "quorvane/memory/tavek/envelope.h"

namespace quorvane::memory::tavek {

using hv::Result;
using hv::Status;

// One staged set: the payload as given (never an envelope) and its expiration (0: none).
struct StagedCell {
  int64_t expiration = 0;
  base::Bytes value;
};

// Keys are byte strings held as std::string, whose order is that of unsigned bytes, a proper
// prefix first: the storage engine's key order.
struct Staging {
  std::map<std::string, StagedCell, std::less<>> sets;
  std::set<std::string, std::less<>> deletes;  // a key may be in both; it then reads as absent
  // The items of short addresses (domain id, pod seed) the item-cell rule wrote, with their
  // latest value, or deleted (nothing), in this staging; their cells in `sets` and `deletes`
  // serve the view's reads, and commit places each again (quorvane/memory/tavek/view.h).
  std::map<std::pair<uint64_t, uint64_t>, std::optional<StagedCell>> short_items;

  bool empty() const { return sets.empty() && deletes.empty() && short_items.empty(); }
  bool deleted(std::string_view key) const { return !deletes.empty() && deletes.contains(key); }
};

// The stored cells of one prefix range in ascending key order, each key once: an engine
// range at a snapshot, or a cached posting list. One thread at a time.
class StoredCells {
 public:
  virtual ~StoredCells() = default;
  // Steps to the next cell: true when there is one, false past the last.
  // Error: the source's read failure, as the scan reports it.
  virtual Result<bool> next() = 0;
  // The current cell's key; valid until the next call of next().
  virtual base::ByteView key() const = 0;
  // The current cell's expiry and payload (valid until the next call of next()).
  // Stops: as ValueEnvelope::decode.
  virtual ValueEnvelope value() const = 0;
};

// Opens the stored cells under one prefix, at a snapshot taken now.
using OpenStoredCells = std::function<std::unique_ptr<StoredCells>()>;

}  // namespace quorvane::memory::tavek
