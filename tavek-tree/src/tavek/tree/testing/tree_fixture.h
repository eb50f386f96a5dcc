// Test helper of the tree suites: a tree folder "/tree" on an in-memory file system with its
// own sequence-number counters, a flush taken under the tree's flush lock, a move of level 0
// to a deeper level, the open snapshots of the stress tests, and small file and read helpers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/stop.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/config.h"
#include "tavek/tree/tree.h"

namespace tavek::tree::testing {

inline const base::fs::Path kTreePath = "/tree";

struct TreeEnv {
  // A configuration of `path` sharing this environment's counters and cache.
  Config config(const base::fs::Path& path = kTreePath) const {
    return Config(path, seqno, visible_seqno).block_cache(cache);
  }
  TreeResult<Tree> open(Config c) { return Tree::open(fs, std::move(c)); }
  TreeResult<Tree> open() { return open(config()); }

  base::fs::FaultFileSystem fs;
  SequenceNumberCounter seqno{0};
  SequenceNumberCounter visible_seqno{0};
  std::shared_ptr<cache::Cache> cache = cache::Cache::with_capacity_bytes(4 << 20);
};

// What a point read of `tree` (a Tree, BlobTree or AnyTree) says: the value, "<none>", or
// "error: " and the error.
template <typename T>
std::string read_value(const T& tree, std::string_view key, uint64_t seqno = UINT64_MAX) {
  auto v = tree.get(base::as_bytes(key), seqno);
  if (!v.ok()) return "error: " + v.error().debug();
  return *v ? std::string((*v)->chars()) : "<none>";
}

// What a reopened tree holds, for the crash tests: its version id and the newest value of each
// of a list of keys.
struct TreeState {
  uint64_t version_id = 0;
  std::map<std::string, std::string> values;
  friend bool operator==(const TreeState&, const TreeState&) = default;
};

// The state of `tree` (a Tree, BlobTree or AnyTree, whose plain or index tree is `index`) over
// `keys`; a failed read is a test failure.
template <typename T>
TreeState state_of(const T& tree, const Tree& index, const std::vector<std::string>& keys) {
  TreeState s{index.current_version().id(), {}};
  for (const std::string& k : keys) {
    auto v = tree.get(base::as_bytes(k), UINT64_MAX);
    EXPECT_TRUE(v.ok()) << k << ": " << v.error().debug();
    if (v.ok() && *v) s.values[k] = std::string((*v)->chars());
  }
  return s;
}

// Writes `content` as the whole file at `path`, durably.
inline void put_file(base::fs::FileSystem& fs, const base::fs::Path& path, base::ByteView content) {
  auto file = fs.open(path, base::fs::OpenMode::CreateTruncate).value();
  QV_CHECK(file->write(content).ok() && file->sync_all().ok(), "test file written");
}

// Flushes as the database does, holding the tree's flush lock. Result as Tree::flush.
inline TreeResult<std::optional<uint64_t>> flush(const Tree& tree, uint64_t gc_watermark = 0) {
  const Tree::FlushLock lock = tree.get_flush_lock();
  return tree.flush(lock, gc_watermark);
}

// Moves every table of level 0 to `level` as one version change.
inline void move_l0_to(const Tree& tree, size_t level) {
  auto history = tree.get_version_history_lock();
  std::vector<uint64_t> ids;
  for (const version::Run& run : history->latest().version.level(0).runs())
    for (const table::Table& t : run.tables()) ids.push_back(t.id());
  auto edit = [&](SuperVersion& next) -> TreeResult<void> {
    next.version = next.version.with_moved(ids, level);
    return {};
  };
  const Config& c = tree.config();
  ASSERT_TRUE(history->upgrade_version(tree.inner().fs, c.path(), edit, c.seqno(), c.visible_seqno()).ok());
}

// The ids of the sealed memtables of the newest SuperVersion, oldest first: what a flush
// started now writes.
inline std::vector<uint64_t> sealed_ids(const Tree& tree) {
  std::vector<uint64_t> ids;
  for (const auto& m : tree.get_version_for_snapshot(UINT64_MAX).sealed_memtables.memtables()) ids.push_back(m->id());
  return ids;
}

// Key i of writer `writer` in the stress tests, and the value written under it.
inline std::string writer_key(int writer, uint64_t i) { return fmt::format("w{}-{:06}", writer, i); }
inline std::string writer_value(int writer, uint64_t i) {
  return fmt::format("value {} {} {}", writer, i, std::string(i % 40, '.'));
}

// Open snapshots, as the database's tracker keeps them, for the stress tests: the GC watermark
// never passes one. Thread-safe.
class Snapshots {
 public:
  explicit Snapshots(SequenceNumberCounter seqno) : seqno_(std::move(seqno)) {}
  // A snapshot at the current sequence number: it sees every write numbered below it.
  uint64_t open() {
    std::lock_guard<std::mutex> g(mu_);
    const uint64_t s = seqno_.get();
    open_.insert(s);
    return s;
  }
  void close(uint64_t s) {
    std::lock_guard<std::mutex> g(mu_);
    open_.erase(open_.find(s));
  }
  uint64_t watermark() {
    std::lock_guard<std::mutex> g(mu_);
    return open_.empty() ? seqno_.get() : std::min(*open_.begin(), seqno_.get());
  }

 private:
  std::mutex mu_;  // test-only: guards open_; nothing else is taken under it
  SequenceNumberCounter seqno_;
  std::multiset<uint64_t> open_;
};

}  // namespace tavek::tree::testing
