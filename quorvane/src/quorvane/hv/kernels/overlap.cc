// The overlap kernel: how many segments of two packed buffers hold the same offset.
//
// 8- and 16-bit offsets are whole bytes and words, so those models compare them directly
// (SSE2, part of the x86-64 baseline, or AVX2 when the processor has it).
// 10-, 12- and 14-bit offsets come in groups of four filling b/2 bytes; a group of both buffers
// is XORed as one big-endian integer and the number of non-zero b-bit fields is counted
// without branches: adding the field's low-bits mask to its low bits carries into the top bit
// exactly when the low bits are non-zero. The AVX2 path does four groups per step. The AVX-512
// path XORs eight groups of both buffers, turns them into 16-bit offsets with one byte permute
// and one multishift, and counts the non-zero lanes with one test into a mask.

#include "quorvane/hv/kernels/overlap.h"

#include <immintrin.h>

// GCC 12's multishift and permute intrinsics start from an undefined register on purpose.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <array>
#include <cstring>

#include "base/bytes.h"
#include "quorvane/hv/kernels/bit_ops.h"
#include "quorvane/hv/kernels/isa.h"

namespace quorvane::hv {

namespace {

// Reads all-zero: stands in for an absent buffer (the identity). Never written.
alignas(64) uint8_t g_zeros[131072];

// Equal lanes count through narrow per-lane counters (a compare yields -1, so subtracting it
// adds one), widened before they can overflow: bytes every 255 steps, words every 4096.
uint32_t equal_bytes_sse2(const uint8_t* a, const uint8_t* b, size_t n) {
  __m128i total = _mm_setzero_si128();
  size_t i = 0;
  while (i + 16 <= n) {
    __m128i acc = _mm_setzero_si128();
    for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(x, y));
    }
    total = _mm_add_epi64(total, _mm_sad_epu8(acc, _mm_setzero_si128()));
  }
  uint32_t c = uint32_t(_mm_cvtsi128_si64(total) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
  for (; i < n; ++i) c += a[i] == b[i];
  return c;
}

QV_TARGET_AVX2 uint32_t equal_bytes_avx2(const uint8_t* a, const uint8_t* b, size_t n) {
  __m256i total = _mm256_setzero_si256();
  size_t i = 0;
  while (i + 32 <= n) {
    __m256i acc = _mm256_setzero_si256();
    for (int k = 0; k < 255 && i + 32 <= n; ++k, i += 32) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
      __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
      acc = _mm256_sub_epi8(acc, _mm256_cmpeq_epi8(x, y));
    }
    total = _mm256_add_epi64(total, _mm256_sad_epu8(acc, _mm256_setzero_si256()));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
  uint32_t c = uint32_t(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
  for (; i < n; ++i) c += a[i] == b[i];
  return c;
}

// Big-endian words compare equal exactly when their bytes do, so no byte swap is needed.
uint32_t equal_words_sse2(const uint8_t* a, const uint8_t* b, size_t words) {
  const size_t n = words * 2;
  const __m128i ones = _mm_set1_epi16(1);
  __m128i total = _mm_setzero_si128();
  size_t i = 0;
  while (i + 16 <= n) {
    __m128i acc = _mm_setzero_si128();
    for (int k = 0; k < 4096 && i + 16 <= n; ++k, i += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      acc = _mm_sub_epi16(acc, _mm_cmpeq_epi16(x, y));
    }
    total = _mm_add_epi32(total, _mm_madd_epi16(acc, ones));
  }
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), total);
  uint32_t c = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i + 2 <= n; i += 2) c += a[i] == b[i] && a[i + 1] == b[i + 1];
  return c;
}

