// TableMeta: the properties of a table, read from its META block (a data block of named
// properties, each the value of an entry whose user key is the property's name).
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/fs/file_system.h"
#include "tavek/tree/compression.h"
#include "tavek/tree/error.h"
#include "tavek/tree/slice.h"
#include "tavek/tree/table/block_handle.h"

namespace tavek::tree::table {

struct TableMeta {
  uint64_t table_id = 0;
  uint64_t item_count = 0;
  uint64_t tombstone_count = 0;
  uint64_t data_block_count = 0;
  uint64_t index_block_count = 0;
  uint64_t filter_block_count = 0;
  uint64_t file_size = 0;  // end of the data blocks
  uint64_t weak_tombstone_count = 0;
  uint64_t weak_tombstone_reclaimable = 0;
  base::u128 created_at = 0;  // nanoseconds since the Unix epoch
  Slice key_min;
  Slice key_max;
  uint64_t seqno_min = 0;
  uint64_t seqno_max = 0;
  CompressionType data_compression = CompressionType::None;
  CompressionType index_compression = CompressionType::None;

  // Reads the META block at `region` (type Meta, uncompressed) and its properties. The format
  // markers are checked and not kept: "table_version" one byte 3, "filter_hash_type" and
  // "checksum_type" one byte 0, "restart_interval#index" first byte 1.
  // Error: the block read's errors (Block::from_file; InvalidTag(("BlockType", t)) for another
  // type; the payload check); Unrecoverable after an ERROR event (target
  // tavek_tree::table::meta) for a missing property ("meta property {name} should exist"), a
  // table version other than 3 ("unspported table version {v}") or a restart interval above 1
  // ("index block restart intervals >1 are not supported for this version"); InvalidTag
  // (("FilterHashType", b)), (("ChecksumType", b)) or (("CompressionType", b)) for an unknown
  // code; Io UnexpectedEof "failed to fill whole buffer" for a value shorter than its type.
  static TreeResult<TableMeta> load(base::fs::File& file, const BlockHandle& region);
};

}  // namespace tavek::tree::table
