// Sparkle: the atomic hypervector, a pseudo-random vector fixed by a model and a Seed128
// (only the Domain id and the Pod seed count), optionally raised to an exponent. Building one
// computes nothing; the node's recipe draws the offsets on first read with the process's
// default generator choice, read when the Sparkle is built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quorvane/hv/lazy_node.h"
#include "quorvane/hv/seed.h"

namespace quorvane::hv {

struct Sparkle {
  NodeRef node;

  // `Sparkle::new`: a pending node with the exponent exactly as passed; checks nothing. Its
  // recipe draws random_offsets and applies power_offsets (numerator, denominator) as given
  // (so 0/1 stops on first read; Stops: "0th power?").
  static Sparkle make(Model model, Domain domain, Pod pod, int32_t numerator, int32_t denominator);
  // Exponent 1/1 with the given pod; the pod Pod::from_seed(seed); Pod::from_word(word);
  // Pod::from_prewired(value) (Stops: "cannot hash unknown prewired" for a value without
  // glyph).
  static Sparkle from_domain_pod(Model model, Domain domain, Pod pod);
  static Sparkle from_seed(Model model, Domain domain, uint64_t seed);
  static Sparkle from_word(Model model, Domain domain, std::string_view word);
  static Sparkle from_prewired(Model model, Domain domain, Prewired value);
  // The identity of `model` (empty domain and pod) in a node without recipe.
  static Sparkle identity(Model model);

  // The Sparkle entry of HyperBinary::power: n = d shares the node; with a recipe, 0/d gives
  // the identity carrying this seed, otherwise a new Sparkle with the combined exponent
  // (computed afresh from the seed); without recipe the stored core is powered at once.
  Sparkle power(int64_t numerator, int64_t denominator) const;
  // Provable equality without computing content.
  static bool equal_lazy(const Sparkle& a, const Sparkle& b);
};

// "✨:" then the domain part, the pod part ("IDENT" for seed 0) and the exponent part.
void display(std::string& sink, const Sparkle& s);

}  // namespace quorvane::hv
