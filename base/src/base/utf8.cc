#include "base/utf8.h"

namespace base {

std::optional<DecodedCodePoint> decode_utf8(ByteView b) {
  if (b.empty()) return std::nullopt;
  const uint8_t c = b[0];
  if (c < 0x80) return DecodedCodePoint{c, 1};
  // Lead byte: sequence length and the allowed range of the second byte (Unicode Table 3-7).
  size_t n;
  char32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (b.size() < n || b[1] < lo || b[1] > hi) return std::nullopt;
  for (size_t i = 1; i < n; ++i) {
    if ((b[i] & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b[i] & 0x3F);
  }
  return DecodedCodePoint{cp, n};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(ByteView b) {
  const uint8_t* p = b.data();
  const uint8_t* end = p + b.size();
  while (p < end) {
    // Text is mostly ASCII: step over it eight bytes at a time.
    while (end - p >= 8 && (load_le64(p) & 0x8080808080808080ull) == 0) p += 8;
    if (p == end) break;
    auto d = decode_utf8(ByteView(p, size_t(end - p)));
    if (!d) return false;
    p += d->length;
  }
  return true;
}

}  // namespace base
