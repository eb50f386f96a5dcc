// Saturating conversions from double to integers: no value, NaN or infinity included, is
// undefined behaviour.
#pragma once

#include <cmath>
#include <cstdint>

namespace base {

// trunc(x) as an unsigned 64-bit integer: NaN and anything below 1 give 0, anything at or
// above 2^64 gives the largest value.
inline uint64_t saturating_u64(double x) {
  if (!(x > 0.0)) return 0;                       // NaN, zero, negative
  if (x >= 18446744073709551616.0) return UINT64_MAX;  // 2^64
  return static_cast<uint64_t>(x);
}

// trunc(x) as a signed 64-bit integer: NaN gives 0, values beyond the range the nearest limit.
inline int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return INT64_MAX;   // 2^63
  if (x <= -9223372036854775808.0) return INT64_MIN;  // -2^63 is exact
  return static_cast<int64_t>(x);
}

// round(x) half away from zero, then saturating_u64.
inline uint64_t round_saturating_u64(double x) { return saturating_u64(std::round(x)); }

}  // namespace base
