#include "quorvane/hv/kernels/bind.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "base/saturate.h"
#include "base/stop.h"
#include "quorvane/hv/kernels/bit_ops.h"
#include "quorvane/hv/kernels/isa.h"

namespace quorvane::hv {

namespace {

// Per-thread scratch blocks, handed out like a stack: a kernel that runs while another one
// on the same thread holds a block (a member's recipe inside a bundle) gets a block of its
// own. Blocks grow to the largest size asked for and are kept for the thread's life.
struct ScratchSlot {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;
  bool busy = false;
  // n when the slot holds the index list 0..n-1 as a SegmentIndexList left it; 0 otherwise.
  uint32_t identity_n = 0;
};

thread_local std::vector<std::unique_ptr<ScratchSlot>> t_slots;

// A free slot of at least `bytes`; its contents are unspecified unless `keep_identity` and the
// slot's identity_n say otherwise (every other user clears identity_n).
ScratchSlot* acquire_slot(size_t bytes, bool keep_identity = false) {
  ScratchSlot* slot = nullptr;
  for (auto& s : t_slots) {
    if (!s->busy) {
      slot = s.get();
      break;
    }
  }
  if (!slot) {
    t_slots.push_back(std::make_unique<ScratchSlot>());
    slot = t_slots.back().get();
  }
  if (slot->capacity < bytes) {
    slot->data = std::make_unique<uint8_t[]>(bytes);
    slot->capacity = bytes;
    slot->identity_n = 0;
  }
  if (!keep_identity) slot->identity_n = 0;
  slot->busy = true;
  return slot;
}

void release_slot(void* slot) { static_cast<ScratchSlot*>(slot)->busy = false; }

// The owner mark of a segment that no one-pass copy has claimed.
constexpr uint8_t kNoMark = 0xFF;

void check_operand_model(Model kernel, Model operand) {
  if (kernel != operand) [[unlikely]]
    base::stop_eq("model mismatch", fmt::format("{}", kernel), fmt::format("{}", operand));
}

// ---- the bounded draws of the partial Fisher-Yates shuffle, computed ahead in batches.

// Steps per batch: a multiple of 4, so every batch starts on a fresh draw.
constexpr uint32_t kShuffleBatch = 256;

// out[q] = lane_q mod (span - q) for q < count, where lane_q is the q-th 16-bit lane of the
// draws (lowest bits first) and span - q >= 1 is at most 2^16. The quotient comes from a
// single-precision division: both operands are exact in a float and the rounded quotient is
// off by at most one, which the remainder's range test corrects.
QV_KERNEL_INLINE void bounded_lanes_body(const uint16_t* lanes, uint32_t span, uint32_t count, uint32_t* out) {
  for (uint32_t q = 0; q < count; ++q) {
    int32_t a = lanes[q];
    int32_t d = int32_t(span - q);
    int32_t r = a - int32_t(float(a) / float(d)) * d;
    r += r < 0 ? d : 0;
    r -= r >= d ? d : 0;
    out[q] = uint32_t(r);
  }
}
QV_KERNEL_PATHS(void, bounded_lanes, (const uint16_t* lanes, uint32_t span, uint32_t count, uint32_t* out),
                (lanes, span, count, out))

// The shuffle's steps i = s .. end - 1 over `idx`, exactly as shuffle_segments defines them
// (one draw per four steps, a fresh draw first); draw(out, k) writes the next k draws of the
// generator, and take(p) receives the segment that step i fixes, for every i in order. A batch
// swaps first and hands out its segments after, so the swaps and the copies do not wait on each
// other. Requires end <= t <= 2^16.
template <typename Index, typename Draw, typename Take>
void shuffle_steps(Draw&& draw, Index* idx, uint64_t s, uint64_t end, uint64_t t, Take&& take) {
  uint64_t draws[kShuffleBatch / 4];
  uint32_t offsets[kShuffleBatch];
  uint16_t lanes[kShuffleBatch];
  for (uint64_t i0 = s; i0 < end; i0 += kShuffleBatch) {
    uint32_t count = uint32_t(std::min<uint64_t>(kShuffleBatch, end - i0));
    draw(draws, size_t(count + 3) / 4);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(lanes, draws, sizeof(uint16_t) * count);  // lane q is bits 16 (q % 4) up of draw q / 4
    } else {
      for (uint32_t q = 0; q < count; ++q) lanes[q] = uint16_t(draws[q / 4] >> (16 * (q % 4)));
    }
    bounded_lanes(lanes, uint32_t(t - i0), count, offsets);
    Index* at = idx + i0;
    for (uint32_t q = 0; q < count; ++q) {
      // Position i0 + q is final once swapped: later steps only touch positions above it.
      Index p = at[q + offsets[q]];
      at[q + offsets[q]] = at[q];
      at[q] = p;
    }
    for (uint32_t q = 0; q < count; ++q) take(uint32_t(at[q]));
  }
}

// The b-bit offset of segment p of a full-size buffer, through the 32-bit big-endian window
// holding it; the last bytes, where a 4-byte window would run past the end, byte by byte.
template <int B>
inline uint32_t read_offset(const uint8_t* src, size_t size, uint32_t p) {
  size_t bit = size_t(p) * B;
  size_t at = bit >> 3;
  int shift = 32 - int(bit & 7) - B;
  uint32_t w;
  if (at + 4 <= size) [[likely]] {
    w = base::load_be32(src + at);
  } else {
    w = 0;
    for (size_t i = 0; i < 4; ++i) w = (w << 8) | (at + i < size ? src[at + i] : 0);
  }
  return (w >> shift) & ((uint32_t(1) << B) - 1);
}

// Copies the offset of segment p from src (nullptr: zeros) into dst in place, keeping the
// other bits of the bytes it shares.
template <int B>
inline void copy_offset(uint8_t* dst, const uint8_t* src, size_t size, uint32_t p) {
  size_t bit = size_t(p) * B;
  size_t at = bit >> 3;
  int shift = 32 - int(bit & 7) - B;
  uint32_t mask = ((uint32_t(1) << B) - 1) << shift;
  if (at + 4 <= size) [[likely]] {
    uint32_t w = base::load_be32(dst + at);
    uint32_t v = src ? base::load_be32(src + at) : 0;
    base::store_be32(dst + at, (w & ~mask) | (v & mask));
    return;
  }
  for (size_t i = 0; i < 4 && at + i < size; ++i) {
    uint8_t m = uint8_t(mask >> (24 - 8 * i));
    uint8_t v = src ? src[at + i] : 0;
    dst[at + i] = uint8_t((dst[at + i] & ~m) | (v & m));
  }
}

template <int B>
uint64_t shuffle_impl(uint8_t* dst, const uint8_t* src, size_t size, Rng& g, uint32_t* idx, uint64_t s, uint64_t end,
                      uint64_t t) {
  auto draw = [&g](uint64_t* out, size_t count) { g.fill({out, count}); };
  shuffle_steps(draw, idx, s, end, t, [&](uint32_t p) {
    if constexpr (B == 8) {
      dst[p] = src ? src[p] : 0;
    } else if constexpr (B == 16) {
      dst[2 * size_t(p)] = src ? src[2 * size_t(p)] : 0;
      dst[2 * size_t(p) + 1] = src ? src[2 * size_t(p) + 1] : 0;
    } else {
      copy_offset<B>(dst, src, size, p);
    }
  });
  return end;
}

// Where owner[i] == mark: out[i] = src[i] (bytes, 16-bit units), else out[i] is left as it
// is (and not read).
QV_TARGET_AVX512 void copy_marked8_avx512(uint8_t* out, const uint8_t* src, const uint8_t* owner, uint8_t mark,
                                          uint32_t n) {
  const __m512i m = _mm512_set1_epi8(char(mark));
  uint32_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __mmask64 take = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(owner + i), m);
    _mm512_mask_storeu_epi8(out + i, take, _mm512_loadu_si512(src + i));
  }
  for (; i < n; ++i)
    if (owner[i] == mark) out[i] = src[i];
}
QV_TARGET_AVX512 void copy_marked16_avx512(uint8_t* out, const uint8_t* src, const uint8_t* owner, uint8_t mark,
                                           uint32_t n) {
  const __m256i m = _mm256_set1_epi8(char(mark));
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __mmask32 take = _mm256_cmpeq_epi8_mask(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(owner + i)), m);
    _mm512_mask_storeu_epi16(out + 2 * size_t(i), take, _mm512_loadu_si512(src + 2 * size_t(i)));
  }
  for (; i < n; ++i)
    if (owner[i] == mark) std::memcpy(out + 2 * size_t(i), src + 2 * size_t(i), 2);
}
void copy_marked(int unit, uint8_t* out, const uint8_t* src, const uint8_t* owner, uint8_t mark, uint32_t n) {
  if (kernel_isa() == KernelIsa::kAvx512) {
    if (unit == 1)
      copy_marked8_avx512(out, src, owner, mark, n);
    else
      copy_marked16_avx512(out, src, owner, mark, n);
    return;
  }
  for (uint32_t i = 0; i < n; ++i)
    if (owner[i] == mark) std::memcpy(out + unit * size_t(i), src + unit * size_t(i), size_t(unit));
}

}  // namespace

