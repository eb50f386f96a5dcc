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
#include "quorvane/hv/kernels/isa.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/sparse_segmented.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/memory/item_cells.h"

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

// Frees `v`'s buffer when it holds room for more than `room` elements.
template <typename T>
void release_beyond(std::vector<T>& v, size_t room) {
  if (v.capacity() > room) std::vector<T>().swap(v);
}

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

  // Gives back what an unusually large query chunk made the buffers grow to, keeping the room of
  // an ordinary one for the next search.
  void shrink_to_room() {
    release_beyond(ids_, kRoom);
    release_beyond(spread_, kRoom);
    release_beyond(starts_, kRoom);
    release_beyond(keys_, kRoom);
    release_beyond(counts_, kRoom);
  }

  size_t bytes() const {
    return (ids_.capacity() + spread_.capacity() + keys_.capacity()) * sizeof(uint64_t) +
           starts_.capacity() * sizeof(uint32_t) + counts_.capacity() * sizeof(uint16_t);
  }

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
  static constexpr size_t kRoom = size_t(1) << 17;  // entries of each buffer kept between searches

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

// The objects of one kind that the calling thread keeps for its searches: at most kSparesKept,
// each emptied and within its fixed room, the most recently returned last. A search borrows from
// it only while no attractor or scan runs, so that a search nested in one on the same thread is
// served too; a search that ends in an error frees what it took instead.
constexpr size_t kSparesKept = 2;  // a search and one nested in its attractor

template <typename T>
std::vector<std::unique_ptr<T>>& spares() {
  thread_local std::vector<std::unique_ptr<T>> pool;
  return pool;
}

// The most recently returned spare, or a new one from `make`.
template <typename T, typename Make>
std::unique_ptr<T> take_spare(Make make) {
  auto& pool = spares<T>();
  if (pool.empty()) return make();
  std::unique_ptr<T> t = std::move(pool.back());
  pool.pop_back();
  return t;
}

template <typename T>
void return_spare(std::unique_ptr<T> t) {
  auto& pool = spares<T>();
  if (pool.size() >= kSparesKept) return;
  t->clear();
  t->shrink_to_room();
  pool.push_back(std::move(t));
}

template <typename T>
size_t spare_bytes() {
  size_t bytes = 0;
  for (const auto& t : spares<T>()) bytes += sizeof(T) + t->bytes();
  return bytes;
}

uint32_t averaged_weight(uint32_t sum, uint32_t picks) {
  const double mean = std::floor(double(sum) / double(picks) + 0.5);
  return uint32_t(std::min<uint64_t>(std::max<uint64_t>(1, base::saturating_u64(mean)), UINT32_MAX));
}

// Query chunks counted, and ids whose items are read, between two asks for an interrupt.
constexpr size_t kQueryChunksPerAsk = 8;
constexpr size_t kIdsPerAsk = 16;

// The bit positions of a query chunk's code into `positions`, in segment order: the segment's
// offset plus the segment shifted by the view model's bits. `offsets` is scratch.
void query_positions(const Chunk& query, unsigned view_bits, std::vector<uint32_t>& offsets,
                     std::vector<uint32_t>& positions) {
  {
    hv::ContentView code = query.code.content();
    const Model code_model = code->model();
    offsets.assign(hv::segment_size(code_model), 0);
    if (!code->is_identity()) hv::unpack_all(code_model, code->packed(), offsets);
  }
  positions.resize(offsets.size());
  for (uint32_t e = 0; e < offsets.size(); ++e) positions[e] = offsets[e] + (e << view_bits);
}

// The positions of the query chunks, in the order the attractor yielded them, while they fit a
// fixed room. Past it none are kept (complete() is false), and whoever needs them runs the
// attractor again over the same view.
class QueryPositions {
 public:
  void clear() {
    positions_.clear();
    ends_.clear();
    complete_ = true;
  }
  void shrink_to_room() {}  // it never grows past its room
  size_t bytes() const { return (positions_.capacity() + ends_.capacity()) * sizeof(uint32_t); }

