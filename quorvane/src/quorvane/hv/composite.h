// The bundling composites: Set and Sequence (bundles marked with a marker Sparkle), Octopus
// (a key-value map bundled as key-bound values) and Dart (a directed link from a tail to a
// head). All four are lazy, immutable values over a LazyNode: building or powering one
// computes nothing; the node's recipe computes the content on first read. Operations that
// derive a changed value return a new value and leave the receiver as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvane/hv/lazy_node.h"
#include "quorvane/hv/part_list.h"
#include "quorvane/hv/seed.h"
#include "quorvane/hv/sparse_segmented.h"

namespace quorvane::hv {

class HyperBinaryKind;

// A set marker bound with the equal-weight bundle of the members (seeded by the Set's seed).
struct Set {
  PartList members;  // in the order supplied; empty only after a zero power
  NodeRef node;

  // `Set::new`: a pending node with the model, seed and exponent as passed; checks nothing
  // (a member of another model stops the recipe when it runs; Stops: "model mismatch").
  static Set make(Model model, Seed128 seed, PartList members, int32_t numerator, int32_t denominator);
  // make() under the first member's model, 1/1. Stops: "Set: no members" for an empty list.
  static Set from_members(Seed128 seed, std::vector<HyperBinaryKind> members);
  // A copy of member `index` (HyperBinaryKind::detached). Stops: "idx (<index>) out of range" at
  // or beyond the count.
  HyperBinaryKind member(uint64_t index) const;
  // The content with the set marker released (computed at once), under the node's seed: for
  // exponent 1/1 the equal-weight bundle of the members. An exponent is not undone.
  SparseSegmented unmasked() const;
  // The Set entry of HyperBinary::power: n = d (as passed) or a fixed identity gives a copy
  // sharing the node; otherwise the combined exponent (Exponent::product, with its stops)
  // rebuilds the Set from its members, or for a zero numerator gives a Set without members
  // over a node holding the identity under this seed.
  Set power(int64_t numerator, int64_t denominator) const;
  // Known hashes, then models, effective exponents, seed numbers and members (lazily).
  static bool equal_lazy(const Set& a, const Set& b);
};

// A sequence marker bound with the bundle of member i bound with step^(start + i); the
// position start + i wraps in 32 bits, which leaves the content unchanged (a step's power
// counts only modulo 2^b).
struct Sequence {
  PartList members;  // member i sits at position start + i
  NodeRef node;
  int32_t start = 0;
  // Set by reset() of a Sequence with an exponent other than 1/1 or without members (a zero
  // power): the content is then the powered old content bound with a step power, which no
  // Sequence of these members, start and exponent 1/1 holds, so its message cannot describe it.
  bool rebased_power = false;

  // `Sequence::new`: as Set::make, with start stored in the value and the recipe.
  static Sequence make(Model model, Seed128 seed, PartList members, int32_t start, int32_t numerator,
                       int32_t denominator);
  // make() under the first member's model. Stops: "Sequence: no members" for an empty list.
  static Sequence from_members(Seed128 seed, int32_t start, std::vector<HyperBinaryKind> members);
  // As Set::member.
  HyperBinaryKind member(uint64_t index) const;
  // The Sequence rebased to `new_start`; the same value when new_start equals start.
  // Otherwise exponent 1/1 and content = the content of make(members, old start, old stored
  // exponent) bound with step^(new_start - start) (the difference taken in 32 bits, wrapping).
  // For exponent 1/1 that is the content of the Sequence built at new_start; for a zero power
  // (no members) it is the sequence marker bound with that step power. Any other exponent, or
  // no members, marks the result rebased_power.
  static Sequence reset(Sequence seq, int32_t new_start);
  // Copies of the members followed by `more` (start kept, exponent 1/1).
  static Sequence append(Sequence seq, std::vector<HyperBinaryKind> more);
  // `more` followed by copies of the members; start - count(more), wrapping; exponent 1/1.
  static Sequence prepend(Sequence seq, std::vector<HyperBinaryKind> more);
  // As Set::unmasked, with the sequence marker.
  SparseSegmented unmasked() const;
  // As Set::power; start kept (0 for a zero power).
  Sequence power(int64_t numerator, int64_t denominator) const;
  // As Set::equal_lazy, starts compared as well; a rebased_power Sequence is lazily equal only to
  // a copy sharing its node (or to a value of the same known hash).
  static bool equal_lazy(const Sequence& a, const Sequence& b);
};

// The equal-weight bundle of the values, value i bound with the key Sparkle of key i.
struct Octopus {
  std::vector<Pod> keys;  // key i belongs to value i
  PartList values;
  NodeRef node;

  // `Octopus::new`: a pending node with the model, seed and exponent as passed; only the
  // pairing is checked (a key or value without its pair has nothing to bind with).
  // Stops: "Octopus: mismatched keys-values" for lists of different lengths.
  static Octopus make(Model model, Seed128 seed, std::vector<Pod> keys, PartList values, int32_t numerator,
                      int32_t denominator);
  // make() under the first value's model, 1/1. Stops: "Octopus: no values" for no value;
  // "Octopus: mismatched keys-values" (key count, value count) for different counts.
  static Octopus from_members(Seed128 seed, std::vector<Pod> keys, std::vector<HyperBinaryKind> values);
  // The value of the first key whose seed equals key.seed; nullptr when none. Valid while the
  // Octopus lives unchanged.
  const HyperBinaryKind* value_by_key(const Pod& key) const;
  // As Set::power, with keys and values.
  Octopus power(int64_t numerator, int64_t denominator) const;
  // Known hashes, models, effective exponents, seed numbers, key seeds, then values (lazily).
  static bool equal_lazy(const Octopus& a, const Octopus& b);
};

// The inverse of the tail bound with the head: binding the tail with the Dart gives the head.
class Dart {
 public:
  NodeRef node;  // the tail's model, the Dart's seed, exponent always 1/1

  // `Dart::new`: the model is the tail's; a pending node; checks nothing (a head of another
  // model stops the recipe; Stops: "model mismatch").
  static Dart make(Seed128 seed, HyperBinaryKind tail, HyperBinaryKind head);
  static Dart from_tail_head(Seed128 seed, HyperBinaryKind tail, HyperBinaryKind head);

  const HyperBinaryKind& tail() const { return ends[0]; }
  const HyperBinaryKind& head() const { return ends[1]; }

  // The Dart entry of HyperBinary::power: n = d or a fixed identity gives a copy; 0/d the
  // identity under this seed with identity Sparkles as ends; n > 0 a Dart of the powered ends;
  // n < 0 the ends swapped and powered by -n. Stops: "hv::Exponent::new: numerator out of
  // range" for INT64_MIN, which has no negation.
  Dart power(int64_t numerator, int64_t denominator) const;
  // Known hashes; fixed identities only equal each other; then models, effective exponents,
  // tails and heads (lazily). The Darts' seeds are not compared.
  static bool equal_lazy(const Dart& a, const Dart& b);

  Dart(NodeRef node, HyperBinaryKind tail, HyperBinaryKind head);

  // The tail and the head, in that order; copies and the recipe share them.
  PartList ends;
};

// Display forms.
void display(std::string& sink, const Set& s);
void display(std::string& sink, const Sequence& s);
void display(std::string& sink, const Octopus& o);
void display(std::string& sink, const Dart& d);

}  // namespace quorvane::hv
