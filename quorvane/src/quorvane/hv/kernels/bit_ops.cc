#include "quorvane/hv/kernels/bit_ops.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "base/stop.h"

// Byte and 16-bit loops gain from wider vectors; the CPU picks the clone once per process.
// ThreadSanitizer builds run no ifunc resolvers (they run before its runtime is up).
#if QUORVANE_NO_IFUNC
#define QV_VECTOR_CLONES
#else
#define QV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace quorvane::hv {

namespace {

inline uint16_t bswap16(uint16_t x) { return uint16_t((x >> 8) | (x << 8)); }

// ---- b = 8: one byte per offset.

QV_VECTOR_CLONES void unpack8(const uint8_t* p, uint32_t count, uint16_t* out) {
  for (uint32_t i = 0; i < count; ++i) out[i] = p[i];
}
QV_VECTOR_CLONES void add8(const uint8_t* p, uint32_t count, uint16_t* acc) {
  for (uint32_t i = 0; i < count; ++i) acc[i] = uint16_t(acc[i] + p[i]);
}
QV_VECTOR_CLONES void pack8(uint8_t* p, uint32_t count, const uint16_t* in) {
  for (uint32_t i = 0; i < count; ++i) p[i] = uint8_t(in[i]);
}
// ---- b = 16: one big-endian word per offset.

QV_VECTOR_CLONES void unpack16(const uint8_t* p, uint32_t count, uint16_t* out) {
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t w;
    std::memcpy(&w, p + 2 * size_t(i), 2);
    out[i] = bswap16(w);
  }
}
QV_VECTOR_CLONES void add16(const uint8_t* p, uint32_t count, uint16_t* acc) {
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t w;
    std::memcpy(&w, p + 2 * size_t(i), 2);
    acc[i] = uint16_t(acc[i] + bswap16(w));
  }
}
QV_VECTOR_CLONES void pack16(uint8_t* p, uint32_t count, const uint16_t* in) {
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t w = bswap16(in[i]);
    std::memcpy(p + 2 * size_t(i), &w, 2);
  }
}

// out = the per-segment sum of k full-size 16-bit buffers, one pass: words are byte-swapped
// to numbers, added, and swapped back.
__attribute__((target("avx2"))) inline __m256i load_swapped(const uint8_t* p) {
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9,
                                        8, 11, 10, 13, 12, 15, 14);
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), swap);
}

__attribute__((target("avx2"))) uint32_t sum16_wide(const base::ByteView* ops, size_t k, uint8_t* out, uint32_t n) {
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9,
                                        8, 11, 10, 13, 12, 15, 14);
  uint32_t i = 0;
  if (k == 2) {  // the common bind of two: one pass, no operand loop
    const uint8_t* a = ops[0].data();
    const uint8_t* b = ops[1].data();
    for (; i + 16 <= n; i += 16) {
      __m256i acc = _mm256_add_epi16(load_swapped(a + 2 * i), load_swapped(b + 2 * i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_shuffle_epi8(acc, swap));
    }
    return i;
  }
  for (; i + 16 <= n; i += 16) {
    __m256i acc = load_swapped(ops[0].data() + 2 * i);
    for (size_t j = 1; j < k; ++j) acc = _mm256_add_epi16(acc, load_swapped(ops[j].data() + 2 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_shuffle_epi8(acc, swap));
  }
  return i;
}

QV_VECTOR_CLONES void sum8(const base::ByteView* ops, size_t k, uint8_t* out, uint32_t n) {
  std::memcpy(out, ops[0].data(), n);
  for (size_t j = 1; j < k; ++j) {
    const uint8_t* p = ops[j].data();
    for (uint32_t i = 0; i < n; ++i) out[i] = uint8_t(out[i] + p[i]);
  }
}

// ---- b = 10, 12, 14: a group of four offsets is one big-endian integer of G = b/2 bytes.
// Groups whose 8-byte window stays inside the buffer are moved with one 64-bit load or
// store; the last groups of a buffer fall back to byte-wise moves.

template <int B>
struct Groups {
  static constexpr int G = B / 2;
  static constexpr uint64_t kMask = (uint64_t(1) << B) - 1;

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
      out[s] = uint16_t((v >> (3 * B)) & kMask);
      out[s + 1] = uint16_t((v >> (2 * B)) & kMask);
      out[s + 2] = uint16_t((v >> B) & kMask);
      out[s + 3] = uint16_t(v & kMask);
    }
  }
  static void add(const uint8_t* p, size_t size, uint32_t first, uint32_t count, uint16_t* acc) {
    for (uint32_t s = 0; s < count; s += 4) {
      uint64_t v = load(p, size_t((first + s) / 4) * G, size);
      acc[s] = uint16_t(acc[s] + ((v >> (3 * B)) & kMask));
      acc[s + 1] = uint16_t(acc[s + 1] + ((v >> (2 * B)) & kMask));
      acc[s + 2] = uint16_t(acc[s + 2] + ((v >> B) & kMask));
      acc[s + 3] = uint16_t(acc[s + 3] + (v & kMask));
    }
  }
  static void pack(uint8_t* p, size_t size, uint32_t first, uint32_t count, const uint16_t* in) {
    for (uint32_t s = 0; s < count; s += 4) {
      uint64_t v = ((in[s] & kMask) << (3 * B)) | ((in[s + 1] & kMask) << (2 * B)) | ((in[s + 2] & kMask) << B) |
                   (in[s + 3] & kMask);
      store(p, size_t((first + s) / 4) * G, size, v, s + 4 < count);
    }
  }
};

