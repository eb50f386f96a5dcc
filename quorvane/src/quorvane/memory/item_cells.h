// Where a chunk's address keeps its item cell: the one place that turns an address into cell
// keys, which every read, write and deletion of an item by its address goes through (the chunk
// reads and writes of operations.h and chunk_write.h, the item selectors, the stores' delete),
// so that two addresses never share a cell and each operation acts on the asked address alone.
//
// An address is (domain id, pod seed). When both low halves are non-zero its one key is its
// 18-byte ItemMemoryKey, which no other address has. Otherwise (a short address) it has two
// keys: its 10-byte ItemMemoryKey, which holds the high halves only and so is the same for every
// short address that agrees in them (its twins), and its full 18-byte key
// (ItemMemoryKey::full_vec), which is its own. A store written before full keys existed holds
// 10-byte cells only and answers the same under this rule for every address whose cell held its
// own chunk:
//   - the 10-byte cell is the address's while it holds the address's chunk (the chunk's code's
//     Domain id and Pod seed), and free while it holds no live cell;
//   - an address lives in the 10-byte cell when that is its, else in its full key when that has
//     a live cell, else nowhere;
//   - a write goes where the address lives, else to the 10-byte cell when it is free, else to the
//     full key; a 10-byte cell that a deletion staged in the view hides is not free, since the
//     deletion would remove the write at commit;
//   - a deletion removes the address's cells and no other.
// An address holds one cell at most. A second one, its full key beside the 10-byte cell it lives
// in, is left only by a raw write or by a store written before commits re-ran this rule (below):
// reads pass it over (SecondCells), and the address's next write or deletion removes it.
// A 10-byte cell whose value does not read as a chunk cannot tell whose it is: it counts as the
// asked address's when the full key holds nothing, so reads report it as they always did, and a
// write replaces it.
//
// All reads go through the view, so a mutable view's reads see its staging. Each write and
// deletion of a short address is also told to the view (MutableSubstrateView::note_short_item),
// so that a store whose commits can meet other writers' re-runs it at commit against what is
// committed then. Such a view answers a short address it staged from what it staged last, and
// any other short address from the store as committed (SubstrateView::staged_item,
// read_at_once, scan_items); a read of an address looks at its two cells in one state of the
// store. Writes and deletions place cells by the view's staged cells as they stand, which is
// exact in a commit that no other writer overlapped, and re-placed in one that was. They tell
// the view that the cells they stage are theirs, and for which address
// (MutableSubstrateView::staging_short_item): any other set or deletion of a cell is a raw write,
// which the view commits as staged in that cell alone and places the items around. Every
// function here stops as ItemMemoryKey does ("ItemMemoryKey: unsupported model <name>") on a
// view of model 4 or 5.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "quorvane/memory/chunk.h"
#include "quorvane/memory/key_matcher.h"
#include "quorvane/memory/substrate.h"

namespace quorvane::memory {

// The live cell an address lives in: its key and value.
struct ItemCell {
  base::Bytes key;
  base::Bytes value;

  // The chunk the cell holds, with decode_stored_chunk's errors.
  Result<Chunk> chunk() const { return decode_stored_chunk(value); }
};

// The cell where the address lives, or nothing (a short address: as the view answers it, see
// above). The view's get errors are returned.
Result<std::optional<ItemCell>> find_item(const SubstrateView& view, uint64_t domain_id, uint64_t pod_seed);

// Whether the address lives in a live cell. Never fails: a read error counts as absent.
bool item_exists(const SubstrateView& view, uint64_t domain_id, uint64_t pod_seed);

// Stages `value` with `expires_at` (as MutableSubstrateView::set takes it) as the address's item
// cell, by the write rule above. A write into a free 10-byte cell is read back; when a staged
// deletion hides it, the value is staged at the full key instead (the hidden set stays staged
// and goes with the deletion at commit). An address that lives in its 10-byte cell also has its
// full key deleted, should it hold a second cell. The errors of the view's get, set and del are
// returned.
Status stage_item(MutableSubstrateView& view, uint64_t domain_id, uint64_t pod_seed, base::ByteView value,
                  int64_t expires_at = 0);

// Stages the deletion of the address's cells: its 10-byte cell only when the address lives
// there, and its full key. An address that lives nowhere stages nothing, but is told to a view
// that keeps short addresses apart when that view reads it in a cell its staging holds for a
// twin (another writer put it there since). The errors of the view's get and del are returned.
Status delete_item(MutableSubstrateView& view, uint64_t domain_id, uint64_t pod_seed);

// Tells the second cells of a scan of item cells (a short address's full key while the address
// lives in its 10-byte cell), which the scan passes over so that each address reads as one chunk
// (SubstrateView::scan_items). Only for the full key of a short address is its 10-byte cell read
// (`read_shared`, as the scan reads it: one state of the store, the same staging), once for all
// the full keys that share it and come one after another, as in key order; every other key costs
// a look at its length and at most 8 of its bytes. A 10-byte cell that cannot be read or
// decoded shadows nothing.
class SecondCells {
 public:
  // `read_shared` must outlive this: a named callable, not a temporary one (ReadCell refers to
  // it).
  SecondCells(Model model, ReadCell read_shared);
  // Whether the live cell at `key`, which the scan visits next, is a second cell. Inline: an
  // item scan asks it of every cell.
  bool second(base::ByteView key) {
    return key.size() == kItemKeyLength && ItemMemoryKey::has_short_low_halves(key) && second_full(key);
  }

 private:
  bool second_full(base::ByteView key);

  uint8_t letter_;  // the model's, 0 for a model without keys
  ReadCell read_shared_;
  // The last 10-byte cell read: its key's 8 id bytes as read in place, and its owner.
  std::optional<uint64_t> shared_ids_;
  std::optional<std::pair<uint64_t, uint64_t>> owner_;
};

// Selects the item keys (10 or 18 bytes) of a model that may belong to one domain: the walk
// covers the keys that begin with the model's item prefix and the domain id's top 16 bits, and
// skips, never stops at, the keys of other domains. An 18-byte key holds the whole domain id
// and is compared in full; a 10-byte key holds its high half only, so a caller that needs the
// domain's items alone compares the domain id of the chunk in a 10-byte cell (see
// holds_whole_domain).
// Stops: "ItemMemoryKey: unsupported model <name>" for a model other than 1-3.
class DomainItemKeys final : public KeyMatcher {
 public:
  DomainItemKeys(Model model, uint64_t domain_id);
  base::ByteView seek_key() const override { return prefix_; }
  bool matches(base::ByteView key) const override;
  bool stops_at_mismatch() const override { return false; }
  base::ByteView prefix() const override { return prefix_; }
  std::optional<base::ByteView> exact_key() const override { return std::nullopt; }

  // Whether a key this matcher selects names the domain id in full (an 18-byte key).
  static bool holds_whole_domain(base::ByteView key);

 private:
  uint64_t domain_id_;
  base::Bytes prefix_;
};

}  // namespace quorvane::memory
