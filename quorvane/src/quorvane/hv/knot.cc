/*
 * Builds a bind of parts whose content is computed only when its node is read, and extends,
 * powers, compares and prints it. Construction meets in build, which orders the parts and captures
 * them in the node's recipe; power transforms the parts and goes back through build, while expand
 * defers its own build call into the new node's recipe.
 */
#include "quorvane/hv/knot.h"

#include <algorithm>
#include <numeric>

#include "base/stop.h"
#include "quorvane/hv/bind.h"
#include "quorvane/hv/display.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/kernels/bind.h"

namespace quorvane::hv {


Knot Knot::make(Seed128 seed, std::vector<HyperBinaryKind> parts) {
  if (parts.empty()) base::stop("Knot: no parts");
  // Read before the call below, whose arguments may be evaluated in any order, so the move could
  // empty the list first.
  Model model = parts[0].model();
  return build(model, std::move(seed), std::move(parts));
}

Knot Knot::build(Model model, Seed128 seed, std::vector<HyperBinaryKind> parts) {
  // Descending (numerator, denominator): a larger numerator first, then a larger denominator;
  // equal exponents keep their order.
  auto before = [](const Exponent& a, const Exponent& b) {
    if (a.numerator != b.numerator) return a.numerator > b.numerator;
    return a.denominator > b.denominator;
  };
  bool in_order = true;
  // Numerators are compared before denominators, not the fractions' values: 1/2 goes ahead of 1/1,
  // and 2/3 ahead of both. Equal neighbours count as in order.
  for (size_t i = 1; i < parts.size() && in_order; ++i) in_order = !before(parts[i].exponent(), parts[i - 1].exponent());
  if (!in_order) {
    // A snapshot gives the sort one fixed key per part; a LazyNode's effective exponent can turn
    // to 1/1 once its hash is known.
    std::vector<Exponent> exps;
    exps.reserve(parts.size());
    for (const auto& p : parts) exps.push_back(p.exponent());
    std::vector<size_t> order(parts.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return before(exps[a], exps[b]); });
    std::vector<HyperBinaryKind> sorted;
    sorted.reserve(parts.size());
    for (size_t i : order) sorted.push_back(std::move(parts[i]));
    parts = std::move(sorted);
  }
  PartList list(std::move(parts));
  Recipe recipe = [list, model](const LazyNode& node) {
    return SparseSegmented::from_packed(model, node.domain(), node.pod(), bind_contents(model, list));
  };
  NodeRef node =
      LazyNode::with_recipe(model, std::move(seed.domain), std::move(seed.pod), Exponent(), std::move(recipe));
  return Knot{std::move(list), std::move(node)};
}

std::vector<base::Bytes> collect_packed(Model model, const std::vector<HyperBinaryKind>& parts) {
  std::vector<base::Bytes> out;
  out.reserve(parts.size());
  for (const auto& p : parts) {
    QV_CHECK_EQ(model, p.model(), "model mismatch");
    ContentView content = p.content();
    out.emplace_back(content->packed().begin(), content->packed().end());
  }
  return out;
}

Knot Knot::expand(Knot knot, std::vector<HyperBinaryKind> more) {
  if (more.empty()) return knot;
  const LazyNode& n = *knot.node;
  Model model = n.model();
  std::vector<HyperBinaryKind> parts = knot.parts.copy();
  for (const auto& p : more) parts.push_back(p);
  PartList added(std::move(more));
  Recipe recipe = [model, old = knot.parts, added](const LazyNode& node) {
    Knot base = Knot::build(model, node.seed128(), old.copy());
    // Every added model is checked before any content is computed.
    for (const auto& p : added) QV_CHECK_EQ(model, p.model(), "model mismatch");
    BindAccumulator acc(model);
    {
      auto content = base.node->materialize();
      acc.add(content->packed());
    }
    for (const auto& p : added) {
      ContentView content = p.content();
      acc.add(content->packed());
    }
    return SparseSegmented::from_packed(model, node.domain(), node.pod(), acc.finish());
  };
  NodeRef node = LazyNode::with_recipe(model, n.domain(), n.pod(), Exponent(), std::move(recipe));
  return Knot{std::move(parts), std::move(node)};
}

Knot Knot::power(int64_t numerator, int64_t denominator) const {
  if (numerator == denominator) return *this;
  const LazyNode& n = *node;
  // This also catches the Knot without parts that a zero power returns, so build is not handed its
  // empty list.
  if (!n.has_recipe() && n.is_fixed_identity()) return *this;
  if (numerator == 0) return Knot{{}, identity_node(n)};
  std::vector<HyperBinaryKind> powered;
  powered.reserve(parts.size());
  for (const auto& p : parts) powered.push_back(p.power(numerator, denominator));
  // The stable sort in build keeps this reversal among equal exponents: A, B come out as B, A.
  if (numerator < 0) std::reverse(powered.begin(), powered.end());
  return build(n.model(), n.seed128(), std::move(powered));
}

bool Knot::equal_lazy(const Knot& a, const Knot& b) {
  const LazyNode& x = *a.node;
  const LazyNode& y = *b.node;
  if (known_hashes_prove(x, y)) return true;
  // Unknown or differing hashes prove nothing, so the structure decides. False does not mean
  // different contents: expand leaves its parts unsorted, so its result can differ pairwise from a
  // Knot made of the same parts.
  return x.model() == y.model() && x.exponent() == y.exponent() && members_equal_lazy(a.parts, b.parts);
}

void display(std::string& sink, const Knot& k) {
  sink += glyph::kKnot;
  sink += "{";
  for (size_t i = 0; i < k.parts.size(); ++i) {
    if (i) sink += " x ";
    display(sink, k.parts[i]);
  }
  // The stored exponent, unlike the effective one, stays the same when the hash becomes known.
  const Exponent& e = k.node->stored_exponent();
  if (e.numerator != 0 && !e.is_one()) {
    sink += ",";
    sink += glyph::kExponent;
    display(sink, e);
  }
  sink += "}";
}

}  // namespace quorvane::hv
