#include "quorvane/hv/sparse_segmented.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include <immintrin.h>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/saturate.h"
#include "base/stop.h"
#include "quorvane/hv/kernels/bit_ops.h"
#include "quorvane/hv/kernels/groups.h"
#include "quorvane/hv/kernels/isa.h"
#include "quorvane/hv/display.h"
#include "quorvane/hv/hyper_binary_kind.h"

// GCC 12's multishift and permute intrinsics start from an undefined register on purpose
// (_mm512_undefined_epi32), which it then reports as used uninitialized, maybe or surely.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace quorvane::hv {

namespace {

void check_full_size(Model model, size_t size) {
  if (size != offsets_total_byte(model)) [[unlikely]]
    base::stop(std::string("offsets size does not match model ") + model_debug_name(model));
}

// ---- the three transforms of the power kernel, over one chunk of 16-bit lanes.

// Products are formed in 32-bit unsigned arithmetic: two 16-bit operands promoted to int
// could overflow it.
QV_KERNEL_INLINE void multiply_lanes_body(uint16_t* o, uint32_t count, uint16_t f) {
  for (uint32_t i = 0; i < count; ++i) o[i] = uint16_t(uint32_t(o[i]) * f);
}
QV_KERNEL_PATHS(void, multiply_lanes, (uint16_t* o, uint32_t count, uint16_t f), (o, count, f))

// (o*f / 2^k truncated toward zero) mod 2^16 = sign(f) * ((o*|f|) >> k): bits k to k + 15 of
// o*|f|. When k <= 16 those bits lie in the low 32 bits of the product, so 32-bit lanes do.
QV_KERNEL_INLINE void shift_lanes32_body(uint16_t* o, uint32_t count, uint32_t af, uint32_t neg, int k) {
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t v = (uint32_t(o[i]) * af) >> k;
    o[i] = uint16_t((v ^ neg) - neg);
  }
}
QV_KERNEL_PATHS(void, shift_lanes32, (uint16_t* o, uint32_t count, uint32_t af, uint32_t neg, int k), (o, count, af, neg, k))
QV_KERNEL_INLINE void shift_lanes64_body(uint16_t* o, uint32_t count, uint64_t af, uint64_t neg, int k) {
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t v = (uint64_t(o[i]) * af) >> k;  // < 2^47
    o[i] = uint16_t((v ^ neg) - neg);
  }
}
QV_KERNEL_PATHS(void, shift_lanes64, (uint16_t* o, uint32_t count, uint64_t af, uint64_t neg, int k), (o, count, af, neg, k))

// The same transforms in place on whole 8- and 16-bit buffers: one pass, no lanes.
inline uint16_t load_word(const uint8_t* p) {
  uint16_t w;
  std::memcpy(&w, p, 2);
  return uint16_t((w >> 8) | (w << 8));
}
inline void store_word(uint8_t* p, uint16_t v) {
  uint16_t w = uint16_t((v >> 8) | (v << 8));
  std::memcpy(p, &w, 2);
}
QV_KERNEL_INLINE void multiply_words_body(uint8_t* p, uint32_t n, uint16_t f) {
  for (uint32_t i = 0; i < n; ++i) store_word(p + 2 * size_t(i), uint16_t(uint32_t(load_word(p + 2 * size_t(i))) * f));
}
QV_KERNEL_PATHS(void, multiply_words, (uint8_t* p, uint32_t n, uint16_t f), (p, n, f))
QV_KERNEL_INLINE void multiply_bytes_body(uint8_t* p, uint32_t n, uint8_t f) {
  for (uint32_t i = 0; i < n; ++i) p[i] = uint8_t(p[i] * f);
}
QV_KERNEL_PATHS(void, multiply_bytes, (uint8_t* p, uint32_t n, uint8_t f), (p, n, f))
QV_KERNEL_INLINE void shift_words32_body(uint8_t* p, uint32_t n, uint32_t af, uint32_t neg, int k) {
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t v = (uint32_t(load_word(p + 2 * size_t(i))) * af) >> k;
    store_word(p + 2 * size_t(i), uint16_t((v ^ neg) - neg));
  }
}
QV_KERNEL_PATHS(void, shift_words32, (uint8_t* p, uint32_t n, uint32_t af, uint32_t neg, int k), (p, n, af, neg, k))
QV_KERNEL_INLINE void shift_bytes32_body(uint8_t* p, uint32_t n, uint32_t af, uint32_t neg, int k) {
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t v = (uint32_t(p[i]) * af) >> k;
    p[i] = uint8_t((v ^ neg) - neg);
  }
}
QV_KERNEL_PATHS(void, shift_bytes32, (uint8_t* p, uint32_t n, uint32_t af, uint32_t neg, int k), (p, n, af, neg, k))
QV_KERNEL_INLINE void scale_words_narrow_body(uint8_t* p, uint32_t n, double r) {
  for (uint32_t i = 0; i < n; ++i)
    store_word(p + 2 * size_t(i), uint16_t(int32_t(double(load_word(p + 2 * size_t(i))) * r)));
}
QV_KERNEL_PATHS(void, scale_words_narrow, (uint8_t* p, uint32_t n, double r), (p, n, r))
QV_KERNEL_INLINE void scale_bytes_narrow_body(uint8_t* p, uint32_t n, double r) {
  for (uint32_t i = 0; i < n; ++i) p[i] = uint8_t(int32_t(double(p[i]) * r));
}
QV_KERNEL_PATHS(void, scale_bytes_narrow, (uint8_t* p, uint32_t n, double r), (p, n, r))

