#include "quorvane/hv/kernels/bit_ops.h"

#include <immintrin.h>

// GCC 12's multishift and permute intrinsics start from an undefined register on purpose.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <array>
#include <cstring>

#include "base/stop.h"
#include "quorvane/hv/kernels/groups.h"
#include "quorvane/hv/kernels/isa.h"

// Three paths per move, one per KernelIsa, chosen per call by kernel_isa():
//   b = 8 and 16: whole bytes and big-endian words; one loop body compiled for each path.
//   b = 10, 12, 14: a group of four offsets is one big-endian integer of G = b/2 bytes.
//     portable: one group per step through a 64-bit big-endian load or store;
//     AVX2: four groups per step, two per 128-bit half (byte shuffles within halves);
//     AVX-512: eight groups per step: one byte permute turns eight groups into eight 64-bit
//       integers (and back), multishift cuts the offsets out; masked loads and stores touch
//       exactly the bytes of the range, so the last groups need no other path.
// The bind kernel (sum_offsets) never unpacks 10-, 12- and 14-bit offsets: it adds whole
// groups field by field (SWAR: the low b-1 bits of each field are added, the top bits XORed
// in, so no carry crosses a field).

namespace quorvane::hv {

namespace {

using kernels::Avx512Groups;
using kernels::Fields;

inline uint16_t bswap16(uint16_t x) { return uint16_t((x >> 8) | (x << 8)); }
inline uint16_t load_word(const uint8_t* p) {
  uint16_t w;
  std::memcpy(&w, p, 2);
  return bswap16(w);
}
inline void store_word(uint8_t* p, uint16_t v) {
  uint16_t w = bswap16(v);
  std::memcpy(p, &w, 2);
}

// ---- b = 8: one byte per offset; b = 16: one big-endian word per offset.

QV_KERNEL_INLINE void unpack8_body(const uint8_t* p, uint32_t count, uint16_t* out) {
  for (uint32_t i = 0; i < count; ++i) out[i] = p[i];
}
QV_KERNEL_INLINE void add8_body(const uint8_t* p, uint32_t count, uint16_t* acc) {
  for (uint32_t i = 0; i < count; ++i) acc[i] = uint16_t(acc[i] + p[i]);
}
QV_KERNEL_INLINE void pack8_body(uint8_t* p, uint32_t count, const uint16_t* in) {
  for (uint32_t i = 0; i < count; ++i) p[i] = uint8_t(in[i]);
}
QV_KERNEL_INLINE void unpack16_body(const uint8_t* p, uint32_t count, uint16_t* out) {
  for (uint32_t i = 0; i < count; ++i) out[i] = load_word(p + 2 * size_t(i));
}
QV_KERNEL_INLINE void add16_body(const uint8_t* p, uint32_t count, uint16_t* acc) {
  for (uint32_t i = 0; i < count; ++i) acc[i] = uint16_t(acc[i] + load_word(p + 2 * size_t(i)));
}
QV_KERNEL_INLINE void pack16_body(uint8_t* p, uint32_t count, const uint16_t* in) {
  for (uint32_t i = 0; i < count; ++i) store_word(p + 2 * size_t(i), in[i]);
}
// The bind of two or more buffers, a pass per operand: out = a + b, then out += c for each
// further operand (bytewise for b = 8, big-endian words for b = 16).
QV_KERNEL_INLINE void sum8_pair_body(uint8_t* __restrict out, const uint8_t* __restrict a, const uint8_t* __restrict b,
                                     uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) out[i] = uint8_t(a[i] + b[i]);
}
QV_KERNEL_INLINE void add8_into_body(uint8_t* __restrict out, const uint8_t* __restrict c, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) out[i] = uint8_t(out[i] + c[i]);
}
QV_KERNEL_INLINE void sum16_pair_body(uint8_t* __restrict out, const uint8_t* __restrict a,
                                      const uint8_t* __restrict b, uint32_t words) {
  for (uint32_t i = 0; i < words; ++i)
    store_word(out + 2 * size_t(i), uint16_t(load_word(a + 2 * size_t(i)) + load_word(b + 2 * size_t(i))));
}
QV_KERNEL_INLINE void add16_into_body(uint8_t* __restrict out, const uint8_t* __restrict c, uint32_t words) {
  for (uint32_t i = 0; i < words; ++i)
    store_word(out + 2 * size_t(i), uint16_t(load_word(out + 2 * size_t(i)) + load_word(c + 2 * size_t(i))));
}

