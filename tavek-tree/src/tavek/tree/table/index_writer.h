// Index writers: while a table writer spills data blocks it hands each block's
// KeyedBlockHandle to an IndexWriter; when the table is finished the index writer writes the
// block index into the table's archive. Two forms behind one interface:
//
//  - FullIndexWriter: every handle in one index block, section "tli".
//  - PartitionedIndexWriter: handles grouped into index blocks (partitions) of about the
//    partition size, back to back in section "index", then section "tli" holding one index
//    block over the partitions (end key and seqno of each partition's last handle, absolute
//    file offsets).
//
// Every index block is built with restart interval 1. A writer belongs to one table writer
// on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "tavek/tree/compression.h"
#include "tavek/tree/error.h"
#include "tavek/tree/table/block_handle.h"
#include "tavek/tree/table/write_options.h"
#include "vxa/writer.h"

namespace tavek::tree::table {

class IndexWriter {
 public:
  // The form `options` ask for (partitioned_index), with their index compression and index
  // partition size.
  static std::unique_ptr<IndexWriter> create(const TableWriteOptions& options);

  virtual ~IndexWriter() = default;

  // Remembers the handle of the data block just written. REQUIRES: handles arrive in the
  // order of their blocks.
  virtual TreeResult<void> register_data_block(KeyedBlockHandle handle) = 0;
  // Writes the index sections into `archive`; result the number of index blocks the table
  // records as "block_count#index". Errors of section starts, block writes and flushes are
  // returned unchanged. The writer must not be used afterwards, whatever the result.
  // REQUIRES: at least one handle was registered. Stops: "Chunk should not be empty" otherwise.
  virtual TreeResult<uint64_t> finish(vxa::ArchiveWriter& archive) = 0;
};

class FullIndexWriter final : public IndexWriter {
 public:
  // Its block compressed with the options' index compression.
  explicit FullIndexWriter(const TableWriteOptions& options = {}) : compression_(options.index_compression) {}

  TreeResult<void> register_data_block(KeyedBlockHandle handle) override;
  // Result 1, whatever the number of data blocks.
  TreeResult<uint64_t> finish(vxa::ArchiveWriter& archive) override;

 private:
  std::vector<KeyedBlockHandle> handles_;
  CompressionType compression_;
};

class PartitionedIndexWriter final : public IndexWriter {
 public:
  // What one handle adds to the partition estimate besides its end key.
  static constexpr uint32_t kHandleCost = 48;

  // Partitions of the options' index partition size; every block (partitions and top level)
  // compressed with the options' index compression.
  explicit PartitionedIndexWriter(const TableWriteOptions& options = {});

  // Adds the end key's length plus 48 to the partition estimate and cuts the partition once
  // the estimate reaches the partition size.
  TreeResult<void> register_data_block(KeyedBlockHandle handle) override;
  // Cuts the last partition, writes every partition into "index" in one piece and the top
  // level into "tli"; result the number of partitions (the top level is not counted).
  TreeResult<uint64_t> finish(vxa::ArchiveWriter& archive) override;

 private:
  void cut_partition();

  std::vector<KeyedBlockHandle> top_level_;  // offsets relative to the "index" section until finish
  std::vector<KeyedBlockHandle> partition_;
  uint64_t estimate_ = 0;  // wider than the partition size, so it never wraps
  uint32_t partition_size_;
  base::Bytes scratch_;  // one framed partition
  base::Bytes encoded_;  // one partition's payload
  base::Bytes blocks_;   // every finished partition, framed, back to back
  uint64_t relative_offset_ = 0;
  uint64_t partition_count_ = 0;
  CompressionType compression_;
};

}  // namespace tavek::tree::table
