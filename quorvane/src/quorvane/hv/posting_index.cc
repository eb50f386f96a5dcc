#include "quorvane/hv/posting_index.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/stop.h"
#include "quorvane/hv/kernels/bit_ops.h"
#include "quorvane/hv/sparse_segmented.h"
#include "quorvane/hv/similarity.h"

namespace quorvane::hv {

namespace {

// Postings are counted, and list starts kept, in 32 bits.
bool fits_postings(uint64_t members, uint32_t bits) { return (members << bits) <= UINT32_MAX; }

[[noreturn]] void too_large(uint64_t members, Model model) {
  base::stopf("posting index too large: {} members of model {}", members, model_code(model));
}

// The largest of n counts, sixteen 8-bit or eight 16-bit ones at a time. 16-bit counts are
// compared as unsigned by flipping their sign bits around a signed maximum.
uint32_t max_of(const uint8_t* c, size_t n) {
  __m128i m = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) m = _mm_max_epu8(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
  alignas(16) uint8_t lanes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), m);
  uint8_t best = *std::max_element(lanes, lanes + 16);
  for (; i < n; ++i) best = std::max(best, c[i]);
  return best;
}

uint32_t max_of(const uint16_t* c, size_t n) {
  const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
  __m128i m = _mm_set1_epi16(int16_t(0x8000));  // 0 flipped
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    m = _mm_max_epi16(m, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)), flip));
  alignas(16) uint16_t lanes[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_xor_si128(m, flip));
  uint16_t best = *std::max_element(lanes, lanes + 8);
  for (; i < n; ++i) best = std::max(best, c[i]);
  return best;
}

// Appends every i < n with c[i] == v, ascending, sixteen counts compared at a time (the
// comparison's all-ones or zero lanes packed to one byte each).
void find_equal(const uint8_t* c, size_t n, uint8_t v, std::vector<uint32_t>& out) {
  const __m128i want = _mm_set1_epi8(int8_t(v));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)), want);
    for (uint32_t m = uint32_t(_mm_movemask_epi8(a)); m != 0; m &= m - 1)
      out.push_back(uint32_t(i) + uint32_t(std::countr_zero(m)));
  }
  for (; i < n; ++i)
    if (c[i] == v) out.push_back(uint32_t(i));
}

void find_equal(const uint16_t* c, size_t n, uint16_t v, std::vector<uint32_t>& out) {
  const __m128i want = _mm_set1_epi16(int16_t(v));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)), want);
    const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 8)), want);
    for (uint32_t m = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(a, b))); m != 0; m &= m - 1)
      out.push_back(uint32_t(i) + uint32_t(std::countr_zero(m)));
  }
  for (; i < n; ++i)
    if (c[i] == v) out.push_back(uint32_t(i));
}

// Sorts `keys` (offsets below 2^16) with their `ids` by offset, keeping the order of equal
// offsets: two counting passes of 8 bits each through `tmp_keys`/`tmp_ids`.
template <typename Id>
void radix_sort_run(uint16_t* keys, Id* ids, uint16_t* tmp_keys, Id* tmp_ids, size_t n) {
  for (int shift = 0; shift < 16; shift += 8) {
    size_t start[257] = {};
    for (size_t i = 0; i < n; ++i) ++start[((keys[i] >> shift) & 0xFF) + 1];
    for (int d = 0; d < 256; ++d) start[d + 1] += start[d];
    for (size_t i = 0; i < n; ++i) {
      size_t at = start[(keys[i] >> shift) & 0xFF]++;
      tmp_keys[at] = keys[i];
      tmp_ids[at] = ids[i];
    }
    std::copy(tmp_keys, tmp_keys + n, keys);
    std::copy(tmp_ids, tmp_ids + n, ids);
  }
}

// The index of the first entry of the sorted `run` (n > 0 entries) that is not below `o`.
// Identity offsets are uniform, so that entry sits near o / 2^b of the way along the run:
// counting the entries below o in a window of 32 around there answers without a branch that
// depends on the data, and a binary search answers when the window misses.
size_t first_not_below(const uint16_t* run, size_t n, uint16_t o, uint32_t bits) {
  constexpr size_t kWindow = 32;
  if (n < kWindow) return size_t(std::lower_bound(run, run + n, o) - run);
  const size_t guess = size_t((uint64_t(o) * n) >> bits);
  const size_t lo = std::min(guess > kWindow / 2 ? guess - kWindow / 2 : 0, n - kWindow);
  const size_t hi = lo + kWindow;
  if ((lo == 0 || run[lo - 1] < o) && (hi == n || run[hi - 1] >= o)) {
    size_t below = 0;
    for (size_t j = 0; j < kWindow; ++j) below += run[lo + j] < o;
    return lo + below;
  }
  return size_t(std::lower_bound(run, run + n, o) - run);
}

}  // namespace