// Whole-buffer power of the byte and word packings; false when the case needs the lanes.
bool power_in_place(uint8_t bits, uint8_t* p, uint32_t n, int32_t f, int32_t c, bool power_of_two, int k, double r) {
  if (bits != 8 && bits != 16) return false;
  bool words = bits == 16;
  if (c == 1) {
    if (words)
      multiply_words(p, n, uint16_t(uint32_t(f)));
    else
      multiply_bytes(p, n, uint8_t(uint32_t(f)));
    return true;
  }
  if (power_of_two) {
    if (k > 16) return false;
    uint32_t af = f < 0 ? uint32_t(0) - uint32_t(f) : uint32_t(f);
    uint32_t neg = f < 0 ? ~0u : 0u;
    if (words)
      shift_words32(p, n, af, neg, k);
    else
      shift_bytes32(p, n, af, neg, k);
    return true;
  }
  if (!(r >= -32768.0 && r <= 32768.0)) return false;
  if (words)
    scale_words_narrow(p, n, r);
  else
    scale_bytes_narrow(p, n, r);
  return true;
}

void shift_lanes(uint16_t* o, uint32_t count, int32_t f, int k) {
  uint64_t af = f < 0 ? uint64_t(0) - uint64_t(int64_t(f)) : uint64_t(f);  // at most 2^31
  if (k <= 16)
    shift_lanes32(o, count, uint32_t(af), f < 0 ? ~0u : 0u, k);
  else
    shift_lanes64(o, count, af, f < 0 ? ~uint64_t(0) : 0, k);
}

// trunc(o * r) mod 2^16. With |r| <= 2^15 every product stays inside 32 bits (o < 2^16), so a
// 32-bit truncating conversion is exact and vectorises; other ratios (and NaN) take the
// saturating 64-bit conversion.
QV_KERNEL_INLINE void scale_lanes_narrow_body(uint16_t* o, uint32_t count, double r) {
  for (uint32_t i = 0; i < count; ++i) o[i] = uint16_t(int32_t(double(o[i]) * r));
}
QV_KERNEL_PATHS(void, scale_lanes_narrow, (uint16_t* o, uint32_t count, double r), (o, count, r))
void scale_lanes(uint16_t* o, uint32_t count, double r) {
  if (r >= -32768.0 && r <= 32768.0) {
    scale_lanes_narrow(o, count, r);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) o[i] = uint16_t(uint64_t(base::saturating_i64(double(o[i]) * r)));
}

// ---- random offsets: one draw fills one group of four segments.

