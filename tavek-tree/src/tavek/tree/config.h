// Config: everything a tree is opened with. Built as a value (Config() or Config(path, seqno,
// visible_seqno), then the setters, each taking the configuration by value and returning it
// with one field replaced); an opened tree keeps it unchanged behind a shared handle. The
// block cache, the descriptor table, the two counters and the compaction filter factory are
// shared handles: the trees of one database hold the same ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "tavek/tree/cache/cache.h"
#include "tavek/tree/cache/descriptor_table.h"
#include "tavek/tree/compression.h"
#include "tavek/tree/error.h"
#include "tavek/tree/seqno.h"
#include "tavek/tree/table/policy.h"
#include "tavek/tree/table/write_options.h"

namespace base::fs {
class FileSystem;
}

namespace tavek::tree {

namespace compaction {
class CompactionFilterFactory;
}
namespace table {
struct TableOpenOptions;
}
class AnyTree;  // tavek/tree/any_tree.h, which callers of open_any include

// Key-value separation: present in a configuration, it makes the tree a blob tree. All five
// fields are the caller's; there are no defaults.
struct KvSeparationOptions {
  uint64_t file_target_size = 0;      // a blob file is finished once it holds this many bytes
  uint32_t separation_threshold = 0;  // values at least this long go to blob files
  float staleness_threshold = 0.0f;   // stale share from which a blob file may be relocated
  float age_cutoff = 0.0f;            // share of relocation candidates, oldest first, 0.0 to 1.0
  CompressionType compression = CompressionType::None;

  friend bool operator==(const KvSeparationOptions&, const KvSeparationOptions&) = default;
};

// The platform's absolute form of `path`, a relative one resolved against the current folder.
// Stops: "should be absolute path" for an empty path or one that cannot be made absolute.
std::filesystem::path absolute_path(const std::filesystem::path& path);

class Config {
 public:
  static constexpr const char* kDefaultPath = ".lsm.data";
  static constexpr uint8_t kLevelCount = 7;

  // Every field at its default: the absolute form of ".lsm.data", a new 16 MiB block cache, a
  // new table of 256 files, and two new counters at 0, all belonging to this configuration.
  Config();
  // The defaults with the absolute form of `path` and the database's two counters.
  // Stops: "should be absolute path".
  Config(const std::filesystem::path& path, SequenceNumberCounter seqno, SequenceNumberCounter visible_seqno);

  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<cache::Cache>& block_cache() const { return block_cache_; }
  // Null when open files are not shared (every table keeps its own).
  const std::shared_ptr<cache::DescriptorTable>& descriptor_table() const { return descriptor_table_; }
  // Handles to the shared counters (a copy of a counter is the same counter).
  SequenceNumberCounter seqno() const { return seqno_; }
  SequenceNumberCounter visible_seqno() const { return visible_seqno_; }
  uint8_t level_count() const { return level_count_; }
  const table::CompressionPolicy& data_block_compression_policy() const { return data_block_compression_; }
  const table::CompressionPolicy& index_block_compression_policy() const { return index_block_compression_; }
  const table::RestartIntervalPolicy& data_block_restart_interval_policy() const { return data_block_restart_; }
  const table::RestartIntervalPolicy& index_block_restart_interval_policy() const { return index_block_restart_; }
  const table::BlockSizePolicy& data_block_size_policy() const { return data_block_size_; }
  const table::PinningPolicy& index_block_pinning_policy() const { return index_block_pinning_; }
  const table::PinningPolicy& filter_block_pinning_policy() const { return filter_block_pinning_; }
  const table::HashRatioPolicy& data_block_hash_ratio_policy() const { return data_block_hash_ratio_; }
  const table::PinningPolicy& index_block_partitioning_policy() const { return index_block_partitioning_; }
  const table::PinningPolicy& filter_block_partitioning_policy() const { return filter_block_partitioning_; }
  const table::FilterPolicy& filter_policy() const { return filter_policy_; }
  // The options tables written into `level` get, each from its per-level policy: data block
  // size, data and index restart intervals, hash ratio, data and index compression, the
  // filter entry's bloom policy (no filter: BitsPerKey 0.0, which registers no keys), and
  // index and filter partitioning. Partition sizes keep their defaults. The one place that
  // turns the policies into table-writing options.
  // Stops: "policy should not be empty"; "compression policy entry should be 0 or 1".
  table::TableWriteOptions table_options(size_t level) const;
  // How a table of `level` that tree `tree_id` wrote or listed is opened: this
  // configuration's block cache and descriptor table, filter and index pinning from their
  // per-level policies. Checksum and global sequence number are the caller's to fill in.
  // Callers include tavek/tree/table/table.h. Stops: "policy should not be empty".
  table::TableOpenOptions table_open_options(size_t level, uint64_t tree_id) const;

