#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/platform.h"
#include "base/stop.h"

namespace base::platform {

namespace {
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
  if (ts.tv_sec < 0) return std::nullopt;
  return EpochTime{uint64_t(ts.tv_sec), uint32_t(ts.tv_nsec)};
}
uint64_t wall_clock_micros() { return wall_clock_nanos() / 1000; }
uint64_t monotonic_nanos() { return clock_nanos(CLOCK_MONOTONIC); }

void os_random(uint8_t* out, size_t len) {
  while (len > 0) {
    ssize_t n = getrandom(out, len, 0);
    if (n < 0) {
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

void set_current_thread_name(const std::string& name) {
  std::string n = name.substr(0, 15);  // Linux limit: 16 bytes with the terminator
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace base::platform
