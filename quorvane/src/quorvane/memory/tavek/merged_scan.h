// The merged scan of the embedded store's views: the stored cells of one prefix range and the
// staged sets under the same prefix, walked together in ascending key order. A staged set wins
// over a stored cell of the same key; a key staged for deletion is absent from both.
#pragma once

#include "base/bytes.h"
#include "quorvane/memory/key_matcher.h"
#include "quorvane/memory/substrate.h"
#include "quorvane/memory/tavek/routing.h"
#include "quorvane/memory/tavek/staging.h"

namespace quorvane::memory::tavek {

// Hands every live cell of the keyspace `keyspace` that `matcher` selects under `prefix` (the
// matcher's prefix bytes) to `sink`, by the scan walk of quorvane/memory/substrate.h: a cell that is not live is skipped,
// the first live cell `matcher` rejects ends the scan (every matcher stops at a mismatch), a
// sink error ends it and is returned. The walk starts at the matcher's seek key: stored cells
// are those of `stored`, which must lie under `prefix` in that keyspace and not below the seek
// key; staged sets below it and those that route elsewhere are passed over (a one-byte prefix
// "8" of "items" lists no staged index cell). A stored value is decoded only when no
// staging hides it.
// With `seconds`, the second cells it tells are passed over (an item scan).
// Error: `stored`'s read failure; the sink's error. Stops: as StoredCells::value.
Status scan_merged(StoredCells& stored, const Staging& staging, KeyspaceKind keyspace, base::ByteView prefix,
                   const KeyMatcher& matcher, ScanSink& sink, SecondCells* seconds = nullptr);

// The same over the item cells of "items" (quorvane/memory/item_cells.h), but for the staging's
// short items, each of which is handed on as its latest staged write (or not at all, deleted)
// instead of the cells it has in the store: at the 10-byte key it shares with its twins when it
// holds that cell in the store as committed, or when it was staged there and that cell holds
// nothing in the store; otherwise at its full key. The staged sets and deletions of those cells
// are left out, so that the store's cells of every other address read as committed. A 10-byte
// key outside the walk (a seek key past it, a prefix longer than it) leaves its twins at the
// keys they were staged at. A stored 10-byte cell is decoded where twins of it were staged.
// Error and stops: as scan_merged.
Status scan_merged_items(StoredCells& stored, const Staging& staging, base::ByteView prefix, const KeyMatcher& matcher,
                         ScanSink& sink, SecondCells& seconds);

}  // namespace quorvane::memory::tavek