PostingIndex::PostingIndex(Model model, uint32_t members) : model_(model), bits_(sparsity_bits(model)) {
  if (!fits_postings(members, bits_)) too_large(members, model);
  if (byte_counts()) {
    counts8_.reserve(members);
  } else {
    counts16_.reserve(members);
  }
  pending_.reserve((size_t(members) + kPendingBlock - 1) / kPendingBlock * (size_t(kPendingBlock) << bits_));
}

uint32_t PostingIndex::insert(const HyperBinary& identity) {
  QV_CHECK_EQ(identity.model(), model_, "model mismatch");
  ContentView c = content_of(identity);
  return insert_packed(c->packed());
}

uint32_t PostingIndex::insert_packed(base::ByteView packed) {
  check_packed_size(model_, packed);
  if (!fits_postings(uint64_t(next_id_) + 1, bits_)) too_large(uint64_t(next_id_) + 1, model_);
  const uint32_t k = next_id_ - laid_out_;
  const uint32_t segments = 1u << bits_;
  if (k % kPendingBlock == 0) pending_.resize(pending_.size() + (size_t(kPendingBlock) << bits_));
  uint16_t* block = &pending_[size_t(k / kPendingBlock) * (size_t(kPendingBlock) << bits_) + k % kPendingBlock];
  uint16_t lanes[kOffsetChunk];
  for (uint32_t s0 = 0; s0 < segments; s0 += kOffsetChunk) {
    const uint32_t n = std::min(kOffsetChunk, segments - s0);
    unpack_offsets(model_, packed, s0, n, lanes);
    for (uint32_t i = 0; i < n; ++i) block[size_t(s0 + i) * kPendingBlock] = lanes[i];
  }
  if (byte_counts()) {
    counts8_.push_back(0);
  } else {
    counts16_.push_back(0);
  }
  return next_id_++;
}

void PostingIndex::insert_drawn(RngHint hint, std::span<const std::pair<uint64_t, uint64_t>> seeds) {
  if (!fits_postings(uint64_t(next_id_) + seeds.size(), bits_)) too_large(uint64_t(next_id_) + seeds.size(), model_);
  if (!(dense() && next_id_ == 0 && hint == RngHint::Philox4x64 && !seeds.empty())) {
    for (const auto& [high, low] : seeds) insert_packed(random_offsets(model_, hint, high, low));
    return;
  }
  const uint32_t n = uint32_t(seeds.size());
  if (n <= 65536) {
    ids16_ = lay_out_drawn<uint16_t>(seeds);
  } else {
    ids32_ = lay_out_drawn<uint32_t>(seeds);
  }
  if (byte_counts()) {
    counts8_.assign(n, 0);
  } else {
    counts16_.assign(n, 0);
  }
  next_id_ = laid_out_ = n;
}

// The lists of an empty index from the identities' streams. A Philox block holds four draws, and
// a draw the offsets of a group of four segments (bits 48, 32, 16 and 0 up), so block t of every
// stream gives the offsets of segments 16t to 16t + 15: a tile is drawn, counted and laid out
// as seal_lists_as lays out the pending one.
template <typename Id>
LargeArray<Id> PostingIndex::lay_out_drawn(std::span<const std::pair<uint64_t, uint64_t>> seeds) {
  constexpr uint32_t kTile = 16;
  const size_t n = seeds.size();
  const uint32_t segments = 1u << bits_;
  const size_t positions = size_t(1) << (2 * bits_);
  const uint16_t mask = uint16_t(segment_mask(model_));
  LargeArray<uint32_t> start(positions + 1);
  LargeArray<Id> ids(n << bits_);
  std::vector<uint16_t> tile(n * kTile);  // member k's offsets of the tile at k * kTile
  std::vector<uint32_t> fill(size_t(kTile) << bits_);
  for (uint32_t t = 0; t < segments / kTile; ++t) {
    for (size_t k0 = 0; k0 < n; k0 += 4) {
      uint64_t high[4], low[4], words[16];
      for (size_t i = 0; i < 4; ++i) {
        const auto& seed = seeds[std::min(k0 + i, n - 1)];
        high[i] = seed.first;
        low[i] = seed.second;
      }
      philox_blocks4(t, high, low, words);
      for (size_t i = 0; i < 4 && k0 + i < n; ++i) {
        uint16_t* o = &tile[(k0 + i) * kTile];
        for (size_t j = 0; j < 4; ++j) {
          const uint64_t x = words[4 * i + j];
          o[4 * j] = uint16_t(x >> 48) & mask;
          o[4 * j + 1] = uint16_t(x >> 32) & mask;
          o[4 * j + 2] = uint16_t(x >> 16) & mask;
          o[4 * j + 3] = uint16_t(x) & mask;
        }
      }
    }
    std::fill(fill.begin(), fill.end(), 0);
    for (size_t k = 0; k < n; ++k)
      for (uint32_t j = 0; j < kTile; ++j) ++fill[(j << bits_) | tile[k * kTile + j]];
    uint32_t at = uint32_t(size_t(t) * kTile * n);
    for (size_t i = 0; i < fill.size(); ++i) {
      start[(size_t(t) * kTile << bits_) + i] = at;
      const uint32_t len = fill[i];
      fill[i] = at;
      at += len;
    }
    for (size_t k = 0; k < n; ++k)
      for (uint32_t j = 0; j < kTile; ++j) ids[fill[(j << bits_) | tile[k * kTile + j]]++] = Id(k);
  }
  start[positions] = uint32_t(n << bits_);
  list_start_ = std::move(start);
  return ids;
}

