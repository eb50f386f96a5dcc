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
// (nothing), whether the write was staged at the address's 10-byte key, and when: the
// staging's count of item writes and raw writes (Staging::writes) after it; and the count after
// its last item write or deletion that staged a set or deletion of its 10-byte key (0: none).
struct ShortItem {
  std::optional<StagedCell> cell;
  bool shared = false;
  uint64_t write = 0;
  uint64_t shared_write = 0;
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

// What became of a short item (ShortItem) since the item-cell rule staged it, by the raw writes
// (sets and deletions the rule did not stage) of the staging after it:
//   Kept: none of its cells (its 10-byte key, its full key) was written raw since; reads answer
//     the address from the item, and a commit that other writers overlapped places it again;
//   Exempt: one of its cells other than the one its value went to was written raw since; reads
//     answer the address from its cells as they stand, and such a commit places it again;
//   Replaced: the cell its value went to was written raw since, which replaced the value; reads
//     answer the address from its cells, and no commit places it again.
enum class ItemFate { Kept, Exempt, Replaced };

using KeyMap = std::map<std::string, uint64_t, std::less<>>;

// Keys are byte strings held as std::string, whose order is that of unsigned bytes, a proper
// prefix first: the storage engine's key order.
struct Staging {
  std::map<std::string, StagedCell, std::less<>> sets;
  std::set<std::string, std::less<>> deletes;  // a key may be in both; it then reads as absent
  // The items of short addresses the item-cell rule wrote or deleted in this staging, by the
  // address's full key (ItemMemoryKey::full_vec), so that the twins of one 10-byte key come
  // together, in key order. Their cells in `sets` and `deletes` place them in a commit that no
  // other writer overlapped under their 10-byte key; otherwise commit places them again
  // (quorvane/memory/tavek/view.h).
  std::map<FullKey, ShortItem, FullKeyOrder> short_items;
  // The cells short addresses may live in (10-byte item keys, 18-byte ones with a zero low half)
  // that a raw write staged, by the count of writes at the last one. A raw set that a staged
  // deletion hides changes nothing and is not counted. These cells commit as staged, whoever
  // committed meanwhile: a 10-byte cell with the rule's later writes in it, which the view's
  // reads of its twins see; a full key only until the rule writes it for its address.
  KeyMap raw_cells;
  // The 10-byte cells the item-cell rule staged a set or a deletion in, by the full key of the
  // address it staged it for last. Kept from the first raw write on (note_raw_cell), which is
  // when an item's fate may tell its cells apart from its twins'; until then every such cell is
  // a kept item's.
  std::map<std::string, FullKey, std::less<>> shared_rule_cells;
  uint64_t writes = 0;  // the item writes and raw writes above, counted

  // Notes a raw write of `key`, a cell a short address may live in, as the latest write.
  void note_raw_cell(std::string_view key) {
    if (raw_cells.empty()) {
      // The owners of the 10-byte cells the rule staged so far: for each, its item that staged
      // it last.
      KeyMap last;
      for (const auto& [full, item] : short_items) {
        if (item.shared_write == 0) continue;
        const std::string_view shared = key_text(full).substr(0, kItemKeyShortLength);
        auto [at, fresh] = last.try_emplace(std::string(shared), item.shared_write);
        if (!fresh && at->second > item.shared_write) continue;
        at->second = item.shared_write;
        shared_rule_cells.insert_or_assign(at->first, full);
      }
    }
    raw_cells.insert_or_assign(std::string(key), ++writes);
  }

  bool empty() const { return sets.empty() && deletes.empty() && short_items.empty(); }
  bool deleted(std::string_view key) const { return !deletes.empty() && deletes.contains(key); }

  ItemFate fate(const FullKey& full, const ShortItem& item) const {
    if (raw_cells.empty()) return ItemFate::Kept;
    const bool shared_since = raw_since(key_text(full).substr(0, kItemKeyShortLength), item.write);
    const bool full_since = raw_since(key_text(full), item.write);
    if (!shared_since && !full_since) return ItemFate::Kept;
    if (item.cell && (item.shared ? shared_since : full_since)) return ItemFate::Replaced;
    return ItemFate::Exempt;
  }
  bool kept(const FullKey& full, const ShortItem& item) const { return fate(full, item) == ItemFate::Kept; }
  // The kept item of the address whose full key is `full`, or null.
  const ShortItem* kept_item(std::string_view full) const {
    const auto it = short_items.find(full);
    return it != short_items.end() && kept(it->first, it->second) ? &it->second : nullptr;
  }

  // Whether `key` is a cell of a kept item that the item reads of other addresses read as
  // committed, past the staging: the full key of a kept item, or a 10-byte key the rule staged
  // last for a kept item and that no raw write staged.
  bool holds_apart(std::string_view key) const {
    if (short_items.empty()) return false;
    if (key.size() == kItemKeyLength) return kept_item(key) != nullptr;
    if (key.size() != kItemKeyShortLength) return false;
    // Without raw writes every item is kept, and the cell reads alike past the staging when no
    // rule staged it.
    if (raw_cells.empty()) return stages_short_items_under(key);
    const auto owner = shared_rule_cells.find(key);
    return owner != shared_rule_cells.end() && !raw_cells.contains(key) && kept_item(key_text(owner->second));
  }
  // Whether a short item's full key begins with `prefix`, or `prefix` with its 10-byte key.
  bool stages_short_items_under(std::string_view prefix) const {
    if (short_items.empty()) return false;
    const std::string_view head = prefix.substr(0, std::min(prefix.size(), kItemKeyShortLength));
    const auto it = short_items.lower_bound(head);
    return it != short_items.end() && key_text(it->first).starts_with(head);
  }

 private:
  bool raw_since(std::string_view key, uint64_t write) const {
    const auto it = raw_cells.find(key);
    return it != raw_cells.end() && it->second > write;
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
