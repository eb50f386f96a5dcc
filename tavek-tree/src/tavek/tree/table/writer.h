// TableWriter: turns a stream of internal entries, sorted by user key ascending and then by
// sequence number descending, into one table file: an archive whose sections stand in this
// order:
//
//   "data"               the data blocks back to back from file offset 0
//   "tli" / "index"+"tli"  the block index (full or partitioned form, see index_writer.h)
//   "filter" / "filter"+"filter_tli"  the bloom filter, when any key was registered
//   "linked_blob_files"  when blob indirections were handed over (see linked_blob_file.h)
//   "table_version"      the byte 0x03
//   "meta"               one Block of type Meta, uncompressed, whose payload is a data block
//                        (restart interval 1, no hash index) of the 29 properties named in
//                        meta_names.h, each an entry with seqno 0 and type Value
//
// then the archive's ToC and trailer. Every byte is hashed (XXH3-128) on its way to a
// 65535-byte write buffer; the digest is the table's checksum.
//
// A writer belongs to one thread and is given its TableWriteOptions at creation. Released
// without finishing, a writer flushes its buffer, closes the file and leaves the partial file
// behind; so does one whose write or finish failed (the tree's recovery removes table files
// that no version lists).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/fs/file_system.h"
#include "tavek/tree/compression.h"
#include "tavek/tree/error.h"
#include "tavek/tree/slice.h"
#include "tavek/tree/table/filter.h"
#include "tavek/tree/table/index_writer.h"
#include "tavek/tree/table/linked_blob_file.h"
#include "tavek/tree/table/write_options.h"
#include "tavek/tree/value.h"

namespace base::fs {
class HashingWriter;
}
namespace vxa {
class ArchiveWriter;
}

namespace tavek::tree::table {

// A table that was written: its id (also its file name) and the XXH3-128 of its file.
struct FinishedTable {
  uint64_t table_id = 0;
  Checksum checksum;
  friend bool operator==(const FinishedTable&, const FinishedTable&) = default;
};

class TableWriter {
 public:
  static constexpr size_t kWriteBufferSize = 65535;

  // Checks `options` (check_write_options), creates the file at `path` (it must not exist
  // yet), resolves the path to an absolute one and opens section "data".
  // Error: check_write_options' (nothing created); Io: the file system's, for an existing file
  // (EEXIST) or any other failure. Stops: as check_write_options.
  static TreeResult<TableWriter> create(base::fs::FileSystem& fs, const base::fs::Path& path, uint64_t table_id,
                                        uint8_t initial_level, const TableWriteOptions& options = {});

  TableWriter(TableWriter&&) noexcept;
  TableWriter& operator=(TableWriter&&) noexcept;
  ~TableWriter();

  // Appends one entry; spills the pending block once the summed key and value lengths of its
  // entries reach the data block size. REQUIRES: entries in table order.
  // Error: block encoding's (Io InvalidInput "data block payload would
  // reach 4 GiB"), or the file's.
  TreeResult<void> write(InternalValue entry);

  // The blob files this table refers to, written as "linked_blob_files" at finish (no section
  // when empty). Appended to what was handed over before.
  void add_linked_blob_files(std::vector<LinkedBlobFile> files);

  // Spills the pending block and finishes the file: index, filter, linked blob files, table
  // version and META sections, the archive's ToC and trailer; then syncs the file and then its
  // folder, so a table reported finished survives a power cut (its name included). Result the
  // table's id and checksum, or none when no entry was written (the file is then removed). The
  // writer is consumed, whatever the result; on error the partial file stays.
  // Stops: "time went backwards" when the wall clock reads before the Unix epoch.
  TreeResult<std::optional<FinishedTable>> finish() &&;

  // Whether `key` is the user key of the entry written last (false before the first).
  bool continues_key(const Slice& key) const {
    if (!chunk_.empty()) return chunk_.back().user_key() == key;
    return max_key_ && *max_key_ == key;
  }

  uint64_t table_id() const { return table_id_; }
  const TableWriteOptions& options() const { return options_; }
  // The absolute path of the file.
  const base::fs::Path& path() const { return path_; }
  // Bytes of the data blocks spilled so far (the pending block not included).
  uint64_t data_bytes_written() const { return data_bytes_written_; }

 private:
  TableWriter(base::fs::FileSystem& fs, base::fs::Path path, uint64_t table_id, uint8_t initial_level,
              const TableWriteOptions& options, std::unique_ptr<base::fs::HashingWriter> sink);
  TreeResult<void> spill_block();
  void encode_meta(uint64_t index_block_count, uint64_t filter_block_count);

  base::fs::FileSystem* fs_;
  base::fs::Path path_;
  uint64_t table_id_;
  std::unique_ptr<base::fs::HashingWriter> sink_;
  std::unique_ptr<vxa::ArchiveWriter> archive_;
  std::unique_ptr<IndexWriter> index_writer_;
  std::unique_ptr<FilterWriter> filter_writer_;

  TableWriteOptions options_;
  uint8_t initial_level_;

  // The block being built.
  std::vector<InternalValue> chunk_;
  uint64_t block_estimate_ = 0;
  base::Bytes encoded_;  // reused for every block

  std::optional<ValueType> prev_type_;  // of the previous entry
  std::optional<Slice> first_key_;
  // Last entry of the last block spilled; with the pending block's entries, the previous
  // entry's user key is always at hand without copying it per entry.
  std::optional<Slice> max_key_;

  uint64_t data_block_count_ = 0;
  uint64_t item_count_ = 0;
  uint64_t tombstone_count_ = 0;
  uint64_t weak_tombstone_count_ = 0;
  uint64_t weak_tombstone_reclaimable_ = 0;
  uint64_t key_count_ = 0;
  uint64_t data_bytes_written_ = 0;
  uint64_t user_data_size_ = 0;
  uint64_t seqno_min_ = UINT64_MAX;
  uint64_t seqno_max_ = 0;

  std::vector<LinkedBlobFile> linked_blob_files_;
};

}  // namespace tavek::tree::table
