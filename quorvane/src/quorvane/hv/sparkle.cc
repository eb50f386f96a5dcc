/*
 * Builds atomic vectors as lazy nodes whose recipe turns a seed into offsets on first read. The
 * factories differ only in how they obtain the pod and all pass through make with exponent 1/1,
 * except identity, which wraps a finished core. power prefers to build a new recipe from the same
 * seed and falls back to computing on the stored core when there is none.
 */
#include "quorvane/hv/sparkle.h"

#include "base/stop.h"
#include "quorvane/hv/display.h"
#include "quorvane/hv/rng.h"

namespace quorvane::hv {

Sparkle Sparkle::make(Model model, Domain domain, Pod pod, int32_t numerator, int32_t denominator) {
  RngHint hint = default_rng_hint();
  // The seed and exponent are read from the node, so the recipe holds only the hint (no
  // allocation of its own beside the node).
  Recipe recipe = [hint](const LazyNode& node) {
    const Model model = node.model();
    const Exponent e = node.stored_exponent();
    base::Bytes buffer = random_offsets(model, hint, node.domain().id, node.pod().seed);
    power_offsets(model, e.numerator, e.denominator, buffer);
    SparseSegmented core = SparseSegmented::from_packed(model, node.domain(), node.pod(), std::move(buffer));
    // from_packed drops an all-zero buffer and resets the exponent, so only a core that still has
    // offsets is given one.
    if (!core.is_identity()) core.set_exponent(e);
    return core;
  };
  return Sparkle{LazyNode::with_recipe(model, std::move(domain), std::move(pod), Exponent{numerator, denominator},
                                       std::move(recipe))};
}

Sparkle Sparkle::from_domain_pod(Model model, Domain domain, Pod pod) {
  return make(model, std::move(domain), std::move(pod), 1, 1);
}

Sparkle Sparkle::from_seed(Model model, Domain domain, uint64_t seed) {
  return make(model, std::move(domain), Pod::from_seed(seed), 1, 1);
}

Sparkle Sparkle::from_word(Model model, Domain domain, std::string_view word) {
  return make(model, std::move(domain), Pod::from_word(word), 1, 1);
}

Sparkle Sparkle::from_prewired(Model model, Domain domain, Prewired value) {
  return make(model, std::move(domain), Pod::from_prewired(value), 1, 1);
}

Sparkle Sparkle::identity(Model model) { return Sparkle{LazyNode::from_core(SparseSegmented::identity(model))}; }

Sparkle Sparkle::power(int64_t numerator, int64_t denominator) const {
  if (numerator == denominator) return *this;
  const LazyNode& n = *node;
  if (n.has_recipe()) {
    // Zero is handled here because a recipe with exponent 0/1 would stop in power_offsets when
    // first read.
    if (numerator == 0)
      return Sparkle{identity_node(n)};
    // Combining exponents avoids powering offsets that were already reduced. With 8-bit offsets,
    // 100 under 3/2 gives 150, but 3/1 first gives 300 mod 256 = 44, and halving that gives 22.
    Exponent e = Exponent::product(numerator, denominator, n.stored_exponent().numerator,
                                   n.stored_exponent().denominator);
    return make(n.model(), n.domain(), n.pod(), e.numerator, e.denominator);
  }
  SparseSegmented powered = n.materialize()->apply_exponent(numerator, denominator);
  return Sparkle{LazyNode::from_core(std::move(powered))};
}

bool Sparkle::equal_lazy(const Sparkle& a, const Sparkle& b) {
  if (known_hashes_prove(*a.node, *b.node)) return true;
  // False means equality was not proved, not that the contents differ. The identity flag is
  // compared too, since power with numerator 0 yields an identity that carries the same seed.
  return same_node_terms(*a.node, *b.node) && a.node->is_fixed_identity() == b.node->is_fixed_identity();
}

void display(std::string& sink, const Sparkle& s) {
  const LazyNode& n = *s.node;
  sink += glyph::kSparkle;
  sink += ":";
  bool domain_part = n.domain().id != 0;
  if (domain_part) {
    display(sink, n.domain());
    sink += ",";
  }
  if (n.pod().seed != 0)
    display(sink, n.pod());
  else
    sink += "IDENT";
  const Exponent& e = n.stored_exponent();
  // A comma precedes the exponent only when a domain was printed; otherwise the exponent follows
  // the pod directly.
  if (e.numerator != 0 && !e.is_one()) {
    if (domain_part) sink += ",";
    sink += glyph::kExponent;
    display(sink, e);
  }
}

}  // namespace quorvane::hv
