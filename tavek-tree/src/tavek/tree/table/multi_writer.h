// MultiWriter: writes one sorted stream of entries as one or more tables, starting a new
// table once the current one's spilled data blocks reach a target size. All versions of one
// user key land in the same table, so a table may exceed the target by the versions of its
// last key. Table ids come from the tree's shared table id counter when each table is
// started, so a table rotated out has a lower id than its successor; each file is named by
// its id in decimal inside the folder.
//
// Every table is written with the TableWriteOptions given at creation. Calling order: create,
// any number of write and register_blob_indirection calls, finish once. A MultiWriter belongs
// to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/fs/file_system.h"
#include "tavek/tree/seqno.h"
#include "tavek/tree/table/table.h"
#include "tavek/tree/table/writer.h"
#include "tavek/tree/vlog/blob_indirection.h"

namespace tavek::tree::table {

class MultiWriter {
 public:
  // Checks `options` (check_write_options), then draws the first table id from `table_ids`
  // and creates its file in `folder`.
  // Error: check_write_options' (no id drawn, nothing created); Io: see TableWriter::create.
  // Stops: as check_write_options; "Ran out of sequence numbers".
  static TreeResult<MultiWriter> create(base::fs::FileSystem& fs, base::fs::Path folder,
                                        SequenceNumberCounter table_ids, uint64_t target_size,
                                        uint8_t initial_level, const TableWriteOptions& options = {});

  MultiWriter(MultiWriter&&) noexcept = default;
  MultiWriter& operator=(MultiWriter&&) noexcept = default;

  // On a new user key, rotates when the current table's spilled data bytes reach the target
  // size; then appends the entry to the current table. REQUIRES: entries in table order.
  // Error: the finishing table's or the new table's, returned at once.
  TreeResult<void> write(InternalValue entry);

  // Counts the indirection of the entry just written towards the current table's linked blob
  // files: one item, its value size and its on-disk size under its blob file id. A table lists
  // its linked blob files in ascending id order.
  void register_blob_indirection(const vlog::BlobIndirection& indirection);

  // Finishes the current table. Result (id, checksum) of every table that received entries,
  // in the order they were finished; empty when no entry was written. Each listed table is
  // durable (TableWriter::finish syncs it and the folder). The writer is consumed, whatever
  // the result.
  TreeResult<std::vector<FinishedTable>> finish() &&;

  // The table being written.
  const TableWriter& current() const { return current_; }
  // Where the tables are written, and through which file system.
  const base::fs::Path& folder() const { return folder_; }
  base::fs::FileSystem& file_system() const { return *fs_; }

 private:
  MultiWriter(base::fs::FileSystem& fs, base::fs::Path folder, SequenceNumberCounter table_ids, uint64_t target_size,
              uint8_t initial_level, TableWriter first);
  // A new table writer under the next table id, with the first writer's options.
  static TreeResult<TableWriter> start_table(base::fs::FileSystem& fs, const base::fs::Path& folder,
                                             SequenceNumberCounter& table_ids, uint8_t initial_level,
                                             const TableWriteOptions& options);
  TreeResult<void> rotate();
  // Hands the accumulated linked blob files to `writer` and empties the accumulator.
  void hand_over_blob_files(TableWriter& writer);

  base::fs::FileSystem* fs_;
  base::fs::Path folder_;
  SequenceNumberCounter table_ids_;
  uint64_t target_size_;
  uint8_t initial_level_;
  TableWriter current_;
  absl::flat_hash_map<uint64_t, LinkedBlobFile> blob_files_;
  std::vector<FinishedTable> finished_;
};

// Opens the tables a MultiWriter wrote into `folder`, in the order `finished` lists them, each
// with `options` and its own checksum. Error: the first failing open's; the tables opened
// before it are released, and the files stay.
TreeResult<std::vector<Table>> open_finished_tables(base::fs::FileSystem& fs, const base::fs::Path& folder,
                                                   std::span<const FinishedTable> finished,
                                                   TableOpenOptions options);

}  // namespace tavek::tree::table
