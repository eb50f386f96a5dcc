/*
 * Implements the platform layer with POSIX and Linux calls. Failures of optional queries become an
 * empty result, while a failed random read calls stop. Allocating and freeing a large block form a
 * pair: both work out from the byte count alone whether it is mapped and how long the mapping is.
 * Fork counting depends on a handler that the first query registers.
 */
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/platform.h"
#include "base/stop.h"

namespace base::platform {

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

// Sanitizers watch the heap only: their builds keep large arrays on it.
constexpr bool kMapLarge = !kSanitized;

// Shared by allocate_large and free_large, so that a block goes back to where it came from; this
// is why the caller must pass the same size to both.
bool mapped(size_t bytes) { return kMapLarge && bytes >= kHugePage; }
// Rounds up to a multiple of 2 MiB: 3 MiB becomes 4 MiB, while 2 MiB stays as it is.
size_t whole_huge_pages(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

uint64_t clock_nanos(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}
}  // namespace

uint64_t wall_clock_nanos() { return clock_nanos(CLOCK_REALTIME); }

std::optional<EpochTime> wall_clock_since_epoch() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A negative count of seconds would turn into a huge value in the unsigned field.
  if (ts.tv_sec < 0) return std::nullopt;
  return EpochTime{uint64_t(ts.tv_sec), uint32_t(ts.tv_nsec)};
}
uint64_t wall_clock_micros() { return wall_clock_nanos() / 1000; }
uint64_t monotonic_nanos() { return clock_nanos(CLOCK_MONOTONIC); }

void os_random(uint8_t* out, size_t len) {
  while (len > 0) {
    ssize_t n = getrandom(out, len, 0);
    if (n < 0) {
      // A signal arrived before any byte was delivered, so the same request is repeated; a partial
      // fill is handled by advancing below.
      if (errno == EINTR) continue;
      stop("operating system random source failed");
    }
    out += n;
    len -= size_t(n);
  }
}

uint64_t os_random_u64() {
  uint8_t b[8];
  os_random(b, 8);
  return load_le64(b);
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(size_t(n));
  }
}

std::optional<unsigned> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return unsigned(n);
}

unsigned processor_count() { return available_processors().value_or(1); }

std::optional<std::filesystem::path> absolute_path(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec || abs.empty()) return std::nullopt;
  return abs;
}

void* allocate_large(size_t bytes) {
  // Asking for one byte when the count is zero keeps a null result meaning failure.
  if (!mapped(bytes)) return std::calloc(bytes == 0 ? 1 : bytes, 1);
  const size_t size = whole_huge_pages(bytes);
  // One huge page more is mapped so that the block can start on a boundary; the rest goes back.
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t at = uintptr_t(raw);
  // With at = 5 MiB, start is 6 MiB: 1 MiB is returned in front, and the tail is 5 + 2 - 6 = 1
  // MiB. When at is already aligned, the whole spare 2 MiB is tail.
  const uintptr_t start = (at + kHugePage - 1) / kHugePage * kHugePage;
  if (start != at) munmap(raw, start - at);
  if (const size_t tail = at + kHugePage - start; tail != 0) munmap(reinterpret_cast<void*>(start + size), tail);
  madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

void free_large(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (!mapped(bytes)) {
    std::free(block);
    return;
  }
  // After trimming, the mapping is exactly the rounded size, so the original byte count is enough
  // to release it.
  munmap(block, whole_huge_pages(bytes));
}

void set_current_thread_name(const std::string& name) {
  std::string n = name.substr(0, 15);  // Linux limit: 16 bytes with the terminator
  pthread_setname_np(pthread_self(), n.c_str());
}

std::optional<StackRange> current_thread_stack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::nullopt;
  void* low = nullptr;
  size_t size = 0;
  const int r = pthread_attr_getstack(&attr, &low, &size);
  // The attributes may own memory, so they are destroyed before the result is checked, on success
  // and failure alike.
  pthread_attr_destroy(&attr);
  if (r != 0 || size == 0) return std::nullopt;
  return StackRange{uintptr_t(low), uintptr_t(low) + size};
}

namespace {
std::atomic<uint64_t> g_fork_generation{0};
// Runs in the child only. The child inherits its parent's count, so a fork of a fork of the first
// caller reads 2.
void on_fork_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

uint64_t fork_generation() {
  // Registered once, by the first caller; a fork before that has nothing to tell apart.
  static const int registered = pthread_atfork(nullptr, nullptr, on_fork_child);
  (void)registered;
  return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace base::platform