QV_KERNEL_PATHS(void, unpack8, (const uint8_t* p, uint32_t count, uint16_t* out), (p, count, out))
QV_KERNEL_PATHS(void, add8, (const uint8_t* p, uint32_t count, uint16_t* acc), (p, count, acc))
QV_KERNEL_PATHS(void, pack8, (uint8_t* p, uint32_t count, const uint16_t* in), (p, count, in))
QV_KERNEL_PATHS(void, unpack16, (const uint8_t* p, uint32_t count, uint16_t* out), (p, count, out))
QV_KERNEL_PATHS(void, add16, (const uint8_t* p, uint32_t count, uint16_t* acc), (p, count, acc))
QV_KERNEL_PATHS(void, pack16, (uint8_t* p, uint32_t count, const uint16_t* in), (p, count, in))
QV_KERNEL_PATHS(void, sum8_pair,
                (uint8_t* __restrict out, const uint8_t* __restrict a, const uint8_t* __restrict b, uint32_t bytes),
                (out, a, b, bytes))
QV_KERNEL_PATHS(void, add8_into, (uint8_t* __restrict out, const uint8_t* __restrict c, uint32_t bytes),
                (out, c, bytes))
QV_KERNEL_PATHS(void, sum16_pair,
                (uint8_t* __restrict out, const uint8_t* __restrict a, const uint8_t* __restrict b, uint32_t words),
                (out, a, b, words))
QV_KERNEL_PATHS(void, add16_into, (uint8_t* __restrict out, const uint8_t* __restrict c, uint32_t words),
                (out, c, words))

// On AVX2 and AVX-512 every operand is added in registers and the sum stored once; `bytes` is
// a multiple of 64 (256 or 131072).
template <bool kWords>
QV_TARGET_AVX512 void sum_wide_avx512(const base::ByteView* ops, size_t k, uint8_t* out, uint32_t bytes) {
  const __m512i swap = _mm512_set4_epi32(0x0E0F0C0D, 0x0A0B0809, 0x06070405, 0x02030001);
  auto load = [&](size_t j, uint32_t i) QV_TARGET_AVX512 {
    __m512i v = _mm512_loadu_si512(ops[j].data() + i);
    return kWords ? _mm512_shuffle_epi8(v, swap) : v;
  };
  for (uint32_t i = 0; i < bytes; i += 64) {
    __m512i acc = kWords ? _mm512_add_epi16(load(0, i), load(1, i)) : _mm512_add_epi8(load(0, i), load(1, i));
    for (size_t j = 2; j < k; ++j) acc = kWords ? _mm512_add_epi16(acc, load(j, i)) : _mm512_add_epi8(acc, load(j, i));
    _mm512_storeu_si512(out + i, kWords ? _mm512_shuffle_epi8(acc, swap) : acc);
  }
}
template <bool kWords>
QV_TARGET_AVX2 void sum_wide_avx2(const base::ByteView* ops, size_t k, uint8_t* out, uint32_t bytes) {
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9,
                                        8, 11, 10, 13, 12, 15, 14);
  auto load = [&](size_t j, uint32_t i) QV_TARGET_AVX2 {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ops[j].data() + i));
    return kWords ? _mm256_shuffle_epi8(v, swap) : v;
  };
  for (uint32_t i = 0; i < bytes; i += 32) {
    __m256i acc = kWords ? _mm256_add_epi16(load(0, i), load(1, i)) : _mm256_add_epi8(load(0, i), load(1, i));
    for (size_t j = 2; j < k; ++j) acc = kWords ? _mm256_add_epi16(acc, load(j, i)) : _mm256_add_epi8(acc, load(j, i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), kWords ? _mm256_shuffle_epi8(acc, swap) : acc);
  }
}

void sum8(const base::ByteView* ops, size_t k, uint8_t* out, uint32_t bytes) {
  switch (kernel_isa()) {
    case KernelIsa::kAvx512: sum_wide_avx512<false>(ops, k, out, bytes); return;
    case KernelIsa::kAvx2: sum_wide_avx2<false>(ops, k, out, bytes); return;
    default: break;
  }
  sum8_pair(out, ops[0].data(), ops[1].data(), bytes);
  for (size_t j = 2; j < k; ++j) add8_into(out, ops[j].data(), bytes);
}
void sum16(const base::ByteView* ops, size_t k, uint8_t* out, uint32_t words) {
  switch (kernel_isa()) {
    case KernelIsa::kAvx512: sum_wide_avx512<true>(ops, k, out, 2 * words); return;
    case KernelIsa::kAvx2: sum_wide_avx2<true>(ops, k, out, 2 * words); return;
    default: break;
  }
  sum16_pair(out, ops[0].data(), ops[1].data(), words);
  for (size_t j = 2; j < k; ++j) add16_into(out, ops[j].data(), words);
}

