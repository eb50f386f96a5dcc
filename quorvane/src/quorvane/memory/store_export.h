// Copying every live cell of one store into another: the body of `memory.export`.
#pragma once

#include <cstdint>

#include "quorvane/memory/substrate.h"

namespace quorvane::memory {

// Reads every live cell of `source` (items, index cells of both bands, and any other key) in key
// order through one read view, held only for that scan, then stages each in one mutable view of
// `dest` without an expiry (whatever expiry it had), committing after every
// kCellWritesPerInterruptPoll cells and at the end.
//
// An item of `dest`'s model is written by its address through the item-cell rule
// (quorvane/memory/item_cells.h), so that it never takes a cell another address of `dest`
// lives in: it replaces the address's chunk where the address lives in `dest`, else takes the
// free 10-byte cell or its full key. A source address's second cell (a full key beside the
// 10-byte cell it lives in) is not copied; a 10-byte cell that names no address it could hold
// (undecodable, or another address's chunk) is copied as it is only into a free cell. Every
// other cell is copied as it is, key and value.
//
// Returns the number of cells written: every live cell of `source` but the two kinds passed
// over above (so each item once). Nothing is written when the scan fails; a failure of a
// staged write leaves the batches before it committed, and a failed commit what the
// destination's commit leaves. Models are not compared: cells of another model are copied as
// they are and stay invisible to `dest`'s reads, whose keys carry its model letter. The errors
// of opening either view, of the scan, of the destination's reads and set, and of commit are
// returned unchanged.
//
// Interrupts (base/interrupt.h) are asked after every kCellWritesPerInterruptPoll cells the
// scan collects, and after each committed batch: Error Cancelled: "export interrupted". During
// the scan nothing is written; later the batches committed stay written, a leading part of the
// cells in key order. A model's index cells sort before its items, so every item written has
// all its index cells written too; an index cell whose item was not written is passed over by
// searches. A batch ends between cells, so an item is written whole and in one cell of `dest`.
// Both views are released on every path.
Result<uint64_t> export_cells(Substrate& source, Substrate& dest);

}  // namespace quorvane::memory
