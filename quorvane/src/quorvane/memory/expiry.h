// Cell expiry, shared by both stores. A cell's expires_at counts microseconds since the Unix
// epoch; 0 or less never expires. A cell is live while expires_at <= 0 or expires_at >= now,
// with the wall clock read afresh for every check.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvane::memory {

// The wall clock in microseconds since the Unix epoch: whole seconds * 1,000,000 + the
// sub-second nanoseconds / 1000.
// Stops: "wall clock reads before the Unix epoch".
int64_t now_micros();

// The live rule; reads the clock only for a cell that can expire.
bool is_live(int64_t expires_at);
// The live rule against a given `now` (microseconds since the epoch).
inline bool is_live_at(int64_t expires_at, int64_t now) { return expires_at <= 0 || expires_at >= now; }

// The expiry `seconds` and `nanos` from now: (now_seconds + seconds) * 1,000,000 +
// now_nanoseconds / 1000 + nanos / 1000, held at the largest value rather than wrapping.
// Stops: as now_micros.
int64_t expiry_after(uint64_t seconds, uint32_t nanos);

// What a mutable view stages for a cell given `expires_at`: 0 with a positive default time to
// live t (seconds) becomes (now_seconds + t) * 1,000,000 + now_nanoseconds / 1000; anything
// else is kept. Reads the clock only when it applies.
int64_t effective_expiry(int64_t expires_at, std::optional<int32_t> default_ttl_secs);

}  // namespace quorvane::memory