template <typename F>
void PostingIndex::for_each_pending(uint32_t first, uint32_t tile, F&& f) const {
  const uint32_t fresh = next_id_ - laid_out_;
  const size_t block_size = size_t(kPendingBlock) << bits_;
  for (uint32_t k0 = 0; k0 < fresh; k0 += kPendingBlock) {
    const uint16_t* block = &pending_[size_t(k0 / kPendingBlock) * block_size];
    const uint32_t len = std::min(kPendingBlock, fresh - k0);
    for (uint32_t t = 0; t < tile; ++t) {
      const uint16_t* run = block + size_t(first + t) * kPendingBlock;
      for (uint32_t i = 0; i < len; ++i) f(t, k0 + i, run[i]);
    }
  }
}

void PostingIndex::seal() {
  // Ids that fit 16 bits are kept so: a query reads half the bytes.
  const bool narrow = next_id_ <= 65536;
  if (narrow) {
    LargeArray<uint16_t> ids = dense() ? seal_lists_as<uint16_t>() : seal_runs_as<uint16_t>();
    ids16_ = std::move(ids);
    ids32_.clear();
  } else {
    LargeArray<uint32_t> ids = dense() ? seal_lists_as<uint32_t>() : seal_runs_as<uint32_t>();
    ids32_ = std::move(ids);
    ids16_.clear();
  }
  laid_out_ = next_id_;
  pending_.clear();
}

template <typename Id>
LargeArray<Id> PostingIndex::seal_lists_as() {
  const size_t positions = size_t(1) << (2 * bits_);
  const uint32_t segments = 1u << bits_;
  const uint32_t old_n = laid_out_;
  const size_t n = next_id_;
  const bool had_lists = !list_start_.empty();
  // Segment s holds exactly n postings, ids [s * n, (s + 1) * n), so segments are laid out
  // a tile at a time: the tile's pending offsets are one stretch of each pending block.
  const uint32_t tile = std::min(kSealTile, segments);
  LargeArray<uint32_t> start(positions + 1);
  LargeArray<Id> ids(n << bits_);
  std::vector<uint32_t> fill(size_t(tile) << bits_);
  for (uint32_t s0 = 0; s0 < segments; s0 += tile) {
    std::fill(fill.begin(), fill.end(), 0);
    for_each_pending(s0, tile, [&](uint32_t t, uint32_t, uint16_t o) { ++fill[(t << bits_) | o]; });
    // Starts: the old list of each position first, the fresh ids after.
    uint32_t at = uint32_t(s0 * n);
    for (size_t i = 0; i < fill.size(); ++i) {
      const size_t p = (size_t(s0) << bits_) + i;
      start[p] = at;
      const uint32_t old_len = had_lists ? list_start_[p + 1] - list_start_[p] : 0;
      if (old_len != 0) {
        if (ids16_.empty()) {
          std::copy_n(ids32_.begin() + list_start_[p], old_len, ids.begin() + at);
        } else {
          std::copy_n(ids16_.begin() + list_start_[p], old_len, ids.begin() + at);
        }
      }
      const uint32_t fresh_len = fill[i];
      fill[i] = at + old_len;
      at += old_len + fresh_len;
    }
    for_each_pending(s0, tile, [&](uint32_t t, uint32_t k, uint16_t o) { ids[fill[(t << bits_) | o]++] = Id(old_n + k); });
  }
  start[positions] = uint32_t(n << bits_);
  list_start_ = std::move(start);
  return ids;
}

