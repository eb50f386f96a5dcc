#include "quorvane/memory/near_neighbor_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "base/interrupt.h"
#include "base/saturate.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/sparse_segmented.h"
#include "quorvane/hv/sparkle.h"

namespace quorvane::memory {
namespace {

// An open-addressing map from candidate id to a saturating count, keyed by the Fibonacci hash
// id * 0x9E3779B97F4A7C15. A count of 0 marks a free slot (every stored count is at least 1).
// The slots in use are listed, so that clearing and walking cost what was counted, not what
// the table has grown to.
template <typename Count>
class HitTable {
 public:
  explicit HitTable(size_t room) { reset_capacity(std::bit_ceil(std::max<size_t>(room * 2, 16))); }

  void add(uint64_t id, Count n) {
    Slot& s = find(id);
    if (s.count == 0) {
      s.id = id;
      used_.push_back(uint32_t(&s - slots_.data()));
      s.count = Count(std::min<uint64_t>(n, kMax));
      if (used_.size() * 2 > slots_.size()) grow();
      return;
    }
    s.count = Count(std::min<uint64_t>(uint64_t(s.count) + n, kMax));
  }

  // f(id, count) for every entry, in no particular order.
  template <typename F>
  void for_each(F&& f) const {
    for (uint32_t i : used_) f(slots_[i].id, slots_[i].count);
  }

  bool empty() const { return used_.empty(); }

  void clear() {
    for (uint32_t i : used_) slots_[i].count = 0;
    used_.clear();
  }

 private:
  static constexpr uint64_t kMax = std::numeric_limits<Count>::max();
  struct Slot {
    uint64_t id = 0;
    Count count = 0;
  };

  Slot& find(uint64_t id) {
    size_t i = size_t((id * 0x9E3779B97F4A7C15ull) >> shift_);
    while (slots_[i].count != 0 && slots_[i].id != id) i = (i + 1) & mask_;
    return slots_[i];
  }

  void reset_capacity(size_t capacity) {
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    std::vector<uint32_t> used;
    used.swap(used_);
    reset_capacity(old.size() * 2);
    used_.reserve(used.size());
    for (uint32_t i : used) {
      Slot& s = find(old[i].id);
      s = old[i];
      used_.push_back(uint32_t(&s - slots_.data()));
    }
  }

  std::vector<Slot> slots_;
  std::vector<uint32_t> used_;
  size_t mask_ = 0;
  int shift_ = 64;
};

using HitSums = HitTable<uint32_t>;

// The hits of one query chunk: candidate ids as the postings name them, counted when asked.
// Counting a large batch at once in one hash map would touch it at random all over; instead the
// ids are first spread by another hash into buckets of about a thousand, and each bucket is
// counted in a small map that stays in cache, so the cost grows with the hits alone.
class HitCounts {
 public:
  explicit HitCounts(size_t room) { ids_.reserve(room); }

  // The ids to count, one per hit; append to it.
  std::vector<uint64_t>& ids() { return ids_; }

  bool empty() const { return ids_.empty(); }

  void clear() { ids_.clear(); }

  // f(id, count) for every id added since the last clear, once each, in no particular order;
  // counts saturate at 65535.
  template <typename F>
  void for_each(F&& f) {
    if (ids_.size() <= 2 * kBucket) {
      count(ids_.data(), ids_.size(), f);
      return;
    }
    const int bits = std::min(16, int(std::bit_width((ids_.size() - 1) / kBucket)));
    const int shift = 64 - bits;
    starts_.assign((size_t(1) << bits) + 1, 0);
    for (uint64_t id : ids_) ++starts_[(spread(id) >> shift) + 1];
    for (size_t b = 1; b < starts_.size(); ++b) starts_[b] += starts_[b - 1];
    spread_.resize(ids_.size());
    for (uint64_t id : ids_) spread_[starts_[spread(id) >> shift]++] = id;
    // Each bucket's start moved to the next one's: bucket b now ends at starts_[b].
    uint32_t begin = 0;
    for (size_t b = 0; b + 1 < starts_.size(); ++b) {
      count(spread_.data() + begin, starts_[b] - begin, f);
      begin = starts_[b];
    }
  }