  void add(std::span<const uint32_t> positions) {
    if (!complete_) return;
    const size_t size = positions_.size() + positions.size();
    if (size > kRoom) {
      clear();
      complete_ = false;
      return;
    }
    if (size > positions_.capacity()) positions_.reserve(std::min(kRoom, std::max(size, 2 * positions_.capacity())));
    positions_.insert(positions_.end(), positions.begin(), positions.end());
    ends_.push_back(uint32_t(size));
  }
  bool complete() const { return complete_; }
  size_t size() const { return ends_.size(); }
  std::span<const uint32_t> at(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::span<const uint32_t>(positions_).subspan(begin, ends_[i] - begin);
  }

 private:
  static constexpr size_t kRoom = size_t(1) << 18;  // 1 MiB: 64 query chunks of model 3, 1024 of model 1

  std::vector<uint32_t> positions_;
  std::vector<uint32_t> ends_;
  bool complete_ = true;
};

// How many of `a` and `b` are equal, index by index; n a multiple of 32 and at most 2^16. Each
// of 32 lanes counts its own indexes (at most 2^11 each), so that the compiler makes plain
// vector compares and adds of the loop for each instruction set.
QV_KERNEL_INLINE uint32_t equal_at_body(const uint16_t* a, const uint16_t* b, size_t n) {
  uint16_t lanes[32] = {};
  for (size_t i = 0; i < n; i += 32)
    for (size_t k = 0; k < 32; ++k) lanes[k] = uint16_t(lanes[k] + (a[i + k] == b[i + k]));
  uint32_t equal = 0;
  for (uint16_t lane : lanes) equal += lane;
  return equal;
}
QV_KERNEL_PATHS(uint32_t, equal_at, (const uint16_t* a, const uint16_t* b, size_t n), (a, b, n))

// Weighs a round of items, each by the positions it put into the band, against the query chunks
// one at a time. Counted as the search counts a candidate: per query chunk the positions an item
// shares (a position asked twice counts twice), saturating at 65535; the counts that reach the
// minimum are summed.
//
// Nearly every vector met is of the view's model, one position in each segment, in segment
// order: such an item is kept as the row of its offsets, and a query chunk of the same form is
// compared with it segment by segment, in vector code and in the order of memory. Any other
// item goes into a table keyed by position, where a query chunk costs a probe per position.
// A round holds a fixed room of positions (the caller weighs it when the next item does not
// fit); a thread keeps a smaller one between searches.
class ItemWeigher {
 public:
  // Makes the weigher ready for vectors of `view_bits` bits per segment; empties it.
  void reset(unsigned view_bits) {
    clear();
    view_bits_ = view_bits;
    segments_ = size_t(1) << view_bits;
    offset_mask_ = uint32_t(segments_ - 1);
    place();
  }

  // Whether an item of `n` positions fits beside those added; any fits an empty weigher.
  bool fits(size_t n) const { return items_ == 0 || entries_ + n <= kRoundRoom; }
  size_t size() const { return items_; }

  // Adds the next item: the one numbered size() before the call.
  void add(std::span<const uint32_t> positions) {
    const uint32_t item = uint32_t(items_++);
    entries_ += positions.size();
    sums_.push_back(0);
    if (by_segment(positions)) {
      for (uint32_t p : positions) rows_.push_back(uint16_t(p & offset_mask_));
      row_items_.push_back(item);
      return;
    }
    if ((table_entries_ + positions.size()) * 2 > slots_.size()) grow((table_entries_ + positions.size()) * 2);
    for (uint32_t p : positions) {
      size_t i = slot_of(p);
      while (slots_[i].mark != 0) i = (i + 1) & mask_;
      slots_[i] = {p, item + 1};
      used_.push_back(uint32_t(i));
    }
    table_entries_ += positions.size();
  }

