#include "quorvane/hv/types/power_fit.h"

#include <optional>
#include <vector>

namespace quorvane::hv::types {

namespace {

using Steps = std::span<const PowerStep>;

HvError out_of_range() { return HvError::failed_precondition("exponent out of range"); }

// Exponent::product without the stop: nothing when the reduced terms do not fit.
std::optional<Exponent> product(int64_t n1, int64_t d1, int64_t n2, int64_t d2) {
  int64_t n = 0, d = 0;
  if (__builtin_mul_overflow(n1, n2, &n) || __builtin_mul_overflow(d1, d2, &d)) return std::nullopt;
  Result<Exponent> e = Exponent::checked(n, d);
  if (!e.ok()) return std::nullopt;
  return *e;
}

// A bare core, or a Learner's learned vector: apply_exponent reduces the power, records its
// product with the core's exponent, and power() leaves the result at 1/1.
Status check_core(Exponent own, Steps steps) {
  for (const PowerStep& s : steps) {
    if (!Exponent::checked(s.numerator, s.denominator).ok()) return out_of_range();
    if (!product(s.numerator, s.denominator, own.numerator, own.denominator)) return out_of_range();
    own = Exponent();
  }
  return {};
}

Status check_sparkle(const LazyNode& node, Steps steps) {
  bool recipe = node.has_recipe();
  Exponent own = node.stored_exponent();
  for (const PowerStep& s : steps) {
    if (s.numerator == s.denominator) continue;
    if (recipe && s.numerator == 0) {
      // The identity carrying the seed, in a node without recipe.
      recipe = false;
      own = Exponent();
      continue;
    }
    // Without recipe the stored core is powered at once (apply_exponent).
    if (!recipe && !Exponent::checked(s.numerator, s.denominator).ok()) return out_of_range();
    std::optional<Exponent> e = product(s.numerator, s.denominator, own.numerator, own.denominator);
    if (!e) return out_of_range();
    own = *e;
  }
  return {};
}

// Cyclone, Set, Sequence and Octopus: the exponents combine; the members are not powered.
Status check_combining(const LazyNode& node, Steps steps) {
  if (node.is_fixed_identity()) return {};
  Exponent own = node.stored_exponent();
  for (const PowerStep& s : steps) {
    if (s.numerator == s.denominator) continue;
    std::optional<Exponent> e = product(s.numerator, s.denominator, own.numerator, own.denominator);
    if (!e) return out_of_range();
    if (e->numerator == 0) return {};  // the fixed identity, which later powers return unchanged
    own = *e;
  }
  return {};
}

Status check(const HyperBinaryKind& value, Steps steps, bool whole);

// Knot and Parcel pass every power to each part; a zero power leaves the identity.
Status check_parts(const LazyNode& node, const std::vector<HyperBinaryKind>& parts, Steps steps, bool whole) {
  if (node.is_fixed_identity()) return {};
  std::vector<PowerStep> passed;
  for (const PowerStep& s : steps) {
    if (s.numerator == s.denominator) continue;
    if (s.numerator == 0) {
      whole = false;  // the powered parts do not outlive the zero power
      break;
    }
    passed.push_back(s);
  }
  if (passed.empty()) return {};
  for (const HyperBinaryKind& p : parts) QV_TRY_VOID(check(p, passed, whole));
  return {};
}

// Both ends take every power (by its magnitude) and each negative one swaps them; the new
// Dart's recipe inverts its new tail.
Status check_dart(const Dart& value, Steps steps, bool whole) {
  if (value.node->is_fixed_identity()) return {};
  std::vector<PowerStep> passed;
  bool swapped = false;
  bool zero = false;
  for (const PowerStep& s : steps) {
    if (s.numerator == s.denominator) continue;
    if (s.numerator == 0) {
      zero = true;  // identity ends from here on; the powers so far still ran on the ends
      break;
    }
    if (s.numerator < 0) {
      if (s.numerator == INT64_MIN) return out_of_range();
      swapped = !swapped;
      passed.push_back({-s.numerator, s.denominator});
    } else {
      passed.push_back(s);
    }
  }
  if (passed.empty()) return {};
  const HyperBinaryKind& tail = swapped ? value.head() : value.tail();
  const HyperBinaryKind& head = swapped ? value.tail() : value.head();
  if (zero) {
    QV_TRY_VOID(check(head, passed, false));
    return check(tail, passed, false);
  }
  QV_TRY_VOID(check(head, passed, whole));
  // The new tail is a value of its own; its inverse is a temporary of the recipe.
  if (whole) QV_TRY_VOID(check(tail, passed, true));
  passed.push_back({-1, 1});
  return check(tail, passed, false);
}

// `whole`: every value inside the result must compute, not only the result's own content
// (a Dart's tail, for one, is never computed by the Dart's recipe, which inverts it).
Status check(const HyperBinaryKind& value, Steps steps, bool whole) {
  if (steps.empty()) return {};
  return visit_each_kind(
      value, [&](const SparseSegmented& c) { return check_core(c.exponent(), steps); },
      [&](const Learner&) { return check_core(Exponent(), steps); },
      [&](const Sparkle& s) { return check_sparkle(*s.node, steps); },
      [&](const Knot& k) { return check_parts(*k.node, k.parts, steps, whole); },
      [&](const Parcel& p) { return check_parts(*p.node, p.parts, steps, whole); },
      [&](const Dart& d) { return check_dart(d, steps, whole); },
      [&](const Set& s) { return check_combining(*s.node, steps); },
      [&](const Sequence& s) { return check_combining(*s.node, steps); },
      [&](const Octopus& o) { return check_combining(*o.node, steps); },
      [&](const Cyclone& c) { return check_combining(*c.node, steps); });
}

}  // namespace

Status check_powers(const HyperBinaryKind& value, Steps steps) { return check(value, steps, true); }
Status check_powers(const Knot& value, Steps steps) { return check_parts(*value.node, value.parts, steps, true); }
Status check_powers(const Parcel& value, Steps steps) { return check_parts(*value.node, value.parts, steps, true); }
Status check_powers(const Dart& value, Steps steps) { return check_dart(value, steps, true); }

}  // namespace quorvane::hv::types