template <typename Id>
LargeArray<Id> PostingIndex::seal_runs_as() {
  const uint32_t segments = 1u << bits_;
  const size_t old_n = run_members_;
  const size_t n = next_id_;
  const size_t fresh = n - old_n;
  LargeArray<uint16_t> offsets(n << bits_);
  LargeArray<Id> ids(n << bits_);
  // One segment's fresh entries and the radix sort's scratch.
  std::vector<uint16_t> keys(fresh), tmp_keys(fresh);
  std::vector<Id> fresh_ids(fresh), tmp_ids(fresh);
  auto old_id = [&](size_t at) -> Id { return ids16_.empty() ? Id(ids32_[at]) : Id(ids16_[at]); };
  for (uint32_t s = 0; s < segments; ++s) {
    for_each_pending(s, 1, [&](uint32_t, uint32_t k, uint16_t o) { keys[k] = o; });
    for (size_t k = 0; k < fresh; ++k) fresh_ids[k] = Id(old_n + k);
    radix_sort_run(keys.data(), fresh_ids.data(), tmp_keys.data(), tmp_ids.data(), fresh);
    // Merge with the old run (smaller ids): old entries first at equal offsets.
    const uint16_t* old_keys = run_offsets_.data() + s * old_n;
    const size_t old_at = s * old_n;
    size_t out = s * n, i = 0, k = 0;
    while (i < old_n || k < fresh) {
      if (k == fresh || (i < old_n && old_keys[i] <= keys[k])) {
        offsets[out] = old_keys[i];
        ids[out++] = old_id(old_at + i++);
      } else {
        offsets[out] = keys[k];
        ids[out++] = fresh_ids[k++];
      }
    }
  }
  run_offsets_ = std::move(offsets);
  run_members_ = uint32_t(n);
  return ids;
}

template <typename Count>
void PostingIndex::add(Count* counts, uint32_t id, bool last) {
  // Before the last segment a count is at most 2^b - 1, which every width holds.
  if (last && counts[id] == Count(~Count(0))) {
    full_.push_back(id);
    return;
  }
  ++counts[id];
}

// Each list or run starts on a line no prefetcher can guess: it is asked for a few segments
// ahead (and, for the lists, its entry of the start table further ahead).
template <typename Count, typename Id>
void PostingIndex::count_lists(Count* counts, const Id* ids) {
  constexpr uint32_t kAhead = 4;
  const uint32_t segments = 1u << bits_;
  const uint32_t* start = list_start_.data();
  const uint16_t* a = address_.data();
  auto position = [&](uint32_t s) { return (s << bits_) | a[s]; };
  // A whole list is asked for: a few hundred ids span more lines than the prefetcher would
  // fetch before they are needed.
  auto prefetch_list = [&](uint32_t s) {
    const uint32_t p = position(s);
    const char* first = reinterpret_cast<const char*>(ids + start[p]);
    const char* last = reinterpret_cast<const char*>(ids + start[p + 1]);
    for (const char* line = first; line < last; line += 64) __builtin_prefetch(line);
  };
  for (uint32_t s = 0; s < std::min(2 * kAhead, segments); ++s) __builtin_prefetch(start + position(s));
  for (uint32_t s = 0; s < std::min(kAhead, segments); ++s) prefetch_list(s);
  for (uint32_t s = 0; s + 1 < segments; ++s) {
    if (s + 2 * kAhead < segments) __builtin_prefetch(start + position(s + 2 * kAhead));
    if (s + kAhead < segments) prefetch_list(s + kAhead);
    const uint32_t p = position(s);
    for (const Id *it = ids + start[p], *end = ids + start[p + 1]; it != end; ++it) ++counts[*it];
  }
  const uint32_t p = position(segments - 1);
  for (const Id *it = ids + start[p], *end = ids + start[p + 1]; it != end; ++it) add(counts, *it, true);
}

