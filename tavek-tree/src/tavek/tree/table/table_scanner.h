// TableScanner: one table read front to back as an item stream, for compactions: the data
// blocks that lie back to back from the start of the table file, exactly as many as the table
// says it has, read through a 32 KiB buffer of its own, past the block cache and the
// descriptor table (so a compaction never evicts the readers' blocks). Forward only; every
// item carries the table's global sequence number added to its own.
//
// Owns its open file; items share their blocks' bytes and outlive the scanner. One thread at a
// time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/fs/buffered_reader.h"
#include "base/fs/file_system.h"
#include "tavek/tree/compression.h"
#include "tavek/tree/item_stream.h"
#include "tavek/tree/table/data_block.h"

namespace tavek::tree::table {

class Table;

class TableScanner {
 public:
  static constexpr size_t kBufferSize = 32 * 1024;

  // Opens the table file at `path` and reads its first data block (none when `block_count` is
  // 0). Error: Io when the file cannot be opened; the first block's read (Block::from_reader's
  // errors, InvalidTag(("BlockType", b)) for a block of another type, DataBlock::check's).
  static TreeResult<TableScanner> create(base::fs::FileSystem& fs, const std::filesystem::path& path,
                                         uint64_t block_count, CompressionType compression, uint64_t global_seqno);
  // The scanner over the whole of `table`: its file, data block count, data compression and
  // global sequence number. Error: as create.
  static TreeResult<TableScanner> of(base::fs::FileSystem& fs, const Table& table);

  TableScanner(TableScanner&&) noexcept = default;
  TableScanner& operator=(TableScanner&&) noexcept = default;

  // The next item; after the last item of the last block, the end.
  // Error: a block's read, as for create.
  ItemStep next();

 private:
  TableScanner(base::fs::BufferedReader reader, uint64_t block_count, CompressionType compression,
               uint64_t global_seqno)
      : reader_(std::move(reader)), block_count_(block_count), compression_(compression), global_seqno_(global_seqno) {}
  // Reads the next data block into block_.
  TreeResult<void> read_block();

  base::fs::BufferedReader reader_;
  std::optional<DataBlockIter> block_;
  uint64_t block_count_;
  uint64_t blocks_read_ = 0;
  CompressionType compression_;
  uint64_t global_seqno_;
};

static_assert(ForwardItemStream<TableScanner>);

}  // namespace tavek::tree::table
