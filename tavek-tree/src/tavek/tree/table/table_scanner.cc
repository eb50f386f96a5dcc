/*
 * Streams a table's data blocks straight from its file, in file order. One block is held at a
 * time: next drains it, adds the global sequence number to each item, and reads the following
 * block when it runs dry.
 */
#include "tavek/tree/table/table_scanner.h"

#include <memory>

#include "tavek/tree/table/block.h"
#include "tavek/tree/table/table.h"

namespace tavek::tree::table {

TreeResult<TableScanner> TableScanner::create(base::fs::FileSystem& fs, const std::filesystem::path& path,
                                              uint64_t block_count, CompressionType compression,
                                              uint64_t global_seqno) {
  auto file = fs.open(path, base::fs::OpenMode::Read);
  if (!file.ok()) return LsmTreeError(std::move(file).error());
  TableScanner scanner(base::fs::BufferedReader(std::shared_ptr<base::fs::File>(std::move(*file)), kBufferSize),
                       block_count, compression, global_seqno);
  // Reading the first block here makes a damaged start fail in create and not at the first step.
  if (block_count > 0) QV_TRY_VOID(scanner.read_block());
  return scanner;
}

TreeResult<TableScanner> TableScanner::of(base::fs::FileSystem& fs, const Table& table) {
  return create(fs, table.path(), table.meta().data_block_count, table.meta().data_compression,
                table.global_seqno());
}

TreeResult<void> TableScanner::read_block() {
  Block block = QV_TRY(Block::from_reader(reader_, compression_));
  if (block.header.block_type != BlockType::Data)
    return LsmTreeError(LsmTreeError::InvalidTag{"BlockType", uint8_t(block.header.block_type)});
  // Bytes from the file: checked whole before any item is parsed.
  QV_TRY_VOID(DataBlock::check(block.data.view()));
  DataBlock data = QV_TRY(DataBlock::open(std::move(block)));
  block_.emplace(data.iter());
  // Counted only once the block has passed its checks and opened.
  ++blocks_read_;
  return {};
}

ItemStep TableScanner::next() {
  // Loops so that a block yielding no items is passed over and does not end the stream.
  for (;;) {
    if (block_) {
      if (auto item = block_->next()) {
        InternalValue v = block_->materialize(*item);
        v.key.seqno += global_seqno_;
        return std::optional<InternalValue>(std::move(v));
      }
    }
    // The count ends the scan, not the end of the file, because other sections follow the data
    // blocks.
    if (blocks_read_ >= block_count_) return std::optional<InternalValue>();
    QV_TRY_VOID(read_block());
  }
}

}  // namespace tavek::tree::table