 private:
  static constexpr size_t kBucket = 1024;

  // A mixing hash independent of the count map's multiplicative one.
  static uint64_t spread(uint64_t id) {
    id ^= id >> 31;
    id *= 0xBF58476D1CE4E5B9ull;
    return id ^ (id >> 29);
  }

  // Counts one bucket in an open-addressing table at most a quarter full, keyed by the
  // Fibonacci hash id * 0x9E3779B97F4A7C15; a count of 0 marks a free slot. The bucket's ids
  // are then looked up again to hand out each count once, which leaves every count 0.
  template <typename F>
  void count(const uint64_t* ids, size_t n, F& f) {
    const size_t capacity = std::bit_ceil(std::max<size_t>(16, n * 4));
    const int shift = 64 - std::countr_zero(capacity);
    const size_t mask = capacity - 1;
    if (keys_.size() < capacity) {
      keys_.resize(capacity);
      counts_.resize(capacity);
    }
    uint64_t* const keys = keys_.data();
    uint16_t* const counts = counts_.data();
    for (size_t k = 0; k < n; ++k) {
      const uint64_t id = ids[k];
      size_t i = size_t((id * 0x9E3779B97F4A7C15ull) >> shift);
      while (counts[i] != 0 && keys[i] != id) i = (i + 1) & mask;
      keys[i] = id;
      counts[i] += counts[i] != UINT16_MAX;
    }
    for (size_t k = 0; k < n; ++k) {
      const uint64_t id = ids[k];
      size_t i = size_t((id * 0x9E3779B97F4A7C15ull) >> shift);
      while (keys[i] != id) i = (i + 1) & mask;
      const uint16_t c = counts[i];
      if (c == 0) continue;  // handed out already
      counts[i] = 0;
      f(id, c);
    }
  }

  std::vector<uint64_t> ids_;
  std::vector<uint64_t> spread_;
  std::vector<uint32_t> starts_;
  std::vector<uint64_t> keys_;
  std::vector<uint16_t> counts_;
};

// The objects of one kind that the calling thread keeps for its searches, emptied, the most
// recently returned last; the stack never shrinks. A search borrows from it only while no
// attractor or scan runs, so that a search nested in one on the same thread is served too.
template <typename T>
std::vector<std::unique_ptr<T>>& spares() {
  thread_local std::vector<std::unique_ptr<T>> pool;
  return pool;
}

// The most recently returned spare, emptied, or a new one from `make`.
template <typename T, typename Make>
std::unique_ptr<T> take_spare(Make make) {
  auto& pool = spares<T>();
  if (pool.empty()) return make();
  std::unique_ptr<T> t = std::move(pool.back());
  pool.pop_back();
  t->clear();
  return t;
}

template <typename T>
void return_spare(std::unique_ptr<T> t) {
  t->clear();
  spares<T>().push_back(std::move(t));
}

uint32_t averaged_weight(uint32_t sum, uint32_t picks) {
  const double mean = std::floor(double(sum) / double(picks) + 0.5);
  return uint32_t(std::min<uint64_t>(std::max<uint64_t>(1, base::saturating_u64(mean)), UINT32_MAX));
}

// The bit positions of every query chunk (each ascending), in the order the attractor yielded
// them.
class QueryPositions {
 public:
  // Keeps the room of an ordinary search for the next one, not that of an unusually large one.
  void clear() {
    if (positions_.capacity() > kKeptPositions) {
      std::vector<uint32_t>().swap(positions_);
      std::vector<size_t>().swap(ends_);
    }
    positions_.clear();
    ends_.clear();
  }
  void add(std::span<const uint32_t> positions) {
    const auto begin = positions_.insert(positions_.end(), positions.begin(), positions.end());
    if (!std::is_sorted(begin, positions_.end())) std::sort(begin, positions_.end());
    ends_.push_back(positions_.size());
  }
  size_t size() const { return ends_.size(); }
  std::span<const uint32_t> at(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::span<const uint32_t>(positions_).subspan(begin, ends_[i] - begin);
  }

