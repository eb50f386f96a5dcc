#include "quorvane/hv/kernels/bind.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/saturate.h"
#include "base/stop.h"
#include "quorvane/hv/kernels/bit_ops.h"
#include "quorvane/hv/hyper_binary_kind.h"

namespace quorvane::hv {

namespace {

// Per-thread scratch blocks, handed out like a stack: a kernel that runs while another one
// on the same thread holds a block (a member's recipe inside a bundle) gets a block of its
// own. Blocks grow to the largest size asked for and are kept for the thread's life.
struct ScratchSlot {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;
  bool busy = false;
};

thread_local std::vector<std::unique_ptr<ScratchSlot>> t_slots;

ScratchSlot* acquire_slot(size_t bytes) {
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
  }
  slot->busy = true;
  return slot;
}

void release_slot(void* slot) { static_cast<ScratchSlot*>(slot)->busy = false; }

void check_operand_model(Model kernel, Model operand) {
  if (kernel != operand) [[unlikely]]
    base::stop_eq("model mismatch", fmt::format("{}", kernel), fmt::format("{}", operand));
}

// Copies the b-bit offset of segment p from src (nullptr: zeros) to dst through the 32-bit
// big-endian window holding it, without branching on the lane; the last bytes of a buffer,
// where a 4-byte window would run past the end, go byte by byte.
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
  uint64_t r = 0;
  for (uint64_t i = s; i < end; ++i) {
    if (((i - s) & 3) == 0)
      r = g.next_u64();
    else
      r >>= 16;
    uint32_t lane = uint32_t(r & 0xFFFF);
    uint64_t j = i + lane % uint32_t(t - i);  // t - i is at most 2^16
    uint32_t p = idx[j];
    idx[j] = idx[i];
    idx[i] = p;
    // Position i is final once swapped: later steps only touch positions above it.
    if constexpr (B == 8) {
      dst[p] = src ? src[p] : 0;
    } else if constexpr (B == 16) {
      dst[2 * size_t(p)] = src ? src[2 * size_t(p)] : 0;
      dst[2 * size_t(p) + 1] = src ? src[2 * size_t(p) + 1] : 0;
    } else {
      copy_offset<B>(dst, src, size, p);
    }
  }
  return end;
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

SparseSegmented bind_direct(Domain domain, Pod pod, std::span<const SparseSegmented> cores) {
  if (cores.empty()) base::stop("bind: no operands");
  if (cores.size() == 1) {
    SparseSegmented c = cores[0];
    c.set_seed(std::move(domain), std::move(pod));
    return c;
  }
  Model model = cores[0].model();
  std::vector<base::ByteView> views;
  views.reserve(cores.size());
  for (const auto& c : cores) {
    check_operand_model(model, c.model());
    views.push_back(c.packed());
  }
  return SparseSegmented::from_packed(model, std::move(domain), std::move(pod), bind_packed(model, views));
}

base::Bytes bind_contents(Model model, std::span<const HyperBinaryKind> values) {
  for (const auto& v : values) check_operand_model(model, v.model());
  BindAccumulator acc(model);
  for (const auto& v : values) {
    ContentView content = v.content();
    acc.add(content->packed());
  }
  return acc.finish();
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
  auto* slot = acquire_slot(sizeof(uint32_t) * size_t(n_));
  slot_ = slot;
  data_ = reinterpret_cast<uint32_t*>(slot->data.get());
  reset();
}

SegmentIndexList::~SegmentIndexList() { release_slot(slot_); }

void SegmentIndexList::reset() {
  for (uint32_t i = 0; i < n_; ++i) data_[i] = i;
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
  switch (sparsity_bits(model)) {
    case 8: return shuffle_impl<8>(dst, src, destination.size(), generator, idx, s, end, t);
    case 10: return shuffle_impl<10>(dst, src, destination.size(), generator, idx, s, end, t);
    case 12: return shuffle_impl<12>(dst, src, destination.size(), generator, idx, s, end, t);
    case 14: return shuffle_impl<14>(dst, src, destination.size(), generator, idx, s, end, t);
    default: return shuffle_impl<16>(dst, src, destination.size(), generator, idx, s, end, t);
  }
}

base::Bytes bundle_offsets(Model model, const Seed128& seed, std::span<const HyperBinaryKind> members,
                           const std::optional<std::vector<double>>& weights) {
  uint32_t n = segment_size(model);
  size_t m = members.size();
  for (const auto& v : members) check_operand_model(model, v.model());
  if (m == 1) {
    ContentView content = members[0].content();
    return base::Bytes(content->packed().begin(), content->packed().end());
  }
  if (weights) QV_CHECK_EQ(weights->size(), m, "members and weights mismatch");
  base::Bytes out(offsets_total_byte(model));
  if (m == 0) return out;
  Rng g(default_rng_hint(), seed.high(), seed.low());
  SegmentIndexList list(model);
  uint64_t assigned = 0;
  double cum = 0.0;
  const double equal_share = 1.0 / double(m);
  for (size_t k = 0; k < m; ++k) {
    cum += weights ? (*weights)[k] : equal_share;
    uint64_t target = std::min<uint64_t>(base::round_saturating_u64(cum * double(n)), n);
    // A target that does not pass the segments already handed out (a zero, negative or
    // not-a-number weight) gives this member nothing.
    if (target <= assigned) continue;
    ContentView content = members[k].content();
    assigned = shuffle_segments(out, g, model, list, assigned, target - assigned, n, content->packed());
  }
  return out;
}

SparseSegmented bundle_core(Model model, const Seed128& seed, std::span<const HyperBinaryKind> members) {
  return SparseSegmented::from_packed(model, seed.domain, seed.pod, bundle_offsets(model, seed, members, std::nullopt));
}

}  // namespace quorvane::hv
