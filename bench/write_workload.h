// Shared by the file-writing benchmarks: the workload they write (sorted 16-byte keys with
// values of short text runs, compressible but not trivially), the plain write they are
// measured against, and best-of-rounds timing.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/fs/buffered_writer.h"
#include "base/fs/file_system.h"

// `count` (key, value) pairs: keys "user" + 12 digits, values of `value_len` bytes.
inline std::vector<std::pair<std::string, std::string>> write_workload(size_t count, size_t value_len) {
  std::vector<std::pair<std::string, std::string>> out(count);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < count; ++i) {
    std::string& value = out[i].second;
    while (value.size() < value_len) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      value += fmt::format("{}:{};", x % 100000, std::string(x % 9, char('a' + x % 26)));
    }
    value.resize(value_len);
    out[i].first = fmt::format("user{:012}", i);
  }
  return out;
}

// The plain write of `pairs`: keys and values back to back into `path` through a buffered
// writer of `buffer_bytes`, synced at the end.
inline void plain_buffered_write(base::fs::FileSystem& fs, const base::fs::Path& path,
                                 const std::vector<std::pair<std::string, std::string>>& pairs, size_t buffer_bytes) {
  auto w = base::fs::BufferedWriter::create(fs.open(path, base::fs::OpenMode::CreateTruncate).value(), buffer_bytes)
               .value();
  for (const auto& [key, value] : pairs) {
    (void)w.write(base::as_bytes(key));
    (void)w.write(base::as_bytes(value));
  }
  (void)w.flush();
  (void)w.file().sync_all();
}

// The shortest wall-clock time of `rounds` runs, in seconds.
template <typename F>
double best_seconds(int rounds, F&& run) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}
