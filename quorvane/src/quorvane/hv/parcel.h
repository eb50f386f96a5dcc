// Parcel: the weighted bundle of its parts (its "pearls"), computed lazily. With m equally
// weighted parts about 2^b/m segments come from each, chosen by a generator seeded with the
// Parcel's own seed, so its content is similar to every part. A Parcel doubles as a frame for
// the frame measures.
//
// Invariants: at least one part, all parts of the Parcel's model; weights, when present, pair
// one to one with the parts, are finite, not negative and (after Parcel::make) sum to 1.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvane/hv/error.h"
#include "quorvane/hv/lazy_node.h"
#include "quorvane/hv/part_list.h"
#include "quorvane/hv/seed.h"

namespace quorvane::hv {

class HyperBinaryKind;

struct Parcel {
  PartList parts;  // in bundling order
  std::optional<std::vector<double>> weights;
  NodeRef node;

  // `Parcel::new`: check_members, then build() with the normalised weights. Stops: "members
  // and weights mismatch" (both counts) for a weight count other than the part count; weights
  // that normalize_weights refuses stop with its message.
  static Parcel make(Seed128 seed, std::vector<HyperBinaryKind> parts, std::vector<double> weights);
  // build(seed, check_members(parts), no weights); the operator `bundle`.
  static Parcel from_members(Seed128 seed, std::vector<HyperBinaryKind> parts);
  // The list unchanged. Stops: "no members?" for an empty list; "inconsistent model" (both
  // models) for a part of another model than the first.
  static std::vector<HyperBinaryKind> check_members(std::vector<HyperBinaryKind> parts);
  // A pending node under the first part's model: the seed, exponent 1/1. Weights are used as
  // given: callers pass weights that check_weights accepts (the bundle gives a member whose
  // running target does not advance no segment).
  // REQUIRES: parts not empty (Stops: "no members?"); weights, when present, pair with the
  // parts (Stops: "members and weights mismatch").
  static Parcel build(Seed128 seed, std::vector<HyperBinaryKind> parts, std::optional<std::vector<double>> weights);

  // Success when every weight is finite and not negative and their sum (in list order, from
  // -0.0) is finite and above zero. Message readers call it before building a Parcel from
  // decoded weights. Error FailedPrecondition: "parcel weights must be finite and not
  // negative"; "parcel weights must have a finite sum above zero".
  static Status check_weights(std::span<const double> weights);
  // check_weights, then every weight divided by the sum.
  static Result<std::vector<double>> normalize_weights(std::vector<double> weights);

  // The Parcel entry of HyperBinary::power: as Knot::power, the parts powered in order (never
  // reversed) and the weights kept, so each segment comes from the same part as before.
  Parcel power(int64_t numerator, int64_t denominator) const;
  // Known hashes, models, effective exponents, seed numbers, weights (exactly), then parts.
  static bool equal_lazy(const Parcel& a, const Parcel& b);
};

// "🎁:" parts joined by " + ", "💪<e>" when the node exponent is shown.
void display(std::string& sink, const Parcel& p);

}  // namespace quorvane::hv
