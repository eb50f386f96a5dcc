// CompactionOptions: what one compaction step of a tree works with. The tree's compaction
// entry builds it for each call; every shared field is a handle to the tree's own object, not a
// copy, so a step sees the counters, locks and stop signal the rest of the tree uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/fs/file_system.h"
#include "tavek/tree/compaction/state.h"
#include "tavek/tree/config.h"
#include "tavek/tree/poison.h"
#include "tavek/tree/seqno.h"
#include "tavek/tree/super_version.h"

namespace tavek::tree::compaction {

class CompactionStrategy;

struct CompactionOptions {
  base::fs::FileSystem* fs = nullptr;  // REQUIRES: not null; outlives the step and the tables it opens
  SequenceNumberCounter seqno;          // a merge's new SuperVersion draws its seqno here
  SequenceNumberCounter visible_seqno;  // raised when a new version is installed
  SequenceNumberCounter table_ids;      // ids of new table files
  SequenceNumberCounter blob_file_ids;  // ids of new blob files
  std::shared_ptr<const Config> config;
  // Lock order of the two locks and the rules for holding them: see tavek/tree/lock_order.h
  // (rows 8 and 9).
  std::shared_ptr<PoisonRwLock<SuperVersions>> version_history;
  std::shared_ptr<PoisonMutex<CompactionState>> compaction_state;
  std::shared_ptr<const CompactionStrategy> strategy;
  // Set when the tree's last handle goes; read without a lock.
  std::shared_ptr<const std::atomic<bool>> stop_signal;
  uint64_t tree_id = 0;
  // Versions of a key superseded below this seqno may be dropped by a merge.
  uint64_t mvcc_gc_watermark = 0;
};

}  // namespace tavek::tree::compaction
