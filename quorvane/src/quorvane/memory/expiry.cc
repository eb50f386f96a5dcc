/*
 * Computes and tests cell expiry times from the wall clock, in microseconds. Sums too large for
 * int64_t are held at INT64_MAX, so a huge time to live cannot wrap into a time already past.
 */
#include "quorvane/memory/expiry.h"

#include "base/platform.h"
#include "base/stop.h"

namespace quorvane::memory {
namespace {

base::platform::EpochTime now() {
  std::optional<base::platform::EpochTime> t = base::platform::wall_clock_since_epoch();
  if (!t) [[unlikely]]
    base::stop("wall clock reads before the Unix epoch");
  return *t;
}

// seconds * 1,000,000 + nanos / 1000, held at the largest value rather than wrapping.
int64_t micros_at(uint64_t seconds, uint32_t nanos) {
  // Leaves room for 999999 further microseconds, so the sum below fits while nanos is under one
  // second.
  constexpr uint64_t kMaxSeconds = (uint64_t(INT64_MAX) - 999999) / 1000000;
  if (seconds > kMaxSeconds) return INT64_MAX;
  return int64_t(seconds * 1000000 + nanos / 1000);
}

}  // namespace

int64_t now_micros() {
  base::platform::EpochTime t = now();
  return micros_at(t.seconds, t.nanos);
}

bool is_live(int64_t expires_at) { return expires_at <= 0 || is_live_at(expires_at, now_micros()); }

int64_t expiry_after(uint64_t seconds, uint32_t nanos) {
  base::platform::EpochTime t = now();
  const uint64_t total = t.seconds + seconds;
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand.
  if (total < seconds) return INT64_MAX;
  const int64_t at = micros_at(total, t.nanos);
  // Each nanosecond part is cut to microseconds separately: 1500 on the clock plus 1500 here adds
  // 1 + 1 = 2, not 3.
  const int64_t extra = int64_t(nanos / 1000);
  return at > INT64_MAX - extra ? INT64_MAX : at + extra;
}

int64_t effective_expiry(int64_t expires_at, std::optional<int32_t> default_ttl_secs) {
  // Ruling out negative defaults also keeps the unsigned cast below from producing a huge value.
  if (expires_at != 0 || !default_ttl_secs || *default_ttl_secs <= 0) return expires_at;
  return expiry_after(uint64_t(*default_ttl_secs), 0);
}

}  // namespace quorvane::memory
