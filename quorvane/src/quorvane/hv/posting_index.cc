#include "quorvane/hv/posting_index.h"

#include <algorithm>

#include "base/stop.h"
#include "quorvane/hv/similarity.h"

namespace quorvane::hv {

namespace {

// Postings are counted, and list starts kept, in 32 bits.
bool fits_postings(uint64_t members, uint32_t bits) { return (members << bits) <= UINT32_MAX; }

[[noreturn]] void too_large(uint64_t members, Model model) {
  base::stopf("posting index too large: {} members of model {}", members, model_code(model));
}

// The 2^b offsets of a value's content, in segment order.
std::vector<uint32_t> offsets_of(const HyperBinary& v, Model model) {
  std::vector<uint32_t> out(segment_size(model));
  ContentView c = content_of(v);
  unpack_all(model, c->packed(), out);
  return out;
}

}  // namespace

PostingIndex::PostingIndex(Model model, uint32_t members) : model_(model), bits_(sparsity_bits(model)) {
  if (!fits_postings(members, bits_)) too_large(members, model);
  counts_.reserve(members);
  pending_.reserve((size_t(members) + kPendingBlock - 1) / kPendingBlock * (size_t(kPendingBlock) << bits_));
}

uint32_t PostingIndex::insert(const HyperBinary& identity) {
  QV_CHECK_EQ(identity.model(), model_, "model mismatch");
  if (!fits_postings(uint64_t(next_id_) + 1, bits_)) too_large(uint64_t(next_id_) + 1, model_);
  const std::vector<uint32_t> offsets = offsets_of(identity, model_);
  const uint32_t k = next_id_ - laid_out_;
  const uint32_t segments = 1u << bits_;
  if (k % kPendingBlock == 0) pending_.resize(pending_.size() + (size_t(kPendingBlock) << bits_));
  uint16_t* block = &pending_[size_t(k / kPendingBlock) * (size_t(kPendingBlock) << bits_) + k % kPendingBlock];
  for (uint32_t s = 0; s < segments; ++s) block[s * kPendingBlock] = uint16_t(offsets[s]);
  counts_.push_back(0);
  return next_id_++;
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

void PostingIndex::seal_lists() {
  // Ids that fit 16 bits are kept so: a query reads half the bytes.
  if (next_id_ <= 65536) {
    std::vector<uint16_t> ids = seal_lists_as<uint16_t>();
    list_ids16_ = std::move(ids);
    list_ids32_ = std::vector<uint32_t>();
  } else {
    std::vector<uint32_t> ids = seal_lists_as<uint32_t>();
    list_ids32_ = std::move(ids);
    list_ids16_ = std::vector<uint16_t>();
  }
}

template <typename Id>
std::vector<Id> PostingIndex::seal_lists_as() {
  const size_t positions = size_t(1) << (2 * bits_);
  const uint32_t segments = 1u << bits_;
  const uint32_t old_n = laid_out_;
  const uint32_t fresh = next_id_ - laid_out_;
  const size_t n = next_id_;
  const bool had_lists = !list_start_.empty();
  // Segment s holds exactly n postings, ids [s * n, (s + 1) * n), so segments are laid out
  // a tile at a time: the tile's pending offsets are one stretch of each pending block.
  const uint32_t tile = std::min(kSealTile, segments);
  std::vector<uint32_t> start(positions + 1, 0);
  std::vector<Id> ids(n << bits_);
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
        if (list_ids16_.empty()) {
          std::copy_n(list_ids32_.begin() + list_start_[p], old_len, ids.begin() + at);
        } else {
          std::copy_n(list_ids16_.begin() + list_start_[p], old_len, ids.begin() + at);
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

namespace {

// Sorts `keys` (offsets below 2^16) with their `ids` by offset, keeping the order of equal
// offsets: two counting passes of 8 bits each through `tmp_keys`/`tmp_ids`.
void radix_sort_run(uint16_t* keys, uint32_t* ids, uint16_t* tmp_keys, uint32_t* tmp_ids, size_t n) {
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

void PostingIndex::seal_runs() {
  const uint32_t segments = 1u << bits_;
  const size_t old_n = run_members_;
  const size_t n = next_id_;
  const size_t fresh = n - old_n;
  std::vector<uint16_t> offsets(n << bits_);
  std::vector<uint32_t> ids(n << bits_);
  // One segment's fresh entries and the radix sort's scratch.
  std::vector<uint16_t> keys(fresh), tmp_keys(fresh);
  std::vector<uint32_t> fresh_ids(fresh), tmp_ids(fresh);
  for (uint32_t s = 0; s < segments; ++s) {
    for_each_pending(s, 1, [&](uint32_t, uint32_t k, uint16_t o) { keys[k] = o; });
    for (size_t k = 0; k < fresh; ++k) fresh_ids[k] = uint32_t(old_n + k);
    radix_sort_run(keys.data(), fresh_ids.data(), tmp_keys.data(), tmp_ids.data(), fresh);
    // Merge with the old run (smaller ids): old entries first at equal offsets.
    const uint16_t* old_keys = run_offsets_.data() + s * old_n;
    const uint32_t* old_ids = run_ids_.data() + s * old_n;
    size_t out = s * n, i = 0, k = 0;
    while (i < old_n || k < fresh) {
      if (k == fresh || (i < old_n && old_keys[i] <= keys[k])) {
        offsets[out] = old_keys[i];
        ids[out++] = old_ids[i++];
      } else {
        offsets[out] = keys[k];
        ids[out++] = fresh_ids[k++];
      }
    }
  }
  run_offsets_ = std::move(offsets);
  run_ids_ = std::move(ids);
  run_members_ = uint32_t(n);
}

uint32_t PostingIndex::max_overlap(const HyperBinary& address) {
  QV_CHECK_EQ(address.model(), model_, "model mismatch");
  const std::vector<uint32_t> offsets = offsets_of(address, model_);
  if (laid_out_ != next_id_) {
    if (dense()) {
      seal_lists();
    } else {
      seal_runs();
    }
    laid_out_ = next_id_;
    pending_ = std::vector<uint16_t>();  // frees the table (assigning {} would keep it)
  }
  epoch_ = epoch_ == UINT32_MAX ? 1 : epoch_ + 1;
  std::fill(counts_.begin(), counts_.end(), 0);
  const uint32_t segments = 1u << bits_;
  uint32_t* const counts = counts_.data();
  uint32_t max = 0;
  auto add = [&](uint32_t id) {
    const uint32_t c = ++counts[id];
    max = c > max ? c : max;
  };
  // Each segment's list or run starts on a line no prefetcher can guess: ask for it a few
  // segments ahead (and, for the lists, for its entry of the start table further ahead).
  constexpr uint32_t kAhead = 4;
  if (dense()) {
    if (list_start_.empty()) return 0;
    const uint32_t* start = list_start_.data();
    auto position = [&](uint32_t s) { return (s << bits_) | offsets[s]; };
    auto walk = [&](const auto* ids) {
      // A whole list is asked for: a few hundred ids span more lines than the prefetcher
      // would fetch before they are needed.
      auto prefetch_list = [&](uint32_t s) {
        const uint32_t p = position(s);
        const char* first = reinterpret_cast<const char*>(ids + start[p]);
        const char* last = reinterpret_cast<const char*>(ids + start[p + 1]);
        for (const char* line = first; line < last; line += 64) __builtin_prefetch(line);
      };
      for (uint32_t s = 0; s < std::min(2 * kAhead, segments); ++s) __builtin_prefetch(start + position(s));
      for (uint32_t s = 0; s < std::min(kAhead, segments); ++s) prefetch_list(s);
      for (uint32_t s = 0; s < segments; ++s) {
        if (s + 2 * kAhead < segments) __builtin_prefetch(start + position(s + 2 * kAhead));
        if (s + kAhead < segments) prefetch_list(s + kAhead);
        const uint32_t p = position(s);
        for (auto *it = ids + start[p], *end = ids + start[p + 1]; it != end; ++it) add(*it);
      }
    };
    if (list_ids16_.empty()) {
      walk(list_ids32_.data());
    } else {
      walk(list_ids16_.data());
    }
    return max;
  }
  const size_t n = run_members_;
  if (n == 0) return 0;
  auto prefetch = [&](uint32_t s) {
    __builtin_prefetch(run_offsets_.data() + s * n + ((uint64_t(offsets[s]) * n) >> bits_));
  };
  for (uint32_t s = 0; s < std::min(kAhead, segments); ++s) prefetch(s);
  for (uint32_t s = 0; s < segments; ++s) {
    if (s + kAhead < segments) prefetch(s + kAhead);
    const uint16_t* run = run_offsets_.data() + s * n;
    const uint16_t o = uint16_t(offsets[s]);
    for (size_t i = first_not_below(run, n, o, bits_); i < n && run[i] == o; ++i) add(run_ids_[s * n + i]);
  }
  return max;
}

uint32_t PostingIndex::count(uint32_t id) const { return id < counts_.size() ? counts_[id] : 0; }

std::vector<std::pair<uint32_t, uint32_t>> PostingIndex::touched() const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t id = 0; id < counts_.size(); ++id)
    if (counts_[id] != 0) out.emplace_back(id, counts_[id]);
  return out;
}

size_t PostingIndex::memory_bytes() const {
  auto bytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  return bytes(counts_) + bytes(list_start_) + bytes(list_ids16_) + bytes(list_ids32_) + bytes(run_offsets_) + bytes(run_ids_) +
         bytes(pending_);
}

}  // namespace quorvane::hv
