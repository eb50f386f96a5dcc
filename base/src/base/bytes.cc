/*
 * Encodes integers as varints and bytes as hexadecimal text.
 */
#include "base/bytes.h"

namespace base {

size_t encode_varint(uint8_t* p, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    // The set top bit says more bytes follow: 300 becomes AC 02.
    p[n++] = uint8_t(v | 0x80);
    v >>= 7;
  }
  // Zero skips the loop and still takes one byte.
  p[n++] = uint8_t(v);
  return n;
}

void append_varint(Bytes& out, uint64_t v) {
  uint8_t buf[kMaxVarint64Len];
  size_t n = encode_varint(buf, v);
  out.insert(out.end(), buf, buf + n);
}

std::string to_hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

}  // namespace base
