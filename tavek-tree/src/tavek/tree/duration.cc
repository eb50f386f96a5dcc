/*
 * Formats durations for log events, picking the unit by magnitude: 12500 ns is below 1e6, so it
 * prints as 12.5µs.
 */
#include "tavek/tree/duration.h"

#include <fmt/format.h>

#include "base/platform.h"

namespace tavek::tree {

std::string duration_debug(std::chrono::nanoseconds d) {
  const double ns = double(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{}ms", ns / 1e6);
  return fmt::format("{}s", ns / 1e9);
}

std::string elapsed_debug(uint64_t started_nanos) {
  const uint64_t now = base::platform::monotonic_nanos();
  // Clamped to 0, since the unsigned difference would otherwise wrap to a huge duration.
  return duration_debug(std::chrono::nanoseconds(now > started_nanos ? now - started_nanos : 0));
}

}  // namespace tavek::tree