// Portable: one group per step. A group is read and written through an 8-byte big-endian
// window while that stays inside the buffer, else byte by byte.
template <int B>
struct Groups {
  using F = Fields<B>;
  static constexpr int G = F::G;

  static uint64_t load(const uint8_t* p, size_t at, size_t size) {
    if (at + 8 <= size) return base::load_be64(p + at) >> (64 - 8 * G);
    uint64_t v = 0;
    for (int i = 0; i < G; ++i) v = (v << 8) | p[at + i];
    return v;
  }
  // Writes exactly the G bytes of the group unless `spill_ok` allows clobbering the next
  // 8 - G bytes (which the caller rewrites right after).
  static void store(uint8_t* p, size_t at, size_t size, uint64_t v, bool spill_ok) {
    if (spill_ok && at + 8 <= size) {
      base::store_be64(p + at, v << (64 - 8 * G));
      return;
    }
    for (int i = G - 1; i >= 0; --i) {
      p[at + i] = uint8_t(v);
      v >>= 8;
    }
  }

  static void unpack(const uint8_t* p, size_t size, uint32_t first, uint32_t count, uint16_t* out) {
    for (uint32_t s = 0; s < count; s += 4) {
      uint64_t v = load(p, size_t((first + s) / 4) * G, size);
      out[s] = uint16_t((v >> (3 * B)) & F::kMask);
      out[s + 1] = uint16_t((v >> (2 * B)) & F::kMask);
      out[s + 2] = uint16_t((v >> B) & F::kMask);
      out[s + 3] = uint16_t(v & F::kMask);
    }
  }
  static void add(const uint8_t* p, size_t size, uint32_t first, uint32_t count, uint16_t* acc) {
    for (uint32_t s = 0; s < count; s += 4) {
      uint64_t v = load(p, size_t((first + s) / 4) * G, size);
      acc[s] = uint16_t(acc[s] + ((v >> (3 * B)) & F::kMask));
      acc[s + 1] = uint16_t(acc[s + 1] + ((v >> (2 * B)) & F::kMask));
      acc[s + 2] = uint16_t(acc[s + 2] + ((v >> B) & F::kMask));
      acc[s + 3] = uint16_t(acc[s + 3] + (v & F::kMask));
    }
  }
  static void pack(uint8_t* p, size_t size, uint32_t first, uint32_t count, const uint16_t* in) {
    for (uint32_t s = 0; s < count; s += 4) {
      uint64_t v = ((in[s] & F::kMask) << (3 * B)) | ((in[s + 1] & F::kMask) << (2 * B)) |
                   ((in[s + 2] & F::kMask) << B) | (in[s + 3] & F::kMask);
      store(p, size_t((first + s) / 4) * G, size, v, s + 4 < count);
    }
  }
  // out = the field-wise sum of k full-size buffers, for groups [first_group, groups).
  static void sum(const base::ByteView* ops, size_t k, uint8_t* out, size_t size, size_t first_group, size_t groups) {
    for (size_t g = first_group; g < groups; ++g) {
      size_t at = g * G;
      uint64_t acc = F::add(load(ops[0].data(), at, size), load(ops[1].data(), at, size));
      for (size_t j = 2; j < k; ++j) acc = F::add(acc, load(ops[j].data(), at, size));
      store(out, at, size, acc, true);
    }
  }
};

// AVX2: sixteen offsets (four groups) per step, two groups per 128-bit half. Loads and stores
// of 16 bytes run past the groups they serve; the callers keep them inside the buffer,
// respectively the range, and leave the rest to the portable code.
template <int B>
struct Avx2Groups {
  using F = Fields<B>;
  static constexpr int G = F::G;

