/*
 * Reduces fractions to lowest terms in 128-bit arithmetic. All three ways to build an exponent
 * share one reduction, which returns a refusal message or null; `make` and `product` stop on a
 * refusal, while `checked` returns it as an error.
 */
#include "quorvane/hv/exponent.h"

#include <fmt/format.h>

#include "base/stop.h"

namespace quorvane::hv {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// Converts to unsigned before negating, since negating the smallest signed value would overflow.
u128 magnitude(i128 v) { return v < 0 ? u128(0) - u128(v) : u128(v); }

u128 gcd(u128 a, u128 b) {
  while (b != 0) {
    u128 r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// Lowest terms of n/d, or the message of the refusal.
const char* reduce(i128 n, i128 d, Exponent* out) {
  if (d == 0) return "hv::Exponent::new: zero denominator";
  u128 c = magnitude(d);
  bool negative = (n < 0) != (d < 0) && n != 0;
  u128 f = magnitude(n);
  // For n = 0 the gcd is c itself, so 0/5 becomes 0/1.
  u128 g = gcd(f, c);  // g >= 1 since c > 0
  f /= g;
  c /= g;
  // A negative numerator may reach 2^31, one more than a positive one. For 6/-4 the terms become 3
  // and 2, stored as -3/2.
  if (f > (negative ? u128(1) << 31 : (u128(1) << 31) - 1)) return "hv::Exponent::new: numerator out of range";
  if (c > (u128(1) << 31) - 1) return "hv::Exponent::new: denominator out of range";
  out->numerator = negative ? int32_t(-int64_t(f)) : int32_t(f);
  out->denominator = int32_t(c);
  return nullptr;
}

}  // namespace

Exponent Exponent::make(int64_t numerator, int64_t denominator) {
  Exponent e;
  if (const char* refusal = reduce(numerator, denominator, &e)) base::stop(refusal);
  return e;
}

Result<Exponent> Exponent::checked(int64_t numerator, int64_t denominator) {
  Exponent e;
  if (const char* refusal = reduce(numerator, denominator, &e)) return base::err(HvError::invalid_argument(refusal));
  return e;
}

Exponent Exponent::product(int64_t n1, int64_t d1, int64_t n2, int64_t d2) {
  Exponent e;
  // Two 64-bit factors multiply to at most 2^126 in magnitude, so neither product overflows.
  if (const char* refusal = reduce(i128(n1) * n2, i128(d1) * d2, &e)) base::stop(refusal);
  return e;
}

void display(std::string& sink, const Exponent& e) {
  if (e.denominator == 1)
    fmt::format_to(std::back_inserter(sink), "{}", e.numerator);
  else
    fmt::format_to(std::back_inserter(sink), "{}/{}", e.numerator, e.denominator);
}

}  // namespace quorvane::hv
