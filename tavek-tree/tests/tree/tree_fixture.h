// Test helper of the tree suites: a tree folder "/tree" on an in-memory file system with its
// own sequence-number counters, the flush stand-in of tavek/tree/testing/flush_sealed.h, and
// small file and read helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/fs/fault_file_system.h"
#include "base/stop.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/config.h"
#include "tavek/tree/testing/flush_sealed.h"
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

}  // namespace tavek::tree::testing