// ---- bind

void bind_offsets(uint32_t n, std::span<const base::ByteView> buffers, Model model, std::span<uint8_t> out) {
  QV_CHECK_EQ(n, segment_size(model), "model mismatch");
  QV_CHECK_EQ(out.size(), size_t(offsets_total_byte(model)), "buf size mismatch?");
  // Identities add nothing: bind only the others.
  base::ByteView stack_views[16];
  std::vector<base::ByteView> heap_views;
  base::ByteView* views = stack_views;
  if (buffers.size() > 16) {
    heap_views.resize(buffers.size());
    views = heap_views.data();
  }
  size_t k = 0;
  for (const auto& b : buffers) {
    check_packed_size(model, b);
    if (!b.empty()) views[k++] = b;
  }
  sum_offsets(model, {views, k}, out);
}

base::Bytes bind_packed(Model model, std::span<const base::ByteView> buffers) {
  base::Bytes out(offsets_total_byte(model));
  QV_CHECK_EQ(out.size(), size_t(offsets_total_byte(model)), "buf size mismatch?");
  bind_offsets(segment_size(model), buffers, model, out);
  return out;
}

base::Bytes bind_packed(Model model, const std::vector<base::Bytes>& buffers) {
  std::vector<base::ByteView> views(buffers.begin(), buffers.end());
  return bind_packed(model, std::span<const base::ByteView>(views));
}

