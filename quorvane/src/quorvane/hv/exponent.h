// Exponent: the power a hypervector carries, a fraction of two signed 32-bit terms.
//
// Every rule that combines or reduces exponents goes through `Exponent::make`: the arithmetic
// is exact (128-bit), the result is in lowest terms with a positive denominator, and a result
// whose terms do not fit in 32 bits is refused instead of wrapping.
#pragma once

#include <cstdint>
#include <string>

#include "quorvane/hv/error.h"

namespace quorvane::hv {

struct Exponent {
  int32_t numerator = 1;
  int32_t denominator = 1;

  // The exponent numerator/denominator in lowest terms: the sign sits in the numerator, the
  // denominator is positive, 0/x gives 0/1. Stops: "hv::Exponent::new: zero denominator";
  // "hv::Exponent::new: numerator out of range" or "hv::Exponent::new: denominator out of
  // range" when a reduced term does not fit in 32 bits.
  static Exponent make(int64_t numerator, int64_t denominator);
  // The same rule returning the refusal as a record. Error InvalidArgument: the stop's message.
  static Result<Exponent> checked(int64_t numerator, int64_t denominator);
  // (n1 * n2) / (d1 * d2) by the rule of `make`, the products formed exactly: the combination
  // of a power with the exponent a value already carries. Stops as `make` does.
  static Exponent product(int64_t n1, int64_t d1, int64_t n2, int64_t d2);

  bool is_one() const { return numerator == 1 && denominator == 1; }

  friend bool operator==(const Exponent&, const Exponent&) = default;
};

// Display form: "n" when the denominator is 1, otherwise "n/d".
void display(std::string& sink, const Exponent& e);

}  // namespace quorvane::hv
