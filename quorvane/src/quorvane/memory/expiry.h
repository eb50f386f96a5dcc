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

// What a mutable view stages for a cell given `expires_at`: 0 with a positive default time to
// live t (seconds) becomes (now_seconds + t) * 1,000,000 + now_nanoseconds / 1000; anything
// else is kept. Reads the clock only when it applies.
int64_t effective_expiry(int64_t expires_at, std::optional<int32_t> default_ttl_secs);

}  // namespace quorvane::memory