template <int B>
void write_random_groups(uint8_t* out, size_t size, uint32_t first_group, const uint64_t* draws, uint32_t count) {
  constexpr int G = B / 2;
  constexpr uint64_t m = (uint64_t(1) << B) - 1;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t x = draws[i];
    uint64_t v = (((x >> 48) & m) << (3 * B)) | (((x >> 32) & m) << (2 * B)) | (((x >> 16) & m) << B) | (x & m);
    size_t at = size_t(first_group + i) * G;
    if (at + 8 <= size) {
      // Spills into the next group, which is written right after.
      base::store_be64(out + at, v << (64 - 8 * G));
    } else {
      for (int j = G - 1; j >= 0; --j) {
        out[at + j] = uint8_t(v);
        v >>= 8;
      }
    }
  }
}

QV_KERNEL_INLINE void write_random_groups8_body(uint8_t* out, const uint64_t* draws, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t x = draws[i];
    out[4 * i] = uint8_t(x >> 48);
    out[4 * i + 1] = uint8_t(x >> 32);
    out[4 * i + 2] = uint8_t(x >> 16);
    out[4 * i + 3] = uint8_t(x);
  }
}
QV_KERNEL_PATHS(void, write_random_groups8, (uint8_t* out, const uint64_t* draws, uint32_t count), (out, draws, count))

// ---- the power kernel on AVX-512 in one pass: 32 offsets are read into 16-bit lanes,
// transformed and written back per step, with no trip through memory in between.

// The three transforms on 32 lanes (low 16 bits of the result kept).
struct MultiplyLanes {
  uint16_t f16;  // f mod 2^16
  [[gnu::always_inline]] QV_TARGET_AVX512 inline __m512i operator()(__m512i o) const {
    return _mm512_mullo_epi16(o, _mm512_set1_epi16(int16_t(f16)));
  }
};
// Bits k .. k + 15 of o * |f| mod 2^32 (1 <= k <= 16), from the product's two 16-bit halves,
// negated for f < 0.
struct ShiftLanes {
  uint16_t af_low, af_high, neg;
  int k;
  [[gnu::always_inline]] QV_TARGET_AVX512 inline __m512i operator()(__m512i o) const {
    const __m512i al = _mm512_set1_epi16(int16_t(af_low));
    __m512i lo = _mm512_mullo_epi16(o, al);
    __m512i hi = _mm512_add_epi16(_mm512_mulhi_epu16(o, al), _mm512_mullo_epi16(o, _mm512_set1_epi16(int16_t(af_high))));
    __m512i v = k == 16 ? hi
                        : _mm512_or_si512(_mm512_srl_epi16(lo, _mm_cvtsi32_si128(k)),
                                          _mm512_sll_epi16(hi, _mm_cvtsi32_si128(16 - k)));
    const __m512i sign = _mm512_set1_epi16(int16_t(neg));
    return _mm512_sub_epi16(_mm512_xor_si512(v, sign), sign);
  }
};
// trunc(o * r) in doubles, eight lanes at a time; |r| <= 2^15 keeps |o * r| below 2^31.
struct ScaleLanes {
  double r;
  [[gnu::always_inline]] QV_TARGET_AVX512 inline __m512i operator()(__m512i o) const {
    const __m512d rr = _mm512_set1_pd(r);
    __m512i lo = _mm512_cvtepu16_epi32(_mm512_castsi512_si256(o));
    __m512i hi = _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(o, 1));
    auto scale = [&](__m256i x) QV_TARGET_AVX512 { return _mm512_cvttpd_epi32(_mm512_mul_pd(_mm512_cvtepi32_pd(x), rr)); };
    __m512i a = _mm512_inserti64x4(_mm512_castsi256_si512(scale(_mm512_castsi512_si256(lo))),
                                   scale(_mm512_extracti64x4_epi64(lo, 1)), 1);
    __m512i b = _mm512_inserti64x4(_mm512_castsi256_si512(scale(_mm512_castsi512_si256(hi))),
                                   scale(_mm512_extracti64x4_epi64(hi, 1)), 1);
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi32_epi16(a)), _mm512_cvtepi32_epi16(b), 1);
  }
};

