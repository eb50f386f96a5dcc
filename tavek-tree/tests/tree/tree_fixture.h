// Test helper of the tree suites: a tree folder "/tree" on an in-memory file system with its
// own sequence-number counters, a flush taken under the tree's flush lock, and small file and
// read helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The ids of the sealed memtables of the newest SuperVersion, oldest first: what a flush
// started now writes.
inline std::vector<uint64_t> sealed_ids(const Tree& tree) {
  std::vector<uint64_t> ids;
  for (const auto& m : tree.get_version_for_snapshot(UINT64_MAX).sealed_memtables.memtables()) ids.push_back(m->id());
  return ids;
}

}  // namespace tavek::tree::testing