BindAccumulator::BindAccumulator(Model model) : model_(model) {
  uint32_t n = segment_size(model);
  auto* slot = acquire_slot(sizeof(uint16_t) * n);
  slot_ = slot;
  lanes_ = reinterpret_cast<uint16_t*>(slot->data.get());
  std::memset(lanes_, 0, sizeof(uint16_t) * n);
}

BindAccumulator::~BindAccumulator() { release_slot(slot_); }

void BindAccumulator::add(base::ByteView packed) {
  check_packed_size(model_, packed);
  if (!packed.empty()) add_offsets(model_, packed, 0, segment_size(model_), lanes_);
}

base::Bytes BindAccumulator::finish() const {
  base::Bytes out(offsets_total_byte(model_));
  pack_offsets(model_, out, 0, segment_size(model_), lanes_);
  return out;
}

// ---- bundle

SegmentIndexList::SegmentIndexList(Model model) : model_(model), n_(segment_size(model)) {
  auto* slot = acquire_slot(sizeof(uint32_t) * size_t(n_), /*keep_identity=*/true);
  slot_ = slot;
  data_ = reinterpret_cast<uint32_t*>(slot->data.get());
  if (slot->identity_n == n_) {
    shuffled_end_ = 0;  // left as the identity by the last list of this size on this thread
  } else {
    fill();
  }
  slot->identity_n = 0;
}

SegmentIndexList::~SegmentIndexList() {
  auto* slot = static_cast<ScratchSlot*>(slot_);
  if (restore()) slot->identity_n = n_;
  release_slot(slot_);
}

void SegmentIndexList::reset() {
  if (!restore()) fill();
}

void SegmentIndexList::fill() {
  for (uint32_t i = 0; i < n_; ++i) data_[i] = i;
  shuffled_end_ = 0;
}

