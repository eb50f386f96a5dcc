// BlobFileMeta: the properties of a blob file, held in its "meta" section: the magic "META",
// then one Block of type Meta, uncompressed, whose payload is a data block (restart interval
// 1, no hash index) of one entry per property (key the property's name, seqno 0, type Value),
// in this order:
//
//   "blob_file_version"  u8 3               "id"                 u64
//   "checksum_type"      u8 0 (XXH3-128)    "item_count"         u64
//   "compression"        u8                 "key#max"            the last key written
//   "crate_version"      "3.1.9"            "key#min"            the first key written
//   "created_at"         u128 ns            "uncompressed_size"  u64
//   "file_size"          u64
//
// "blob_file_version", "checksum_type" and "crate_version" are written and never read.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/fs/sink.h"
#include "tavek/tree/compression.h"
#include "tavek/tree/error.h"
#include "tavek/tree/slice.h"

namespace tavek::tree::vlog {

struct BlobFileMeta {
  base::u128 created_at = 0;  // nanoseconds since the Unix epoch when the file was finished
  Slice key_min;              // key of the first record written
  Slice key_max;              // key of the last record written
  uint64_t id = 0;
  uint64_t item_count = 0;
  uint64_t file_size = 0;          // summed stored lengths of the records (not the file's size)
  uint64_t uncompressed_size = 0;  // summed value lengths before compression
  CompressionType compression = CompressionType::None;

  // Writes "META" and the meta block to `sink`. Error: the sink's.
  TreeResult<void> encode_into(base::fs::Sink& sink) const;

  // Parses the content of a "meta" section; bytes after the block are ignored.
  // Error, checked in this order: Io UnexpectedEof "failed to fill whole buffer" for fewer
  // than 4 bytes; InvalidHeader("BlobFileMeta") when they are not "META"; the block's
  // (Block::from_bytes) and its payload check's (DataBlock::check); then per property, in the
  // order id, created_at, item_count, file_size, uncompressed_size, compression, key#min,
  // key#max: Unrecoverable after an ERROR event (target tavek_tree::vlog::blob_file::meta) for
  // a missing one ("meta property {name} should exist", "compression should exist", "key min
  // should exist", "key max should exist"); Io UnexpectedEof "failed to fill whole buffer" for
  // a number shorter than 8 bytes (16 for created_at) or an empty compression;
  // InvalidTag(("CompressionType", b)) for a compression byte other than 0 or 1.
  static TreeResult<BlobFileMeta> from_slice(base::ByteView bytes);
};

}  // namespace tavek::tree::vlog
