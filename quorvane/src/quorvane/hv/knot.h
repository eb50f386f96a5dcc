// Knot: the bind of its parts, computed lazily. Its content is the per-segment sum of all
// parts' offsets modulo 2^b, nearly orthogonal to every part; binding it with the inverses of
// all parts but one gives that one back. The Knot's own exponent is always 1/1: powering a
// Knot powers its parts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "quorvane/hv/lazy_node.h"
#include "quorvane/hv/part_list.h"
#include "quorvane/hv/seed.h"

namespace quorvane::hv {

class HyperBinaryKind;

struct Knot {
  // Stably sorted by descending exponent when built; expand() appends unsorted.
  PartList parts;
  NodeRef node;

  // `Knot::new`: build() under the first part's model. Stops: "Knot: no parts" for no part.
  static Knot make(Seed128 seed, std::vector<HyperBinaryKind> parts);
  // Sorts the parts (descending (numerator, denominator) of their exponents, stable) and
  // builds a pending node: the seed, exponent 1/1, `model`. Every part must have `model`,
  // else the recipe stops (Stops: "model mismatch").
  static Knot build(Model model, Seed128 seed, std::vector<HyperBinaryKind> parts);
  // The Knot with `more` appended (not sorted again) over a new node of the same seed and
  // model whose content equals make() over all parts. No part added: the Knot unchanged.
  // Computes nothing; an added part of another model stops the read (Stops: "model mismatch").
  static Knot expand(Knot knot, std::vector<HyperBinaryKind> more);

  // The Knot entry of HyperBinary::power: n = d shares the node; a fixed identity gives a
  // copy; n = 0 gives a Knot without parts holding the identity; otherwise the parts powered
  // in order (reversed for n < 0) rebuilt under the same seed.
  Knot power(int64_t numerator, int64_t denominator) const;
  // Known hashes, models, effective exponents, part counts, then parts pairwise (lazily).
  static bool equal_lazy(const Knot& a, const Knot& b);
};

// The packed buffer of every part's content, in order (empty for an identity).
// REQUIRES: every part has `model`; Stops: "model mismatch" otherwise.
std::vector<base::Bytes> collect_packed(Model model, const std::vector<HyperBinaryKind>& parts);

// "🪢{" parts joined by " x ", ",💪<e>" when the node exponent is shown, "}".
void display(std::string& sink, const Knot& k);

}  // namespace quorvane::hv