  const std::shared_ptr<compaction::CompactionFilterFactory>& compaction_filter_factory() const {
    return compaction_filter_factory_;
  }

  // Opens the tree this configuration describes, consuming it: a BlobTree (BlobTree::open)
  // when it carries kv_separation_options, else a Tree (Tree::open). A folder holding a tree of
  // the other kind is refused by the open's tree-type check (Unrecoverable).
  // Error: the open's, unchanged. Stops: the open's.
  TreeResult<AnyTree> open_any(base::fs::FileSystem& fs) &&;

  // Setters: the configuration with one field replaced (the old value released).
  Config block_cache(std::shared_ptr<cache::Cache> v) && { return set(block_cache_, std::move(v)); }
  Config descriptor_table(std::shared_ptr<cache::DescriptorTable> v) && {
    return set(descriptor_table_, std::move(v));
  }
  Config data_block_compression_policy(table::CompressionPolicy v) && {
    return set(data_block_compression_, std::move(v));
  }
  Config index_block_compression_policy(table::CompressionPolicy v) && {
    return set(index_block_compression_, std::move(v));
  }
  Config data_block_restart_interval_policy(table::RestartIntervalPolicy v) && {
    return set(data_block_restart_, std::move(v));
  }
  Config data_block_size_policy(table::BlockSizePolicy v) && { return set(data_block_size_, std::move(v)); }
  Config index_block_pinning_policy(table::PinningPolicy v) && { return set(index_block_pinning_, std::move(v)); }
  Config filter_block_pinning_policy(table::PinningPolicy v) && { return set(filter_block_pinning_, std::move(v)); }
  Config data_block_hash_ratio_policy(table::HashRatioPolicy v) && {
    return set(data_block_hash_ratio_, std::move(v));
  }
  Config index_block_partitioning_policy(table::PinningPolicy v) && {
    return set(index_block_partitioning_, std::move(v));
  }
  Config filter_block_partitioning_policy(table::PinningPolicy v) && {
    return set(filter_block_partitioning_, std::move(v));
  }
  Config filter_policy(table::FilterPolicy v) && { return set(filter_policy_, std::move(v)); }
  Config compaction_filter_factory(std::shared_ptr<compaction::CompactionFilterFactory> v) && {
    return set(compaction_filter_factory_, std::move(v));
  }

  // Plain fields that the caller assigns directly.
  // Present: the tree is a blob tree.
  std::optional<KvSeparationOptions> kv_separation_options;
  // Set: tables that compaction writes into the last level, and ingested tables, get no bloom
  // filter. Flushes ignore it.
  bool expect_point_read_hits = false;

 private:
  template <typename F, typename V>
  Config set(F& field, V&& v) {
    field = std::forward<V>(v);
    return std::move(*this);
  }

  std::filesystem::path path_;
  std::shared_ptr<cache::Cache> block_cache_;
  std::shared_ptr<cache::DescriptorTable> descriptor_table_;
  SequenceNumberCounter seqno_;
  SequenceNumberCounter visible_seqno_;
  uint8_t level_count_ = kLevelCount;
  table::CompressionPolicy data_block_compression_{uint8_t(CompressionType::None), uint8_t(CompressionType::Lz4)};
  table::CompressionPolicy index_block_compression_{uint8_t(CompressionType::None)};
  table::RestartIntervalPolicy data_block_restart_{16};
  table::RestartIntervalPolicy index_block_restart_{1};
  table::BlockSizePolicy data_block_size_{4096};
  table::PinningPolicy index_block_pinning_{1, 1, 0};
  table::PinningPolicy filter_block_pinning_{1, 0};
  table::HashRatioPolicy data_block_hash_ratio_{0.0f};
  table::PinningPolicy index_block_partitioning_{0, 0, 0, 1};
  table::PinningPolicy filter_block_partitioning_{0, 0, 0, 1};
  table::FilterPolicy filter_policy_{table::FilterPolicyEntry::bits_per_key(10.0f)};
  std::shared_ptr<compaction::CompactionFilterFactory> compaction_filter_factory_;
};

}  // namespace tavek::tree
