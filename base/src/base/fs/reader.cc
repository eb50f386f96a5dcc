/*
 * Builds exact-length, fixed-width and varint reads on the virtual read, which may return fewer
 * bytes than asked. ByteReader supplies that read by copying from memory and advancing its
 * position.
 */
#include "base/fs/reader.h"

#include <algorithm>
#include <cstring>

namespace base::fs {

Result<void, IoError> Reader::read_exact(uint8_t* out, size_t len) {
  while (len > 0) {
    size_t n = QV_TRY(read(out, len));
    if (n == 0) return IoError::unexpected_eof("failed to fill whole buffer", name());
    out += n;
    len -= n;
  }
  return {};
}

Result<uint8_t, IoError> Reader::read_u8() {
  uint8_t b;
  QV_TRY_VOID(read_exact(&b, 1));
  return b;
}

Result<uint16_t, IoError> Reader::read_le16() {
  uint8_t b[2];
  QV_TRY_VOID(read_exact(b, 2));
  return load_le16(b);
}

Result<uint32_t, IoError> Reader::read_le32() {
  uint8_t b[4];
  QV_TRY_VOID(read_exact(b, 4));
  return load_le32(b);
}

Result<uint64_t, IoError> Reader::read_le64() {
  uint8_t b[8];
  QV_TRY_VOID(read_exact(b, 8));
  return load_le64(b);
}

Result<uint64_t, IoError> Reader::read_varint() {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    uint8_t b;
    size_t n = QV_TRY(read(&b, 1));
    if (n == 0) return IoError::unexpected_eof("could not read byte", name());
    // The tenth byte has room for bit 63 alone, so it must be 0 or 1; a larger value would lose
    // bits in the shift.
    if (shift == 63 && b > 1) return IoError::invalid_input("read", name(), "varint longer than 64 bits");
    // Low groups come first: 0xAC 0x02 gives 44 | 2 << 7 = 300.
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
    if (shift == 63) return IoError::invalid_input("read", name(), "varint longer than 64 bits");
  }
}

Result<size_t, IoError> ByteReader::read(uint8_t* out, size_t len) {
  // pos_ never passes the size, so the subtraction cannot wrap; at the end n is 0.
  size_t n = std::min(len, bytes_.size() - pos_);
  if (n > 0) std::memcpy(out, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace base::fs
