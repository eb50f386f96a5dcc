// Copying every live cell of one store into another: the body of `memory.export`.
#pragma once

#include <cstdint>

#include "quorvane/memory/substrate.h"

namespace quorvane::memory {

// Reads every live cell of `source` (items, index cells of both bands, and any other key) in key
// order through one read view, held only for that scan, then stages each in one mutable view of
// `dest` without an expiry (whatever expiry it had) and commits; returns the number of cells.
// Nothing is written when the scan or a staged write fails; a failed commit leaves what the
// destination's commit leaves. Models are not compared: cells of another model stay invisible
// to `dest`'s reads, whose keys carry its model letter.
// The errors of opening either view, of the scan, of set and of commit are returned unchanged.
Result<uint64_t> export_cells(Substrate& source, Substrate& dest);

}  // namespace quorvane::memory
