// Cyclone: a periodic vector. Before its exponent is applied every offset is a multiple of
// 2^b / period: drawn from the seed, or for the zero seed rising in a sawtooth along the
// segments. Building one computes nothing.
#pragma once

#include <cstdint>
#include <string>

#include "quorvane/hv/error.h"
#include "quorvane/hv/lazy_node.h"
#include "quorvane/hv/seed.h"

namespace quorvane::hv {

struct Cyclone {
  NodeRef node;
  // A power of two from 1 to 2^b for a Cyclone from `make`; 0 for the identity of a zero power.
  uint64_t period = 0;

  // `Cyclone::new`: build(model, seed, period, 1, 1). Error InvalidArgument: "period==0" for
  // period 0; "impossible periodic vector" for a period that does not divide 2^b.
  static Result<Cyclone> make(Model model, Seed128 seed, uint64_t period);
  // A pending node with the exponent exactly as passed; checks nothing.
  static Cyclone build(Model model, Seed128 seed, uint64_t period, int32_t numerator, int32_t denominator);

  // The Cyclone entry of HyperBinary::power: n = d (as passed) shares the node; a fixed
  // identity shares it too; otherwise the combined exponent rebuilds the Cyclone, or a zero
  // numerator gives period 0 over the identity carrying this seed.
  Cyclone power(int64_t numerator, int64_t denominator) const;
  // Known hashes, models, effective exponents, seed numbers, then periods.
  static bool equal_lazy(const Cyclone& a, const Cyclone& b);
};

// "🌀(p=<period>)", with ", sawtooth" for the zero seed and ", exp=<e>" unless exactly 1/1.
void display(std::string& sink, const Cyclone& c);

}  // namespace quorvane::hv