bool SegmentIndexList::restore() {
  if (shuffled_end_ == kUnknown) return false;
  uint64_t end = shuffled_end_;
  if (end > n_ / 2) {
    fill();  // a full refill is cheaper than undoing most of the list
    return true;
  }
  // After partial Fisher-Yates steps at positions 0..end-1 of the identity, a position p at or
  // beyond end was changed only by a step that moved its original value p into the prefix,
  // where it stays: so the prefix names every such position.
  for (uint64_t k = 0; k < end; ++k) {
    uint32_t v = data_[k];
    if (v >= end) data_[v] = v;
  }
  for (uint64_t k = 0; k < end; ++k) data_[k] = uint32_t(k);
  shuffled_end_ = 0;
  return true;
}

uint64_t shuffle_segments(std::span<uint8_t> destination, Rng& generator, Model model, SegmentIndexList& indices,
                          uint64_t s, uint64_t c, uint64_t t, base::ByteView source) {
  uint32_t n = segment_size(model);
  QV_CHECK_EQ(destination.size(), size_t(offsets_total_byte(model)), "buf size mismatch?");
  check_packed_size(model, source);
  check_operand_model(model, indices.model());
  if (t > n) [[unlikely]]
    base::stopf("shuffle total {} above the {} segments", t, n);
  uint64_t end = c > UINT64_MAX - s ? t : std::min(t, s + c);  // min(t, s + c) without overflow
  if (s >= end) return end;
  uint8_t* dst = destination.data();
  const uint8_t* src = source.empty() ? nullptr : source.data();
  // The list is a permutation of 0..n-1, so every index is a segment of the model.
  uint32_t* idx = indices.data_;
  // The steps continue the list's shuffled prefix, or its state is no longer known.
  indices.shuffled_end_ = indices.shuffled_end_ == s ? end : SegmentIndexList::kUnknown;
  switch (sparsity_bits(model)) {
    case 8: return shuffle_impl<8>(dst, src, destination.size(), generator, idx, s, end, t);
    case 10: return shuffle_impl<10>(dst, src, destination.size(), generator, idx, s, end, t);
    case 12: return shuffle_impl<12>(dst, src, destination.size(), generator, idx, s, end, t);
    case 14: return shuffle_impl<14>(dst, src, destination.size(), generator, idx, s, end, t);
    default: return shuffle_impl<16>(dst, src, destination.size(), generator, idx, s, end, t);
  }
}


// ---- BundleWriter

namespace {

// Where the share of a member ends, cum the running sum of the weights up to it.
uint64_t share_end(double cum, uint32_t n) {
  return std::min<uint64_t>(base::round_saturating_u64(cum * double(n)), n);
}

}  // namespace

void BundleWriter::Draws::operator()(uint64_t* out, size_t count) {
  if (next == end && count >= ahead) {  // nothing read ahead, nothing to read ahead for
    generator.fill({out, count});
    ahead = 0;
    return;
  }
  while (count > 0) {
    if (next == end) {
      end = std::min(kDrawBuffer, std::max(count, ahead));
      generator.fill({buffer, end});
      next = 0;
    }
    size_t k = std::min(count, end - next);
    std::memcpy(out, buffer + next, sizeof(uint64_t) * k);
    out += k;
    next += k;
    count -= k;
    ahead = ahead > k ? ahead - k : 0;
  }
}

// A member that takes one segment in kBytePassShare (8-bit offsets, a small buffer),
// kPairPassShare (16 bits) or kLanesPassShare (10 to 14 bits, which must be unpacked whole
// first) or more is copied in one sequential pass:
// its segments are marked in a byte per segment, then every marked segment is copied from it in
// vector steps. Smaller shares copy their segments one by one: a pass reads the whole member
// and the whole output, which many members with small shares would repeat for little. 8- and
// 16-bit offsets go straight into the bytes; 10-, 12- and 14-bit ones into 16-bit lanes packed
// by finish(). The generator's draws come through a buffer filled in long runs, since a share
// often asks for only a few draws at a time.
constexpr uint64_t kBytePassShare = 32;
constexpr uint64_t kPairPassShare = 8;
constexpr uint64_t kLanesPassShare = 4;
constexpr size_t kDirectDrawMembers = 4;