// trunc(o * f / c) in 16-bit lanes, with no doubles: for |f| = A c + B (B < c), o A plus
// floor(o B / c), the latter as bits S .. S + 15 of o M with M = ceil(2^S B / c) and
// S = 16 + ceil(log2 c), which is exact for every o below 2^16; negated for f < 0. o M is
// formed from its 16-bit limbs (M < 2^32 needs c <= 2^16).
// It equals the doubles' trunc(o * fl(f / c)) exactly when fl(|f| / c) >= |f| / c: a product
// that is not a whole number lies at least 1/c from one, far beyond the doubles' error, and a
// whole one is never rounded below itself. A ratio whose double lies below it keeps the doubles.
struct RatioLanes {
  uint16_t a16, m_low, m_high, neg;
  int t;  // S - 16, 2 .. 16

  static std::optional<RatioLanes> make(int32_t f, int32_t c) {
    if (c < 3 || c > 65536) return std::nullopt;
    const uint32_t af = f < 0 ? uint32_t(0) - uint32_t(f) : uint32_t(f);
    const double r = double(af) / double(c);
    if (!(r <= 32768.0)) return std::nullopt;
    // The remainder of a correctly rounded quotient is exact, so its sign is.
    if (std::fma(r, double(c), -double(af)) < 0) return std::nullopt;
    const int t = std::bit_width(uint32_t(c) - 1);
    const uint64_t b = af % uint32_t(c);
    const uint64_t m = ((b << (16 + t)) + uint64_t(c) - 1) / uint64_t(c);  // < 2^(16 + t) <= 2^32
    return RatioLanes{uint16_t(af / uint32_t(c)), uint16_t(m), uint16_t(m >> 16), uint16_t(f < 0 ? 0xFFFF : 0), t};
  }
  [[gnu::always_inline]] QV_TARGET_AVX512 inline __m512i operator()(__m512i o) const {
    const __m512i ml = _mm512_set1_epi16(int16_t(m_low));
    const __m512i mh = _mm512_set1_epi16(int16_t(m_high));
    __m512i low_high = _mm512_mulhi_epu16(o, ml);
    __m512i limb1 = _mm512_add_epi16(low_high, _mm512_mullo_epi16(o, mh));
    __mmask32 carry = _mm512_cmplt_epu16_mask(limb1, low_high);
    __m512i high_high = _mm512_mulhi_epu16(o, mh);
    __m512i limb2 = _mm512_mask_add_epi16(high_high, carry, high_high, _mm512_set1_epi16(1));
    __m512i q = t == 16 ? limb2
                        : _mm512_or_si512(_mm512_srl_epi16(limb1, _mm_cvtsi32_si128(t)),
                                          _mm512_sll_epi16(limb2, _mm_cvtsi32_si128(16 - t)));
    __m512i v = _mm512_add_epi16(_mm512_mullo_epi16(o, _mm512_set1_epi16(int16_t(a16))), q);
    const __m512i sign = _mm512_set1_epi16(int16_t(neg));
    return _mm512_sub_epi16(_mm512_xor_si512(v, sign), sign);
  }
};

// In place, each step's bytes are read before the previous step's masked store: a load that
// overlaps the 64 bytes of a pending masked store waits for it to retire.
template <int B, typename T>
QV_TARGET_AVX512 void power_groups_avx512(uint8_t* p, uint32_t n, T t) {
  using G = kernels::Avx512Groups<B>;
  const __mmask64 full = G::group_bytes(8);
  __m512i v = G::load_integers(p, full);
  for (uint32_t i = 0; i < n; i += 32) {
    uint8_t* at = p + size_t(i / 4) * G::G;
    __m512i next = i + 32 < n ? G::load_integers(at + 8 * G::G, full) : v;
    G::store_integers(at, full, G::join(t(G::cut(v))));
    v = next;
  }
}

template <typename T>
QV_TARGET_AVX512 void power_bytes_avx512(uint8_t* p, uint32_t n, T t) {
  for (uint32_t i = 0; i < n; i += 32) {
    __m256i* at = reinterpret_cast<__m256i*>(p + i);
    _mm256_storeu_si256(at, _mm512_cvtepi16_epi8(t(_mm512_cvtepu8_epi16(_mm256_loadu_si256(at)))));
  }
}

