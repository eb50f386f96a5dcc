/*
 * Builds a tree's configuration and turns its per-level policies into the option structs used to
 * write and to open tables. Policy entries are looked up by level and converted here, so a bad
 * compression byte stops when options are built. Cache and descriptor table pass through as shared
 * handles.
 */
#include "tavek/tree/config.h"

#include "base/platform.h"
#include "base/stop.h"
#include "tavek/tree/table/table.h"

namespace tavek::tree {

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  std::optional<std::filesystem::path> abs = base::platform::absolute_path(path);
  QV_CHECK(abs.has_value(), "should be absolute path");
  return *std::move(abs);
}

Config::Config()
    : path_(absolute_path(kDefaultPath)),
      block_cache_(cache::Cache::with_capacity_bytes(cache::Cache::kTreeCapacity)),
      descriptor_table_(cache::DescriptorTable::create(cache::DescriptorTable::kTreeCapacity)) {}

// The default constructor runs first, so the default path is resolved too before it is replaced,
// and the cache and descriptor table are the freshly created ones until a setter swaps them.
Config::Config(const std::filesystem::path& path, SequenceNumberCounter seqno, SequenceNumberCounter visible_seqno)
    : Config() {
  path_ = absolute_path(path);
  seqno_ = std::move(seqno);
  visible_seqno_ = std::move(visible_seqno);
}

namespace {

// Policies hold raw bytes that nothing checks on assignment in the setters; an entry of 2, say, is
// caught only here.
CompressionType compression_entry(uint8_t b) {
  auto c = compression_from_byte(b);
  QV_CHECK(c.has_value(), "compression policy entry should be 0 or 1");
  return *c;
}

}  // namespace

table::TableWriteOptions Config::table_options(size_t level) const {
  table::TableWriteOptions o;
  o.data_block_size = data_block_size_.get(level);
  o.data_restart_interval = data_block_restart_.get(level);
  o.index_restart_interval = index_block_restart_.get(level);
  o.hash_ratio = data_block_hash_ratio_.get(level);
  o.data_compression = compression_entry(data_block_compression_.get(level));
  o.index_compression = compression_entry(index_block_compression_.get(level));
  o.bloom_policy = filter_policy_.get(level).bloom_policy();
  o.partitioned_index = index_block_partitioning_.get(level) != 0;
  o.partitioned_filter = filter_block_partitioning_.get(level) != 0;
  return o;
}

// Leaves checksum and global sequence number at their defaults, so a caller must set them before
// opening the table.
table::TableOpenOptions Config::table_open_options(size_t level, uint64_t tree_id) const {
  table::TableOpenOptions o;
  o.tree_id = tree_id;
  o.cache = block_cache_;
  o.descriptor_table = descriptor_table_;
  o.pin_filter = filter_block_pinning_.get(level) != 0;
  o.pin_index = index_block_pinning_.get(level) != 0;
  return o;
}

}  // namespace tavek::tree