  static constexpr std::array<uint8_t, 32> unpack_shuffle() {
    std::array<uint8_t, 32> m{};
    for (int half = 0; half < 2; ++half)
      for (int l = 0; l < 4; ++l) {
        int bi = (l * B) >> 3;
        m[half * 16 + 4 * l + 0] = 0x80;
        m[half * 16 + 4 * l + 1] = uint8_t(bi + 2);
        m[half * 16 + 4 * l + 2] = uint8_t(bi + 1);
        m[half * 16 + 4 * l + 3] = uint8_t(bi);
      }
    return m;
  }
  static constexpr std::array<uint8_t, 32> pack_shuffle() {
    std::array<uint8_t, 32> m{};
    for (int half = 0; half < 2; ++half)
      for (int k = 0; k < 16; ++k) {
        uint8_t v = 0x80;
        if (k < G) v = uint8_t(G - 1 - k);
        else if (k < 2 * G) v = uint8_t(8 + G - 1 - (k - G));
        m[half * 16 + k] = v;
      }
    return m;
  }
  // Two groups per half into two little-endian 64-bit integers.
  static constexpr std::array<uint8_t, 32> group_shuffle() {
    std::array<uint8_t, 32> m{};
    for (int half = 0; half < 2; ++half)
      for (int q = 0; q < 2; ++q)
        for (int i = 0; i < 8; ++i) m[half * 16 + q * 8 + i] = uint8_t(i < G ? q * G + (G - 1 - i) : 0x80);
    return m;
  }
  alignas(32) static constexpr std::array<uint8_t, 32> kUnpackShuffle = unpack_shuffle();
  alignas(32) static constexpr std::array<uint8_t, 32> kPackShuffle = pack_shuffle();
  alignas(32) static constexpr std::array<uint8_t, 32> kGroupShuffle = group_shuffle();

  QV_TARGET_AVX2 static __m256i load_halves(const uint8_t* p, size_t at) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + at + 2 * G),
                               reinterpret_cast<const __m128i*>(p + at));
  }
  // Eight offsets of groups g and g + 1 (the first at byte `at`) as 32-bit lanes.
  QV_TARGET_AVX2 static __m256i load8(const uint8_t* p, size_t at) {
    __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + at + G),
                                    reinterpret_cast<const __m128i*>(p + at));
    v = _mm256_shuffle_epi8(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(kUnpackShuffle.data())));
    const __m256i counts = _mm256_setr_epi32(0, B & 7, (2 * B) & 7, (3 * B) & 7, 0, B & 7, (2 * B) & 7, (3 * B) & 7);
    return _mm256_srli_epi32(_mm256_sllv_epi32(v, counts), 32 - B);
  }
  // Sixteen offsets of the four groups starting at byte `at`, in order, as 16-bit lanes.
  QV_TARGET_AVX2 static __m256i load16(const uint8_t* p, size_t at) {
    __m256i a = load8(p, at), b = load8(p, at + 2 * G);
    return _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
  }

  // Each returns how many offsets it handled (a multiple of 16); the caller does the rest.
  QV_TARGET_AVX2 static uint32_t unpack(const uint8_t* p, size_t size, uint32_t first, uint32_t count,
                                        uint16_t* out) {
    uint32_t i = 0;
    for (; i + 16 <= count; i += 16) {
      size_t at = size_t((first + i) / 4) * G;
      if (at + 3 * G + 16 > size) break;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), load16(p, at));
    }
    return i;
  }
  QV_TARGET_AVX2 static uint32_t add(const uint8_t* p, size_t size, uint32_t first, uint32_t count, uint16_t* acc) {
    uint32_t i = 0;
    for (; i + 16 <= count; i += 16) {
      size_t at = size_t((first + i) / 4) * G;
      if (at + 3 * G + 16 > size) break;
      __m256i* a = reinterpret_cast<__m256i*>(acc + i);
      _mm256_storeu_si256(a, _mm256_add_epi16(_mm256_loadu_si256(a), load16(p, at)));
    }
    return i;
  }
  // Writes sixteen 16-bit lanes (low B bits) as the four groups starting at byte `at`; the
  // 16-byte stores reach byte at + 2G + 16.
  QV_TARGET_AVX2 static void store16(uint8_t* p, size_t at, __m256i o) {
    const __m256i mask = _mm256_set1_epi16(int16_t((1 << B) - 1));
    const __m256i scale = _mm256_set1_epi32(int32_t((1u << B) | (1u << 16)));  // (2^B, 1) per pair
    const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
    __m256i pairs = _mm256_madd_epi16(_mm256_and_si256(o, mask), scale);  // o0 * 2^B + o1, o2 * 2^B + o3
    __m256i groups =
        _mm256_or_si256(_mm256_slli_epi64(_mm256_and_si256(pairs, low32), 2 * B), _mm256_srli_epi64(pairs, 32));
    store_groups(p, at, groups);
  }
  // Writes four little-endian group integers (two per half) as their big-endian bytes.
  QV_TARGET_AVX2 static void store_groups(uint8_t* p, size_t at, __m256i groups) {
    __m256i bytes =
        _mm256_shuffle_epi8(groups, _mm256_load_si256(reinterpret_cast<const __m256i*>(kPackShuffle.data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + at), _mm256_castsi256_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + at + 2 * G), _mm256_extracti128_si256(bytes, 1));
  }
  QV_TARGET_AVX2 static uint32_t pack(uint8_t* p, uint32_t first, uint32_t count, const uint16_t* in) {
    const size_t end = size_t((first + count) / 4) * G;  // the range's last byte + 1
    uint32_t i = 0;
    for (; i + 16 <= count; i += 16) {
      size_t at = size_t((first + i) / 4) * G;
      if (at + 2 * G + 16 > end) break;
      store16(p, at, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    }
    return i;
  }
  QV_TARGET_AVX2 static __m256i add(__m256i a, __m256i b) {
    const __m256i low = _mm256_set1_epi64x(int64_t(F::kLow));
    const __m256i high = _mm256_set1_epi64x(int64_t(F::kHigh));
    __m256i s = _mm256_add_epi64(_mm256_and_si256(a, low), _mm256_and_si256(b, low));
    return _mm256_xor_si256(s, _mm256_and_si256(_mm256_xor_si256(a, b), high));
  }
  // The bind of k full-size buffers; returns the groups done (a multiple of 4).
  QV_TARGET_AVX2 static size_t sum(const base::ByteView* ops, size_t k, uint8_t* out, size_t size, size_t groups) {
    const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(kGroupShuffle.data()));
    size_t g = 0;
    for (; g + 4 <= groups; g += 4) {
      size_t at = g * G;
      if (at + 2 * G + 16 > size) break;
      __m256i acc = add(_mm256_shuffle_epi8(load_halves(ops[0].data(), at), shuffle),
                        _mm256_shuffle_epi8(load_halves(ops[1].data(), at), shuffle));
      for (size_t j = 2; j < k; ++j) acc = add(acc, _mm256_shuffle_epi8(load_halves(ops[j].data(), at), shuffle));
      store_groups(out, at, acc);
    }
    return g;
  }
};

