// The writes a mutable view of the embedded store stages until commit, and the source of
// stored cells that its scans merge them with.
#pragma once

#include <algorithm>
#include <array>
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
#include "quorvane/memory/keys.h"
#include "quorvane/memory/tavek/envelope.h"

namespace quorvane::memory::tavek {

using hv::Result;
using hv::Status;

// One staged set: the payload as given (never an envelope) and its expiration (0: none).
struct StagedCell {
  int64_t expiration = 0;
  base::Bytes value;
};

// The latest item write of one short address in a staging (its value), or its deletion
// (nothing), and whether the write was staged at the address's 10-byte key.
struct ShortItem {
  std::optional<StagedCell> cell;
  bool shared = false;
};

// A short address's full key (ItemMemoryKey::full_array), by which a staging keeps its item.
using FullKey = std::array<uint8_t, kItemKeyLength>;
inline std::string_view key_text(const FullKey& key) {
  return std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
}
// Full keys in key order, compared with any key bytes too.
struct FullKeyOrder {
  using is_transparent = void;
  bool operator()(const FullKey& a, const FullKey& b) const { return key_text(a) < key_text(b); }
  bool operator()(const FullKey& a, std::string_view b) const { return key_text(a) < b; }
  bool operator()(std::string_view a, const FullKey& b) const { return a < key_text(b); }
};

// Keys are byte strings held as std::string, whose order is that of unsigned bytes, a proper
// prefix first: the storage engine's key order.
struct Staging {
  std::map<std::string, StagedCell, std::less<>> sets;
  std::set<std::string, std::less<>> deletes;  // a key may be in both; it then reads as absent
  // The items of short addresses the item-cell rule wrote or deleted in this staging, by the
  // address's full key (ItemMemoryKey::full_vec), so that the twins of one 10-byte key come
  // together, in key order. Their cells in `sets` and `deletes` place them in a commit that no
  // other writer overlapped; otherwise commit places each again (quorvane/memory/tavek/view.h).
  std::map<FullKey, ShortItem, FullKeyOrder> short_items;
  // The 10-byte keys under which a raw write (a set or deletion the item-cell rule did not stage)
  // staged a cell a short address may live in. No short item under them is in `short_items`:
  // their cells are committed as staged (quorvane/memory/tavek/view.h).
  std::set<std::string, std::less<>> raw_groups;

  bool empty() const { return sets.empty() && deletes.empty() && short_items.empty(); }
  bool deleted(std::string_view key) const { return !deletes.empty() && deletes.contains(key); }
  // Whether `key` is a cell of a short item above: the full key of one, or the 10-byte key of
  // one (any 10-byte key that one of those full keys begins with).
  bool short_item_cell(std::string_view key) const {
    if (short_items.empty()) return false;
    if (key.size() == kItemKeyLength) return short_items.contains(key);
    if (key.size() != kItemKeyShortLength) return false;
    const auto it = short_items.lower_bound(key);
    return it != short_items.end() && key_text(it->first).starts_with(key);
  }
  // Whether a short item's full key begins with `prefix`, or `prefix` with its 10-byte key.
  bool stages_short_items_under(std::string_view prefix) const {
    if (short_items.empty()) return false;
    const std::string_view head = prefix.substr(0, std::min(prefix.size(), kItemKeyShortLength));
    const auto it = short_items.lower_bound(head);
    return it != short_items.end() && key_text(it->first).starts_with(head);
  }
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
