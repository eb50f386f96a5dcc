#include "base/utf8.h"

namespace base {

namespace {

// What a lead byte asks of its sequence: its length and the allowed range of the second byte
// (Unicode Table 3-7); length 0 for a byte that starts no sequence.
struct Lead {
  size_t n = 0;
  char32_t bits = 0;
  uint8_t lo = 0x80, hi = 0xBF;
};

Lead lead_of(uint8_t c) {
  Lead l;
  if (c >= 0xC2 && c <= 0xDF) {
    l.n = 2, l.bits = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    l.n = 3, l.bits = c & 0x0F;
    if (c == 0xE0) l.lo = 0xA0;
    if (c == 0xED) l.hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    l.n = 4, l.bits = c & 0x07;
    if (c == 0xF0) l.lo = 0x90;
    if (c == 0xF4) l.hi = 0x8F;
  }
  return l;
}

// The bytes of `b` (which starts with an invalid sequence) that one replacement character
// stands for: the lead and the continuation bytes that still fit it (the maximal subpart).
size_t invalid_prefix_length(ByteView b) {
  const Lead l = lead_of(b[0]);
  size_t i = 1;
  while (i < l.n && i < b.size()) {
    const uint8_t lo = i == 1 ? l.lo : 0x80, hi = i == 1 ? l.hi : 0xBF;
    if (b[i] < lo || b[i] > hi) break;
    ++i;
  }
  return i;
}

}  // namespace

std::optional<DecodedCodePoint> decode_utf8(ByteView b) {
  if (b.empty()) return std::nullopt;
  const uint8_t c = b[0];
  if (c < 0x80) return DecodedCodePoint{c, 1};
  const Lead l = lead_of(c);
  if (l.n == 0) return std::nullopt;
  if (b.size() < l.n || b[1] < l.lo || b[1] > l.hi) return std::nullopt;
  char32_t cp = l.bits;
  for (size_t i = 1; i < l.n; ++i) {
    if ((b[i] & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b[i] & 0x3F);
  }
  return DecodedCodePoint{cp, l.n};
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ByteView b = as_bytes(s);
  while (!b.empty()) {
    if (auto d = decode_utf8(b)) {
      out.append(reinterpret_cast<const char*>(b.data()), d->length);
      b = b.subspan(d->length);
    } else {
      append_utf8(out, 0xFFFD);
      b = b.subspan(invalid_prefix_length(b));
    }
  }
  return out;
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