  // Counts one query chunk's positions for every item.
  void count(std::span<const uint32_t> query, uint16_t min) {
    if (!row_items_.empty()) {
      const bool aligned = by_segment(query);
      if (aligned) {
        query_offsets_.resize(segments_);
        for (size_t e = 0; e < segments_; ++e) query_offsets_[e] = uint16_t(query[e] & offset_mask_);
      }
      for (size_t r = 0; r < row_items_.size(); ++r) {
        const uint16_t* row = rows_.data() + r * segments_;
        uint32_t hits = 0;
        if (aligned) {
          hits = equal_at(query_offsets_.data(), row, segments_);
        } else {
          for (uint32_t p : query) {
            const size_t segment = p >> view_bits_;
            hits += segment < segments_ && row[segment] == (p & offset_mask_);
          }
        }
        add_hits(row_items_[r], hits, min);
      }
    }
    if (table_entries_ == 0) return;
    hits_.resize(items_);
    const Slot* slots = slots_.data();
    for (uint32_t p : query)
      for (size_t i = slot_of(p); slots[i].mark != 0; i = (i + 1) & mask_)
        if (slots[i].position == p && hits_[slots[i].mark - 1]++ == 0) touched_.push_back(slots[i].mark - 1);
    for (uint32_t item : touched_) {
      add_hits(item, hits_[item], min);
      hits_[item] = 0;
    }
    touched_.clear();
  }

  // The weight of `item` over `picks` query chunks: 0 when no count reached the minimum (it is no
  // candidate); the sum with one query chunk; else the sum averaged over all of them.
  uint32_t weight(size_t item, uint32_t picks) const {
    const uint32_t sum = sums_[item];
    if (sum == 0) return 0;
    return picks <= 1 ? sum : averaged_weight(sum, picks);
  }

  void clear() {
    if (used_.size() * 8 > slots_.size()) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
    } else {
      for (uint32_t i : used_) slots_[i].mark = 0;
    }
    used_.clear();
    rows_.clear();
    row_items_.clear();
    sums_.clear();
    items_ = 0;
    entries_ = 0;
    table_entries_ = 0;
  }
  void shrink_to_room() {
    if (slots_.size() > 2 * kKeptRoom) {
      std::vector<Slot>().swap(slots_);
      place();
    }
    release_beyond(used_, kKeptRoom);
    release_beyond(rows_, kKeptRoom);
    release_beyond(query_offsets_, kKeptRoom);
    release_beyond(row_items_, kKeptRoom);
    release_beyond(hits_, kKeptRoom);
    release_beyond(sums_, kKeptRoom);
    release_beyond(touched_, kKeptRoom);
  }
  size_t bytes() const {
    return slots_.capacity() * sizeof(Slot) + (rows_.capacity() + query_offsets_.capacity()) * sizeof(uint16_t) +
           (used_.capacity() + row_items_.capacity() + hits_.capacity() + sums_.capacity() + touched_.capacity()) *
               sizeof(uint32_t);
  }

 private:
  // Positions of a round: 256 items of model 3, 4,096 of model 1 (2 MiB of rows).
  static constexpr size_t kRoundRoom = size_t(1) << 20;
  static constexpr size_t kKeptRoom = size_t(1) << 16;
  struct Slot {
    uint32_t position = 0;
    uint32_t mark = 0;  // the item's number + 1; 0 marks a free slot
  };

  // Whether `positions` hold one position in each segment of the view's model, in segment order.
  bool by_segment(std::span<const uint32_t> positions) const {
    if (positions.size() != segments_) return false;
    uint32_t off = 0;
    for (size_t s = 0; s < segments_; ++s) off |= uint32_t(positions[s] >> view_bits_) ^ uint32_t(s);
    return off == 0;
  }

  void add_hits(uint32_t item, uint32_t count, uint16_t min) {
    const uint32_t hits = std::min<uint32_t>(count, UINT16_MAX);
    if (hits != 0 && hits >= min) sums_[item] = uint32_t(std::min<uint64_t>(uint64_t(sums_[item]) + hits, UINT32_MAX));
  }

  // A position's slot in the table: the position scaled from the view's range of positions to
  // the table's, so that the ascending positions of a query chunk walk the table in order.
  size_t slot_of(uint32_t position) const { return (size_t(position) << up_ >> down_) & mask_; }

  void place() {
    const int slot_bits = slots_.empty() ? 0 : std::countr_zero(slots_.size());
    mask_ = slots_.empty() ? 0 : slots_.size() - 1;
    up_ = std::max(0, slot_bits - int(2 * view_bits_));
    down_ = std::max(0, int(2 * view_bits_) - slot_bits);
  }

  void grow(size_t room) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(std::bit_ceil(std::max<size_t>(room, 64)), Slot{});
    place();
    for (uint32_t& at : used_) {
      const Slot s = old[at];
      size_t i = slot_of(s.position);
      while (slots_[i].mark != 0) i = (i + 1) & mask_;
      slots_[i] = s;
      at = uint32_t(i);
    }
  }

  std::vector<uint16_t> rows_;           // the offsets of the items kept by segment, a row each
  std::vector<uint16_t> query_offsets_;  // the offsets of a query chunk of the same form
  std::vector<uint32_t> row_items_;  // per row: its item
  std::vector<Slot> slots_;          // the positions of the other items
  std::vector<uint32_t> used_;       // the slots taken
  std::vector<uint32_t> hits_;       // per item: its count in the current query chunk
  std::vector<uint32_t> sums_;       // per item: its counts that reached the minimum, summed
  std::vector<uint32_t> touched_;    // the items counted in the current query chunk
  unsigned view_bits_ = 8;
  size_t segments_ = 256;
  uint32_t offset_mask_ = 255;
  size_t mask_ = 0;
  int up_ = 0;
  int down_ = 0;
  size_t items_ = 0;
  size_t entries_ = 0;
  size_t table_entries_ = 0;
};