template <typename Count, typename Id>
void PostingIndex::count_runs(Count* counts, const Id* ids) {
  constexpr uint32_t kAhead = 8;
  const uint32_t segments = 1u << bits_;
  const size_t n = run_members_;
  const uint16_t* a = address_.data();
  auto prefetch = [&](uint32_t s) {
    __builtin_prefetch(run_offsets_.data() + s * n + ((uint64_t(a[s]) * n) >> bits_));
  };
  for (uint32_t s = 0; s < std::min(kAhead, segments); ++s) prefetch(s);
  for (uint32_t s = 0; s < segments; ++s) {
    if (s + kAhead < segments) prefetch(s + kAhead);
    const uint16_t* run = run_offsets_.data() + s * n;
    const uint16_t o = a[s];
    const bool last = s + 1 == segments;
    for (size_t i = first_not_below(run, n, o, bits_); i < n && run[i] == o; ++i) add(counts, uint32_t(ids[s * n + i]), last);
  }
}

template <typename Count>
uint32_t PostingIndex::count_address(Count* counts) {
  std::memset(counts, 0, sizeof(Count) * next_id_);
  full_.clear();
  if (dense()) {
    if (list_start_.empty()) return 0;
    if (ids16_.empty()) {
      count_lists(counts, ids32_.data());
    } else {
      count_lists(counts, ids16_.data());
    }
  } else {
    if (run_members_ == 0) return 0;
    if (ids16_.empty()) {
      count_runs(counts, ids32_.data());
    } else {
      count_runs(counts, ids16_.data());
    }
  }
  return full_.empty() ? max_of(counts, next_id_) : segment_size(model_);
}

uint32_t PostingIndex::max_overlap(const HyperBinary& address) {
  QV_CHECK_EQ(address.model(), model_, "model mismatch");
  const uint32_t segments = 1u << bits_;
  {
    ContentView c = content_of(address);
    address_.resize(segments);
    unpack_offsets(model_, c->packed(), 0, segments, address_.data());
  }
  if (laid_out_ != next_id_) seal();
  epoch_ = epoch_ == UINT32_MAX ? 1 : epoch_ + 1;
  return byte_counts() ? count_address(counts8_.data()) : count_address(counts16_.data());
}

bool PostingIndex::is_full(uint32_t id) const { return std::binary_search(full_.begin(), full_.end(), id); }

template <typename F>
void PostingIndex::for_each_count(F&& f) const {
  auto each = [&](const auto& counts) {
    auto full = full_.begin();
    for (uint32_t id = 0; id < counts.size(); ++id) {
      if (full != full_.end() && *full == id) {
        ++full;
        f(id, segment_size(model_));
      } else {
        f(id, uint32_t(counts[id]));
      }
    }
  };
  if (byte_counts()) {
    each(counts8_);
  } else {
    each(counts16_);
  }
}

uint32_t PostingIndex::count(uint32_t id) const {
  if (is_full(id)) return segment_size(model_);
  if (byte_counts()) return id < counts8_.size() ? counts8_[id] : 0;
  return id < counts16_.size() ? counts16_[id] : 0;
}

std::vector<std::pair<uint32_t, uint32_t>> PostingIndex::touched() const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for_each_count([&](uint32_t id, uint32_t c) {
    if (c != 0) out.emplace_back(id, c);
  });
  return out;
}

std::vector<uint32_t> PostingIndex::members_at(uint32_t level) const {
  std::vector<uint32_t> out;
  const uint32_t top = byte_counts() ? UINT8_MAX : UINT16_MAX;
  if (level > top) return level == segment_size(model_) ? full_ : out;
  if (byte_counts()) {
    find_equal(counts8_.data(), counts8_.size(), uint8_t(level), out);
  } else {
    find_equal(counts16_.data(), counts16_.size(), uint16_t(level), out);
  }
  // A full member's entry holds the top of the width without being a count of it.
  if (level == top && !full_.empty()) std::erase_if(out, [&](uint32_t id) { return is_full(id); });
  return out;
}

PostingIndex::Levels PostingIndex::members_below(uint32_t level) const {
  Levels out;
  out.first.assign(size_t(level) + 1, 0);
  for_each_count([&](uint32_t, uint32_t c) {
    if (c < level) ++out.first[c + 1];
  });
  for (uint32_t t = 0; t < level; ++t) out.first[t + 1] += out.first[t];
  out.ids.resize(out.first[level]);
  std::vector<uint32_t> fill(out.first.begin(), out.first.end() - 1);
  for_each_count([&](uint32_t id, uint32_t c) {
    if (c < level) out.ids[fill[c]++] = id;
  });
  return out;
}

size_t PostingIndex::memory_bytes() const {
  auto bytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  return bytes(counts8_) + bytes(counts16_) + bytes(full_) + bytes(address_) + list_start_.memory_bytes() +
         ids16_.memory_bytes() + ids32_.memory_bytes() + run_offsets_.memory_bytes() + pending_.memory_bytes();
}

}  // namespace quorvane::hv
