/*
 * Turns a seed, members and optional weights into a Parcel whose packed content waits in a recipe
 * on its node. make and from_members check their input and hand it to build, which ties list,
 * weights and node together; power returns there with the powered parts. Checking and normalising
 * weights share one helper, so both refuse the same lists.
 */
#include "quorvane/hv/parcel.h"

#include <cmath>
#include <span>
#include <utility>

#include "base/stop.h"
#include "quorvane/hv/bind.h"
#include "quorvane/hv/display.h"
#include "quorvane/hv/hyper_binary_kind.h"

namespace quorvane::hv {

namespace {

// The sum of the weights in list order from -0.0, once every weight and the sum are known to be
// sound.
Result<double> checked_weight_sum(std::span<const double> weights) {
  // An empty list leaves this at -0.0, which the test after the loop refuses as not above zero.
  double sum = -0.0;
  for (double w : weights) {
    if (!std::isfinite(w) || w < 0.0)
      return base::err(HvError::failed_precondition("parcel weights must be finite and not negative"));
    sum += w;
  }
  // Finite weights can still overflow together: two of 1e308 add up to infinity. Refusing a zero
  // sum keeps normalize_weights from dividing by zero.
  if (!std::isfinite(sum) || !(sum > 0.0))
    return base::err(HvError::failed_precondition("parcel weights must have a finite sum above zero"));
  return sum;
}

}  // namespace

std::vector<HyperBinaryKind> Parcel::check_members(std::vector<HyperBinaryKind> parts) {
  if (parts.empty()) base::stop("no members?");
  Model first = parts[0].model();
  for (const auto& p : parts) QV_CHECK_EQ(first, p.model(), "inconsistent model");
  return parts;
}

Status Parcel::check_weights(std::span<const double> weights) {
  QV_TRY_VOID(checked_weight_sum(weights));
  return {};
}

Result<std::vector<double>> Parcel::normalize_weights(std::vector<double> weights) {
  double sum = QV_TRY(checked_weight_sum(weights));
  // Weights 1 and 3 become 0.25 and 0.75.
  for (double& w : weights) w /= sum;
  return weights;
}

Parcel Parcel::make(Seed128 seed, std::vector<HyperBinaryKind> parts, std::vector<double> weights) {
  parts = check_members(std::move(parts));
  QV_CHECK_EQ(parts.size(), weights.size(), "members and weights mismatch");
  auto normalized = normalize_weights(std::move(weights));
  if (!normalized.ok()) base::stop(normalized.error().message);
  return build(std::move(seed), std::move(parts), std::move(normalized).value());
}

Parcel Parcel::from_members(Seed128 seed, std::vector<HyperBinaryKind> parts) {
  return build(std::move(seed), check_members(std::move(parts)), std::nullopt);
}

Parcel Parcel::build(Seed128 seed, std::vector<HyperBinaryKind> parts, std::optional<std::vector<double>> weights) {
  if (parts.empty()) base::stop("no members?");
  if (weights) QV_CHECK_EQ(parts.size(), weights->size(), "members and weights mismatch");
  Model model = parts[0].model();
  PartList list(std::move(parts));
  // The recipe captures its own copies of list and weights, so it stays usable after both are
  // moved into the Parcel below. It reads the seed from the node, where the seed's parts are
  // moved.
  Recipe recipe = [list, weights, model](const LazyNode& node) {
    return SparseSegmented::from_packed(model, node.domain(), node.pod(),
                                        bundle_offsets(model, node.seed128(), list, weights));
  };
  NodeRef node =
      LazyNode::with_recipe(model, std::move(seed.domain), std::move(seed.pod), Exponent(), std::move(recipe));
  return Parcel{std::move(list), std::move(weights), std::move(node)};
}

Parcel Parcel::power(int64_t numerator, int64_t denominator) const {
  if (numerator == denominator) return *this;
  const LazyNode& n = *node;
  if (!n.has_recipe() && n.is_fixed_identity()) return *this;
  // build stops on an empty list, so power zero makes its Parcel directly, with no parts and an
  // identity node.
  if (numerator == 0)
    return Parcel{{}, std::nullopt, identity_node(n)};
  std::vector<HyperBinaryKind> powered;
  powered.reserve(parts.size());
  for (const auto& p : parts) powered.push_back(p.power(numerator, denominator));
  return build(n.seed128(), std::move(powered), weights);
}

bool Parcel::equal_lazy(const Parcel& a, const Parcel& b) {
  if (known_hashes_prove(*a.node, *b.node)) return true;
  if (!same_node_terms(*a.node, *b.node)) return false;
  // A Parcel without weights differs from one that stores equal weights. Stored weights must match
  // exactly: 1, 3 and 2, 6 both pass through make as 0.25, 0.75 and agree.
  if (a.weights.has_value() != b.weights.has_value()) return false;
  if (a.weights) {
    if (a.weights->size() != b.weights->size()) return false;
    for (size_t i = 0; i < a.weights->size(); ++i)
      if (!((*a.weights)[i] == (*b.weights)[i])) return false;
  }
  return members_equal_lazy(a.parts, b.parts);
}

void display(std::string& sink, const Parcel& p) {
  sink += glyph::kParcel;
  sink += ":";
  for (size_t i = 0; i < p.parts.size(); ++i) {
    if (i) sink += " + ";
    display(sink, p.parts[i]);
  }
  const Exponent& e = p.node->stored_exponent();
  if (e.numerator != 0 && !e.is_one()) {
    sink += glyph::kExponent;
    display(sink, e);
  }
}

}  // namespace quorvane::hv