QV_TARGET_AVX2 uint32_t equal_words_avx2(const uint8_t* a, const uint8_t* b, size_t words) {
  const size_t n = words * 2;
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i total = _mm256_setzero_si256();
  size_t i = 0;
  while (i + 32 <= n) {
    __m256i acc = _mm256_setzero_si256();
    for (int k = 0; k < 4096 && i + 32 <= n; ++k, i += 32) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
      __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
      acc = _mm256_sub_epi16(acc, _mm256_cmpeq_epi16(x, y));
    }
    total = _mm256_add_epi32(total, _mm256_madd_epi16(acc, ones));
  }
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
  uint32_t c = 0;
  for (uint32_t l : lanes) c += l;
  for (; i + 2 <= n; i += 2) c += a[i] == b[i] && a[i + 1] == b[i + 1];
  return c;
}

template <int B>
struct Fields {
  static constexpr int kGroupBytes = B / 2;
  static constexpr uint64_t kField = (uint64_t(1) << B) - 1;
  static constexpr uint64_t kLow = ((uint64_t(1) << (B - 1)) - 1) * ((uint64_t(1) << 0) | (uint64_t(1) << B) |
                                                                      (uint64_t(1) << (2 * B)) |
                                                                      (uint64_t(1) << (3 * B)));
  static constexpr uint64_t kHigh = (uint64_t(1) << (B - 1)) * ((uint64_t(1) << 0) | (uint64_t(1) << B) |
                                                                 (uint64_t(1) << (2 * B)) | (uint64_t(1) << (3 * B)));

  // 1 in the lowest bit of every non-zero field of x (four fields of B bits).
  static uint64_t nonzero_marks(uint64_t x) { return ((((x & kLow) + kLow) | x) & kHigh) >> (B - 1); }

  static uint32_t sum_fields(uint64_t acc) {
    return uint32_t((acc & kField) + ((acc >> B) & kField) + ((acc >> (2 * B)) & kField) + ((acc >> (3 * B)) & kField));
  }

  static uint64_t load_group(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < kGroupBytes; ++i) v = (v << 8) | p[i];
    return v;
  }
};

// Non-zero fields among groups [first, last); a group's fields add at most one per group, so
// the per-field counters cannot overflow for the group counts of any model (at most 4096).
template <int B>
uint32_t differing_scalar(const uint8_t* a, const uint8_t* b, size_t first, size_t last) {
  using F = Fields<B>;
  uint64_t acc = 0;
  size_t g = first;
  // An 8-byte big-endian load covers the group while it does not run off the buffer end.
  for (; g + 1 < last; ++g) {
    uint64_t x = base::load_be64(a + g * F::kGroupBytes) ^ base::load_be64(b + g * F::kGroupBytes);
    acc += F::nonzero_marks(x >> (64 - 4 * B));
  }
  for (; g < last; ++g) acc += F::nonzero_marks(F::load_group(a + g * F::kGroupBytes) ^ F::load_group(b + g * F::kGroupBytes));
  return F::sum_fields(acc);
}

template <int B>
QV_TARGET_AVX2 uint32_t differing_avx2(const uint8_t* a, const uint8_t* b, size_t groups) {
  using F = Fields<B>;
  constexpr int G = F::kGroupBytes;
  // Each 128-bit lane holds two groups; reverse each group's bytes into a little-endian qword.
  alignas(32) int8_t mask_bytes[32];
  for (int lane = 0; lane < 2; ++lane)
    for (int q = 0; q < 2; ++q)
      for (int i = 0; i < 8; ++i) mask_bytes[lane * 16 + q * 8 + i] = int8_t(i < G ? q * G + (G - 1 - i) : 0x80);
  const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(mask_bytes));
  const __m256i low = _mm256_set1_epi64x(int64_t(F::kLow));
  const __m256i high = _mm256_set1_epi64x(int64_t(F::kHigh));
  __m256i acc = _mm256_setzero_si256();
  // Four groups per step; a step reads 2G + 16 bytes past its start, so the last step (and any
  // remainder) goes to the scalar path to stay inside the buffers.
  size_t steps = groups >= 4 ? groups / 4 - 1 : 0;
  for (size_t s = 0; s < steps; ++s) {
    const uint8_t* pa = a + s * 4 * G;
    const uint8_t* pb = b + s * 4 * G;
    __m256i va = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + 2 * G)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(pa)));
    __m256i vb = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + 2 * G)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb)));
    __m256i x = _mm256_shuffle_epi8(_mm256_xor_si256(va, vb), shuffle);
    __m256i t = _mm256_or_si256(_mm256_add_epi64(_mm256_and_si256(x, low), low), x);
    acc = _mm256_add_epi64(acc, _mm256_srli_epi64(_mm256_and_si256(t, high), B - 1));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  uint32_t n = F::sum_fields(lanes[0]) + F::sum_fields(lanes[1]) + F::sum_fields(lanes[2]) + F::sum_fields(lanes[3]);
  return n + differing_scalar<B>(a, b, steps * 4, groups);
}