 private:
  static constexpr size_t kKeptPositions = size_t(1) << 18;  // 1 MiB: 64 query chunks of model 3

  std::vector<uint32_t> positions_;
  std::vector<size_t> ends_;
};

// How many of the positions `asked` are among `own`, both ascending; a position asked twice
// counts twice, as its postings would. `by_segment`: `own` holds segment s's position at index
// s, as a vector of the view's model (`bits` bits per segment) does, so that a lookup does.
uint32_t shared_positions(std::span<const uint32_t> asked, std::span<const uint32_t> own, unsigned bits,
                          bool by_segment) {
  uint32_t hits = 0;
  if (by_segment) {
    for (uint32_t p : asked) hits += (p >> bits) < own.size() && own[p >> bits] == p;
    return hits;
  }
  size_t j = 0;
  for (uint32_t p : asked) {
    while (j < own.size() && own[j] < p) ++j;
    if (j == own.size()) break;
    hits += own[j] == p;
  }
  return hits;
}

// The weight one item earns by the positions it put into the band (`own`, ascending), counted
// as the search counts a candidate's hits: per query chunk the positions it shares, the counts
// that reach the minimum (and are not 0) summed, and with several query chunks that sum
// averaged over all of them. 0 when no count reached the minimum: the item is no candidate.
uint32_t own_weight(const QueryPositions& queries, uint32_t picks, std::span<const uint32_t> own, uint16_t min,
                    unsigned bits) {
  bool by_segment = own.size() == (size_t(1) << bits);
  for (size_t s = 0; by_segment && s < own.size(); ++s) by_segment = own[s] >> bits == s;
  uint32_t sum = 0;
  for (size_t q = 0; q < queries.size(); ++q) {
    const uint32_t hits = std::min<uint32_t>(shared_positions(queries.at(q), own, bits, by_segment), UINT16_MAX);
    if (hits != 0 && hits >= min) sum = uint32_t(std::min<uint64_t>(uint64_t(sum) + hits, UINT32_MAX));
  }
  if (sum == 0) return 0;
  return picks <= 1 ? sum : averaged_weight(sum, picks);
}

// The positions an item put into `band`: its identity's for Id (none when its record says its
// identity was kept out of the band), its code's for Semantic; ascending.
std::vector<uint32_t> band_positions(const Chunk& item, IndexBand band, Model model) {
  std::vector<uint32_t> out;
  if (band == IndexBand::Semantic) {
    hv::append_on_positions(item.code, out);
  } else if (!item.disable_id_indexing) {
    const hv::Sparkle identity = hv::Sparkle::from_domain_pod(model, item.code.domain(), item.code.pod());
    hv::append_on_positions(hv::HyperBinaryKind(identity), out);
  }
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return out;
}

// A candidate of the heap: an id whose items are still to be fetched, or (`item` set) one
// item of an id that several items share, weighed by its own positions.
struct Candidate {
  uint64_t id;
  uint32_t weight;
  int32_t item = -1;  // index into the search's resolved items
};

// One item of a shared id: its key and chunk.
struct ResolvedItem {
  base::Bytes key;
  Chunk chunk;
};

// Heap order: the top is the highest weight, then the lowest id, then the lowest item key
// (only items of one id compare by key: an id is either whole in the heap or split into items).
struct RanksBelow {
  const std::vector<ResolvedItem>& items;
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.weight != b.weight) return a.weight < b.weight;
    if (a.id != b.id) return a.id > b.id;
    if (a.item < 0 || b.item < 0) return a.item > b.item;  // never both of one id; kept total
    return items[size_t(a.item)].key > items[size_t(b.item)].key;
  }
};

// What a search keeps for its fetch, reused from search to search: the query chunks' positions
// and a copy of the first item cell under a candidate's prefix.
struct FetchBuffers {
  QueryPositions queries;
  base::Bytes first_key;
  base::Bytes first_value;
  void clear() { queries.clear(); }
};

