// The thin platform layer: every operating-system service the system uses goes through here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace base::platform {

// Whether this code is built with a sanitizer (address, thread or memory), which watches memory
// and makes stack frames several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Wall clock since the Unix epoch.
uint64_t wall_clock_nanos();
uint64_t wall_clock_micros();
// Wall clock as whole seconds and sub-second nanoseconds since the Unix epoch; nothing when
// the clock reads before the epoch.
struct EpochTime {
  uint64_t seconds;
  uint32_t nanos;
};
std::optional<EpochTime> wall_clock_since_epoch();
// Monotonic clock, arbitrary origin.
uint64_t monotonic_nanos();

// Fills `out` from the operating system's random source.
// Stops: "operating system random source failed".
void os_random(uint8_t* out, size_t len);
uint64_t os_random_u64();

// The value of an environment variable, if set.
std::optional<std::string> env_var(const char* name);

// Writes `text` to the process's standard error (file descriptor 2) unbuffered, all of it
// unless the descriptor refuses; a failure is ignored, since there is nowhere to report it.
void write_stderr(std::string_view text);

// The number of processors the calling process may run on (its affinity mask, which may be
// fewer than the machine has); nothing when the operating system cannot tell.
std::optional<unsigned> available_processors();
// available_processors(), or 1 when it cannot be told.
unsigned processor_count();

// The absolute form of `path`: a relative path is joined to the current folder; nothing is
// resolved on disk. Nothing for an empty path or when the current folder cannot be read.
std::optional<std::filesystem::path> absolute_path(const std::filesystem::path& path);

// Names the calling thread (truncated to the platform's limit).
void set_current_thread_name(const std::string& name);

// The calling thread's stack: [low, high), low being the deepest address it may reach (above its
// guard area), for the main thread the deepest its limit lets it grow to. Nothing when the
// operating system cannot tell. Costs system calls (for the main thread a read of the process's
// memory map): callers that ask often keep the answer per thread.
struct StackRange {
  uintptr_t low;
  uintptr_t high;
};
std::optional<StackRange> current_thread_stack();

// Zeroed memory of at least `bytes` for a large array that is read at random places (an index),
// aligned for any element type; nullptr when it cannot be had. From 2 MiB up the block starts on
// a 2 MiB boundary and the operating system is asked to back it with huge pages, which cost one
// page fault and one translation entry per 2 MiB instead of per 4 KiB (a hint: without them
// the pages are ordinary). Give it back with free_large and the same size.
void* allocate_large(size_t bytes);
void free_large(void* block, size_t bytes);

// How many forks lie between the calling process and the one that first asked: 0 there,
// raised by one in the child of every fork after that first call. An object that owns open
// files or threads notes it when made: in a forked child it shares the parent's open files
// (and their locks) but has none of its threads, so it must leave them alone.
uint64_t fork_generation();

}  // namespace base::platform
