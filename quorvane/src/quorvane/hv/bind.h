// Bind and bundle of whole values: the cores and contents that Knot, Parcel and the bundling
// composites compute with the buffer kernels of quorvane/hv/kernels/bind.h.
//
// Every function checks that each value has its model before it reads any content;
// Stops: "model mismatch" otherwise. Contents are read one value at a time, borrowed where
// they are cached.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/seed.h"
#include "quorvane/hv/sparse_segmented.h"

namespace quorvane::hv {

class HyperBinaryKind;

// One core: a copy under the given seed (buffer, hash and exponent kept). Otherwise the bind
// of all cores under the first core's model built by from_packed under the given seed,
// exponent 1/1. Stops: "bind: no operands" for no core; "model mismatch" for a core of
// another model.
SparseSegmented bind_direct(Domain domain, Pod pod, std::span<const SparseSegmented> cores);
// The same over cores read in place (none is copied unless there is only one).
SparseSegmented bind_direct_in_place(Domain domain, Pod pod, std::span<const SparseSegmented* const> cores);
// The bind of the contents of `values` (computed as needed, read one at a time without
// copying cached content) under `model`. Always a full-size buffer (all zeros for an empty
// list). Stops: "model mismatch" for a value of another model.
base::Bytes bind_contents(Model model, std::span<const HyperBinaryKind> values);

// The bundle of `members` (the kernel's BundleWriter). One member: a copy of its packed buffer
// (no generator, weights unread). A member that takes no segment is not computed. Stops:
// "model mismatch" for a member of another model; "members and weights mismatch" for weights,
// when given, that do not pair with the members.
base::Bytes bundle_offsets(Model model, const Seed128& seed, std::span<const HyperBinaryKind> members,
                           const std::optional<std::vector<double>>& weights);
// The equal-weight bundle built by from_packed under a copy of the seed.
SparseSegmented bundle_core(Model model, const Seed128& seed, std::span<const HyperBinaryKind> members);

}  // namespace quorvane::hv
