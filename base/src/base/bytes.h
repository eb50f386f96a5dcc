// Byte helpers: views, fixed-width little/big-endian loads and stores, LEB128 varints, u128.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<uint8_t>;
// A borrowed byte range; valid only while its owner lives and is not resized.
using ByteView = std::span<const uint8_t>;
using u128 = unsigned __int128;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_le32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t load_le64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline void store_le16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void store_le32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_le64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

inline uint16_t load_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t load_be32(const uint8_t* p) { return __builtin_bswap32(load_le32(p)); }
inline uint64_t load_be64(const uint8_t* p) { return __builtin_bswap64(load_le64(p)); }
inline void store_be16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void store_be32(uint8_t* p, uint32_t v) { store_le32(p, __builtin_bswap32(v)); }
inline void store_be64(uint8_t* p, uint64_t v) { store_le64(p, __builtin_bswap64(v)); }

inline void append_le32(Bytes& out, uint32_t v) { uint8_t b[4]; store_le32(b, v); out.insert(out.end(), b, b + 4); }
inline void append_le64(Bytes& out, uint64_t v) { uint8_t b[8]; store_le64(b, v); out.insert(out.end(), b, b + 8); }
inline void append_be32(Bytes& out, uint32_t v) { uint8_t b[4]; store_be32(b, v); out.insert(out.end(), b, b + 4); }
inline void append_be64(Bytes& out, uint64_t v) { uint8_t b[8]; store_be64(b, v); out.insert(out.end(), b, b + 8); }

inline uint64_t u128_hi(u128 v) { return uint64_t(v >> 64); }
inline uint64_t u128_lo(u128 v) { return uint64_t(v); }
inline u128 make_u128(uint64_t hi, uint64_t lo) { return (u128(hi) << 64) | lo; }

// LEB128: at most 10 bytes for 64 bits.
constexpr size_t kMaxVarint64Len = 10;
// Inline: message sizing calls it for every key and value.
inline size_t varint_length(uint64_t v) { return (size_t(std::bit_width(v | 1)) * 9 + 64) / 64; }
void append_varint(Bytes& out, uint64_t v);
// Writes at most kMaxVarint64Len bytes at `p`; returns the number written.
size_t encode_varint(uint8_t* p, uint64_t v);

// Reads one varint from the front of `in` and advances it. Returns nothing (leaving `in`
// unchanged) when the input ends inside the varint or it runs past 10 bytes / 64 bits.
// Inline: block searches decode several per step.
inline std::optional<uint64_t> read_varint(ByteView& in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < kMaxVarint64Len; ++i) {
    const uint8_t b = in[i];
    if (i == kMaxVarint64Len - 1 && b > 1) return std::nullopt;  // more than 64 bits
    v |= uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      in = in.subspan(i + 1);
      return v;
    }
  }
  return std::nullopt;
}

// Lower-case hexadecimal text of the bytes, without separators.
std::string to_hex(ByteView b);

}  // namespace base
