// Helpers of the embedded store's suites: stored cells from a list, a map of stored cells that
// several threads write and snapshot, and small byte builders.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/fs/file_system.h"
#include "base/testing/thread_testing.h"
#include "quorvane/memory/tavek/envelope.h"
#include "quorvane/memory/tavek/staging.h"

namespace quorvane::memory::tavek::testing {

inline std::string enveloped(int64_t expiry, std::string_view payload = "") {
  const base::Bytes b = ValueEnvelope::encode(base::as_bytes(payload), expiry);
  return std::string(base::as_chars(b));
}

// Whether the lock of the database in `folder` can be taken: no database of it is open.
inline bool lock_is_free(base::fs::FileSystem& fs, const std::string& folder) {
  auto file = fs.open(folder + "/lock", base::fs::OpenMode::ReadWrite);
  if (!file.ok()) return false;
  auto locked = (*file)->try_lock();
  return locked.ok() && *locked;
}

// The 14-byte index key of (prefix, id).
inline std::string index_key(std::string_view prefix6, uint64_t id) {
  uint8_t tail[8];
  base::store_be64(tail, id);
  return std::string(prefix6) + std::string(reinterpret_cast<const char*>(tail), 8);
}

// Stored cells (key, stored value) from a list in key order; fails with `error` when it would
// step to the cell numbered `fail_at` (from 0), when set. With `pausing`, pauses briefly at
// every step, so that other threads' work lands in the middle of a walk (on the processor: a
// yield at every step made a walk on a loaded machine last as long as other processes ran).
class ListedCells final : public StoredCells {
 public:
  explicit ListedCells(std::vector<std::pair<std::string, std::string>> cells, int fail_at = -1,
                       hv::HvError error = hv::HvError::internal("tavek scan: broken"), bool pausing = false)
      : cells_(std::move(cells)), fail_at_(fail_at), error_(std::move(error)), pausing_(pausing) {}
  Result<bool> next() override {
    if (pausing_) pause_briefly();
    if (started_) ++at_;
    started_ = true;
    if (int(at_) == fail_at_) return base::err(error_);
    return at_ < cells_.size();
  }
  base::ByteView key() const override { return base::as_bytes(cells_[at_].first); }
  ValueEnvelope value() const override { return ValueEnvelope::decode(base::as_bytes(cells_[at_].second)); }

 private:
  std::vector<std::pair<std::string, std::string>> cells_;
  size_t at_ = 0;
  bool started_ = false;
  int fail_at_;
  hv::HvError error_;
  bool pausing_;
};

// Stored cells (key -> stored value) that threads write one cell at a time, as the engine does,
// and read through snapshots: `open(prefix)` copies the cells under the prefix at that moment.
// Counts the snapshots it hands out. With `pausing`, its walks pause briefly at every step.
class SharedCells {
 public:
  explicit SharedCells(bool pausing = false) : pausing_(pausing) {}
  void put(const std::string& key, std::string stored) {
    std::lock_guard hold(mu_);
    cells_[key] = std::move(stored);
  }
  void erase(const std::string& key) {
    std::lock_guard hold(mu_);
    cells_.erase(key);
  }
  OpenStoredCells open(std::string prefix, int fail_at = -1) {
    return [this, prefix = std::move(prefix), fail_at] {
      std::vector<std::pair<std::string, std::string>> copy;
      {
        std::lock_guard hold(mu_);
        ++opens_;
        for (auto it = cells_.lower_bound(prefix); it != cells_.end() && it->first.starts_with(prefix); ++it)
          copy.emplace_back(*it);
      }
      return std::unique_ptr<StoredCells>(std::make_unique<ListedCells>(
          std::move(copy), fail_at, hv::HvError::internal("tavek scan: broken"), pausing_));
    };
  }
  int opens() const {
    std::lock_guard hold(mu_);
    return opens_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> cells_;
  int opens_ = 0;
  const bool pausing_;
};

}  // namespace quorvane::memory::tavek::testing
