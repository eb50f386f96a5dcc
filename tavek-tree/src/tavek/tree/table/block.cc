/*
 * Frames payloads into checksummed, optionally LZ4-compressed blocks and turns stored blocks back
 * into payloads. Both writers share one framing step and differ in where the header and stored
 * bytes go. Both readers first validate the header, then obtain the stored bytes, and end in a
 * common step that verifies the payload checksum before decompressing. Lengths from the header are
 * used after the header checksum has matched, and the compression has to be the one the block was
 * written with, as the caller supplies it.
 */
#include "tavek/tree/table/block.h"

#include <algorithm>
#include <array>

#include <lz4.h>

#include "base/hash.h"
#include "base/log.h"
#include "base/stop.h"
#include "tavek/tree/file.h"

namespace tavek::tree::table {

namespace {

constexpr uint8_t kMagic[4] = {'L', 'S', 'M', 3};
constexpr size_t kChecksummedHeader = 29;  // the header bytes the header checksum covers
// LZ4 turns one input byte into at most 255 output bytes (plus a few for the last sequence),
// so a larger uncompressed length cannot be honest.
constexpr uint64_t kLz4MaxRatio = 255;
constexpr uint64_t kLz4Slack = 16;

// Reads exactly the bytes before the checksum field, so the writer must have filled offsets 0 to
// 28 first, and the reader can run it on the header as stored.
uint32_t header_checksum(const uint8_t* header) {
  return uint32_t(base::u128_lo(base::xxh3_128({header, kChecksummedHeader})));
}

// The header and stored payload of one block, compressing into `scratch` when asked.
struct Frame {
  std::array<uint8_t, BlockHeader::kSize> header;
  // A view into the caller's payload or into `scratch`, so both must outlive the Frame and stay
  // unmodified while it is in use.
  base::ByteView stored;
  BlockHeader fields;
};

Frame frame(base::ByteView payload, BlockType type, CompressionType compression, base::Bytes& scratch) {
  Frame f{};
  f.stored = payload;
  if (compression == CompressionType::Lz4) {
    // LZ4 takes its sizes as int; this check comes before the casts below, which could otherwise
    // change the value.
    QV_CHECK(payload.size() <= LZ4_MAX_INPUT_SIZE, "block payload too large to compress");
    // With the worst-case size as capacity, even incompressible input fits, so the stored form may
    // end up longer than the payload.
    scratch.resize(size_t(LZ4_compressBound(int(payload.size()))));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(payload.data()), reinterpret_cast<char*>(scratch.data()),
                                 int(payload.size()), int(scratch.size()));
    QV_CHECK(n > 0, "LZ4 compression failed");
    f.stored = {scratch.data(), size_t(n)};
  }
  // Both length fields are u32. Without compression the stored bytes are the payload itself, so
  // this one check covers both casts in the next statement.
  QV_CHECK(payload.size() <= UINT32_MAX, "block payload should be shorter than 4 GiB");
  f.fields = {Checksum::of(f.stored), uint32_t(f.stored.size()), uint32_t(payload.size()), type};
  uint8_t* h = f.header.data();
  std::copy(kMagic, kMagic + 4, h);
  h[4] = uint8_t(type);
  // The 16-byte checksum fills offsets 5 to 20, which puts the two lengths at 21 and 25 and the
  // header checksum at 29, for 33 bytes in total.
  f.fields.checksum.store(h + 5);
  base::store_le32(h + 21, f.fields.data_length);
  base::store_le32(h + 25, f.fields.uncompressed_length);
  // Has to be the last store, because it hashes the 29 bytes written above.
  base::store_le32(h + 29, header_checksum(h));
  QV_TRACE("tavek_tree::table::block", "Writing block with size {}B (compressed: {}B) (excluding header of {}B)",
           f.fields.uncompressed_length, f.fields.data_length, BlockHeader::kSize);
  return f;
}

}  // namespace

std::string_view debug_name(BlockType t) {
  switch (t) {
    case BlockType::Data: return "Data";
    case BlockType::Index: return "Index";
    case BlockType::Filter: return "Filter";
    case BlockType::Meta: return "Meta";
  }
  return "?";
}

std::optional<BlockType> block_type_from_byte(uint8_t b) {
  // The enumerators run from 0 to 3 without a gap, so this range test is enough; a new block type
  // must extend both.
  if (b <= 3) return BlockType(b);
  return std::nullopt;
}

base::Result<BlockHeader, base::fs::IoError> Block::write_into(base::fs::Sink& sink, base::ByteView payload,
                                                               BlockType type, CompressionType compression) {
  base::Bytes scratch;
  Frame f = frame(payload, type, compression, scratch);
  QV_TRY_VOID(sink.write(f.header));
  QV_TRY_VOID(sink.write(f.stored));
  return f.fields;
}

BlockHeader Block::write_into(base::Bytes& out, base::ByteView payload, BlockType type, CompressionType compression) {
  base::Bytes scratch;
  // `scratch` is declared in the caller of frame because the compressed bytes live there until
  // they have been appended. `payload` must not point into `out`: growing `out` for the header may
  // move its bytes before an uncompressed payload is copied.
  Frame f = frame(payload, type, compression, scratch);
  out.insert(out.end(), f.header.begin(), f.header.end());
  out.insert(out.end(), f.stored.begin(), f.stored.end());
  return f.fields;
}