// ---- b = 10, 12, 14 on AVX2: 16 offsets (four groups) per step. Each 128-bit half of a
// register holds one group; a byte shuffle puts the three bytes around each offset into a
// 32-bit lane, big-endian, and two shifts cut the offset out. Packing runs the other way:
// pairs of offsets are joined by a multiply-add, pairs of pairs by 64-bit shifts, and a byte
// shuffle writes each group's b/2 bytes big-endian. Loads and stores of 16 bytes run past
// the group they serve; the callers keep them inside the buffer, respectively the range.

std::atomic<bool> g_portable_only{false};

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && !g_portable_only.load(std::memory_order_relaxed);
}

template <int B>
struct Wide {
  static constexpr int G = B / 2;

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
  alignas(32) static constexpr std::array<uint8_t, 32> kUnpackShuffle = unpack_shuffle();
  alignas(32) static constexpr std::array<uint8_t, 32> kPackShuffle = pack_shuffle();

  // Eight offsets of groups g and g + 1 (the first at byte `at`) as 32-bit lanes.
  __attribute__((target("avx2"))) static __m256i load8(const uint8_t* p, size_t at) {
    __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + at + G),
                                    reinterpret_cast<const __m128i*>(p + at));
    v = _mm256_shuffle_epi8(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(kUnpackShuffle.data())));
    const __m256i counts = _mm256_setr_epi32(0, B & 7, (2 * B) & 7, (3 * B) & 7, 0, B & 7, (2 * B) & 7, (3 * B) & 7);
    return _mm256_srli_epi32(_mm256_sllv_epi32(v, counts), 32 - B);
  }
  // Sixteen offsets of the four groups starting at byte `at`, in order, as 16-bit lanes.
  __attribute__((target("avx2"))) static __m256i load16(const uint8_t* p, size_t at) {
    __m256i a = load8(p, at), b = load8(p, at + 2 * G);
    return _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
  }

  // Returns how many offsets were handled (a multiple of 16); the caller does the rest.
  __attribute__((target("avx2"))) static uint32_t unpack(const uint8_t* p, size_t size, uint32_t first, uint32_t count,
                                                         uint16_t* out) {
    uint32_t i = 0;
    for (; i + 16 <= count; i += 16) {
      size_t at = size_t((first + i) / 4) * G;
      if (at + 3 * G + 16 > size) break;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), load16(p, at));
    }
    return i;
  }
  __attribute__((target("avx2"))) static uint32_t add(const uint8_t* p, size_t size, uint32_t first, uint32_t count,
                                                      uint16_t* acc) {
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
  __attribute__((target("avx2"))) static void store16(uint8_t* p, size_t at, __m256i o) {
    const __m256i mask = _mm256_set1_epi16(int16_t((1 << B) - 1));
    const __m256i scale = _mm256_set1_epi32(int32_t((1u << B) | (1u << 16)));  // (2^B, 1) per pair
    const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
    const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPackShuffle.data()));
    __m256i pairs = _mm256_madd_epi16(_mm256_and_si256(o, mask), scale);  // o0 * 2^B + o1, o2 * 2^B + o3
    __m256i groups =
        _mm256_or_si256(_mm256_slli_epi64(_mm256_and_si256(pairs, low32), 2 * B), _mm256_srli_epi64(pairs, 32));
    __m256i bytes = _mm256_shuffle_epi8(groups, shuffle);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + at), _mm256_castsi256_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + at + 2 * G), _mm256_extracti128_si256(bytes, 1));
  }

  __attribute__((target("avx2"))) static uint32_t pack(uint8_t* p, uint32_t first, uint32_t count,
                                                       const uint16_t* in) {
    const size_t end = size_t((first + count) / 4) * G;  // the range's last byte + 1
    uint32_t i = 0;
    for (; i + 16 <= count; i += 16) {
      size_t at = size_t((first + i) / 4) * G;
      if (at + 2 * G + 16 > end) break;
      store16(p, at, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    }
    return i;
  }

  // out = the per-segment sum of all `ops` (full-size buffers) for segments 0 .. done - 1;
  // returns done, a multiple of 16.
  __attribute__((target("avx2"))) static uint32_t sum(const base::ByteView* ops, size_t k, uint8_t* out, size_t size,
                                                      uint32_t n) {
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
      size_t at = size_t(i / 4) * G;
      if (at + 3 * G + 16 > size) break;
      __m256i acc = load16(ops[0].data(), at);
      for (size_t j = 1; j < k; ++j) acc = _mm256_add_epi16(acc, load16(ops[j].data(), at));
      store16(out, at, acc);
    }
    return i;
  }
};