// The positions an item put into `band`, appended to `out`: its identity's for Id (none when its
// record says its identity was kept out of the band), its code's for Semantic.
// A store's put derives the identity in the store's model, a producer in the code's; a code of a
// smaller model than the store's may have been written either way, so both identities count.
void band_positions(const Chunk& item, IndexBand band, Model model, std::vector<uint32_t>& out) {
  if (band == IndexBand::Semantic) {
    hv::append_on_positions(item.code, out);
  } else if (!item.disable_id_indexing) {
    const auto start = out.end() - out.begin();
    const hv::Sparkle identity = hv::Sparkle::from_domain_pod(model, item.code.domain(), item.code.pod());
    hv::append_on_positions(hv::HyperBinaryKind(identity), out);
    const Model code_model = item.code.model();
    if (code_model != model && hv::segment_size(code_model) < hv::segment_size(model)) {
      const auto middle = out.end() - out.begin();
      hv::append_on_positions(hv::HyperBinaryKind(item.id()), out);  // ascending, as the first
      std::inplace_merge(out.begin() + start, out.begin() + middle, out.end());
      out.erase(std::unique(out.begin() + start, out.end()), out.end());
    }
  }
}

// A candidate of the heap: an id whose items are still to be read, or (`item` set) one item of
// an id, weighed by its own positions.
struct Candidate {
  uint64_t id;
  uint32_t weight;
  int32_t item = -1;  // index into the search's resolved items
};

// One item of an id, weighed, to be delivered at its turn; or, in place of the id's items, the
// error reading them failed with, to be returned at the id's turn (its key empty, so that it
// comes before any item of the id).
struct ResolvedItem {
  base::Bytes key;
  std::optional<Chunk> chunk;
  Status failure;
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

// What a search keeps to weigh the items it reads, reused from search to search within a fixed
// room: the query chunks' positions, the weigher and one item's positions.
struct FetchBuffers {
  QueryPositions queries;
  ItemWeigher weigher;
  std::vector<uint32_t> own;
  void clear() {
    queries.clear();
    weigher.clear();
    own.clear();
  }
  void shrink_to_room() {
    queries.shrink_to_room();
    weigher.shrink_to_room();
    release_beyond(own, kOwnRoom);
  }
  size_t bytes() const { return queries.bytes() + weigher.bytes() + own.capacity() * sizeof(uint32_t); }

