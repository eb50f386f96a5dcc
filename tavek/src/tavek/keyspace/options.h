// KeyspaceCreateOptions: how a keyspace is configured, fixed when it is created. The options
// are persisted in the meta keyspace as one option record per option key (record keys in
// tavek/keyspace/meta_keyspace.h), read back when the database is reopened, and turned into
// the configuration of the keyspace's tree each time the tree is opened.
//
// Option records: key 'c' + keyspace id (u64 big-endian) + option key; value little-endian, a
// per-level list being one count byte followed by the entries.
//   "compaction_strategy"                 the strategy's name: "LeveledCompaction" or "FifoCompaction"
//   "data_block_compression_policy"       list of compression bytes (0 none, 1 LZ4)
//   "data_block_hash_ratio_policy"        list of f32
//   "data_block_restart_interval_policy"  list of u8
//   "data_block_size_policy"              list of u32
//   "expect_point_read_hits"              1 byte, 1 true
//   "filter_block_partitioning_policy"    list of bool bytes
//   "filter_block_pinning_policy"         list of bool bytes
//   "filter_policy"                       list of entries: 00 no filter; or 01, kind (00 bits per
//                                         key, 01 false-positive rate), f32
//   "index_block_compression_policy"      list of compression bytes
//   "index_block_partitioning_policy"     list of bool bytes
//   "index_block_pinning_policy"          list of bool bytes
//   "index_block_restart_interval_policy" list of u8
//   "level_count"                         1 byte
//   "manual_journal_persist"              1 byte, 1 true
//   "max_memtable_size"                   u64
//   "version"                             1 byte, 3
//   then the strategy's own settings ("leveled_l0_threshold", "leveled_target_size",
//   "leveled_level_ratio_policy"; or "fifo_limit", "fifo_ttl", "fifo_ttl_seconds"), and with
//   key-value separation "blob" (01), "blob_age_cutoff" (f32), "blob_compression" (1 byte),
//   "blob_file_target_size" (u64), "blob_separation_threshold" (u32),
//   "blob_staleness_threshold" (f32).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "tavek/error.h"
#include "tavek/tree/compaction/strategy.h"
#include "tavek/tree/config.h"
#include "tavek/tree/table/policy.h"

namespace tavek::tree::compaction {
class CompactionFilterFactory;
}

namespace tavek {

class MetaKeyspace;

struct KeyspaceCreateOptions {
  static constexpr uint64_t kDefaultMaxMemtableSize = 67'108'864;  // 64 MiB
  // The value of the "version" option record.
  static constexpr uint8_t kOptionsVersion = 3;

  // The defaults (a new LeveledCompaction at its own defaults).
  KeyspaceCreateOptions();

  tree::table::HashRatioPolicy data_block_hash_ratio_policy{0.0f};
  tree::table::BlockSizePolicy data_block_size_policy{4096};
  tree::table::RestartIntervalPolicy data_block_restart_interval_policy{10, 16};
  tree::table::RestartIntervalPolicy index_block_restart_interval_policy{1};
  // Flags are bytes: 1 true, 0 false.
  tree::table::PinningPolicy index_block_pinning_policy{1, 1, 0};
  tree::table::PinningPolicy filter_block_pinning_policy{1, 0};
  tree::table::PinningPolicy filter_block_partitioning_policy{0, 0, 0, 1};
  tree::table::PinningPolicy index_block_partitioning_policy{0, 0, 0, 1};
  tree::table::FilterPolicy filter_policy;
  tree::table::CompressionPolicy data_block_compression_policy{0, 0, 1};
  tree::table::CompressionPolicy index_block_compression_policy{0};
  // Present: the keyspace's tree is a blob tree.
  std::optional<tree::KvSeparationOptions> kv_separation;
  // Never null.
  std::shared_ptr<const tree::compaction::CompactionStrategy> compaction_strategy;
  uint64_t max_memtable_size = kDefaultMaxMemtableSize;
  // From the database configuration's provider; never persisted.
  std::shared_ptr<tree::compaction::CompactionFilterFactory> compaction_filter_factory;
  bool expect_point_read_hits = false;
  bool manual_journal_persist = false;
  // Persisted, never handed to the tree; reads back as 7 whatever was stored.
  uint8_t level_count = tree::Config::kLevelCount;
};

using OptionRecords = std::vector<std::pair<base::Bytes, base::Bytes>>;

// The option records of `options` for keyspace `id` (record key, value), in the order of the
// table above; the caller sorts them before writing.
// Stops: "compaction strategy should return UTF-8 key"; "Invalid/unsupported compaction
// strategy: " + the name, for a strategy other than the leveled and FIFO ones.
OptionRecords encode_keyspace_options(const KeyspaceCreateOptions& options, uint64_t id);

// The options of keyspace `id`, read from the meta keyspace one option record at a time: no
// compaction filter factory, level count 7, the "version" record ignored.
// Errors: the meta tree's read errors, at once; Io "failed to fill whole buffer" for a value
// shorter than its encoding; Storage(Io ...) for a short compression value and
// Storage(InvalidTag("CompressionType", b)) for a compression byte above 1. Errors in the blob
// records are reported after the compaction strategy and the journal and memtable records
// have been read.
// Stops (consistency failures): "should exist"; "<key> should be defined" (blob and strategy
// records); "compaction_strategy should be defined"; "compaction_strategy should be UTF-8";
// "Invalid/unsupported compaction strategy: " + the name; "cannot fail" (a bool list shorter
// than its count); "policy should not be empty" (a per-level list counting 0 entries);
// "unknown filter policy tag: " + byte; "unknown bloom filter policy type: " + byte.
TavekResult<KeyspaceCreateOptions> decode_keyspace_options(const MetaKeyspace& meta, uint64_t id);

// `config` (which holds the folder, the counters, the descriptor table and the block cache)
// with the options' per-level lists, expect_point_read_hits, key-value separation and the
// compaction filter factory (when present) applied. The index block restart intervals, the
// level count, the strategy, the memtable limit and the journal flag stay with the keyspace.
tree::Config apply_keyspace_options(tree::Config config, const KeyspaceCreateOptions& options);

}  // namespace tavek
