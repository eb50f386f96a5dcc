/*
 * Assembles Knots, Darts and Parcels from the given values, leaving their content to be computed
 * later. Operands taken by reference are copied through to_kind, while those taken by value are
 * moved into the composite. The replacement operators nest these pieces: Darts go into a Knot
 * directly, or first into a Parcel.
 */
#include "quorvane/hv/operators.h"

#include <optional>

namespace quorvane::hv {

namespace {

std::vector<HyperBinaryKind> pair_of(HyperBinaryKind a, HyperBinaryKind b) {
  std::vector<HyperBinaryKind> v;
  v.reserve(2);
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}

// The Knot of [role, role] under the zero seed: the role bound with itself.
HyperBinaryKind doubled(HyperBinaryKind role) {
  // Cloned in its own statement because role is moved from in the next one, where argument
  // evaluation order is unspecified.
  HyperBinaryKind twin = role.clone();
  return Knot::make(Seed128::zero(), pair_of(std::move(twin), std::move(role)));
}

}  // namespace

Knot bind(std::vector<HyperBinaryKind> values) { return Knot::make(Seed128::zero(), std::move(values)); }

HyperBinaryKind bind_pair(HyperBinaryKind a, HyperBinaryKind b) {
  return Knot::make(Seed128::zero(), pair_of(std::move(a), std::move(b)));
}

Parcel bundle(Seed128 seed, std::vector<HyperBinaryKind> values) {
  return Parcel::from_members(std::move(seed), std::move(values));
}

HyperBinaryKind inverse(const HyperBinary& x) { return x.power(-1, 1); }

Dart release(const HyperBinary& composite, const HyperBinary& role) {
  return Dart::make(Seed128::zero(), role.to_kind(), composite.to_kind());
}

// Per segment the result is tmpl - old + new modulo 2^b. With b = 8, a template offset of 10, old
// 10 and new 200 give 200.
Knot replace_single(const HyperBinary& tmpl, const HyperBinary& old_value, const HyperBinary& new_value) {
  HyperBinaryKind dart = Dart::make(Seed128::zero(), old_value.to_kind(), new_value.to_kind());
  return Knot::make(Seed128::zero(), pair_of(tmpl.to_kind(), std::move(dart)));
}

std::vector<HyperBinaryKind> replacement_darts(std::vector<Replacement> reps) {
  std::vector<HyperBinaryKind> darts;
  darts.reserve(reps.size());
  for (auto& r : reps) darts.emplace_back(Dart::make(Seed128::zero(), std::move(r.old_value), std::move(r.new_value)));
  return darts;
}

Knot replace(const HyperBinary& tmpl, Seed128 seed, std::vector<Replacement> reps) {
  std::vector<HyperBinaryKind> darts = Parcel::check_members(replacement_darts(std::move(reps)));
  HyperBinaryKind parcel = Parcel::build(std::move(seed), std::move(darts), std::nullopt);
  return Knot::make(Seed128::zero(), pair_of(tmpl.to_kind(), std::move(parcel)));
}

// Doubling leaves one copy of the role behind after a replacement: role + role - role + value is
// the role bound with the value.
HyperBinaryKind template_role(const HyperBinary& role) { return doubled(role.to_kind()); }

Parcel template_(Seed128 seed, std::vector<HyperBinaryKind> roles) {
  std::vector<HyperBinaryKind> mapped;
  mapped.reserve(roles.size());
  for (auto& role : roles) mapped.push_back(doubled(std::move(role)));
  return Parcel::build(std::move(seed), Parcel::check_members(std::move(mapped)), std::nullopt);
}

}  // namespace quorvane::hv