BundleWriter::BundleWriter(Model model, uint64_t seed_high, uint64_t seed_low, size_t members,
                           std::span<const double> weights, std::span<uint8_t> out)
    : model_(model),
      bits_(sparsity_bits(model)),
      out_(out.data()),
      draws_(Rng(default_rng_hint(), seed_high, seed_low)),
      members_(members),
      weights_(weights) {
  QV_CHECK_EQ(out.size(), size_t(offsets_total_byte(model)), "buf size mismatch?");
  uint32_t n = segment_size(model);
  bool lanes = bits_ != 8 && bits_ != 16;
  const bool ahead = bits_ == 8 && members > kDirectDrawMembers && (weights.empty() || weights.size() >= members);
  auto* slot = acquire_slot(sizeof(uint16_t) * size_t(n) * (lanes ? 3 : 1) + n + (ahead ? sizeof(uint16_t) * members : 0));
  slot_ = slot;
  idx_ = reinterpret_cast<uint16_t*>(slot->data.get());
  for (uint32_t i = 0; i < n; ++i) idx_[i] = uint16_t(i);
  uint16_t* next = idx_ + n;
  if (lanes) {
    lanes_ = next;
    source_lanes_ = lanes_ + n;
    next = source_lanes_ + n;
  }
  owner_ = reinterpret_cast<uint8_t*>(next);
  if (ahead) {
    // 2-byte aligned: n is even.
    ends_ = reinterpret_cast<uint16_t*>(owner_ + n);
    shuffle_all();
    return;
  }
  std::memset(owner_, kNoMark, n);
  // The draws the whole bundle reads (one per four steps of each share, a fresh one first), so
  // the read-ahead never computes a draw no member uses. A few members ask for many draws
  // each: they draw straight into their steps.
  if (members <= kDirectDrawMembers) return;
  double cum = 0.0;
  uint64_t assigned = 0;
  size_t total = 0;
  for (size_t k = 0; k < members && (weights.empty() || k < weights.size()); ++k) {
    cum += weights.empty() ? 1.0 / double(members) : weights[k];
    uint64_t target = share_end(cum, n);
    if (target > assigned) {
      total += size_t(target - assigned + 3) / 4;
      assigned = target;
    }
  }
  draws_.ahead = total;
}

BundleWriter::~BundleWriter() { release_slot(slot_); }

// With 8-bit offsets (256 segments) and many members, each member's share is a few steps, and
// running the shuffle member by member paid a draw, a bounded batch and a loop setup for every
// one of them. The steps do not depend on the members' contents, so all of them run here at
// once, with the same draws (each share starting on a fresh one), the same bounds and the same
// swaps in the same order; take() then only copies the member's segments.
void BundleWriter::shuffle_all() {
  constexpr uint32_t n = 256;
  QV_CHECK_EQ(segment_size(model_), n, "model mismatch");
  // Where each member's share ends, worked out once (next_takes reads them back).
  double cum = 0.0;
  uint64_t assigned = 0;
  size_t total = 0;  // draws: a share of c steps reads (c + 3) / 4 <= c of them, so at most n
  for (size_t k = 0; k < members_; ++k) {
    cum += weights_.empty() ? 1.0 / double(members_) : weights_[k];
    const uint64_t target = share_end(cum, n);
    if (target > assigned) {
      total += size_t(target - assigned + 3) / 4;
      assigned = target;
    }
    ends_[k] = uint16_t(target);
  }
  uint64_t draws[n];
  uint16_t lanes[n];
  uint32_t offsets[n];
  draws_.generator.fill({draws, total});
  // Step s + q of a share from s takes 16-bit lane q % 4 of the share's draw q / 4 (lowest
  // bits first).
  uint64_t from = 0;
  const uint64_t* d = draws;
  for (size_t k = 0; k < members_; ++k) {
    const uint64_t end = ends_[k];
    if (end <= from) continue;
    const uint64_t count = end - from;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(lanes + from, d, sizeof(uint16_t) * count);
    } else {
      for (uint64_t q = 0; q < count; ++q) lanes[from + q] = uint16_t(d[q / 4] >> (16 * (q % 4)));
    }
    d += (count + 3) / 4;
    from = end;
  }
  // The loop above filled lanes [0, from), all that bounded_lanes reads; GCC 12 cannot follow
  // the loop's skips and warns that the array may be uninitialized.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  bounded_lanes(lanes, n, uint32_t(from), offsets);
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  uint16_t* idx = idx_;
  for (uint32_t q = 0; q < from; ++q) {
    const uint16_t p = idx[q + offsets[q]];
    idx[q + offsets[q]] = idx[q];
    idx[q] = p;
  }
}

