// The packed groups of 10-, 12- and 14-bit offsets as the kernels move them: a group of four
// offsets is one big-endian integer of G = b/2 bytes. For the kernel sources only.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "quorvane/hv/kernels/isa.h"

namespace quorvane::hv::kernels {

// The field masks of one group held as an integer.

template <int B>
struct Fields {
  static constexpr int G = B / 2;  // bytes per group
  static constexpr uint64_t kMask = (uint64_t(1) << B) - 1;
  static constexpr uint64_t kOnes = 1 | (uint64_t(1) << B) | (uint64_t(1) << (2 * B)) | (uint64_t(1) << (3 * B));
  static constexpr uint64_t kHigh = kOnes << (B - 1);   // the top bit of every field
  static constexpr uint64_t kLow = kOnes * kMask ^ kHigh;  // the other bits of every field

  // Field-wise a + b modulo 2^B; bits above the four fields come out 0.
  static constexpr uint64_t add(uint64_t a, uint64_t b) { return ((a & kLow) + (b & kLow)) ^ ((a ^ b) & kHigh); }
};

// AVX-512 with VBMI: eight groups per step.
template <int B>
struct Avx512Groups {
  using F = Fields<B>;
  static constexpr int G = F::G;

  // Byte q*8 + i of the result takes group q's byte G - 1 - i: eight little-endian integers.
  static constexpr std::array<uint8_t, 64> to_integers() {
    std::array<uint8_t, 64> m{};
    for (int q = 0; q < 8; ++q)
      for (int i = 0; i < 8; ++i) m[q * 8 + i] = uint8_t(i < G ? q * G + (G - 1 - i) : 0);
    return m;
  }
  // The inverse: byte q*G + i takes integer q's byte G - 1 - i.
  static constexpr std::array<uint8_t, 64> to_groups() {
    std::array<uint8_t, 64> m{};
    for (int q = 0; q < 8; ++q)
      for (int i = 0; i < G; ++i) m[q * G + i] = uint8_t(q * 8 + (G - 1 - i));
    return m;
  }
  // 16-bit lane l of an integer takes bits (3 - l) * B upwards: o0, o1, o2, o3 in order.
  static constexpr std::array<uint8_t, 64> cut_offsets() {
    std::array<uint8_t, 64> m{};
    for (int q = 0; q < 8; ++q)
      for (int l = 0; l < 4; ++l) {
        m[q * 8 + 2 * l] = uint8_t((3 - l) * B);
        m[q * 8 + 2 * l + 1] = uint8_t((3 - l) * B + 8);
      }
    return m;
  }
  alignas(64) static constexpr std::array<uint8_t, 64> kToIntegers = to_integers();
  alignas(64) static constexpr std::array<uint8_t, 64> kToGroups = to_groups();
  alignas(64) static constexpr std::array<uint8_t, 64> kCutOffsets = cut_offsets();

  QV_TARGET_AVX512 static __m512i table(const std::array<uint8_t, 64>& t) { return _mm512_load_si512(t.data()); }
  // Byte mask of the first `groups` groups (at most 8).
  QV_TARGET_AVX512 static __mmask64 group_bytes(uint32_t groups) {
    return __mmask64((uint64_t(1) << (groups * G)) - 1);
  }
  // Up to eight groups at p as eight little-endian integers (missing groups read 0).
  QV_TARGET_AVX512 static __m512i load_integers(const uint8_t* p, __mmask64 bytes) {
    return _mm512_permutexvar_epi8(table(kToIntegers), _mm512_maskz_loadu_epi8(bytes, p));
  }
  QV_TARGET_AVX512 static void store_integers(uint8_t* p, __mmask64 bytes, __m512i v) {
    _mm512_mask_storeu_epi8(p, bytes, _mm512_permutexvar_epi8(table(kToGroups), v));
  }
  // The 32 offsets of eight integers, in order, as 16-bit lanes.
  QV_TARGET_AVX512 static __m512i cut(__m512i v) {
    return _mm512_and_si512(_mm512_multishift_epi64_epi8(table(kCutOffsets), v), _mm512_set1_epi16(int16_t(F::kMask)));
  }
  // 32 offsets (16-bit lanes, low B bits) joined into eight integers.
  QV_TARGET_AVX512 static __m512i join(__m512i o) {
    const __m512i scale = _mm512_set1_epi32(int32_t((1u << B) | (1u << 16)));  // (2^B, 1) per pair
    __m512i pairs = _mm512_madd_epi16(_mm512_and_si512(o, _mm512_set1_epi16(int16_t(F::kMask))), scale);
    return _mm512_or_si512(_mm512_slli_epi64(_mm512_and_si512(pairs, _mm512_set1_epi64(0xFFFFFFFF)), 2 * B),
                           _mm512_srli_epi64(pairs, 32));
  }
  QV_TARGET_AVX512 static __m512i add(__m512i a, __m512i b) {
    const __m512i low = _mm512_set1_epi64(int64_t(F::kLow));
    const __m512i high = _mm512_set1_epi64(int64_t(F::kHigh));
    __m512i s = _mm512_add_epi64(_mm512_and_si512(a, low), _mm512_and_si512(b, low));
    // s ^ ((a ^ b) & high)
    return _mm512_ternarylogic_epi64(s, _mm512_xor_si512(a, b), high, 0x78);
  }