template <int B>
void unpack_groups(const uint8_t* p, size_t size, uint32_t first, uint32_t count, uint16_t* out) {
  uint32_t done = cpu_has_avx2() ? Wide<B>::unpack(p, size, first, count, out) : 0;
  Groups<B>::unpack(p, size, first + done, count - done, out + done);
}
template <int B>
void add_groups(const uint8_t* p, size_t size, uint32_t first, uint32_t count, uint16_t* acc) {
  uint32_t done = cpu_has_avx2() ? Wide<B>::add(p, size, first, count, acc) : 0;
  Groups<B>::add(p, size, first + done, count - done, acc + done);
}
template <int B>
void pack_groups(uint8_t* p, size_t size, uint32_t first, uint32_t count, const uint16_t* in) {
  uint32_t done = cpu_has_avx2() ? Wide<B>::pack(p, first, count, in) : 0;
  Groups<B>::pack(p, size, first + done, count - done, in + done);
}

void check_range(Model m, uint32_t first, uint32_t count) {
  uint32_t n = segment_size(m);
  if ((first & 3) != 0 || (count & 3) != 0 || first > n || count > n - first) [[unlikely]]
    base::stopf("offset range out of bounds: segments {}+{} of {}", first, count, n);
}

}  // namespace

namespace detail {
void use_portable_offsets(bool portable) { g_portable_only.store(portable, std::memory_order_relaxed); }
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
  uint8_t bits = sparsity_bits(m);
  if (bits == 8) {
    sum8(ops.data(), ops.size(), out.data(), n);
    return;
  }
  uint32_t done = 0;
  if (cpu_has_avx2()) {
    switch (bits) {
      case 10: done = Wide<10>::sum(ops.data(), ops.size(), out.data(), out.size(), n); break;
      case 12: done = Wide<12>::sum(ops.data(), ops.size(), out.data(), out.size(), n); break;
      case 14: done = Wide<14>::sum(ops.data(), ops.size(), out.data(), out.size(), n); break;
      default: done = sum16_wide(ops.data(), ops.size(), out.data(), n); break;
    }
  }
  // The rest (everything on the portable path) through 16-bit lanes, a chunk at a time.
  uint16_t lanes[kOffsetChunk];
  for (uint32_t s = done; s < n; s += kOffsetChunk) {
    uint32_t count = std::min(kOffsetChunk, n - s);
    unpack_offsets(m, ops[0], s, count, lanes);
    for (size_t j = 1; j < ops.size(); ++j) add_offsets(m, ops[j], s, count, lanes);
    pack_offsets(m, out, s, count, lanes);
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
