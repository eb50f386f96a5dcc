/*
 * Maps segment numbers to bit positions in the packed offset stream and reads or writes offsets
 * there, singly, in groups of four, or as a whole vector. Sizes derive from the parameter b that
 * bits_of yields, so an unknown model stops there. The checked forms test segment and buffer size,
 * then dispatch to an unchecked reader or writer for the width. Whole-vector conversions go
 * through the groups of four, whose byte layout must agree with the single-offset functions.
 */
#include "quorvane/hv/model.h"

#include <mutex>

#include "base/hash.h"
#include "base/stop.h"

namespace quorvane::hv {

namespace {

uint8_t bits_of(Model m) {
  switch (m) {
    case Model::MODEL_64K_8BIT: return 8;
    case Model::MODEL_1M_10BIT: return 10;
    case Model::MODEL_16M_12BIT: return 12;
    case Model::MODEL_256M_14BIT: return 14;
    case Model::MODEL_4G_16BIT: return 16;
    default: break;
  }
  base::stop("invalid model");
}

// Requires the model's exact packed size, not just enough bytes for the segment, so a buffer of
// another model stops here. An empty buffer fails too, which is why the readers handle it first.
void check_segment(Model m, size_t buffer_size, uint32_t segment) {
  if (segment >= segment_size(m) || buffer_size != offsets_total_byte(m)) [[unlikely]]
    base::stopf("segment index out of range: segment {} of model {} with a buffer of {} bytes", segment,
                static_cast<int>(m), buffer_size);
}

}  // namespace

std::optional<Model> model_from_i32(int32_t code) {
  if (code >= 1 && code <= 5) return static_cast<Model>(code);
  return std::nullopt;
}

const char* model_debug_name(Model m) {
  switch (m) {
    case Model::MODEL_UNKNOWN: return "Unknown";
    case Model::MODEL_64K_8BIT: return "Model64k8bit";
    case Model::MODEL_1M_10BIT: return "Model1m10bit";
    case Model::MODEL_16M_12BIT: return "Model16m12bit";
    case Model::MODEL_256M_14BIT: return "Model256m14bit";
    case Model::MODEL_4G_16BIT: return "Model4g16bit";
  }
  return "Unknown";
}

uint8_t sparsity_bits(Model m) { return bits_of(m); }
uint8_t width_bits(Model m) { return uint8_t(2 * bits_of(m)); }
uint32_t segment_size(Model m) { return 1u << bits_of(m); }
uint32_t segment_mask(Model m) { return segment_size(m) - 1; }
// The division is exact because 2^b is a multiple of 8 for each b in use: b = 10 gives 1024 * 10 /
// 8 = 1280 bytes.
uint32_t offsets_total_byte(Model m) { return segment_size(m) * bits_of(m) / 8; }
uint64_t cardinality(Model m) { return segment_size(m); }
// The 1 must be 64 bits wide, since b = 16 shifts it by 32.
uint64_t width(Model m) { return uint64_t(1) << width_bits(m); }
double sparsity(Model m) { return double(cardinality(m)) / double(width(m)); }

// Four 10-bit offsets fill 5 bytes exactly, so s >> 2 picks the group and s & 3 the place in it.
// Segment 5 is place 1 of the group at byte 5: the low 6 bits of d[1] are its high bits, the top 4
// bits of d[2] its low ones.
uint32_t get_offset_10(const uint8_t* p, uint32_t s) {
  const uint8_t* d = p + (s >> 2) * 5;
  switch (s & 3) {
    case 0: return (uint32_t(d[0]) << 2) | (d[1] >> 6);
    case 1: return (uint32_t(d[1] & 0x3F) << 4) | (d[2] >> 4);
    case 2: return (uint32_t(d[2] & 0x0F) << 6) | (d[3] >> 2);
    default: return (uint32_t(d[3] & 0x03) << 8) | d[4];
  }
}

uint32_t get_offset_12(const uint8_t* p, uint32_t s) {
  const uint8_t* d = p + (s >> 1) * 3;
  if ((s & 1) == 0) return (uint32_t(d[0]) << 4) | (d[1] >> 4);
  return (uint32_t(d[1] & 0x0F) << 8) | d[2];
}

// Four offsets fill 7 bytes. The middle two span three bytes each: place 1 takes 2 + 8 + 4 bits,
// place 2 takes 4 + 8 + 2.
uint32_t get_offset_14(const uint8_t* p, uint32_t s) {
  const uint8_t* d = p + (s >> 2) * 7;
  switch (s & 3) {
    case 0: return (uint32_t(d[0]) << 6) | (d[1] >> 2);
    case 1: return (uint32_t(d[1] & 0x03) << 12) | (uint32_t(d[2]) << 4) | (d[3] >> 4);
    case 2: return (uint32_t(d[3] & 0x0F) << 10) | (uint32_t(d[4]) << 2) | (d[5] >> 6);
    default: return (uint32_t(d[5] & 0x3F) << 8) | d[6];
  }
}

uint32_t get_offset_16(const uint8_t* p, uint32_t s) { return base::load_be16(p + 2 * s); }

void set_offset_10(uint8_t* p, uint32_t s, uint32_t v) {
  // Without this mask, excess high bits of v would spill into a neighbour's bits in a shared byte,
  // for instance through v >> 4 in case 1.
  v &= 0x3FF;
  uint8_t* d = p + (s >> 2) * 5;
  switch (s & 3) {
    case 0: d[0] = uint8_t(v >> 2); d[1] = uint8_t((d[1] & 0x3F) | ((v & 0x03) << 6)); break;
    case 1: d[1] = uint8_t((d[1] & 0xC0) | (v >> 4)); d[2] = uint8_t((d[2] & 0x0F) | ((v & 0x0F) << 4)); break;
    case 2: d[2] = uint8_t((d[2] & 0xF0) | (v >> 6)); d[3] = uint8_t((d[3] & 0x03) | ((v & 0x3F) << 2)); break;
    default: d[3] = uint8_t((d[3] & 0xFC) | (v >> 8)); d[4] = uint8_t(v); break;
  }
}

void set_offset_12(uint8_t* p, uint32_t s, uint32_t v) {
  v &= 0xFFF;
  uint8_t* d = p + (s >> 1) * 3;
  if ((s & 1) == 0) {
    d[0] = uint8_t(v >> 4);
    d[1] = uint8_t((d[1] & 0x0F) | ((v & 0x0F) << 4));
  } else {
    d[1] = uint8_t((d[1] & 0xF0) | (v >> 8));
    d[2] = uint8_t(v);
  }
}

void set_offset_14(uint8_t* p, uint32_t s, uint32_t v) {
  v &= 0x3FFF;
  uint8_t* d = p + (s >> 2) * 7;
  switch (s & 3) {
    case 0: d[0] = uint8_t(v >> 6); d[1] = uint8_t((d[1] & 0x03) | ((v & 0x3F) << 2)); break;
    case 1:
      d[1] = uint8_t((d[1] & 0xFC) | (v >> 12));
      d[2] = uint8_t(v >> 4);
      d[3] = uint8_t((d[3] & 0x0F) | ((v & 0x0F) << 4));
      break;
    case 2:
      d[3] = uint8_t((d[3] & 0xF0) | (v >> 10));
      d[4] = uint8_t(v >> 2);
      d[5] = uint8_t((d[5] & 0x3F) | ((v & 0x03) << 6));
      break;
    default: d[5] = uint8_t((d[5] & 0xC0) | (v >> 8)); d[6] = uint8_t(v); break;
  }
}

void set_offset_16(uint8_t* p, uint32_t s, uint32_t v) { base::store_be16(p + 2 * s, uint16_t(v)); }

uint32_t get_offset(Model m, base::ByteView packed, uint32_t segment) {
  uint8_t b = bits_of(m);
  // An empty buffer answers 0 for whatever segment number; only the model has been checked by now.
  if (packed.empty()) return 0;
  check_segment(m, packed.size(), segment);
  switch (b) {
    case 8: return packed[segment];
    case 10: return get_offset_10(packed.data(), segment);
    case 12: return get_offset_12(packed.data(), segment);
    case 14: return get_offset_14(packed.data(), segment);
    default: return get_offset_16(packed.data(), segment);
  }
}

void set_offset(Model m, std::span<uint8_t> packed, uint32_t segment, uint32_t value) {
  uint8_t b = bits_of(m);
  check_segment(m, packed.size(), segment);
  switch (b) {
    case 8: packed[segment] = uint8_t(value); break;
    case 10: set_offset_10(packed.data(), segment, value); break;
    case 12: set_offset_12(packed.data(), segment, value); break;
    case 14: set_offset_14(packed.data(), segment, value); break;
    default: set_offset_16(packed.data(), segment, value); break;
  }
}

std::array<uint32_t, 4> unpack4(Model m, base::ByteView packed, uint32_t first) {
  uint8_t b = bits_of(m);
  if (packed.empty()) return {0, 0, 0, 0};
  check_segment(m, packed.size(), first | 3);
  // A group takes 4b bits, that is b / 2 bytes, whole because b is even. With b = 10 and first = 8
  // it starts at byte 2 * 10 / 2 = 10 and is 5 bytes long.
  const uint8_t* d = packed.data() + size_t(first / 4) * b / 2;
  // The group is one big-endian integer of 4b bits (at most 64).
  uint64_t v = 0;
  for (int i = 0; i < b / 2; ++i) v = (v << 8) | d[i];
  uint32_t mask = (1u << b) - 1;
  return {uint32_t(v >> (3 * b)) & mask, uint32_t(v >> (2 * b)) & mask, uint32_t(v >> b) & mask, uint32_t(v) & mask};
}

void pack4(Model m, std::span<uint8_t> packed, uint32_t first, uint32_t o0, uint32_t o1, uint32_t o2, uint32_t o3) {
  uint8_t b = bits_of(m);
  check_segment(m, packed.size(), first | 3);
  // The mask is 64 bits wide so that the masked offsets are too: o0 is shifted left by up to 48
  // bits.
  uint64_t mask = (1u << b) - 1;
  uint64_t v = ((o0 & mask) << (3 * b)) | ((o1 & mask) << (2 * b)) | ((o2 & mask) << b) | (o3 & mask);
  uint8_t* d = packed.data() + size_t(first / 4) * b / 2;
  for (int i = b / 2 - 1; i >= 0; --i) {
    d[i] = uint8_t(v);
    v >>= 8;
  }
}

void unpack_all(Model m, base::ByteView packed, std::span<uint32_t> out) {
  uint32_t n = segment_size(m);
  QV_CHECK_EQ(out.size(), size_t(n), "buf size mismatch?");
  for (uint32_t s = 0; s < n; s += 4) {
    auto g = unpack4(m, packed, s);
    out[s] = g[0], out[s + 1] = g[1], out[s + 2] = g[2], out[s + 3] = g[3];
  }
}

base::Bytes pack_all(Model m, std::span<const uint32_t> offsets) {
  uint32_t n = segment_size(m);
  QV_CHECK_EQ(offsets.size(), size_t(n), "buf size mismatch?");
  // A list of zeros still gives a full-size zero buffer, not the empty form of the identity.
  base::Bytes out(offsets_total_byte(m));
  for (uint32_t s = 0; s < n; s += 4) pack4(m, out, s, offsets[s], offsets[s + 1], offsets[s + 2], offsets[s + 3]);
  return out;
}

uint64_t identity_hash(Model m) {
  static std::array<uint64_t, 6> table;
  static std::once_flag once;
  (void)bits_of(m);  // stops for MODEL_UNKNOWN
  // The first caller fills the entries of all five models while concurrent callers wait, after
  // which the table is only read. Slot 0 stays unused, as the codes start at 1.
  std::call_once(once, [] {
    for (Model mm : kAllModels) {
      base::Bytes zeros(offsets_total_byte(mm), 0);
      table[model_code(mm)] = base::xxh64(zeros);
    }
  });
  return table[model_code(m)];
}

}  // namespace quorvane::hv
