// The text form the engine's log events give a duration: the largest unit below which it
// falls ("917ns", "12.5µs", "3.25ms", "1.5s"), with the fraction printed in shortest form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tavek::tree {

std::string duration_debug(std::chrono::nanoseconds d);

// The time since `started_nanos` (a base::platform::monotonic_nanos reading), in that form.
std::string elapsed_debug(uint64_t started_nanos);

}  // namespace tavek::tree