template <int B>
void unpack_groups(const uint8_t* p, size_t size, uint32_t first, uint32_t count, uint16_t* out) {
  uint32_t done = 0;
  switch (kernel_isa()) {
    case KernelIsa::kAvx512: Avx512Groups<B>::unpack(p, first, count, out); return;
    case KernelIsa::kAvx2: done = Avx2Groups<B>::unpack(p, size, first, count, out); break;
    default: break;
  }
  Groups<B>::unpack(p, size, first + done, count - done, out + done);
}
template <int B>
void add_groups(const uint8_t* p, size_t size, uint32_t first, uint32_t count, uint16_t* acc) {
  uint32_t done = 0;
  switch (kernel_isa()) {
    case KernelIsa::kAvx512: Avx512Groups<B>::add(p, first, count, acc); return;
    case KernelIsa::kAvx2: done = Avx2Groups<B>::add(p, size, first, count, acc); break;
    default: break;
  }
  Groups<B>::add(p, size, first + done, count - done, acc + done);
}
template <int B>
void pack_groups(uint8_t* p, size_t size, uint32_t first, uint32_t count, const uint16_t* in) {
  uint32_t done = 0;
  switch (kernel_isa()) {
    case KernelIsa::kAvx512: Avx512Groups<B>::pack(p, first, count, in); return;
    case KernelIsa::kAvx2: done = Avx2Groups<B>::pack(p, first, count, in); break;
    default: break;
  }
  Groups<B>::pack(p, size, first + done, count - done, in + done);
}
template <int B>
void sum_groups(const base::ByteView* ops, size_t k, uint8_t* out, size_t size) {
  size_t groups = size / Fields<B>::G;
  size_t done = 0;
  switch (kernel_isa()) {
    case KernelIsa::kAvx512: Avx512Groups<B>::sum(ops, k, out, groups); return;
    case KernelIsa::kAvx2: done = Avx2Groups<B>::sum(ops, k, out, size, groups); break;
    default: break;
  }
  Groups<B>::sum(ops, k, out, size, done, groups);
}