bool BundleWriter::next_takes() {
  QV_CHECK(next_ < members_, "bundle: more members than announced");
  size_t k = next_++;
  if (ends_ != nullptr) {
    target_ = ends_[k];
    return target_ > assigned_;
  }
  uint32_t n = segment_size(model_);
  cum_ += weights_.empty() ? 1.0 / double(members_) : weights_[k];
  target_ = share_end(cum_, n);
  // A target that does not pass the segments already handed out (a zero, negative or
  // not-a-number weight) gives this member nothing.
  return target_ > assigned_;
}

void BundleWriter::take(base::ByteView source) {
  check_packed_size(model_, source);
  QV_CHECK(target_ > assigned_, "bundle: member takes no segments");
  uint64_t s = assigned_, end = target_, t = segment_size(model_);
  assigned_ = end;
  uint16_t* idx = idx_;
  const uint8_t* src = source.empty() ? nullptr : source.data();
  if (ends_ != nullptr) {  // every step ran already
    uint8_t* out = out_;  // a local: a byte store could otherwise change the member
    const uint16_t* at = idx;
    if (src) {
      for (uint64_t q = s; q < end; ++q) out[at[q]] = src[at[q]];
    } else {
      for (uint64_t q = s; q < end; ++q) out[at[q]] = 0;
    }
    return;
  }
  uint32_t n = segment_size(model_);
  bool bytes = bits_ == 8 || bits_ == 16;
  uint64_t pass_share = bits_ == 8 ? kBytePassShare : bits_ == 16 ? kPairPassShare : kLanesPassShare;
  if (src && (end - s) * pass_share >= n && next_mark_ < kNoMark) {
    uint8_t mark = next_mark_++;
    uint8_t* owner = owner_;
    shuffle_steps(draws_, idx, s, end, t, [&](uint32_t p) { owner[p] = mark; });
    if (bytes) {
      copy_marked(bits_ / 8, out_, src, owner, mark, n);
    } else {
      unpack_offsets(model_, source, 0, n, source_lanes_);
      copy_marked(2, reinterpret_cast<uint8_t*>(lanes_), reinterpret_cast<const uint8_t*>(source_lanes_), owner, mark,
                  n);
    }
    return;
  }
  size_t size = source.size();
  switch (bits_) {
    case 8: shuffle_steps(draws_, idx, s, end, t, [&](uint32_t p) { out_[p] = src ? src[p] : 0; }); break;
    case 10: to_lanes<10>(s, end, src, size); break;
    case 12: to_lanes<12>(s, end, src, size); break;
    case 14: to_lanes<14>(s, end, src, size); break;
    default:
      shuffle_steps(draws_, idx, s, end, t, [&](uint32_t p) {
        uint8_t* d = out_ + 2 * size_t(p);
        if (src) {
          std::memcpy(d, src + 2 * size_t(p), 2);
        } else {
          d[0] = d[1] = 0;
        }
      });
      break;
  }
}

template <int B>
void BundleWriter::to_lanes(uint64_t s, uint64_t end, const uint8_t* src, size_t size) {
  uint16_t* lanes = lanes_;
  uint64_t t = segment_size(model_);
  if (src)
    shuffle_steps(draws_, idx_, s, end, t, [&](uint32_t p) { lanes[p] = uint16_t(read_offset<B>(src, size, p)); });
  else
    shuffle_steps(draws_, idx_, s, end, t, [&](uint32_t p) { lanes[p] = 0; });
}

void BundleWriter::finish() {
  const uint16_t* idx = idx_;
  uint32_t n = segment_size(model_);
  for (uint64_t k = assigned_; k < n; ++k) {
    uint32_t p = idx[k];
    if (bits_ == 8) {
      out_[p] = 0;
    } else if (bits_ == 16) {
      out_[2 * size_t(p)] = out_[2 * size_t(p) + 1] = 0;
    } else {
      lanes_[p] = 0;
    }
  }
  if (lanes_) pack_offsets(model_, {out_, offsets_total_byte(model_)}, 0, n, lanes_);
}

}  // namespace quorvane::hv