// The live item cells under one candidate's prefix. The first is kept back (in `buffers`) until
// the scan shows whether another follows; from the second on, each cell, the first included,
// goes to `weigh` as it comes, so that an id that many items share costs no memory for those
// that do not qualify. An error of `weigh` ends the scan.
template <typename Weigh>
class CandidateCells final : public ScanSink {
 public:
  CandidateCells(FetchBuffers& buffers, Weigh& weigh) : buffers_(buffers), weigh_(weigh) {}

  void clear() { count_ = 0; }
  // How many cells the scan visited.
  size_t size() const { return count_; }

  bool wants_values() const override { return true; }
  Status visit(ScanEntry entry) override { return visit_parts(entry.key, entry.value, entry.expires_at); }
  Status visit_parts(base::ByteView key, base::ByteView value, int64_t) override {
    if (++count_ == 1) {
      buffers_.first_key.assign(key.begin(), key.end());
      buffers_.first_value.assign(value.begin(), value.end());
      return {};
    }
    if (count_ == 2) QV_TRY_VOID(weigh_(buffers_.first_key, buffers_.first_value));
    return weigh_(key, value);
  }

 private:
  FetchBuffers& buffers_;
  Weigh& weigh_;
  size_t count_ = 0;
};

}  // namespace

Status near_neighbor_search(const Selector& attractor, std::optional<uint32_t> min_overlap, IndexBand band,
                            const SubstrateView& view, const ChunkSink& sink) {
  const SubstrateIndex* index = view.index();
  if (index == nullptr) return hv::HvError::failed_precondition("no index");
  const Model model = view.model();
  std::unique_ptr<HitCounts> scratch =
      take_spare<HitCounts>([&] { return std::make_unique<HitCounts>(hv::segment_size(model)); });
  std::unique_ptr<FetchBuffers> buffers = take_spare<FetchBuffers>([] { return std::make_unique<FetchBuffers>(); });
  QueryPositions& queries = buffers->queries;  // to weigh each item of an id that several share
  const base::Bytes item_prefix = ItemMemoryKey::prefix(model);  // stops for a model without keys
  const uint16_t min = min_overlap ? uint16_t(*min_overlap) : uint16_t(kDefaultMinOverlap);
  const unsigned view_bits = hv::sparsity_bits(model);

  std::optional<HitSums> sums;
  uint32_t picks = 0;
  // The latest query's counts: in `scratch` as collected ids, or, when the index counts them
  // itself, as the ids that reached the minimum in `direct`.
  std::vector<std::pair<uint64_t, uint16_t>> direct;
  bool counted_directly = false;
  auto fold_scratch = [&] {
    if (counted_directly) {
      for (const auto& [id, count] : direct) sums->add(id, count);
      return;
    }
    scratch->for_each([&](uint64_t id, uint16_t count) {
      if (count >= min) sums->add(id, count);
    });
  };
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> positions;

  Status walk = attractor.select(view, [&](const Chunk& query, const std::optional<SelectorExtra>&) -> Status {
    if (picks == 0) {
      picks = 1;
    } else {
      if (!sums) sums.emplace(hv::segment_size(model));
      fold_scratch();
      scratch->clear();
      direct.clear();
      if (picks != UINT32_MAX) ++picks;
    }
    {
      hv::ContentView code = query.code.content();
      const Model code_model = code->model();
      offsets.assign(hv::segment_size(code_model), 0);
      if (!code->is_identity()) hv::unpack_all(code_model, code->packed(), offsets);
    }
    positions.resize(offsets.size());
    for (uint32_t e = 0; e < offsets.size(); ++e) positions[e] = offsets[e] + (e << view_bits);
    queries.add(positions);
    counted_directly = index->count_posting_ids(view, band, positions, min, direct);
    if (counted_directly) return Status();
    return index->collect_posting_ids(view, band, positions, scratch->ids());
  });
  if (!walk.ok() && walk.error().code != hv::StatusCode::Aborted) return walk;

  std::vector<Candidate> heap;
  if (sums) {
    fold_scratch();
    sums->for_each([&](uint64_t id, uint32_t sum) { heap.push_back({id, averaged_weight(sum, picks)}); });
  } else if (counted_directly) {
    for (const auto& [id, n] : direct) heap.push_back({id, n});
  } else {
    scratch->for_each([&](uint64_t id, uint16_t n) {
      if (n >= min) heap.push_back({id, n});
    });
  }
  std::vector<ResolvedItem> resolved;
  const RanksBelow ranks_below{resolved};
  std::make_heap(heap.begin(), heap.end(), ranks_below);
  return_spare(std::move(scratch));

  // Every item under [letter]['m'][id] shares the id, and the id's weight counts the index
  // cells of them all (one cell per position, whichever of them put it there). So an id that
  // several items share is split into its items, each weighed by its own positions. An item
  // earns no more than its id did (more only where some of its cells are gone), so each goes
  // back into the heap below what was delivered already.
  Candidate shared{};
  auto weigh = [&](base::ByteView key, base::ByteView value) -> Status {
    // An id that many items share is a long walk: it answers an interrupt as an item walk does.
    if (base::interrupt_requested()) return hv::HvError(hv::StatusCode::Cancelled, "selection interrupted");
    Chunk chunk = QV_TRY(decode_stored_chunk(value));
    const uint32_t own = own_weight(queries, picks, band_positions(chunk, band, model), min, view_bits);
    if (own == 0) return {};  // no candidate by its own positions
    resolved.push_back({base::Bytes(key.begin(), key.end()), std::move(chunk)});
    heap.push_back({shared.id, std::min(own, shared.weight), int32_t(resolved.size() - 1)});
    std::push_heap(heap.begin(), heap.end(), ranks_below);
    return {};
  };
  CandidateCells cells(*buffers, weigh);

  uint32_t delivered = 0;
  base::Bytes prefix = item_prefix;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), ranks_below);
    const Candidate c = heap.back();
    heap.pop_back();
    StoredChunkSink items(sink, SelectorExtra{int32_t(delivered), c.weight}, true);
    Status s;
    if (c.item >= 0) {
      s = items.deliver(resolved[size_t(c.item)].chunk);
    } else {
      prefix.resize(2);
      base::append_be64(prefix, c.id);
      shared = c;
      cells.clear();
      s = view.scan_prefix(KeyPrefix(prefix), cells);  // several items: each weighed into the heap
      if (s.ok() && cells.size() == 1) s = items.visit_parts(buffers->first_key, buffers->first_value, 0);
    }
    delivered = uint32_t(items.extra().idx);
    if (!s.ok() && s.error().code != hv::StatusCode::Aborted) return s;
    if (!s.ok()) break;
  }
  return_spare(std::move(buffers));
  return {};
}

// ---- the two selectors ----

void NearNeighborSearch::fmt(std::string& out) const {
  out += "NearNeighborSearch(";
  attractor_->fmt(out);
  out += ")";
}

Status NearNeighborSearch::select(const SubstrateView& view, const ChunkSink& sink) const {
  return near_neighbor_search(*attractor_, min_overlap_, IndexBand::Id, view, sink);
}

Result<SelectorMessage> NearNeighborSearch::to_proto() const {
  SelectorMessage m(SelectorKind::NearNeighborSearch);
  m.min_overlap = min_overlap_;
  m.inner.push_back(QV_TRY(attractor_->to_proto()));
  return m;
}

void Similar::fmt(std::string& out) const {
  out += "Similar(";
  attractor_->fmt(out);
  out += ")";
}

Status Similar::select(const SubstrateView& view, const ChunkSink& sink) const {
  return near_neighbor_search(*attractor_, std::nullopt, IndexBand::Semantic, view, sink);
}

Result<SelectorMessage> Similar::to_proto() const {
  SelectorMessage m(SelectorKind::Similar);
  m.inner.push_back(QV_TRY(attractor_->to_proto()));
  return m;
}

}  // namespace quorvane::memory
