// Value operators: thin builders of lazily computed composites under the zero seed.
//
//   bind      the Knot of the values (content: per-segment sum of offsets modulo 2^b)
//   bundle    the Parcel of the values without weights (content: an equal-weight bundle)
//   inverse   the power -1 (content: every offset negated; x bound with it is the identity)
//   release   the Dart from a role to a composite (content: composite bound with role^-1)
//   replace_single, replace, template_role, template_: replacement by Darts
//
// Nothing is computed when an operator runs; the composite computes its content on first
// read. Every composite these operators create carries the zero seed (Seed128::zero()),
// except the Parcels of `bundle`, `replace` and `template_`, which take the given seed.
// Failures are the stops of the composites. Stops: "Knot: no parts", "no members?",
// "inconsistent model".
#pragma once

#include <vector>

#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/hyper_binary.h"
#include "quorvane/hv/seed.h"

namespace quorvane::hv {

// A pair of values: `old_value` is replaced by `new_value`.
struct Replacement {
  HyperBinaryKind old_value;
  HyperBinaryKind new_value;
};

// Knot::make(zero seed, values).
Knot bind(std::vector<HyperBinaryKind> values);
// The Knot of [a, b] under the zero seed, as a value.
HyperBinaryKind bind_pair(HyperBinaryKind a, HyperBinaryKind b);
// Parcel::from_members(seed, values).
Parcel bundle(Seed128 seed, std::vector<HyperBinaryKind> values);
// x.power(-1, 1): a value of x's kind (a Learner gives its learned vector inverted, a core).
HyperBinaryKind inverse(const HyperBinary& x);
// Dart::make(zero seed, tail = copy of role, head = copy of composite).
Dart release(const HyperBinary& composite, const HyperBinary& role);
// Knot::make(zero seed, [copy of tmpl, Dart(zero seed, old, new)]): tmpl bound with new and
// with the inverse of old.
Knot replace_single(const HyperBinary& tmpl, const HyperBinary& old_value, const HyperBinary& new_value);
// Every replacement, in order, as the Dart value Dart::make(zero seed, old, new).
std::vector<HyperBinaryKind> replacement_darts(std::vector<Replacement> reps);
// Knot::make(zero seed, [copy of tmpl, Parcel::build(seed, checked darts, no weights)]).
Knot replace(const HyperBinary& tmpl, Seed128 seed, std::vector<Replacement> reps);
// The Knot of [role, role] under the zero seed (the role's offsets doubled), as a value.
HyperBinaryKind template_role(const HyperBinary& role);
// Parcel::build(seed, checked template_role of every role, no weights); `template`.
Parcel template_(Seed128 seed, std::vector<HyperBinaryKind> roles);

}  // namespace quorvane::hv