template <typename T>
QV_TARGET_AVX512 void power_words_avx512(uint8_t* p, uint32_t n, T t) {
  const __m512i swap = _mm512_set4_epi32(0x0E0F0C0D, 0x0A0B0809, 0x06070405, 0x02030001);
  for (uint32_t i = 0; i < n; i += 32) {
    uint8_t* at = p + 2 * size_t(i);
    __m512i o = _mm512_shuffle_epi8(_mm512_loadu_si512(at), swap);
    _mm512_storeu_si512(at, _mm512_shuffle_epi8(t(o), swap));
  }
}

template <typename T>
void power_lanes_avx512(uint8_t bits, uint8_t* p, uint32_t n, T t) {
  // n is a multiple of 32 for every model (n >= 256).
  switch (bits) {
    case 8: power_bytes_avx512(p, n, t); break;
    case 10: power_groups_avx512<10>(p, n, t); break;
    case 12: power_groups_avx512<12>(p, n, t); break;
    case 14: power_groups_avx512<14>(p, n, t); break;
    default: power_words_avx512(p, n, t); break;
  }
}

// The whole power on AVX-512; false when the case needs the general lanes (shifts beyond 16
// bits, ratios beyond 2^15 or not a number).
bool power_avx512(uint8_t bits, uint8_t* p, uint32_t n, int32_t f, int32_t c, bool power_of_two, int k, double r) {
  if (c == 1) {
    power_lanes_avx512(bits, p, n, MultiplyLanes{uint16_t(uint32_t(f))});
  } else if (power_of_two) {
    if (k > 16) return false;
    uint32_t af = f < 0 ? uint32_t(0) - uint32_t(f) : uint32_t(f);
    power_lanes_avx512(bits, p, n, ShiftLanes{uint16_t(af), uint16_t(af >> 16), uint16_t(f < 0 ? 0xFFFF : 0), k});
  } else if (std::optional<RatioLanes> ratio = RatioLanes::make(f, c)) {
    power_lanes_avx512(bits, p, n, *ratio);
  } else {
    if (!(r >= -32768.0 && r <= 32768.0)) return false;
    power_lanes_avx512(bits, p, n, ScaleLanes{r});
  }
  return true;
}

}  // namespace

// ---- SparseSegmented

SparseSegmented SparseSegmented::from_packed(Model model, Domain domain, Pod pod, base::Bytes packed) {
  return from_buffer(model, std::move(domain), std::move(pod), PackedBuffer(std::move(packed)));
}

SparseSegmented SparseSegmented::from_buffer(Model model, Domain domain, Pod pod, PackedBuffer packed) {
  SparseSegmented c(model, std::move(domain), std::move(pod));
  c.set_buffer(std::move(packed));
  return c;
}

SparseSegmented SparseSegmented::identity(Model model) { return from_packed(model, Domain(), Pod(), {}); }

SparseSegmented SparseSegmented::from_offsets(Model model, std::span<const uint32_t> offsets) {
  uint32_t n = segment_size(model);
  if (offsets.size() != n) [[unlikely]]
    base::stopf("expected {} offsets, got {}", n, offsets.size());
  PackedBuffer packed = PackedBuffer::unfilled(offsets_total_byte(model));
  uint16_t lanes[kOffsetChunk];
  for (uint32_t s = 0; s < n; s += kOffsetChunk) {
    uint32_t c = std::min(kOffsetChunk, n - s);
    // The low 16 bits carry the low b bits of every value.
    for (uint32_t i = 0; i < c; ++i) lanes[i] = uint16_t(offsets[s + i]);
    pack_offsets(model, packed.span(), s, c, lanes);
  }
  return from_buffer(model, Domain(), Pod(), std::move(packed));
}

std::vector<uint32_t> SparseSegmented::offsets() const {
  uint32_t n = segment_size(model_);
  std::vector<uint32_t> out(n);
  uint16_t lanes[kOffsetChunk];
  for (uint32_t s = 0; s < n; s += kOffsetChunk) {
    uint32_t c = std::min(kOffsetChunk, n - s);
    unpack_offsets(model_, packed_.view(), s, c, lanes);
    std::copy(lanes, lanes + c, out.begin() + s);
  }
  return out;
}

