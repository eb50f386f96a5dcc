// The overlap kernel: the inner loop of every similarity query and near-neighbour search.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "quorvane/hv/model.h"

namespace quorvane::hv {

// The number of segments (0 to 2^b) whose offset is the same in `a` and `b`, two packed
// buffers of model `m`; an empty buffer reads as all offsets 0 (the identity), so two empty
// buffers give 2^b. Allocates nothing. Stops: "model mismatch" for a non-empty buffer of
// another size than the model's.
uint32_t overlap_offsets(Model m, base::ByteView a, base::ByteView b);

namespace detail {
// The same count without the run-time choice of wide vector code; for tests and figures.
uint32_t overlap_offsets_portable(Model m, base::ByteView a, base::ByteView b);
}  // namespace detail

}  // namespace quorvane::hv
