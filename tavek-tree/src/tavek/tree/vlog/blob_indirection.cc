/*
 * Turns a blob pointer into a compact run of varints and back. encode and decode must keep the
 * same field order, because the bytes carry no tags. take_varint shortens the view it is given, so
 * each call in decode starts where the previous one ended.
 */
#include "tavek/tree/vlog/blob_indirection.h"

#include <fmt/format.h>

namespace tavek::tree::vlog {

namespace {

// One varint of at most `bits` bits from the front of `in`.
TreeResult<uint64_t> take_varint(base::ByteView& in, unsigned bits) {
  uint64_t v = 0;
  // Seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300. With a 32-bit
  // limit the fifth byte is at shift 28, so its payload may be at most 15.
  for (unsigned shift = 0;; shift += 7) {
    if (in.empty()) return LsmTreeError(base::fs::IoError::unexpected_eof("could not read byte"));
    const uint8_t b = in.front();
    in = in.subspan(1);
    const uint64_t payload = b & 0x7f;
    // Bits that would land at or above `bits`.
    if (shift >= bits || (bits - shift < 7 && (payload >> (bits - shift)) != 0))
      return LsmTreeError(base::fs::IoError::invalid_input("read", "", fmt::format("varint longer than {} bits", bits)));
    v |= payload << shift;
    if (!(b & 0x80)) return v;
  }
}

}  // namespace

std::string ValueHandle::debug() const {
  return fmt::format("ValueHandle {{ blob_file_id: {}, offset: {}, on_disk_size: {} }}", blob_file_id, offset,
                     on_disk_size);
}

base::Bytes BlobIndirection::encode() const {
  base::Bytes out;
  // The worst case: 10 + 10 bytes for the two 64-bit fields and 5 + 5 for the two 32-bit ones.
  out.reserve(30);
  base::append_varint(out, vhandle.offset);
  base::append_varint(out, vhandle.blob_file_id);
  base::append_varint(out, vhandle.on_disk_size);
  base::append_varint(out, size);
  return out;
}

TreeResult<BlobIndirection> BlobIndirection::decode(base::ByteView bytes) {
  BlobIndirection b;
  b.vhandle.offset = QV_TRY(take_varint(bytes, 64));
  b.vhandle.blob_file_id = QV_TRY(take_varint(bytes, 64));
  b.vhandle.on_disk_size = uint32_t(QV_TRY(take_varint(bytes, 32)));
  b.size = uint32_t(QV_TRY(take_varint(bytes, 32)));
  return b;
}

std::string BlobIndirection::debug() const {
  return fmt::format("BlobIndirection {{ vhandle: {}, size: {} }}", vhandle.debug(), size);
}

}  // namespace tavek::tree::vlog
