// Whether powers of a value, and the later computation of the result's content, stay inside
// the 32-bit exponents the algebra can represent.
//
// The algebra combines exponents exactly and stops when a combined term does not fit in 32
// bits. A message reader must not build a value that would reach such a stop, neither while
// it applies the message's exponent (Knot, Parcel and Dart pass it down to their parts) nor
// later, when a Dart's recipe inverts its tail (a Dart inside a tail inverts its own ends in
// turn). This walks the value the way the powers and recipes would and reports the first
// combination that does not fit, computing nothing.
#pragma once

#include <cstdint>
#include <span>

#include "quorvane/hv/error.h"
#include "quorvane/hv/hyper_binary_kind.h"

namespace quorvane::hv::types {

// One application of HyperBinary::power.
struct PowerStep {
  int64_t numerator;
  int64_t denominator;
};

// Success when `value` can be raised by `steps` in order (each by HyperBinary::power) and
// every value of the result, the result itself and everything inside it (members, parts,
// ends), then computes its content without meeting an exponent out of range. The check is
// conservative: it may refuse a chain whose out-of-range term an identity result would have
// skipped. Error FailedPrecondition: "exponent out of range".
// REQUIRES: the same holds for `value` itself (for every value a reader returns), so no steps
// means success; every step's terms lie within [-2^31, 2^31] with a denominator not 0 (the
// readers' reduced exponents, their negations and -1/1 do).
Status check_powers(const HyperBinaryKind& value, std::span<const PowerStep> steps);
// The same for the composites that readers raise, without wrapping them in a kind value.
Status check_powers(const Knot& value, std::span<const PowerStep> steps);
Status check_powers(const Parcel& value, std::span<const PowerStep> steps);
Status check_powers(const Dart& value, std::span<const PowerStep> steps);

}  // namespace quorvane::hv::types