// ---- AVX-512: a compare or a test per 64 bytes into a mask, counted by popcount. Masked loads
// cover the last bytes, so no other path finishes the buffer.

QV_TARGET_AVX512 uint32_t equal_bytes_avx512(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t c = 0;
  for (size_t i = 0; i < n; i += 64) {
    __mmask64 m = n - i >= 64 ? ~__mmask64(0) : __mmask64((uint64_t(1) << (n - i)) - 1);
    __m512i x = _mm512_maskz_loadu_epi8(m, a + i);
    __m512i y = _mm512_maskz_loadu_epi8(m, b + i);
    c += uint32_t(__builtin_popcountll(_mm512_mask_cmpeq_epi8_mask(m, x, y)));
  }
  return c;
}

QV_TARGET_AVX512 uint32_t equal_words_avx512(const uint8_t* a, const uint8_t* b, size_t words) {
  uint32_t c = 0;
  for (size_t i = 0; i < words; i += 32) {
    __mmask32 m = words - i >= 32 ? ~__mmask32(0) : __mmask32((uint64_t(1) << (words - i)) - 1);
    __m512i x = _mm512_maskz_loadu_epi16(m, a + 2 * i);
    __m512i y = _mm512_maskz_loadu_epi16(m, b + 2 * i);
    c += uint32_t(__builtin_popcount(_mm512_mask_cmpeq_epi16_mask(m, x, y)));
  }
  return c;
}

// AVX-512, 10 to 14 bits, straight on the XOR of the two byte streams: a step covers a whole
// number of periods (P bytes holding F fields: 5/4, 3/2 and 7/4) within 64 bytes. Two byte
// tests mark, per byte, whether its bits of the field holding its top bit (A) and of the field
// holding its low bit when that is another one (B) are non-zero; a field is non-zero when its
// first byte's part (A or B) or the A part of one of its following bytes is. Each field is
// counted at its first byte, where no other field starts (b > 8).
template <int B>
struct StreamFields {
  static constexpr int P = B == 12 ? 3 : B / 2;  // bytes per period: 4 fields of 10 or 14 bits, 2 of 12
  static constexpr int F = B == 12 ? 2 : 4;
  static constexpr int S = 64 / P * P;        // bytes per step
  static constexpr int kFields = S / P * F;   // fields per step

  struct Tables {
    alignas(64) std::array<uint8_t, 64> a{}, b{};
    uint64_t start_a = 0, start_b = 0, one_more = 0, two_more = 0;
  };
  static constexpr Tables tables() {
    Tables t;
    for (int f = 0; f < kFields; ++f) {
      int first = f * B, last = f * B + B - 1;
      for (int bit = first; bit <= last; ++bit) {
        int byte = bit / 8;
        uint8_t m = uint8_t(0x80 >> (bit % 8));
        // The byte's top bit belongs to the field that holds stream bit 8 * byte.
        if (byte * 8 >= first) t.a[size_t(byte)] |= m;
        else t.b[size_t(byte)] |= m;
      }
      int s = first / 8, e = last / 8;
      if (first % 8 == 0) t.start_a |= uint64_t(1) << s;
      else t.start_b |= uint64_t(1) << s;
      if (e >= s + 1) t.one_more |= uint64_t(1) << s;
      if (e >= s + 2) t.two_more |= uint64_t(1) << s;
    }
    return t;
  }
  static constexpr Tables kTables = tables();
};