  static constexpr size_t kOwnRoom = size_t(1) << 16;  // the positions of any model's vector
};

// Hands every live item cell of a scan to `take`; its error ends the scan.
template <typename Take>
class ItemCellsSink final : public ScanSink {
 public:
  explicit ItemCellsSink(Take& take) : take_(take) {}
  bool wants_values() const override { return true; }
  Status visit(ScanEntry entry) override { return take_(entry.key, entry.value); }
  Status visit_parts(base::ByteView key, base::ByteView value, int64_t) override { return take_(key, value); }

 private:
  Take& take_;
};

}  // namespace

size_t near_neighbor_search_kept_bytes() { return spare_bytes<HitCounts>() + spare_bytes<FetchBuffers>(); }

Status near_neighbor_search(const Selector& attractor, std::optional<uint32_t> min_overlap, IndexBand band,
                            const SubstrateView& view, const ChunkSink& sink) {
  const SubstrateIndex* index = view.index();
  if (index == nullptr) return hv::HvError::failed_precondition("no index");
  const Model model = view.model();
  std::unique_ptr<HitCounts> scratch =
      take_spare<HitCounts>([&] { return std::make_unique<HitCounts>(hv::segment_size(model)); });
  std::unique_ptr<FetchBuffers> buffers = take_spare<FetchBuffers>([] { return std::make_unique<FetchBuffers>(); });
  QueryPositions& queries = buffers->queries;  // to weigh the items read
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

  // Asked every few query chunks: many are a long walk before the first pick, a few need none.
  base::InterruptBatches query_asks(kQueryChunksPerAsk);
  Status walk = attractor.select(view, [&](const Chunk& query, const std::optional<SelectorExtra>&) -> Status {
    if (query_asks.count(1)) return selection_interrupted();
    if (picks == 0) {
      picks = 1;
    } else {
      if (!sums) sums.emplace(hv::segment_size(model));
      fold_scratch();
      scratch->clear();
      direct.clear();
      if (picks != UINT32_MAX) ++picks;
    }
    query_positions(query, view_bits, offsets, positions);
    queries.add(positions);
    counted_directly = QV_TRY(index->count_posting_ids(view, band, positions, min, direct));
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
  sums.reset();
  std::vector<ResolvedItem> resolved;
  const RanksBelow ranks_below{resolved};
  std::make_heap(heap.begin(), heap.end(), ranks_below);
  return_spare(std::move(scratch));
  auto push = [&](Candidate c) {
    heap.push_back(c);
    std::push_heap(heap.begin(), heap.end(), ranks_below);
  };

  // An id's weight counts every index cell under it: those of each item under [letter]['m'][id]
  // (items whose domain ids and pod seeds share the high halves share the id) and those left by
  // items deleted or written over since. So each item is weighed by its own positions, and goes
  // back into the heap with that weight, capped at its id's (more only where some of its own
  // cells are gone): below what was delivered already. Items are read and weighed in rounds: a
  // round weighs all it read against the query chunks in one pass, so that a search with many
  // query chunks goes over them once per round, not once per item.
  ItemWeigher& weigher = buffers->weigher;
  weigher.reset(view_bits);
  struct RoundItem {
    uint64_t id;
    uint32_t id_weight;
    base::Bytes key;
    Chunk chunk;
  };
  std::vector<RoundItem> round;
  auto weigh_round = [&]() -> Status {
    if (round.empty()) return {};
    if (queries.complete()) {
      // One item at a time here (take weighs each as it comes): the asks before item cells do.
      for (size_t q = 0; q < queries.size(); ++q) weigher.count(queries.at(q), min);
    } else {
      // Too many query chunks to keep: the attractor yields them again over the same view.
      uint32_t seen = 0;
      Status again = attractor.select(view, [&](const Chunk& query, const std::optional<SelectorExtra>&) -> Status {
        if (seen == picks) return hv::HvError(hv::StatusCode::Aborted, "every query chunk weighed");
        QV_TRY_VOID(check_interrupt());
        ++seen;
        query_positions(query, view_bits, offsets, positions);
        weigher.count(positions, min);
        return {};
      });
      if (!again.ok() && again.error().code != hv::StatusCode::Aborted) return again;
    }
    for (size_t i = 0; i < round.size(); ++i) {
      const uint32_t own = weigher.weight(i, picks);
      if (own == 0) continue;  // no candidate by its own positions
      RoundItem& item = round[i];
      resolved.push_back({std::move(item.key), std::move(item.chunk), Status()});
      push({item.id, std::min(own, item.id_weight), int32_t(resolved.size() - 1)});
    }
    round.clear();
    weigher.clear();
    return {};
  };

  Candidate reading{};  // the id whose items the scan reads
  bool ends_search = false;  // whether the scan's error is returned at once, not at the id's turn
  auto take = [&](base::ByteView key, base::ByteView value) -> Status {
    // An id that many items share is a long walk: it answers an interrupt as an item walk does.
    if (base::interrupt_requested()) {
      ends_search = true;
      return hv::HvError(hv::StatusCode::Cancelled, "selection interrupted");
    }
    Chunk chunk = QV_TRY(decode_stored_chunk(value));
    std::vector<uint32_t>& own = buffers->own;
    own.clear();
    band_positions(chunk, band, model, own);
    if (own.empty()) return {};  // nothing of it in the band
    if (!weigher.fits(own.size())) {
      Status s = weigh_round();
      if (!s.ok()) {
        ends_search = true;
        return s;
      }
    }
    weigher.add(own);
    round.push_back({reading.id, reading.weight, base::Bytes(key.begin(), key.end()), std::move(chunk)});
    // With the query chunks at hand a round gains nothing from waiting: the item is weighed now,
    // and kept only if it qualifies.
    if (queries.complete()) {
      Status s = weigh_round();
      ends_search = !s.ok();
      return s;
    }
    return {};
  };
  ItemCellsSink cells(take);

  uint32_t delivered = 0;
  base::Bytes prefix = item_prefix;
  const size_t item_positions = hv::segment_size(model);
  size_t ids_per_round = 1;
  std::vector<Candidate> passed;  // items ranked above the ids a round reads: back after it
  base::InterruptBatches id_asks(kIdsPerAsk);  // ids whose items are gone are read without a cell to take
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), ranks_below);
    Candidate c = heap.back();
    heap.pop_back();
    if (c.item >= 0) {
      ResolvedItem& item = resolved[size_t(c.item)];
      if (!item.failure.ok()) return item.failure;
      const Chunk chunk = std::move(*item.chunk);  // nothing of it stays with the search
      base::Bytes().swap(item.key);
      StoredChunkSink items(sink, SelectorExtra{int32_t(delivered), c.weight}, true);
      const Status s = items.deliver(chunk);
      delivered = uint32_t(items.extra().idx);
      if (s.ok()) continue;
      if (s.error().code == hv::StatusCode::Aborted) break;
      return s;
    }
    // A round reads the items of this id and of the next ones in rank: twice as many ids as the
    // round before while the query chunks are kept (a consumer that stops early reads few),
    // as many as the weigher holds where weighing runs the attractor again.
    for (size_t ids = 1;; ++ids) {
      if (id_asks.count(1)) return selection_interrupted();
      prefix.resize(2);
      base::append_be64(prefix, c.id);
      reading = c;
      ends_search = false;
      const Status s = view.scan_items(KeyPrefix(prefix), cells);
      if (!s.ok()) {
        if (ends_search) return s;
        resolved.push_back({base::Bytes(), std::nullopt, s});
        push({c.id, c.weight, int32_t(resolved.size() - 1)});
        break;
      }
      if (queries.complete() ? ids >= ids_per_round : !weigher.fits(item_positions)) break;
      while (!heap.empty() && heap.front().item >= 0) {
        std::pop_heap(heap.begin(), heap.end(), ranks_below);
        passed.push_back(heap.back());
        heap.pop_back();
      }
      if (heap.empty()) break;
      std::pop_heap(heap.begin(), heap.end(), ranks_below);
      c = heap.back();
      heap.pop_back();
    }
    QV_TRY_VOID(weigh_round());
    for (const Candidate& p : passed) push(p);
    passed.clear();
    ids_per_round = std::min<size_t>(ids_per_round * 2, size_t(1) << 20);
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