namespace {

// Checks the 33 header bytes at `h` (magic, type, header checksum) in that order.
TreeResult<BlockHeader> parse_header(const uint8_t* h) {
  if (!std::equal(h, h + 4, kMagic)) return LsmTreeError(LsmTreeError::InvalidHeader{"Block"});
  auto type = block_type_from_byte(h[4]);
  if (!type) return LsmTreeError(LsmTreeError::InvalidTag{"BlockType", h[4]});
  uint32_t computed = header_checksum(h);
  uint32_t stored_checksum = base::load_le32(h + 29);
  if (computed != stored_checksum)
    return LsmTreeError(LsmTreeError::ChecksumMismatch{Checksum{computed}, Checksum{stored_checksum}});
  return BlockHeader{Checksum::load(h + 5), base::load_le32(h + 21), base::load_le32(h + 25), *type};
}

// Verifies the stored payload against the header and decompresses it; `what` names the block
// in the ERROR event of a mismatch. An uncompressed payload shares `stored`.
TreeResult<Block> finish_block(const BlockHeader& header, Slice stored, CompressionType compression,
                               std::string_view what) {
  // Hashes the bytes as stored, so damage is found before the decompressor sees them.
  Checksum got = Checksum::of(stored);
  if (got != header.checksum) {
    QV_ERROR("tavek_tree::table::block", "Checksum mismatch for {}, got={}, expected={}", what, got.debug(),
             header.checksum.debug());
    return LsmTreeError(LsmTreeError::ChecksumMismatch{got, header.checksum});
  }
  if (compression == CompressionType::None) return Block{header, std::move(stored)};

  const LsmTreeError decompress_error(LsmTreeError::Decompress{CompressionType::Lz4});
  // Computed in 64 bits, since a u32 length times 255 can exceed 32 bits. For 10 stored bytes the
  // bound is 10 * 255 + 16 = 2566, so a header claiming 2567 is refused before the output is
  // allocated.
  uint64_t bound = uint64_t(header.data_length) * kLz4MaxRatio + kLz4Slack;
  if (header.uncompressed_length > bound || header.uncompressed_length > uint64_t(LZ4_MAX_INPUT_SIZE))
    return decompress_error;
  auto data = Slice::build<LsmTreeError>(header.uncompressed_length, [&](std::span<uint8_t> out) -> TreeResult<void> {
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data()), reinterpret_cast<char*>(out.data()),
                                int(stored.size()), int(out.size()));
    // A negative result means malformed input. A shorter output is refused too, because the rest
    // of the buffer would not have been written.
    if (n < 0 || size_t(n) != out.size()) return decompress_error;
    return {};
  });
  if (!data.ok()) return std::move(data).error();
  return Block{header, std::move(*data)};
}

}  // namespace

TreeResult<Block> Block::from_reader(base::fs::Reader& reader, CompressionType compression) {
  uint8_t h[BlockHeader::kSize];
  // Read in steps so that a wrong magic or type is reported before a short header.
  QV_TRY_VOID(reader.read_exact(h, 4));
  if (!std::equal(h, h + 4, kMagic)) return LsmTreeError(LsmTreeError::InvalidHeader{"Block"});
  QV_TRY_VOID(reader.read_exact(h + 4, 1));
  if (!block_type_from_byte(h[4])) return LsmTreeError(LsmTreeError::InvalidTag{"BlockType", h[4]});
  QV_TRY_VOID(reader.read_exact(h + 5, BlockHeader::kSize - 5));
  // Repeats the magic and type checks on the complete header and adds the header checksum, which
  // must match before data_length sizes the next read.
  BlockHeader header = QV_TRY(parse_header(h));
  Slice stored = QV_TRY(read_slice(reader, header.data_length));
  return finish_block(header, std::move(stored), compression, "<bufreader>");
}

TreeResult<Block> Block::from_file(base::fs::File& file, BlockOffset offset, uint32_t size,
                                   CompressionType compression) {
  const LsmTreeError short_read(base::fs::IoError::unexpected_eof("failed to fill whole buffer", file.path().string()));
  uint64_t file_size = QV_TRY(file.size());
  // The offset is compared first so that the subtraction cannot wrap. In a file of 100 bytes,
  // offset 90 with size 20 fails because 20 exceeds the 10 bytes left.
  if (offset.value > file_size || size > file_size - offset.value) return short_read;
  Slice bytes = QV_TRY(read_exact_at(file, offset.value, size));
  // parse_header reads 33 bytes without a length of its own, so a shorter range must be turned
  // away here; this also keeps the subtraction below from wrapping.
  if (bytes.size() < BlockHeader::kSize) return short_read;
  BlockHeader header = QV_TRY(parse_header(bytes.data()));
  // The range may be longer than the block: with size 133, a data_length up to 100 is accepted,
  // and bytes after the stored payload are ignored.
  if (header.data_length > bytes.size() - BlockHeader::kSize) return short_read;
  Slice stored = bytes.slice(BlockHeader::kSize, BlockHeader::kSize + header.data_length);
  return finish_block(header, std::move(stored), compression, "block " + BlockHandle{offset, size}.debug());
}

}  // namespace tavek::tree::table