template <int B>
QV_TARGET_AVX512 uint32_t differing_avx512(const uint8_t* a, const uint8_t* b, size_t groups) {
  using F = StreamFields<B>;
  constexpr const auto& t = F::kTables;
  const __m512i ma = _mm512_load_si512(t.a.data());
  const __m512i mb = _mm512_load_si512(t.b.data());
  const size_t size = groups * (B / 2);
  auto nonzero = [&](size_t at, __mmask64 bytes) QV_TARGET_AVX512 {
    __m512i x = _mm512_xor_si512(_mm512_maskz_loadu_epi8(bytes, a + at), _mm512_maskz_loadu_epi8(bytes, b + at));
    uint64_t ka = _cvtmask64_u64(_mm512_test_epi8_mask(x, ma));
    uint64_t kb = _cvtmask64_u64(_mm512_test_epi8_mask(x, mb));
    uint64_t nz = (ka & t.start_a) | (kb & t.start_b) | ((ka >> 1) & t.one_more) | ((ka >> 2) & t.two_more);
    return uint32_t(__builtin_popcountll(nz & bytes));
  };
  const __mmask64 step = __mmask64((uint64_t(1) << F::S) - 1);
  uint32_t c = 0;
  size_t at = 0;
  for (; at + F::S <= size; at += F::S) c += nonzero(at, step);
  if (at < size) c += nonzero(at, __mmask64((uint64_t(1) << (size - at)) - 1));
  return c;
}

template <int B>
uint32_t equal_grouped(const uint8_t* a, const uint8_t* b, uint32_t n, KernelIsa isa) {
  size_t groups = n / 4;
  switch (isa) {
    case KernelIsa::kAvx512: return n - differing_avx512<B>(a, b, groups);
    case KernelIsa::kAvx2: return n - differing_avx2<B>(a, b, groups);
    default: return n - differing_scalar<B>(a, b, 0, groups);
  }
}

uint32_t overlap_impl(Model m, base::ByteView a, base::ByteView b, KernelIsa isa) {
  // The model's figures worked out once here: at model 1 the kernel itself is a few
  // nanoseconds, so a call per figure would show.
  const uint32_t bits = sparsity_bits(m);
  const uint32_t n = 1u << bits;
  if (a.empty() && b.empty()) return n;
  const size_t total = size_t(n) * bits / 8;
  if (!a.empty() && a.size() != total) [[unlikely]] check_packed_size(m, a);
  if (!b.empty() && b.size() != total) [[unlikely]] check_packed_size(m, b);
  const uint8_t* pa = a.empty() ? g_zeros : a.data();
  const uint8_t* pb = b.empty() ? g_zeros : b.data();
  switch (bits) {
    case 8:
      return isa == KernelIsa::kAvx512 ? equal_bytes_avx512(pa, pb, n)
             : isa == KernelIsa::kAvx2 ? equal_bytes_avx2(pa, pb, n)
                                       : equal_bytes_sse2(pa, pb, n);
    case 10: return equal_grouped<10>(pa, pb, n, isa);
    case 12: return equal_grouped<12>(pa, pb, n, isa);
    case 14: return equal_grouped<14>(pa, pb, n, isa);
    default:
      return isa == KernelIsa::kAvx512 ? equal_words_avx512(pa, pb, n)
             : isa == KernelIsa::kAvx2 ? equal_words_avx2(pa, pb, n)
                                       : equal_words_sse2(pa, pb, n);
  }
}

}  // namespace

uint32_t overlap_offsets(Model m, base::ByteView a, base::ByteView b) { return overlap_impl(m, a, b, kernel_isa()); }

namespace detail {
uint32_t overlap_offsets_portable(Model m, base::ByteView a, base::ByteView b) {
  return overlap_impl(m, a, b, KernelIsa::kPortable);
}
}  // namespace detail

}  // namespace quorvane::hv
