// Test helper of the tree suites: a tree folder "/tree" on an in-memory file system with its
// own sequence-number counters, and the flush stand-in of tavek/tree/testing/flush_sealed.h.
#pragma once

#include <memory>

#include "base/fs/fault_file_system.h"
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

}  // namespace tavek::tree::testing