std::array<uint32_t, 4> SparseSegmented::unpack4(uint32_t first_segment) const {
  return hv::unpack4(model_, packed_.view(), first_segment);
}

uint32_t SparseSegmented::offset(uint32_t segment) const { return get_offset(model_, packed_.view(), segment); }

bool SparseSegmented::on(uint64_t idx) const {
  uint64_t w = hv::width(model_);
  if (idx >= w) [[unlikely]]
    base::stopf("index ({}) out of range, expects (0, {})", idx, w);
  uint8_t b = sparsity_bits(model_);
  return offset(uint32_t(idx >> b)) == (idx & segment_mask(model_));
}

void SparseSegmented::set_packed(base::Bytes buffer) { set_buffer(PackedBuffer(std::move(buffer))); }

// An all-zero buffer is exactly one whose offsets hash like the identity's, so the identity is
// found without hashing; the hash of any other buffer waits until somebody asks for it.
void SparseSegmented::set_buffer(PackedBuffer buffer) {
  if (!buffer.empty()) {
    check_full_size(model_, buffer.size());
    if (!all_zero(buffer.view())) {
      packed_ = std::move(buffer);
      stable_hash_.value.store(0, std::memory_order_relaxed);
      return;
    }
  }
  packed_.clear();
  stable_hash_.value.store(identity_hash(model_), std::memory_order_relaxed);
  exponent_ = Exponent();
}

uint64_t SparseSegmented::take_hash() const {
  uint64_t h = packed_.empty() ? identity_hash(model_) : base::xxh64(packed_.view());
  stable_hash_.value.store(h, std::memory_order_relaxed);
  return h;
}

base::Bytes SparseSegmented::take_packed() { return take_buffer().release_bytes(); }

PackedBuffer SparseSegmented::take_buffer() {
  PackedBuffer out = std::move(packed_);
  packed_.clear();
  stable_hash_.value.store(identity_hash(model_), std::memory_order_relaxed);
  exponent_ = Exponent();
  return out;
}

SparseSegmented SparseSegmented::apply_exponent(int64_t numerator, int64_t denominator) const {
  Exponent e = Exponent::make(numerator, denominator);
  if (e.is_one()) return *this;
  if (e.numerator == 0 || packed_.empty()) return from_packed(model_, domain_, pod_, {});
  PackedBuffer copy = packed_;
  power_offsets(model_, e.numerator, e.denominator, copy.span());
  SparseSegmented r = from_buffer(model_, domain_, pod_, std::move(copy));
  if (!r.is_identity())
    r.exponent_ = Exponent::product(numerator, denominator, exponent_.numerator, exponent_.denominator);
  return r;
}

void SparseSegmented::fmt(std::string& sink) const { display(sink, *this); }

HyperBinaryKind SparseSegmented::to_kind() const { return HyperBinaryKind(*this); }

HyperBinaryKind SparseSegmented::power(int64_t numerator, int64_t denominator) const {
  SparseSegmented r = apply_exponent(numerator, denominator);
  r.exponent_ = Exponent();
  return HyperBinaryKind(std::move(r));
}

void display(std::string& sink, const SparseSegmented& c) {
  sink += glyph::kBareCore;
  if (c.is_identity()) {
    sink += "IDENT";
  } else {
    sink += "H";
    append_short_hash(sink, c.stable_hash());
  }
}

// ---- kernels