  // Segments [first, first + count), count a multiple of 4: whole steps of 32 segments, then
  // one masked step for the rest.
  QV_TARGET_AVX512 static void unpack(const uint8_t* p, uint32_t first, uint32_t count, uint16_t* out) {
    const uint8_t* src = p + size_t(first / 4) * G;
    const __mmask64 full = group_bytes(8);
    uint32_t i = 0;
    for (; i + 32 <= count; i += 32)
      _mm512_storeu_si512(out + i, cut(load_integers(src + size_t(i / 4) * G, full)));
    if (i < count) {
      uint32_t lanes = count - i;
      __m512i o = cut(load_integers(src + size_t(i / 4) * G, group_bytes(lanes / 4)));
      _mm512_mask_storeu_epi16(out + i, __mmask32((uint64_t(1) << lanes) - 1), o);
    }
  }
  QV_TARGET_AVX512 static void add(const uint8_t* p, uint32_t first, uint32_t count, uint16_t* acc) {
    const uint8_t* src = p + size_t(first / 4) * G;
    const __mmask64 full = group_bytes(8);
    uint32_t i = 0;
    for (; i + 32 <= count; i += 32) {
      __m512i o = cut(load_integers(src + size_t(i / 4) * G, full));
      _mm512_storeu_si512(acc + i, _mm512_add_epi16(_mm512_loadu_si512(acc + i), o));
    }
    if (i < count) {
      uint32_t lanes = count - i;
      __mmask32 m = __mmask32((uint64_t(1) << lanes) - 1);
      __m512i o = cut(load_integers(src + size_t(i / 4) * G, group_bytes(lanes / 4)));
      _mm512_mask_storeu_epi16(acc + i, m, _mm512_add_epi16(_mm512_maskz_loadu_epi16(m, acc + i), o));
    }
  }
  QV_TARGET_AVX512 static void pack(uint8_t* p, uint32_t first, uint32_t count, const uint16_t* in) {
    uint8_t* dst = p + size_t(first / 4) * G;
    const __mmask64 full = group_bytes(8);
    uint32_t i = 0;
    for (; i + 32 <= count; i += 32) store_integers(dst + size_t(i / 4) * G, full, join(_mm512_loadu_si512(in + i)));
    if (i < count) {
      uint32_t lanes = count - i;
      __m512i o = _mm512_maskz_loadu_epi16(__mmask32((uint64_t(1) << lanes) - 1), in + i);
      store_integers(dst + size_t(i / 4) * G, group_bytes(lanes / 4), join(o));
    }
  }
  QV_TARGET_AVX512 static void sum(const base::ByteView* ops, size_t k, uint8_t* out, size_t groups) {
    const uint8_t* a = ops[0].data();
    const uint8_t* b = ops[1].data();
    auto step = [&](size_t g, __mmask64 bytes) QV_TARGET_AVX512 {
      size_t at = g * G;
      __m512i acc = add(load_integers(a + at, bytes), load_integers(b + at, bytes));
      for (size_t j = 2; j < k; ++j) acc = add(acc, load_integers(ops[j].data() + at, bytes));
      store_integers(out + at, bytes, acc);
    };
    const __mmask64 full = group_bytes(8);
    size_t g = 0;
    for (; g + 16 <= groups; g += 16) {
      step(g, full);
      step(g + 8, full);
    }
    for (; g < groups; g += 8) step(g, group_bytes(uint32_t(std::min<size_t>(8, groups - g))));
  }
};

}  // namespace quorvane::hv::kernels
