// MultiWriter: writes one sorted stream of entries as one or more tables, starting a new
// table once the current one's spilled data blocks reach a target size. All versions of one
// user key land in the same table, so a table may exceed the target by the versions of its
// last key. Table ids come from the tree's shared table id counter when each table is
// started, so a table rotated out has a lower id than its successor; each file is named by
// its id in decimal inside the folder.
//
// Settings apply to the current table and are remembered for every later one. Calling order:
// create, setters, any number of write and register_blob_indirection calls, finish once.
// A MultiWriter belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/fs/file_system.h"
#include "tavek/tree/seqno.h"
#include "tavek/tree/table/writer.h"
#include "tavek/tree/vlog/blob_indirection.h"

namespace tavek::tree::table {

class MultiWriter {
 public:
  // Draws the first table id from `table_ids` and creates its file in `folder`.
  // Error Io: see TableWriter::create. Stops: "Ran out of sequence numbers".
  static TreeResult<MultiWriter> create(base::fs::FileSystem& fs, base::fs::Path folder,
                                        SequenceNumberCounter table_ids, uint64_t target_size,
                                        uint8_t initial_level);

  MultiWriter(MultiWriter&&) noexcept = default;
  MultiWriter& operator=(MultiWriter&&) noexcept = default;

  MultiWriter& use_bloom_policy(BloomConstructionPolicy policy);
  // Stops: "data block size must be <= 4 MiB" above 4,194,304 bytes.
  MultiWriter& use_data_block_size(uint32_t bytes);
  MultiWriter& use_partitioned_index();
  MultiWriter& use_partitioned_filter();
  MultiWriter& use_index_block_compression(CompressionType compression);
  MultiWriter& use_data_block_compression(CompressionType compression);
  MultiWriter& use_data_block_restart_interval(uint8_t interval);
  MultiWriter& use_index_block_restart_interval(uint8_t interval);
  MultiWriter& use_data_block_hash_ratio(float ratio);

  // On a new user key, rotates when the current table's spilled data bytes reach the target
  // size; then appends the entry to the current table. REQUIRES: entries in table order.
  // Error: the finishing table's or the new table's, returned at once.
  TreeResult<void> write(InternalValue entry);

  // Counts the indirection of the entry just written towards the current table's linked blob
  // files: one item, its value size and its on-disk size under its blob file id.
  void register_blob_indirection(const vlog::BlobIndirection& indirection);

  // Finishes the current table. Result (id, checksum) of every table that received entries,
  // in the order they were finished; empty when no entry was written. The writer is
  // consumed, whatever the result.
  TreeResult<std::vector<FinishedTable>> finish() &&;

  // The table being written.
  const TableWriter& current() const { return current_; }

 private:
  struct Settings {
    BloomConstructionPolicy bloom_policy;
    float hash_ratio = 0.0f;
    uint32_t data_block_size = TableWriter::kDefaultDataBlockSize;
    uint8_t data_restart_interval = TableWriter::kDefaultDataRestartInterval;
    uint8_t index_restart_interval = 1;
    uint8_t initial_level = 0;
    bool partitioned_index = false;
    bool partitioned_filter = false;
    CompressionType data_compression = CompressionType::None;
    CompressionType index_compression = CompressionType::None;
  };

  MultiWriter(base::fs::FileSystem& fs, base::fs::Path folder, SequenceNumberCounter table_ids, uint64_t target_size,
              Settings settings, TableWriter first);
  // A new table writer, with every stored setting applied.
  static TreeResult<TableWriter> start_table(base::fs::FileSystem& fs, const base::fs::Path& folder,
                                             SequenceNumberCounter& table_ids, const Settings& settings);
  TreeResult<void> rotate();
  // Hands the accumulated linked blob files to `writer` and empties the accumulator.
  void hand_over_blob_files(TableWriter& writer);

  base::fs::FileSystem* fs_;
  base::fs::Path folder_;
  SequenceNumberCounter table_ids_;
  uint64_t target_size_;
  Settings settings_;
  TableWriter current_;
  std::optional<Slice> current_key_;
  absl::flat_hash_map<uint64_t, LinkedBlobFile> blob_files_;
  std::vector<FinishedTable> finished_;
};

}  // namespace tavek::tree::table
