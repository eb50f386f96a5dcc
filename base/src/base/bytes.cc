#include "base/bytes.h"

namespace base {

size_t encode_varint(uint8_t* p, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    p[n++] = uint8_t(v | 0x80);
    v >>= 7;
  }
  p[n++] = uint8_t(v);
  return n;
}

void append_varint(Bytes& out, uint64_t v) {
  uint8_t buf[kMaxVarint64Len];
  size_t n = encode_varint(buf, v);
  out.insert(out.end(), buf, buf + n);
}

std::optional<uint64_t> read_varint(ByteView& in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < kMaxVarint64Len; ++i) {
    uint8_t b = in[i];
    if (i == kMaxVarint64Len - 1 && b > 1) return std::nullopt;  // more than 64 bits
    v |= uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      in = in.subspan(i + 1);
      return v;
    }
  }
  return std::nullopt;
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
