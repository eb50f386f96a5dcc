#include "quorvane/hv/posting_index.h"

#include <algorithm>

#include "base/stop.h"
#include "quorvane/hv/similarity.h"

namespace quorvane::hv {

namespace {

constexpr uint32_t kNoPosting = UINT32_MAX;

// Postings are numbered (id << b) | segment in 32 bits, kNoPosting excluded.
bool fits_postings(uint64_t members, uint32_t bits) { return (members << bits) <= kNoPosting; }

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
  const uint64_t postings = uint64_t(members) << bits_;
  counts_.reserve(members);
  stamps_.reserve(members);
  if (bits_ <= 10) {
    heads_.assign(size_t(1) << (2 * bits_), kNoPosting);
    next_.reserve(postings);
  } else {
    pending_.reserve(postings);
  }
}

uint32_t PostingIndex::insert(const HyperBinary& identity) {
  QV_CHECK_EQ(identity.model(), model_, "model mismatch");
  if (!fits_postings(uint64_t(next_id_) + 1, bits_)) too_large(uint64_t(next_id_) + 1, model_);
  const std::vector<uint32_t> offsets = offsets_of(identity, model_);
  const uint32_t id = next_id_;
  if (dense()) {
    insert_dense(id, offsets.data());
  } else {
    pending_.insert(pending_.end(), offsets.begin(), offsets.end());
  }
  counts_.push_back(0);
  stamps_.push_back(0);
  next_id_ = id + 1;
  return id;
}

void PostingIndex::insert_dense(uint32_t id, const uint32_t* offsets) {
  const uint32_t segments = 1u << bits_;
  next_.resize(size_t(id + 1) << bits_);
  for (uint32_t s = 0; s < segments; ++s) {
    const uint32_t position = (s << bits_) | offsets[s];
    const uint32_t posting = (id << bits_) | s;
    uint32_t& newest = heads_[position];
    if (newest == kNoPosting) {
      next_[posting] = posting;
    } else {
      next_[posting] = next_[newest];  // the oldest, so the list stays in insertion order
      next_[newest] = posting;
    }
    newest = posting;
  }
}

namespace {

// Segments merged together, so that reading the pending offsets member by member touches a
// few whole cache lines per member instead of one line per offset.
constexpr uint32_t kSealTile = 64;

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
  if (pending_.empty()) return;
  const uint32_t segments = 1u << bits_;
  const size_t old_n = run_members_;
  const size_t n = next_id_;
  const size_t fresh = n - old_n;
  std::vector<uint16_t> offsets(n << bits_);
  std::vector<uint32_t> ids(n << bits_);
  // One tile of fresh entries, segment-major, and the radix sort's scratch.
  std::vector<uint16_t> tile_keys(fresh * kSealTile), tmp_keys(fresh);
  std::vector<uint32_t> tile_ids(fresh * kSealTile), tmp_ids(fresh);
  for (uint32_t s0 = 0; s0 < segments; s0 += kSealTile) {
    for (size_t k = 0; k < fresh; ++k) {
      const uint16_t* src = &pending_[(k << bits_) + s0];
      for (uint32_t t = 0; t < kSealTile; ++t) {
        tile_keys[t * fresh + k] = src[t];
        tile_ids[t * fresh + k] = uint32_t(old_n + k);
      }
    }
    for (uint32_t t = 0; t < kSealTile; ++t) {
      uint16_t* keys = &tile_keys[t * fresh];
      uint32_t* fresh_ids = &tile_ids[t * fresh];
      radix_sort_run(keys, fresh_ids, tmp_keys.data(), tmp_ids.data(), fresh);
      // Merge with the old run (smaller ids): old entries first at equal offsets.
      const size_t s = s0 + t;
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
  }
  run_offsets_ = std::move(offsets);
  run_ids_ = std::move(ids);
  run_members_ = uint32_t(n);
  pending_.clear();
  pending_.shrink_to_fit();
}

inline void PostingIndex::add_count(uint32_t id, uint32_t& max) {
  uint32_t c;
  if (stamps_[id] == epoch_) {
    c = ++counts_[id];
  } else {
    stamps_[id] = epoch_;
    touched_.push_back(id);
    c = counts_[id] = 1;
  }
  max = std::max(max, c);
}

uint32_t PostingIndex::max_overlap(const HyperBinary& address) {
  QV_CHECK_EQ(address.model(), model_, "model mismatch");
  if (epoch_ == UINT32_MAX) {
    std::fill(stamps_.begin(), stamps_.end(), 0);
    epoch_ = 1;
  } else {
    ++epoch_;
  }
  touched_.clear();
  const std::vector<uint32_t> offsets = offsets_of(address, model_);
  const uint32_t segments = 1u << bits_;
  uint32_t max = 0;
  if (dense()) {
    for (uint32_t s = 0; s < segments; ++s) {
      const uint32_t newest = heads_[(s << bits_) | offsets[s]];
      if (newest == kNoPosting) continue;
      uint32_t p = newest;
      do {
        p = next_[p];
        add_count(p >> bits_, max);
      } while (p != newest);
    }
    return max;
  }
  seal_runs();
  const size_t n = run_members_;
  if (n == 0) return 0;
  // Each lookup lands on a line no prefetcher can guess; ask for it a few segments ahead.
  constexpr uint32_t kAhead = 8;
  auto prefetch = [&](uint32_t s) {
    __builtin_prefetch(run_offsets_.data() + s * n + ((uint64_t(offsets[s]) * n) >> bits_));
  };
  for (uint32_t s = 0; s < std::min(kAhead, segments); ++s) prefetch(s);
  for (uint32_t s = 0; s < segments; ++s) {
    if (s + kAhead < segments) prefetch(s + kAhead);
    const uint16_t* run = run_offsets_.data() + s * n;
    const uint16_t o = uint16_t(offsets[s]);
    for (size_t i = first_not_below(run, n, o, bits_); i < n && run[i] == o; ++i) add_count(run_ids_[s * n + i], max);
  }
  return max;
}

uint32_t PostingIndex::count(uint32_t id) const {
  return id < stamps_.size() && stamps_[id] == epoch_ ? counts_[id] : 0;
}

std::vector<std::pair<uint32_t, uint32_t>> PostingIndex::touched() const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  out.reserve(touched_.size());
  for (uint32_t id : touched_) out.emplace_back(id, counts_[id]);
  std::sort(out.begin(), out.end());
  return out;
}

size_t PostingIndex::memory_bytes() const {
  auto bytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  return bytes(counts_) + bytes(stamps_) + bytes(touched_) + bytes(heads_) + bytes(next_) + bytes(run_offsets_) +
         bytes(run_ids_) + bytes(pending_);
}

}  // namespace quorvane::hv