void power_offsets(Model model, int32_t f, int32_t c, std::span<uint8_t> buffer) {
  uint32_t n = segment_size(model);
  if (buffer.empty()) return;  // the identity is a fixed point of every power
  QV_CHECK_EQ(buffer.size(), size_t(offsets_total_byte(model)), "buf size mismatch?");
  if (f == 1 && c == 1) return;
  if (c == 1 && f == 0) base::stop("0th power?");
  int k = 0;
  bool power_of_two = c >= 2 && std::has_single_bit(uint32_t(c));
  if (power_of_two) k = std::countr_zero(uint32_t(c));
  double r = double(f) / double(c);
  if (kernel_isa() == KernelIsa::kAvx512 && power_avx512(sparsity_bits(model), buffer.data(), n, f, c, power_of_two, k, r))
    return;
  if (power_in_place(sparsity_bits(model), buffer.data(), n, f, c, power_of_two, k, r)) return;
  uint16_t lanes[kOffsetChunk];
  for (uint32_t s = 0; s < n; s += kOffsetChunk) {
    uint32_t count = std::min(kOffsetChunk, n - s);
    unpack_offsets(model, buffer, s, count, lanes);
    if (c == 1)
      multiply_lanes(lanes, count, uint16_t(uint32_t(f)));  // (o*f) mod 2^16 keeps the low b bits
    else if (power_of_two)
      shift_lanes(lanes, count, f, k);
    else
      scale_lanes(lanes, count, r);
    pack_offsets(model, buffer, s, count, lanes);
  }
}

base::Bytes random_offsets(Model model, RngHint hint, uint64_t seed_high, uint64_t seed_low) {
  Rng g(hint, seed_high, seed_low);
  uint32_t groups = segment_size(model) / 4;
  base::Bytes out(offsets_total_byte(model));
  uint8_t* p = out.data();
  uint8_t b = sparsity_bits(model);
  constexpr uint32_t kBatch = 256;
  uint64_t draws[kBatch];
  for (uint32_t g0 = 0; g0 < groups; g0 += kBatch) {
    uint32_t count = std::min(kBatch, groups - g0);
    g.fill({draws, count});
    switch (b) {
      case 8: write_random_groups8(p + 4 * size_t(g0), draws, count); break;
      case 10: write_random_groups<10>(p, out.size(), g0, draws, count); break;
      case 12: write_random_groups<12>(p, out.size(), g0, draws, count); break;
      case 14: write_random_groups<14>(p, out.size(), g0, draws, count); break;
      default:
        for (uint32_t i = 0; i < count; ++i) base::store_be64(p + 8 * size_t(g0 + i), draws[i]);
        break;
    }
  }
  return out;
}

SparseSegmented raise_core(SparseSegmented core, int32_t numerator, int32_t denominator) {
  Model model = core.model();
  Domain domain = core.domain();
  Pod pod = core.pod();
  PackedBuffer buffer = core.take_buffer();
  power_offsets(model, numerator, denominator, buffer.span());
  SparseSegmented r = SparseSegmented::from_buffer(model, std::move(domain), std::move(pod), std::move(buffer));
  if (!r.is_identity()) r.set_exponent(Exponent{numerator, denominator});
  return r;
}

namespace {

// Calls visit(positions, count) for the ON positions of the value's segments in increasing
// order, a stretch at a time, until it returns an error.
template <typename Visit>
Status visit_on_positions(const HyperBinary& value, Visit&& visit) {
  Model model = value.model();
  SparseSegmented c = value.core();
  uint32_t n = segment_size(model);
  uint8_t b = sparsity_bits(model);
  uint16_t lanes[kOffsetChunk];
  uint32_t positions[kOffsetChunk];
  for (uint32_t s = 0; s < n; s += kOffsetChunk) {
    uint32_t count = std::min(kOffsetChunk, n - s);
    unpack_offsets(model, c.packed(), s, count, lanes);
    for (uint32_t i = 0; i < count; ++i) positions[i] = ((s + i) << b) + lanes[i];
    QV_TRY_VOID(visit(positions, count));
  }
  return {};
}

}  // namespace

Status for_each_on_position(const HyperBinary& value, const PositionSink& impress) {
  if (!impress) return {};
  return visit_on_positions(value, [&](const uint32_t* positions, uint32_t count) -> Status {
    for (uint32_t i = 0; i < count; ++i) QV_TRY_VOID(impress(positions[i]));
    return {};
  });
}

void append_on_positions(const HyperBinary& value, std::vector<uint32_t>& out) {
  (void)visit_on_positions(value, [&](const uint32_t* positions, uint32_t count) -> Status {
    out.insert(out.end(), positions, positions + count);
    return {};
  });
}

}  // namespace quorvane::hv