void check_range(Model m, uint32_t first, uint32_t count) {
  uint32_t n = segment_size(m);
  if ((first & 3) != 0 || (count & 3) != 0 || first > n || count > n - first) [[unlikely]]
    base::stopf("offset range out of bounds: segments {}+{} of {}", first, count, n);
}

}  // namespace

namespace detail {
void use_portable_offsets(bool portable) {
  detail::cap_kernel_isa(portable ? KernelIsa::kPortable : KernelIsa::kAvx512);
}
}  // namespace detail

void check_packed_size(Model m, base::ByteView packed) {
  uint32_t want = offsets_total_byte(m);
  if (!packed.empty() && packed.size() != want) [[unlikely]]
    base::stop_eq("model mismatch", fmt::format("{} bytes", want), fmt::format("{} bytes", packed.size()));
}

void sum_offsets(Model m, std::span<const base::ByteView> ops, std::span<uint8_t> out) {
  uint32_t n = segment_size(m);
  QV_CHECK_EQ(out.size(), size_t(offsets_total_byte(m)), "buf size mismatch?");
  for (const auto& b : ops)
    if (b.size() != out.size()) [[unlikely]]
      base::stop_eq("model mismatch", fmt::format("{} bytes", out.size()), fmt::format("{} bytes", b.size()));
  if (ops.empty()) {
    std::memset(out.data(), 0, out.size());
    return;
  }
  if (ops.size() == 1) {
    std::memcpy(out.data(), ops[0].data(), out.size());
    return;
  }
  switch (sparsity_bits(m)) {
    case 8: sum8(ops.data(), ops.size(), out.data(), n); break;
    case 10: sum_groups<10>(ops.data(), ops.size(), out.data(), out.size()); break;
    case 12: sum_groups<12>(ops.data(), ops.size(), out.data(), out.size()); break;
    case 14: sum_groups<14>(ops.data(), ops.size(), out.data(), out.size()); break;
    default: sum16(ops.data(), ops.size(), out.data(), n); break;
  }
}

void unpack_offsets(Model m, base::ByteView packed, uint32_t first, uint32_t count, uint16_t* out) {
  check_range(m, first, count);
  check_packed_size(m, packed);
  if (packed.empty()) {
    std::memset(out, 0, size_t(count) * 2);
    return;
  }
  const uint8_t* p = packed.data();
  switch (sparsity_bits(m)) {
    case 8: unpack8(p + first, count, out); break;
    case 10: unpack_groups<10>(p, packed.size(), first, count, out); break;
    case 12: unpack_groups<12>(p, packed.size(), first, count, out); break;
    case 14: unpack_groups<14>(p, packed.size(), first, count, out); break;
    default: unpack16(p + 2 * size_t(first), count, out); break;
  }
}

void add_offsets(Model m, base::ByteView packed, uint32_t first, uint32_t count, uint16_t* acc) {
  check_range(m, first, count);
  check_packed_size(m, packed);
  if (packed.empty()) return;
  const uint8_t* p = packed.data();
  switch (sparsity_bits(m)) {
    case 8: add8(p + first, count, acc); break;
    case 10: add_groups<10>(p, packed.size(), first, count, acc); break;
    case 12: add_groups<12>(p, packed.size(), first, count, acc); break;
    case 14: add_groups<14>(p, packed.size(), first, count, acc); break;
    default: add16(p + 2 * size_t(first), count, acc); break;
  }
}

void pack_offsets(Model m, std::span<uint8_t> packed, uint32_t first, uint32_t count, const uint16_t* in) {
  check_range(m, first, count);
  QV_CHECK_EQ(packed.size(), size_t(offsets_total_byte(m)), "buf size mismatch?");
  uint8_t* p = packed.data();
  switch (sparsity_bits(m)) {
    case 8: pack8(p + first, count, in); break;
    case 10: pack_groups<10>(p, packed.size(), first, count, in); break;
    case 12: pack_groups<12>(p, packed.size(), first, count, in); break;
    case 14: pack_groups<14>(p, packed.size(), first, count, in); break;
    default: pack16(p + 2 * size_t(first), count, in); break;
  }
}

}  // namespace quorvane::hv
