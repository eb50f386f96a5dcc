/*
 * Collects the handles of data blocks in arrival order and turns them into index sections when the
 * table is finished. The full form encodes them all as one block. The partitioned form encodes and
 * frames a group whenever its size estimate fills up, buffers the result in memory, and keeps one
 * top-level handle per group; finish then writes the buffer as one section and the top level after
 * it, once the handles' offsets have been made absolute.
 */
#include "tavek/tree/table/index_writer.h"

#include <algorithm>

#include "base/fs/io_error.h"
#include "base/log.h"
#include "base/stop.h"
#include "tavek/tree/table/block.h"
#include "tavek/tree/table/index_block.h"
#include "tavek/tree/table/meta_names.h"

namespace tavek::tree::table {

namespace {

constexpr const char* kFullIndexTarget = "tavek_tree::table::writer::index::full";
constexpr const char* kPartitionedIndexTarget = "tavek_tree::table::writer::index::partitioned";

// The end key in its plain form, as text in quotes: these events are read when a table's
// layout is in question, and the keys are mostly text.
std::string plain(const Slice& key) { return base::fs::quoted(key.chars()); }

void trace_registered(const char* target, const KeyedBlockHandle& h) {
  QV_TRACE(target, "Registering block at {} with size {} [end_key={}]", h.handle.offset.debug(), h.handle.size,
           plain(h.end_key));
}

}  // namespace

std::unique_ptr<IndexWriter> IndexWriter::create(const TableWriteOptions& options) {
  if (options.partitioned_index) return std::make_unique<PartitionedIndexWriter>(options);
  return std::make_unique<FullIndexWriter>(options);
}

TreeResult<void> FullIndexWriter::register_data_block(KeyedBlockHandle handle) {
  // Traced before the push, because the move may leave the handle's end key empty.
  trace_registered(kFullIndexTarget, handle);
  handles_.push_back(std::move(handle));
  return {};
}

TreeResult<uint64_t> FullIndexWriter::finish(vxa::ArchiveWriter& archive) {
  QV_CHECK(!handles_.empty(), "Chunk should not be empty");
  QV_TRY_VOID(archive.start(section::kTopLevelIndex));
  base::Bytes payload;
  IndexBlock::encode_into(payload, handles_);
  BlockHeader header = QV_TRY(Block::write_into(archive.sink(), payload, BlockType::Index, compression_));
  QV_TRACE(kFullIndexTarget, "Written top level index, with {} pointers ({}B)", handles_.size(),
           uint64_t(header.data_length) + BlockHeader::kSize);
  return uint64_t(1);
}

PartitionedIndexWriter::PartitionedIndexWriter(const TableWriteOptions& options)
    : partition_size_(options.index_partition_size), compression_(options.index_compression) {
  // The cap keeps a very large configured partition size from reserving more than 64 KiB up front;
  // the buffer still grows when a partition needs it.
  scratch_.reserve(std::min<uint32_t>(partition_size_, 1u << 16));
}

TreeResult<void> PartitionedIndexWriter::register_data_block(KeyedBlockHandle handle) {
  trace_registered(kPartitionedIndexTarget, handle);
  // The fixed cost makes the estimate nonzero whenever a handle is pending, even one with an empty
  // key, and finish relies on that. With 16-byte end keys each handle adds 64, so a partition size
  // of 4096 is reached at the 64th handle.
  estimate_ += handle.end_key.size() + kHandleCost;
  partition_.push_back(std::move(handle));
  if (estimate_ >= partition_size_) cut_partition();
  return {};
}

void PartitionedIndexWriter::cut_partition() {
  QV_CHECK(!partition_.empty(), "Chunk should not be empty");
  encoded_.clear();
  IndexBlock::encode_into(encoded_, partition_);
  scratch_.clear();
  const BlockHeader header = Block::write_into(scratch_, encoded_, BlockType::Index, compression_);
  // The block header counts towards the size, since partitions lie back to back with their headers
  // and the next relative offset must skip both.
  const uint32_t size = header.data_length + uint32_t(BlockHeader::kSize);
  // This reference points into partition_, so the top-level entry has to be built from it before
  // partition_ is cleared below.
  const KeyedBlockHandle& last = partition_.back();
  QV_TRACE(kPartitionedIndexTarget, "Built index partition ({}B) with end_key={} at +0x{:X}", size, plain(last.end_key),
           relative_offset_);
  top_level_.push_back(KeyedBlockHandle{last.end_key, BlockHandle{BlockOffset{relative_offset_}, size}, last.seqno});
  blocks_.insert(blocks_.end(), scratch_.begin(), scratch_.end());
  scratch_.clear();
  relative_offset_ += size;
  partition_count_ += 1;
  partition_.clear();
  estimate_ = 0;
}

TreeResult<uint64_t> PartitionedIndexWriter::finish(vxa::ArchiveWriter& archive) {
  // Nothing is pending if the last registered handle already triggered a cut; cutting again would
  // stop on the empty partition.
  if (estimate_ != 0) cut_partition();
  QV_TRY_VOID(archive.sink().flush());
  const uint64_t start = archive.sink().position();
  QV_TRY_VOID(archive.start(section::kIndex));
  QV_TRY_VOID(archive.write(blocks_));
  QV_TRACE(kPartitionedIndexTarget, "Concatted index partitions onto blocks file");

  QV_TRY_VOID(archive.start(section::kTopLevelIndex));
  // Offsets were counted from the first partition, so the section's file position is added now:
  // with start 10000, partitions at 0 and 900 become 10000 and 10900. This changes the handles in
  // place, so a second pass would shift them twice.
  for (KeyedBlockHandle& h : top_level_) h.handle.offset.value += start;
  encoded_.clear();
  IndexBlock::encode_into(encoded_, top_level_);
  BlockHeader header = QV_TRY(Block::write_into(archive.sink(), encoded_, BlockType::Index, compression_));
  QV_TRACE(kPartitionedIndexTarget, "Written top level index, with {} pointers ({} bytes)", top_level_.size(),
           uint64_t(header.data_length) + BlockHeader::kSize);
  return partition_count_;
}

}  // namespace tavek::tree::table
