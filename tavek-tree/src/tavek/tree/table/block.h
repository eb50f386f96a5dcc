// Block framing: every unit stored in a table file's sections (data, index and filter blocks,
// the META block) and a blob file's META block is one Block: a 33-byte header, then the stored
// payload, LZ4-compressed when the owner's compression says so.
//
// Header (little-endian): "LSM" and the byte 3; u8 block type; the XXH3-128 of the stored
// payload (low 64 bits first); u32 stored length; u32 uncompressed length; u32 header checksum
// = the low 32 bits of the XXH3-128 of the 29 bytes before it. The header does not record the
// compression: every reader is told it by its caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/fs/file_system.h"
#include "base/fs/reader.h"
#include "base/fs/sink.h"
#include "tavek/tree/compression.h"
#include "tavek/tree/error.h"
#include "tavek/tree/slice.h"
#include "tavek/tree/table/block_handle.h"

namespace tavek::tree::table {

enum class BlockType : uint8_t { Data = 0, Index = 1, Filter = 2, Meta = 3 };

struct BlockHeader {
  static constexpr size_t kSize = 33;

  Checksum checksum;  // of the stored payload
  uint32_t data_length = 0;
  uint32_t uncompressed_length = 0;
  BlockType block_type = BlockType::Data;

  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

struct Block {
  BlockHeader header;
  Slice data;  // the payload, decompressed

  // Writes one block to `sink`. Result the header written, or the sink's error (the block is
  // then partly written). REQUIRES: payload.size() <= LZ4_MAX_INPUT_SIZE (about 2 GiB).
  static base::Result<BlockHeader, base::fs::IoError> write_into(base::fs::Sink& sink, base::ByteView payload,
                                                                 BlockType type, CompressionType compression);
  // The same bytes appended to `out`.
  static BlockHeader write_into(base::Bytes& out, base::ByteView payload, BlockType type,
                                CompressionType compression);

  // Reads the next block of `reader`, decompressing as `compression` says. Errors, checked in
  // this order: InvalidHeader("Block") for a wrong magic; InvalidTag(("BlockType", b)) for a
  // type byte above 3; ChecksumMismatch for the header (got: computed low 32 bits); Io
  // UnexpectedEof "failed to fill whole buffer" when the input is shorter than the header or
  // the stored length; ChecksumMismatch for the payload, after an ERROR event; Decompress(Lz4)
  // when the payload does not decompress to exactly the uncompressed length. Nothing is
  // allocated for a length before the input is known to hold it.
  static TreeResult<Block> from_reader(base::fs::Reader& reader, CompressionType compression);
  // The same for a block held in memory; the reader advances past the block.
  static TreeResult<Block> from_bytes(base::fs::ByteReader& reader, CompressionType compression) {
    return from_reader(reader, compression);
  }
  // Reads the block of `size` bytes (header included) at `offset` of `file`. Errors as
  // from_reader, but the header is read whole first; Io UnexpectedEof "failed to fill whole
  // buffer" when the range lies beyond the file's end (checked before anything is allocated)
  // or is too short for the header and the stored length; the payload's ERROR event names the
  // block by its handle. An uncompressed payload shares the bytes read.
  static TreeResult<Block> from_file(base::fs::File& file, BlockOffset offset, uint32_t size,
                                     CompressionType compression);
};

// "Data", "Index", "Filter", "Meta".
std::string_view debug_name(BlockType t);
std::optional<BlockType> block_type_from_byte(uint8_t b);

}  // namespace tavek::tree::table
