#include "quorvane/memory/in_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "base/interrupt.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/stop.h"
#include "base/try_rw_lock.h"
#include "quorvane/memory/expiry.h"
#include "quorvane/memory/item_cells.h"

namespace quorvane::memory {
namespace {

constexpr const char* kTarget = "quorvane::memory::in_memory";

// Keys other than plain index cells' and item keys' are held as strings: std::string orders by
// unsigned bytes, a proper prefix first. The transparent comparator lets lookups take a
// string_view of the caller's bytes without a copy.
std::string_view sv(base::ByteView b) { return base::as_chars(b); }
base::ByteView bv(std::string_view s) { return base::as_bytes(s); }

struct Cell {
  base::Bytes value;
  int64_t expires_at = 0;
};

using CellMap = absl::btree_map<std::string, Cell, std::less<>>;

// What a thread keeps to count the ids of plain postings (InMemoryIndex::count_posting_ids).
struct PostingCountScratch {
  std::vector<uint16_t> counts;   // one per dense number of the ids, all zero between calls
  std::vector<uint32_t> reached;  // the numbers that reached the minimum in one call
};

// The thread's kept scratch. A count takes it out for its length and puts it back all zero at
// its end: a count nested in it (a search that a signal handler runs from its interrupt ask)
// finds the slot empty and counts in scratch of its own.
PostingCountScratch& posting_count_slot() {
  thread_local PostingCountScratch slot;
  return slot;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// An item key (10 or 18 bytes) as numbers ordered as its bytes are: bytes 0..7, then bytes 8..9
// shifted left once with the low bit set for the long form (a 10-byte key is a prefix of the
// 18-byte keys extending it, and comes first), then bytes 10..17 (0 for the short form).
struct ItemEntry {
  uint64_t first;
  uint64_t last;
  uint32_t middle;
  mutable uint32_t number;  // where the cell is; no part of the order

  // REQUIRES: key is 10 or 18 bytes.
  static ItemEntry of(std::string_view key) {
    const auto* p = reinterpret_cast<const uint8_t*>(key.data());
    const bool long_form = key.size() == kItemKeyLength;
    return ItemEntry{base::load_be64(p), long_form ? base::load_be64(p + 10) : 0,
                     uint32_t(base::load_be16(p + 8)) << 1 | uint32_t(long_form), 0};
  }
};

// The bytes of an item entry's key.
struct ItemKey {
  ItemKey() = default;
  explicit ItemKey(const ItemEntry& e) {
    base::store_be64(bytes, e.first);
    base::store_be16(bytes + 8, uint16_t(e.middle >> 1));
    length = kItemKeyShortLength;
    if (e.middle & 1) {
      base::store_be64(bytes + 10, e.last);
      length = kItemKeyLength;
    }
  }
  std::string_view view() const { return std::string_view(reinterpret_cast<const char*>(bytes), length); }
  uint8_t bytes[kItemKeyLength] = {};
  size_t length = 0;
};

// Orders entries as their keys' bytes; a seek key of any length is compared as bytes.
struct ItemLess {
  using is_transparent = void;
  bool operator()(const ItemEntry& a, const ItemEntry& b) const {
    if (a.first != b.first) return a.first < b.first;
    if (a.middle != b.middle) return a.middle < b.middle;
    return a.last < b.last;
  }
  bool operator()(const ItemEntry& a, std::string_view b) const { return ItemKey(a).view() < b; }
  bool operator()(std::string_view a, const ItemEntry& b) const { return a < ItemKey(b).view(); }
};

using ItemSet = absl::btree_set<ItemEntry, ItemLess>;

bool begins(std::string_view key, std::string_view prefix) { return key.substr(0, prefix.size()) == prefix; }

// The 14 bytes of a plain index cell's key from its first 6 bytes (as a number) and last 8.
struct PlainKey {
  explicit PlainKey(uint64_t head, uint64_t tail) {
    base::store_be64(bytes, head << 16);
    base::store_be64(bytes + 6, tail);
  }
  std::string_view view() const { return std::string_view(reinterpret_cast<const char*>(bytes), 14); }
  uint8_t bytes[16];
};

// The first 6 bytes as a number, and the last 8.
uint64_t head_of(std::string_view key14) { return base::load_be64(reinterpret_cast<const uint8_t*>(key14.data())) >> 16; }
uint64_t head_of_prefix(std::string_view prefix6) {
  uint64_t head = 0;
  for (char c : prefix6.substr(0, 6)) head = head << 8 | uint8_t(c);
  return head;
}
uint64_t tail_of(std::string_view key14) { return base::load_be64(reinterpret_cast<const uint8_t*>(key14.data()) + 6); }

constexpr size_t kPlainKeyLength = 14;

// A plain index cell: a 14-byte key with an empty value and no expiry.
bool is_plain(std::string_view key, const Cell& cell) {
  return key.size() == kPlainKeyLength && cell.value.empty() && cell.expires_at == 0;
}

// The storage of the posting lists: blocks of a few sizes, 2^k and 1.5 * 2^k bytes from 32 bytes
// to 4 KiB, carved from regions that grow to 2 MiB on huge pages, a freed block kept for the
// next block of its size. A put appends to a few hundred lists scattered over the whole store:
// on ordinary pages each append would wait for a page-table walk besides its own miss.
class ListArena {
 public:
  static constexpr unsigned kClasses = 15;
  static constexpr unsigned kLargestClass = kClasses - 1;  // 4 KiB

  ListArena() = default;
  ListArena(const ListArena&) = delete;
  ListArena& operator=(const ListArena&) = delete;
  ~ListArena() {
    for (const auto& [region, bytes] : regions_) base::platform::free_large(region, bytes);
  }

  // 32, 48, 64, 96, ... 3072, 4096: every one a multiple of 16.
  static constexpr size_t block_bytes(unsigned c) { return (c % 2 == 0 ? size_t(32) : size_t(48)) << (c / 2); }

  // A block of block_bytes(c) bytes, aligned to 16. REQUIRES: c within the classes.
  void* allocate(unsigned c) {
    if (Free* f = free_[c]) {
      free_[c] = f->next;
      return f;
    }
    const size_t bytes = block_bytes(c);
    if (left_ < bytes) new_region();
    void* block = next_;
    next_ += bytes;
    left_ -= bytes;
    return block;
  }
  void deallocate(void* block, unsigned c) {
    auto* f = static_cast<Free*>(block);
    f->next = free_[c];
    free_[c] = f;
  }

  // Forgets every block: the regions are handed out again from the first, so that rebuilding
  // what they held takes no memory from the system until they are full again.
  void reset() {
    std::fill(std::begin(free_), std::end(free_), nullptr);
    next_ = nullptr;
    left_ = 0;
    used_regions_ = 0;
  }

 private:
  struct Free {
    Free* next;
  };
  static constexpr size_t kFirstRegion = size_t(64) << 10;
  static constexpr size_t kLargestRegion = size_t(2) << 20;

  // A new region of a sixteenth of the arena, at least 64 KiB and at most 2 MiB, so that a
  // young store leaves little of a region untouched (a region below a huge page is given page
  // by page); what the last one has left goes to the free blocks (all but at most 16 bytes of
  // it, as every length is a multiple of 16).
  void new_region() {
    for (unsigned c = kClasses; c-- > 0;)
      while (left_ >= block_bytes(c)) {
        deallocate(next_, c);
        next_ += block_bytes(c);
        left_ -= block_bytes(c);
      }
    if (used_regions_ == regions_.size()) {
      const size_t bytes = std::clamp(total_ / 16, kFirstRegion, kLargestRegion);
      void* region = base::platform::allocate_large(bytes);
      if (region == nullptr) throw std::bad_alloc();
      regions_.emplace_back(region, bytes);
      total_ += bytes;
    }
    const auto& [region, bytes] = regions_[used_regions_++];
    next_ = static_cast<uint8_t*>(region);
    left_ = bytes;
  }

  std::vector<std::pair<void*, size_t>> regions_;
  size_t used_regions_ = 0;  // regions_ handed out, the last of them in use
  size_t total_ = 0;         // bytes of the regions
  uint8_t* next_ = nullptr;  // the unused rest of the last region in use
  size_t left_ = 0;
  Free* free_[kClasses] = {};
};

// The k-th block of a posting list's chain: its arena class, and the numbers of 2^shift bytes
// it holds after its link to the next.
constexpr size_t kChainLink = sizeof(void*);
constexpr unsigned class_at(uint32_t k) { return k < ListArena::kLargestClass ? k : ListArena::kLargestClass; }
constexpr uint32_t capacity_at(uint32_t k, unsigned shift) {
  return uint32_t((ListArena::block_bytes(class_at(k)) - kChainLink) >> shift);
}
static_assert(capacity_at(ListArena::kLargestClass, 1) <= UINT16_MAX);
// The numbers the first kClasses blocks of a chain hold.
constexpr uint32_t counted_capacity(unsigned shift) {
  uint32_t sum = 0;
  for (uint32_t k = 0; k < ListArena::kClasses; ++k) sum += capacity_at(k, shift);
  return sum;
}

// The committed plain index cells: per 6-byte posting prefix (the head) a list of the 8 trailing
// bytes (the tail) present under it. Each tail is stored as the store's dense number for it, so
// a put appends to its lists; a number takes 2 bytes while the store has handed out fewer than
// 65536 of them, and 4 bytes from there on (every list widened once, when the store passes
// that). Lists are unordered and hold each number once; walks in key order sort a copy of a
// list. An append searches the whole list for its number, except where the commit shows the
// pair cannot be there yet (a new chunk's cells), so a list needs no record of its commits.
class PlainPostings {
 public:
  // A list's numbers lie in a chain of blocks, the k-th of ListArena class k (the last class
  // from there on): each about 1.4 times the one before up to 4 KiB, so an append never moves
  // what is there and a list wastes at most its last block's room, a third of the list or less
  // (doubling wasted up to half, and most lists are short in a young store). A block's size
  // follows from its place in the chain, so it carries only the link to the next; the last
  // block's link leads back to the first, so a list keeps one pointer instead of two.
  struct Block {
    Block* next;
    template <typename T>
    T* numbers() {
      return reinterpret_cast<T*>(this + 1);
    }
    template <typename T>
    const T* numbers() const {
      return reinterpret_cast<const T*>(this + 1);
    }
  };
  static_assert(sizeof(Block) == kChainLink);
  struct List {
    Block* last = nullptr;  // its link is the first block
    uint32_t size = 0;
    uint16_t last_used = 0;  // numbers in the last block, here so an append reads no block header
    uint16_t blocks = 0;     // in the chain, counted up to kClasses (past that the last class repeats)
  };
  static_assert(sizeof(List) == 16);  // one per head: 65536 of them in a young model-1 store
  // A list found by position in key order: its head and its index.
  struct Listed {
    uint64_t head;
    uint32_t index;
  };

  // Starts a commit: numbers handed out from here on are new to every list.
  void begin_commit() {
    first_new_ = uint32_t(tails_.size());
    newest_run_ = int64_t(first_new_) - 1;
  }

  bool contains(uint64_t head, uint64_t tail) const {
    auto number = numbers_.find(tail);
    if (number == numbers_.end()) return false;
    const List* list = find(head);
    if (list == nullptr) return false;
    bool found = false;
    for_each_block(*list, [&](const auto* p, uint32_t count) {
      found = found || std::find(p, p + count, number->second) != p + count;
    });
    return found;
  }

  void insert(uint64_t head, uint64_t tail) {
    const uint32_t n = number_for(tail);
    newest_run_ = std::max<int64_t>(newest_run_, n);
    append(list_for(head), n, true);
  }

  // Asks for where number_for will look the tail up.
  void prefetch_number(uint64_t tail) const { numbers_.prefetch(tail); }

  // The same for many cells. The lists are found first, then filled, each a few cells ahead
  // of its append asked for: a put touches hundreds of lists no cache holds.
  void insert_many(std::span<const std::pair<uint64_t, uint64_t>> cells) {
    std::vector<uint32_t> lists(cells.size()), numbers(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) numbers[i] = number_for(cells[i].second);
    // The heads' slots are asked for a stretch ahead of their lookups, so the misses overlap.
    constexpr size_t kLookAhead = 16;
    for (size_t i = 0; i < std::min(kLookAhead, cells.size()); ++i) prefetch_head(cells[i].first);
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i + kLookAhead < cells.size()) prefetch_head(cells[i + kLookAhead].first);
      lists[i] = list_for(cells[i].first);
      __builtin_prefetch(&lists_[lists[i]]);
    }
    // Then the ends of all the lists, then the appends: each pass asks for what the next one
    // reads, as many misses in flight as the core takes (a put's few hundred lines fit in its
    // caches).
    for (size_t i = 0; i < cells.size(); ++i) {
      const List& list = lists_[lists[i]];
      if (list.last != nullptr) __builtin_prefetch(list.last->numbers<uint8_t>() + (list.last_used << shift_), 1);
    }
    // A number first met in this commit needs no search where its pair cannot be in the list
    // yet: in a run of cells with that number, when no earlier cell of this commit had the
    // number (numbers are handed out in order, so a run of a number above every one appended so
    // far is its first) and the run's heads are all distinct: ascending stretches, each one
    // below all the heads before it (a put's Id band, then its Semantic band). Anything else (a
    // known number, a number met again, a head that may repeat) searches the whole list.
    bool fresh_run = false;
    uint64_t lowest = 0, bound = 0;  // the run's least head so far; the current stretch stays below bound
    for (size_t i = 0; i < cells.size(); ++i) {
      const uint32_t n = numbers[i];
      const uint64_t head = cells[i].first;
      bool search = true;
      if (n >= first_new_) {
        if (i == 0 || numbers[i - 1] != n) {
          fresh_run = n > newest_run_;
          newest_run_ = std::max<int64_t>(newest_run_, n);
          lowest = head;
          bound = UINT64_MAX;
        } else if (head < lowest) {
          bound = lowest;
          lowest = head;
        } else {
          fresh_run = fresh_run && cells[i - 1].first < head && head < bound;
        }
        search = !fresh_run;
      }
      append(lists[i], n, search);
    }
  }
  void erase(uint64_t head, uint64_t tail) {
    auto number = numbers_.find(tail);
    if (number == numbers_.end()) return;
    const std::optional<uint32_t> index = list_index(head);
    if (!index) return;
    List& list = lists_[*index];
    if (!(shift_ == 1 ? take_out<uint16_t>(list, number->second) : take_out<uint32_t>(list, number->second))) return;
    drop_last(list);
    if (list.size != 0) return;
    // Lists are never empty: an emptied one goes, its slot kept for the next new head.
    list = List{};
    free_.push_back(*index);
    heads_.erase(head);
    list_of_.erase(head);
    leave_group(head);
  }

  // The list with the least head not less than `from`, if any.
  std::optional<Listed> first_list_from(uint64_t from) const {
    std::optional<Listed> best;
    if (auto h = heads_.lower_bound(from); h != heads_.end()) best = Listed{h->first, h->second};
    // A table's lists are in its group's order: the first entry at or after `from`, in the
    // first group that has one, unless the untabled heads gave a smaller one.
    for (auto g = tabled_.lower_bound(from >> kLowBits); g != tabled_.end(); ++g) {
      const uint64_t base = *g << kLowBits;
      if (best && best->head < base) break;
      const uint32_t* table = groups_.find(*g)->second->table.get();
      for (uint64_t low = base < from ? from & kLowMask : 0; low <= kLowMask; ++low)
        if (table[low] != 0) {
          if (!best || base + low < best->head) best = Listed{base + low, table[low] - 1};
          return best;
        }
    }
    return best;
  }
  // The list under `head`, or nullptr.
  const List* find(uint64_t head) const {
    const std::optional<uint32_t> index = list_index(head);
    return index ? &lists_[*index] : nullptr;
  }
  const List& list(uint32_t i) const { return lists_[i]; }

  // The tails of `list` in ascending order.
  std::vector<uint64_t> sorted_tails(const List& list) const {
    std::vector<uint64_t> out;
    out.reserve(list.size);
    for_each_block(list, [&](const auto* p, uint32_t count) {
      for (uint32_t i = 0; i < count; ++i) out.push_back(tails_[p[i]]);
    });
    std::sort(out.begin(), out.end());
    return out;
  }

  // Appends the tails of `list`, in no particular order.
  void append_tails(const List& list, std::vector<uint64_t>& out) const {
    size_t at = out.size();
    out.resize(at + list.size);
    for_each_block(list, [&](const auto* p, uint32_t count) {
      for (uint32_t i = 0; i < count; ++i) out[at++] = tails_[p[i]];
    });
  }

  // Adds one to counts[n] (saturating) for every number n of `list`; numbers whose count
  // reaches `min` (at least 1) are appended to `reached`. REQUIRES: counts covers every number.
  void count(const List& list, uint16_t min, uint16_t* counts, std::vector<uint32_t>& reached) const {
    for_each_block(list, [&](const auto* p, uint32_t count) {
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n = p[i];
        const uint16_t c = counts[n];
        counts[n] = c + (c != UINT16_MAX);
        if (c + 1 == min) reached.push_back(n);
      }
    });
  }
  size_t numbers() const { return tails_.size(); }
  uint64_t tail(uint32_t n) const { return tails_[n]; }

  void swap(PlainPostings& other) { std::swap(*this, other); }

 private:
  // The tail's number, handed out on its first insert. A chunk's cells come one after another
  // with one tail, so the latest answer is kept.
  uint32_t number_for(uint64_t tail) {
    if (tails_.empty() || tail != last_tail_) {
      auto [number, fresh] = numbers_.try_emplace(tail, uint32_t(tails_.size()));
      if (fresh) {
        QV_CHECK(tails_.size() < UINT32_MAX, "in-memory store: too many index owners");
        if (tails_.size() == kNarrowNumbers && shift_ == 1) widen();
        tails_.push_back(tail);
      }
      last_tail_ = tail;
      last_number_ = number->second;
    }
    return last_number_;
  }

  // The head's list, made (empty, listed in heads_) when it has none.
  uint32_t list_for(uint64_t head) {
    Group& group = group_of(head);
    uint32_t* entry = group.table ? &group.table[head & kLowMask] : nullptr;
    if (entry != nullptr && *entry != 0) return *entry - 1;
    uint32_t* slot = entry;
    if (slot == nullptr) {
      auto [l, created] = list_of_.try_emplace(head, 0);
      if (!created) return l->second;
      slot = &l->second;
    }
    uint32_t index;
    if (free_.empty()) {
      index = uint32_t(lists_.size());
      lists_.emplace_back();
    } else {
      index = free_.back();
      free_.pop_back();
    }
    *slot = entry != nullptr ? index + 1 : index;
    if (entry == nullptr) heads_.emplace(head, index);
    if (++group.lists == kTableFrom && !group.table) fill_table(group, head >> kLowBits);
    return index;
  }

  // The head's list, if it has one: in its group's table when the group has one, else in
  // list_of_.
  std::optional<uint32_t> list_index(uint64_t head) const {
    const uint64_t key = head >> kLowBits;
    const Group* group = last_group_ != nullptr && last_group_key_ == key ? last_group_ : nullptr;
    if (group == nullptr) {
      auto g = groups_.find(key);
      if (g == groups_.end()) return std::nullopt;
      group = g->second.get();
    }
    if (group->table) {
      const uint32_t entry = group->table[head & kLowMask];
      return entry == 0 ? std::nullopt : std::optional<uint32_t>(entry - 1);
    }
    auto l = list_of_.find(head);
    return l == list_of_.end() ? std::nullopt : std::optional<uint32_t>(l->second);
  }

  // The group of heads sharing all but their low kLowBits bits, made when it has none (the
  // caller then gives it a list). The latest one is kept: a put's heads share one or a few.
  struct Group {
    uint32_t lists = 0;
    std::unique_ptr<uint32_t[]> table;  // by the low bits: list + 1, 0 for none
  };
  Group& group_of(uint64_t head) {
    const uint64_t key = head >> kLowBits;
    if (last_group_ != nullptr && last_group_key_ == key) return *last_group_;
    std::unique_ptr<Group>& g = groups_[key];
    if (!g) g = std::make_unique<Group>();
    last_group_key_ = key;
    last_group_ = g.get();
    return *g;
  }
  // Asks for where list_for will look the head up.
  void prefetch_head(uint64_t head) const {
    if (last_group_ != nullptr && last_group_key_ == head >> kLowBits && last_group_->table)
      __builtin_prefetch(&last_group_->table[head & kLowMask]);
    else
      list_of_.prefetch(head);
  }
  // Moves every head of the group from list_of_ and heads_ to a new table.
  void fill_table(Group& group, uint64_t key) {
    group.table = std::make_unique<uint32_t[]>(size_t(1) << kLowBits);
    auto h = heads_.lower_bound(key << kLowBits);
    for (; h != heads_.end() && (h->first >> kLowBits) == key; ++h) {
      group.table[h->first & kLowMask] = h->second + 1;
      list_of_.erase(h->first);
    }
    heads_.erase(heads_.lower_bound(key << kLowBits), h);
    tabled_.insert(key);
    list_of_.rehash(0);  // the room the moved heads took goes back
  }
  // The head's list went: out of its group's table, and the group gone with its last list.
  void leave_group(uint64_t head) {
    const uint64_t key = head >> kLowBits;
    auto g = groups_.find(key);
    if (g == groups_.end()) return;
    if (g->second->table) g->second->table[head & kLowMask] = 0;
    if (--g->second->lists != 0) return;
    if (last_group_ == g->second.get()) last_group_ = nullptr;
    if (g->second->table) tabled_.erase(key);
    groups_.erase(g);
  }

  // Appends number n to list i, unless `search` and the list holds it already (the caller
  // knows when it cannot).
  void append(uint32_t i, uint32_t n, bool search) {
    if (shift_ == 1)
      append_as<uint16_t>(lists_[i], n, search);
    else
      append_as<uint32_t>(lists_[i], n, search);
  }
  template <typename T>
  void append_as(List& list, uint32_t n, bool search) {
    if (search) {
      bool found = false;
      walk<T>(list, [&](const T* p, uint32_t count) { found = found || std::find(p, p + count, T(n)) != p + count; });
      if (found) return;
    }
    push<T>(*arena_, list, n);
  }

  template <typename T>
  static void push(ListArena& arena, List& list, uint32_t n) {
    constexpr unsigned shift = shift_of<T>();
    if (list.last_used == last_capacity(list, shift)) {
      auto* block = static_cast<Block*>(arena.allocate(class_at(list.blocks)));
      if (list.last == nullptr) {
        block->next = block;
      } else {
        block->next = list.last->next;
        list.last->next = block;
      }
      list.last = block;
      list.last_used = 0;
      if (list.blocks < ListArena::kClasses) ++list.blocks;
    }
    list.last->numbers<T>()[list.last_used++] = T(n);
    ++list.size;
  }

  // Moves the list's last number over n, leaving the last place for drop_last; false when the
  // list does not hold n. Order within a list carries nothing.
  template <typename T>
  static bool take_out(List& list, uint32_t n) {
    constexpr unsigned shift = shift_of<T>();
    if (list.last == nullptr) return false;
    T* at = nullptr;
    uint32_t k = 0;
    for (Block* b = list.last->next; at == nullptr; b = b->next, ++k) {
      T* p = b->numbers<T>();
      const uint32_t count = b == list.last ? list.last_used : capacity_at(k, shift);
      if (T* found = std::find(p, p + count, n); found != p + count) at = found;
      if (b == list.last) break;
    }
    if (at == nullptr) return false;
    *at = list.last->numbers<T>()[list.last_used - 1];
    return true;
  }

  // Takes the last number off the list; a block left empty goes back to the arena (and with
  // the last one, the list holds no block).
  void drop_last(List& list) {
    --list.size;
    if (--list.last_used != 0) return;
    Block* emptied = list.last;
    const unsigned emptied_class = class_at(list.blocks - 1u);
    if (emptied->next == emptied) {
      list.last = nullptr;
      list.blocks = 0;
    } else {
      Block* before = emptied->next;
      while (before->next != emptied) before = before->next;
      before->next = emptied->next;
      list.last = before;
      // The full blocks left hold the list; past the counted ones it is the last class again.
      if (list.blocks < ListArena::kClasses || list.size < counted_capacity(shift_)) --list.blocks;
      list.last_used = uint16_t(last_capacity(list, shift_));
    }
    arena_->deallocate(emptied, emptied_class);
  }

  template <typename T>
  static constexpr unsigned shift_of() {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4);
    return sizeof(T) == 2 ? 1 : 2;
  }
  static uint32_t last_capacity(const List& list, unsigned shift) {
    return list.blocks == 0 ? 0 : capacity_at(list.blocks - 1u, shift);
  }

  // Calls f(numbers, count) for each block of the list in order, the numbers as T.
  template <typename T, typename F>
  static void walk(const List& list, F&& f) {
    constexpr unsigned shift = shift_of<T>();
    if (list.last == nullptr) return;
    uint32_t k = 0;
    for (const Block* b = list.last->next;; b = b->next, ++k) {
      const bool last = b == list.last;
      f(b->numbers<T>(), last ? uint32_t(list.last_used) : capacity_at(k, shift));
      if (last) return;
    }
  }
  // The same with the numbers as they are stored now (f takes either pointer type).
  template <typename F>
  void for_each_block(const List& list, F&& f) const {
    if (shift_ == 1)
      walk<uint16_t>(list, f);
    else
      walk<uint32_t>(list, f);
  }

  // Every list rewritten with 4-byte numbers, in the same order, over the same arena: the
  // numbers are copied out, the arena's regions handed out again from the first, and each list
  // rebuilt, taking the blocks a list built with 4-byte numbers would have. The store is about
  // to hand out the number 65536. Nothing is given back to the system, so no hole is left.
  void widen() {
    size_t total = 0;
    for (const List& list : lists_) total += list.size;
    std::vector<uint16_t> all;
    all.reserve(total);
    for (const List& list : lists_)
      walk<uint16_t>(list, [&](const uint16_t* p, uint32_t count) { all.insert(all.end(), p, p + count); });
    arena_->reset();
    size_t at = 0;
    for (List& list : lists_) {
      if (list.last == nullptr) continue;
      List out;
      for (uint32_t i = 0; i < list.size; ++i) push<uint32_t>(*arena_, out, all[at++]);
      list = out;
    }
    shift_ = 2;
  }

  // Declared before the lists, so it goes after them.
  std::unique_ptr<ListArena> arena_ = std::make_unique<ListArena>();
  std::vector<List> lists_;
  // Heads of groups without a table: head -> list, by hash and in key order.
  absl::flat_hash_map<uint64_t, uint32_t> list_of_;
  absl::btree_map<uint64_t, uint32_t> heads_;
  std::vector<uint32_t> free_;  // slots of emptied lists
  // Heads grouped by all but their low 16 bits (at models 1 and 2 the position's bits, or most
  // of them): a group holding a good share of its 65536 possible lists gets a table of them, so
  // a put finds its lists by index instead of by hash, and its heads leave list_of_. The table
  // is 4 bytes a possible list, at most 8 bytes a list present.
  static constexpr uint32_t kLowBits = 16;
  static constexpr uint64_t kLowMask = (uint64_t(1) << kLowBits) - 1;
  static constexpr uint32_t kTableFrom = 1u << (kLowBits - 1);
  absl::flat_hash_map<uint64_t, std::unique_ptr<Group>> groups_;
  absl::btree_set<uint64_t> tabled_;  // the groups with a table, in key order
  uint64_t last_group_key_ = 0;
  Group* last_group_ = nullptr;  // in groups_, or nullptr
  // Dense numbers, handed out on a tail's first insert and kept for the store's life (a tail
  // whose cells were all deleted keeps its number for when it returns).
  absl::flat_hash_map<uint64_t, uint32_t> numbers_;
  std::vector<uint64_t> tails_;  // by number
  uint64_t last_tail_ = 0;
  uint32_t last_number_ = 0;
  uint32_t first_new_ = 0;     // the first number handed out in the current commit
  int64_t newest_run_ = -1;    // the greatest number of this commit appended so far, if above first_new_ - 1
  // Numbers take 2^shift_ bytes: 2 while fewer than kNarrowNumbers are handed out.
  static constexpr size_t kNarrowNumbers = size_t(1) << 16;
  unsigned shift_ = 1;
};

// The item cells: each has a dense number, its cell kept in a vector by that number, found by
// its key through a hash map (one miss for a put, where a descent of an ordered tree of a
// million keys waited for several). Key order, which walks need, is kept in a sorted vector
// of the entries plus the entries inserted since, in a small ordered set that is merged into
// the vector once it holds a sixteenth of it; an erased entry of the vector is marked and
// dropped at the next merge.
class ItemCells {
 public:
  const Cell* find(std::string_view key) const {
    auto it = numbers_.find(ItemEntry::of(key));
    return it == numbers_.end() ? nullptr : &cells_[it->number];
  }

  // Asks for where insert_or_assign will look the key up.
  void prefetch(std::string_view key) const { numbers_.prefetch(ItemEntry::of(key)); }

  // Whether the key was new.
  bool insert_or_assign(std::string_view key, Cell cell) {
    const ItemEntry entry = ItemEntry::of(key);
    auto [it, fresh] = numbers_.insert(entry);
    if (!fresh) {
      cells_[it->number] = std::move(cell);
      return false;
    }
    uint32_t number;
    if (free_.empty()) {
      QV_CHECK(cells_.size() < kGone, "in-memory store: too many items");
      number = uint32_t(cells_.size());
      cells_.push_back(std::move(cell));
    } else {
      number = free_.back();
      free_.pop_back();
      cells_[number] = std::move(cell);
    }
    it->number = number;
    recent_.insert(ItemEntry{entry.first, entry.last, entry.middle, number});
    if (recent_.size() > std::max(kLeastMerge, sorted_.size() / 16)) merge();
    return true;
  }

  // Whether the key was there.
  bool erase(std::string_view key) {
    const ItemEntry entry = ItemEntry::of(key);
    auto it = numbers_.find(entry);
    if (it == numbers_.end()) return false;
    cells_[it->number] = Cell{};
    free_.push_back(it->number);
    numbers_.erase(it);
    if (recent_.erase(entry) == 0) {
      auto at = std::lower_bound(sorted_.begin(), sorted_.end(), entry, ItemLess());
      QV_CHECK(at != sorted_.end() && !ItemLess()(entry, *at), "in-memory store: item missing from its order");
      at->number = kGone;
      ++gone_;
    }
    return true;
  }

  // Whether an item key begins with the 6-byte head.
  bool has_head(uint64_t head) const {
    const ItemEntry from{head << 16, 0, 0, 0};
    auto r = recent_.lower_bound(from);
    if (r != recent_.end() && r->first >> 16 == head) return true;
    for (auto s = std::lower_bound(sorted_.begin(), sorted_.end(), from, ItemLess());
         s != sorted_.end() && s->first >> 16 == head; ++s)
      if (s->number != kGone) return true;
    return false;
  }

  bool empty() const { return numbers_.empty(); }

  void swap(ItemCells& other) {
    numbers_.swap(other.numbers_);
    cells_.swap(other.cells_);
    free_.swap(other.free_);
    sorted_.swap(other.sorted_);
    recent_.swap(other.recent_);
    std::swap(gone_, other.gone_);
  }

  // Walks the items in key order from the first key not less than a seek key.
  class Cursor {
   public:
    Cursor(const ItemCells& items, std::string_view seek)
        : c_(items),
          s_(std::lower_bound(items.sorted_.begin(), items.sorted_.end(), seek, ItemLess())),
          r_(items.recent_.lower_bound(seek)) {
      settle();
    }
    bool valid() const { return at_ != nullptr; }
    const ItemEntry& entry() const { return *at_; }
    const Cell& cell() const { return c_.cells_[at_->number]; }
    void next() {
      if (on_recent_) {
        ++r_;
      } else {
        ++s_;
      }
      settle();
    }

   private:
    void settle() {
      while (s_ != c_.sorted_.end() && s_->number == kGone) ++s_;
      const bool s_valid = s_ != c_.sorted_.end(), r_valid = r_ != c_.recent_.end();
      on_recent_ = r_valid && (!s_valid || ItemLess()(*r_, *s_));
      at_ = on_recent_ ? &*r_ : s_valid ? &*s_ : nullptr;
    }
    const ItemCells& c_;
    std::vector<ItemEntry>::const_iterator s_;
    ItemSet::const_iterator r_;
    const ItemEntry* at_ = nullptr;
    bool on_recent_ = false;
  };

 private:
  static constexpr uint32_t kGone = UINT32_MAX;
  static constexpr size_t kLeastMerge = 4096;

  // Entries hashed and compared by their key alone, so an entry carries its number in the
  // hash table (24 bytes a slot, where a key and its number apart took 32).
  struct KeyHash {
    size_t operator()(const ItemEntry& e) const { return absl::HashOf(e.first, e.last, e.middle); }
  };
  struct KeyEq {
    bool operator()(const ItemEntry& a, const ItemEntry& b) const {
      return a.first == b.first && a.last == b.last && a.middle == b.middle;
    }
  };

  // The recent entries into the sorted vector, in place from its end, the marked ones
  // dropped first.
  void merge() {
    if (gone_ != 0) {
      std::erase_if(sorted_, [](const ItemEntry& e) { return e.number == kGone; });
      gone_ = 0;
    }
    size_t from = sorted_.size();
    sorted_.resize(from + recent_.size());
    size_t to = sorted_.size();
    for (auto r = recent_.rbegin(); r != recent_.rend(); ++r) {
      while (from > 0 && ItemLess()(*r, sorted_[from - 1])) sorted_[--to] = sorted_[--from];
      sorted_[--to] = *r;
    }
    recent_.clear();
  }

  absl::flat_hash_set<ItemEntry, KeyHash, KeyEq> numbers_;  // by key, with its number
  std::vector<Cell> cells_;                         // by number
  std::vector<uint32_t> free_;                      // numbers of erased items, for the next new ones
  std::vector<ItemEntry> sorted_;                   // in key order; erased ones marked kGone
  ItemSet recent_;                                  // inserted since the last merge
  size_t gone_ = 0;                                 // marked entries of sorted_
};

// The cells other than plain index cells. Keys of 10 or 18 bytes (item keys: a store holds one
// per chunk) are ItemCells, with fixed entries of three numbers instead of a string each; every
// other key is in an ordered map of strings. Walks merge the two in key order.
class GeneralCells {
 public:
  const Cell* find(std::string_view key) const {
    if (is_item_key(key)) return items_.find(key);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }

  void prefetch(std::string_view key) const {
    if (is_item_key(key)) items_.prefetch(key);
  }

  void insert_or_assign(std::string_view key, Cell cell) {
    if (is_item_key(key)) {
      if (items_.insert_or_assign(key, std::move(cell))) ++leads_[lead_of(head_of_prefix(key))];
      return;
    }
    if (map_.insert_or_assign(std::string(key), std::move(cell)).second && key.size() >= kPostingPrefixLength) {
      const uint64_t head = head_of_prefix(key);
      ++map_heads_[head];
      ++leads_[lead_of(head)];
    }
  }

  void erase(std::string_view key) {
    if (is_item_key(key)) {
      if (items_.erase(key)) drop_lead(lead_of(head_of_prefix(key)));
      return;
    }
    auto it = map_.find(key);
    if (it == map_.end()) return;
    map_.erase(it);
    if (key.size() < kPostingPrefixLength) return;
    const uint64_t head = head_of_prefix(key);
    auto heads = map_heads_.find(head);
    if (--heads->second == 0) map_heads_.erase(heads);
    drop_lead(lead_of(head));
  }

  // Whether a cell of the map lies under the 6-byte head: the only general cells a plain index
  // cell's key can equal.
  bool map_under(uint64_t head) const {
    return !map_heads_.empty() && leads_.contains(lead_of(head)) && map_heads_.contains(head);
  }
  bool map_has_heads() const { return !map_heads_.empty(); }

  // Whether any cell lies under the 6-byte head.
  bool under(uint64_t head) const {
    if (leads_.empty() || !leads_.contains(lead_of(head))) return false;
    if (map_heads_.contains(head)) return true;
    return items_.has_head(head);
  }

  void swap(GeneralCells& other) {
    map_.swap(other.map_);
    map_heads_.swap(other.map_heads_);
    leads_.swap(other.leads_);
    items_.swap(other.items_);
  }

  // Walks the cells in key order from the first key not less than a seek key.
  class Cursor {
   public:
    Cursor(const GeneralCells& cells, std::string_view seek)
        : c_(cells), m_(cells.map_.lower_bound(seek)), i_(cells.items_, seek) {
      settle();
    }
    bool valid() const { return on_item_ ? true : m_ != c_.map_.end(); }
    std::string_view key() const { return on_item_ ? item_key_.view() : std::string_view(m_->first); }
    const Cell& cell() const { return on_item_ ? i_.cell() : m_->second; }
    void next() {
      if (on_item_) {
        i_.next();
      } else {
        ++m_;
      }
      settle();
    }

   private:
    void settle() {
      const bool i_valid = i_.valid();
      if (i_valid) item_key_ = ItemKey(i_.entry());
      on_item_ = i_valid && (m_ == c_.map_.end() || item_key_.view() < std::string_view(m_->first));
    }
    const GeneralCells& c_;
    CellMap::const_iterator m_;
    ItemCells::Cursor i_;
    ItemKey item_key_;
    bool on_item_ = false;
  };

 private:
  static uint16_t lead_of(uint64_t head) { return uint16_t(head >> 32); }
  static bool is_item_key(std::string_view key) {
    return key.size() == kItemKeyShortLength || key.size() == kItemKeyLength;
  }
  void drop_lead(uint16_t lead) {
    auto leads = leads_.find(lead);
    if (--leads->second == 0) leads_.erase(leads);
  }

  CellMap map_;
  // The number of map cells per first 6 key bytes, so that a posting walk knows at once
  // whether general cells lie under its prefix.
  absl::flat_hash_map<uint64_t, uint32_t> map_heads_;
  // The number of cells of both kinds per first 2 key bytes: item cells and index cells differ
  // there, so a put's index cells pass the item cells without a look-up among their many heads.
  absl::flat_hash_map<uint16_t, uint32_t> leads_;
  ItemCells items_;
};

// The committed cells. Plain index cells, nearly all of a store's cells, are kept apart in
// PlainPostings; every other cell is in the general map. A key lives in exactly one of the two,
// and walks merge them in key order, so the store reads as one ordered map.
class CommittedCells {
 public:
  static inline const Cell kPlain{};

  // The cell at `key`, or nullptr. A plain index cell is the shared empty cell.
  const Cell* find(std::string_view key) const {
    if (key.size() == kPlainKeyLength && plain_.contains(head_of(key), tail_of(key))) return &kPlain;
    return general_.find(key);
  }

  void insert_or_assign(std::string_view key, Cell cell) {
    if (is_plain(key, cell)) {
      insert_plain(head_of(key), tail_of(key));
      return;
    }
    erase_plain(key);
    general_.insert_or_assign(key, std::move(cell));
  }

  // Called once before the cells of one commit are inserted.
  void begin_commit() { plain_.begin_commit(); }

  // Ask for what a commit of a chunk's cells will read first, when they are staged: the owner's
  // number and the item's slot, each a likely miss in a large store.
  void prefetch_owner(uint64_t tail) const { plain_.prefetch_number(tail); }
  void prefetch_item(std::string_view key) const { general_.prefetch(key); }

  void insert_plain(uint64_t head, uint64_t tail) {
    plain_.insert(head, tail);
    // Only a general cell under the same posting prefix can share the key.
    if (general_.map_under(head)) general_.erase(PlainKey(head, tail).view());
  }

  void insert_plain_many(std::span<const std::pair<uint64_t, uint64_t>> cells) {
    plain_.insert_many(cells);
    if (!general_.map_has_heads()) return;
    for (const auto& [head, tail] : cells)
      if (general_.map_under(head)) general_.erase(PlainKey(head, tail).view());
  }

  void erase(std::string_view key) {
    erase_plain(key);
    general_.erase(key);
  }

  // Calls f(key) for every cell under the 6-byte posting prefix, in key order, when all of them
  // are plain index cells, and returns true; returns false (having called nothing) when a
  // general cell lies under the prefix, so that the caller walks both kinds merged instead.
  template <typename F>
  bool walk_plain_posting(std::string_view prefix6, F&& f, Status& status) const {
    if (general_under(head_of_prefix(prefix6))) return false;
    const uint64_t head = head_of_prefix(prefix6);
    const PlainPostings::List* list = plain_.find(head);
    if (list == nullptr) return true;
    for (uint64_t tail : plain_.sorted_tails(*list)) {
      const PlainKey key(head, tail);
      status = f(base::as_bytes(key.view()));
      if (!status.ok()) break;
    }
    return true;
  }

  // Appends the last 8 bytes of every cell under the 6-byte posting prefix, in no particular
  // order, when all of them are plain index cells, and returns true; returns false (having
  // appended nothing) when a general cell lies under the prefix.
  bool append_plain_ids(std::string_view prefix6, std::vector<uint64_t>& ids) const {
    if (general_under(head_of_prefix(prefix6))) return false;
    if (const PlainPostings::List* list = plain_.find(head_of_prefix(prefix6))) plain_.append_tails(*list, ids);
    return true;
  }

  // The ids of the plain cells under the heads counted: (id, count) into `hits` for every id
  // counted at least max(min, 1) times; false, having counted nothing, when a general cell
  // lies under one of the heads. Error Cancelled: "selection interrupted" when an interrupt
  // is requested after a run of lists, having counted nothing.
  Result<bool> count_plain(std::span<const uint64_t> heads, uint16_t min,
                           std::vector<std::pair<uint64_t, uint16_t>>& hits) const {
    for (uint64_t head : heads)
      if (general_under(head)) return false;
    // One count per dense number, all zero between calls, of this thread alone (concurrent
    // readers never share one). Up to a fixed room the thread keeps them for its next call; a
    // larger store's are zeroed pages of this call only, so that no thread keeps memory in
    // proportion to a store it once searched. Taken out of the slot for the call; freed, not
    // put back, when the count is unwound half done.
    PostingCountScratch scratch = std::move(posting_count_slot());
    const size_t numbers = plain_.numbers();
    std::unique_ptr<uint16_t[], FreeDeleter> fresh;
    uint16_t* counts;
    if (numbers * sizeof(uint16_t) <= kKeptPostingCountBytes / 2) {
      if (scratch.counts.size() < numbers) {
        scratch.counts.reserve(numbers);  // exactly: the kept room is a bound
        scratch.counts.resize(numbers);
      }
      counts = scratch.counts.data();
    } else {
      fresh.reset(static_cast<uint16_t*>(std::calloc(numbers, sizeof(uint16_t))));
      if (!fresh) throw std::bad_alloc();
      counts = fresh.get();
    }
    std::vector<uint32_t>& reached = scratch.reached;
    reached.clear();
    const uint16_t threshold = std::max<uint16_t>(min, 1);
    // Asked after each run of lists, without summing their ids: a count of few ids would pay
    // more for the sums than for the asks.
    bool interrupted = false;
    for (size_t begin = 0; begin < heads.size() && !interrupted; begin += kPostingsPerInterruptPoll) {
      for (uint64_t head : heads.subspan(begin, std::min(kPostingsPerInterruptPoll, heads.size() - begin)))
        if (const PlainPostings::List* list = plain_.find(head)) plain_.count(*list, threshold, counts, reached);
      interrupted = base::interrupt_requested();
    }
    if (!interrupted)
      for (uint32_t n : reached) hits.emplace_back(plain_.tail(n), counts[n]);
    if (!fresh) std::fill(counts, counts + numbers, 0);  // the kept counts are zero between calls, interrupted or not
    if (reached.capacity() * sizeof(uint32_t) > kKeptPostingCountBytes / 2) std::vector<uint32_t>().swap(reached);
    posting_count_slot() = std::move(scratch);  // in place of any a nested count put back
    if (interrupted) return selection_interrupted();
    return true;
  }

  void swap(CommittedCells& other) {
    general_.swap(other.general_);
    plain_.swap(other.plain_);
  }

  // Walks the cells in key order from the first key not less than a seek key. A plain list is
  // read as a sorted copy only when the walk needs its tails: a walk that merely passes a list
  // (a scan of item keys, say) compares with the list's prefix alone.
  class Cursor {
   public:
    Cursor(const CommittedCells& cells, std::string_view seek) : c_(cells), g_(cells.general_, seek) {
      seek_plain(seek);
      settle();
    }
    bool valid() const { return on_general_ ? g_.valid() : plain_valid(); }
    std::string_view key() const { return on_general_ ? g_.key() : plain_key(); }
    const Cell& cell() const { return on_general_ ? g_.cell() : kPlain; }
    void next() {
      if (on_general_) {
        g_.next();
      } else {
        read_list();
        if (++at_ == tails_.size()) {
          list_ = c_.plain_.first_list_from(list_->head + 1);
          read_ = false;
        }
      }
      settle();
    }

   private:
    bool plain_valid() const { return list_.has_value(); }
    // The first plain key not less than `seek`: a plain key K is not less than a seek key S
    // when K's first |S| bytes are not less than S's (a shorter S is a prefix of K or smaller),
    // and, for an S of more than 14 bytes, when K exceeds S's first 14 bytes.
    void seek_plain(std::string_view seek) {
      uint8_t padded[kPlainKeyLength] = {};
      if (!seek.empty()) std::memcpy(padded, seek.data(), std::min(seek.size(), kPlainKeyLength));
      const std::string_view p(reinterpret_cast<const char*>(padded), kPlainKeyLength);
      const uint64_t head = head_of(p), tail = tail_of(p);
      list_ = c_.plain_.first_list_from(head);
      if (!plain_valid() || list_->head != head) return;
      // The seek lands inside this list: stand on its first tail at or after the seek's.
      read_list();
      auto it = seek.size() > kPlainKeyLength ? std::upper_bound(tails_.begin(), tails_.end(), tail)
                                              : std::lower_bound(tails_.begin(), tails_.end(), tail);
      at_ = size_t(it - tails_.begin());
      if (at_ == tails_.size()) {
        list_ = c_.plain_.first_list_from(list_->head + 1);
        read_ = false;
      }
    }
    // Reads the current list as its sorted tails, standing on the first, unless read already.
    void read_list() const {
      if (read_) return;
      tails_ = c_.plain_.sorted_tails(c_.plain_.list(list_->index));
      at_ = 0;
      read_ = true;
    }
    // The current cell is the smaller key of the two sources. Lists are never empty, so an
    // unread list's first key is its prefix followed by its smallest tail.
    void settle() {
      const bool g_valid = g_.valid(), p_valid = plain_valid();
      if (!g_valid || !p_valid) {
        on_general_ = g_valid;
        return;
      }
      const std::string_view g = g_.key();
      if (!read_) {
        uint8_t head[8];
        base::store_be64(head, list_->head << 16);
        const std::string_view h(reinterpret_cast<const char*>(head), kPostingPrefixLength);
        const std::string_view g6 = g.substr(0, kPostingPrefixLength), h6 = h.substr(0, g6.size());
        if (g6 != h6) {
          on_general_ = g6 < h6;
          return;
        }
        if (g.size() <= kPostingPrefixLength) {  // a prefix of every key in the list
          on_general_ = true;
          return;
        }
      }
      on_general_ = g < plain_key();
    }
    std::string_view plain_key() const {
      read_list();
      base::store_be64(key_, list_->head << 16);
      base::store_be64(key_ + 6, tails_[at_]);
      return std::string_view(reinterpret_cast<const char*>(key_), kPlainKeyLength);
    }

    const CommittedCells& c_;
    GeneralCells::Cursor g_;
    std::optional<PlainPostings::Listed> list_;  // the current list
    mutable std::vector<uint64_t> tails_;  // the current list, sorted, once read
    mutable size_t at_ = 0;
    mutable bool read_ = false;
    bool on_general_ = false;
    mutable uint8_t key_[kPlainKeyLength + 2] = {};
  };

 private:
  // Whether a general cell lies under the 6-byte head.
  bool general_under(uint64_t head) const { return general_.under(head); }

  void erase_plain(std::string_view key) {
    if (key.size() == kPlainKeyLength) plain_.erase(head_of(key), tail_of(key));
  }

  GeneralCells general_;
  PlainPostings plain_;
};

hv::HvError store_locked() { return hv::HvError::failed_precondition("store is locked by an open view"); }

// visit_scanned_cell over one cell of the map.
Status visit_cell(const KeyMatcher& matcher, ScanSink& sink, bool wants_values, std::string_view key, const Cell& cell,
                  bool& done, SecondCells* seconds) {
  return visit_scanned_cell(matcher, sink, wants_values, bv(key), cell.value, cell.expires_at, done, seconds);
}

}  // namespace

struct InMemorySubstrate::State {
  State(Model m, std::shared_ptr<const SubstrateIndex> i) : model(m), index(std::move(i)) {}
  const Model model;
  const std::shared_ptr<const SubstrateIndex> index;
  base::TryRwLock lock;
  CommittedCells cells;  // guarded by `lock`
};

namespace {

using State = InMemorySubstrate::State;

class InMemoryView final : public SubstrateView {
 public:
  // REQUIRES: the caller took `state->lock` shared; the view gives it back.
  explicit InMemoryView(std::shared_ptr<State> state)
      : SubstrateView(/*reads_items_with_get=*/true), state_(std::move(state)) {}
  ~InMemoryView() override { give_back_lock(); }

  bool give_back_lock() noexcept {
    if (!std::exchange(holds_lock_, false)) return false;
    state_->lock.unlock_shared();
    return true;
  }

  std::optional<int32_t> ttl() const override { return std::nullopt; }

  bool key_exists(base::ByteView key) const override {
    const Cell* c = state_->cells.find(sv(key));
    return c != nullptr && is_live(c->expires_at);
  }

  Result<std::optional<base::Bytes>> get(base::ByteView key) const override {
    const Cell* c = state_->cells.find(sv(key));
    if (c == nullptr || !is_live(c->expires_at)) return std::optional<base::Bytes>();
    return std::optional<base::Bytes>(c->value);
  }

  Status scan_prefix(const KeyMatcher& matcher, ScanSink& sink) const override { return scan(matcher, sink, nullptr); }

  // The store holds still while the view is open, so a 10-byte cell read again reads as the scan read it.
  Status scan_items(const KeyMatcher& matcher, ScanSink& sink) const override {
    const auto read_shared = [this](base::ByteView key) { return get(key); };
    SecondCells seconds(model(), read_shared);
    return scan(matcher, sink, &seconds);
  }

  Model model() const override { return state_->model; }
  const SubstrateIndex* index() const override { return state_->index.get(); }

  // scan_prefix(KeyPrefix(prefix6)) with a PostingSink, without the general walk when the
  // posting holds plain index cells only (always live, so none is skipped).
  Status scan_posting(const base::Bytes& prefix6, const PostingCallback& callback) const {
    Status status;
    if (state_->cells.walk_plain_posting(sv(prefix6), callback, status)) return status;
    PostingKeySink sink(callback);
    return scan_prefix(KeyPrefix(prefix6), sink);
  }

  // The ids of a posting of plain index cells only; false when the posting needs a scan.
  bool append_plain_ids(const base::Bytes& prefix6, std::vector<uint64_t>& ids) const {
    return state_->cells.append_plain_ids(sv(prefix6), ids);
  }

  Result<bool> count_plain(std::span<const uint64_t> heads, uint16_t min,
                           std::vector<std::pair<uint64_t, uint16_t>>& hits) const {
    return state_->cells.count_plain(heads, min, hits);
  }

 private:
  // The scan walk over the map, passing over the second cells `seconds` tells, if any.
  Status scan(const KeyMatcher& matcher, ScanSink& sink, SecondCells* seconds) const {
    const bool wants_values = sink.wants_values();
    const std::string_view prefix = sv(matcher.prefix());
    bool done = false;
    for (CommittedCells::Cursor it(state_->cells, sv(matcher.seek_key())); it.valid() && !done; it.next()) {
      if (!begins(it.key(), prefix)) break;
      QV_TRY_VOID(visit_cell(matcher, sink, wants_values, it.key(), it.cell(), done, seconds));
    }
    return {};
  }

  std::shared_ptr<State> state_;
  bool holds_lock_ = true;
};

// A plain index cell's key as (first 6 bytes, last 8 bytes) numbers: ordered as the keys are.
using PlainPair = std::pair<uint64_t, uint64_t>;

class InMemoryMutableView final : public MutableSubstrateView {
 public:
  // REQUIRES: the caller took `state->lock` exclusively; the view gives it back.
  InMemoryMutableView(std::shared_ptr<State> state, std::optional<int32_t> ttl)
      : MutableSubstrateView(/*reads_items_with_get=*/true), state_(std::move(state)), ttl_(ttl) {}
  ~InMemoryMutableView() override { give_back_lock(); }

  // The staging stays as it is, never to be committed.
  bool give_back_lock() noexcept {
    if (!std::exchange(holds_lock_, false)) return false;
    state_->lock.unlock();
    return true;
  }

  std::optional<int32_t> ttl() const override { return ttl_; }

  bool key_exists(base::ByteView key) const override {
    const Cell* c = lookup(sv(key));
    return c != nullptr && is_live(c->expires_at);
  }

  Result<std::optional<base::Bytes>> get(base::ByteView key) const override {
    const Cell* c = lookup(sv(key));
    if (c == nullptr || !is_live(c->expires_at)) return std::optional<base::Bytes>();
    return std::optional<base::Bytes>(c->value);
  }

  Status scan_prefix(const KeyMatcher& matcher, ScanSink& sink) const override { return scan(matcher, sink, nullptr); }

  // Nothing but this view writes while it is open, so a 10-byte cell read again through it
  // reads as the scan read it.
  Status scan_items(const KeyMatcher& matcher, ScanSink& sink) const override {
    const auto read_shared = [this](base::ByteView key) { return get(key); };
    SecondCells seconds(model(), read_shared);
    return scan(matcher, sink, &seconds);
  }

  // The committed cells merged with the staged sets in key order: a staged set replaces the
  // committed cell of its key, and keys staged for deletion are not visited at all. Passes over
  // the second cells `seconds` tells, if any.
  Status scan(const KeyMatcher& matcher, ScanSink& sink, SecondCells* seconds) const {
    ScanInProgress in_progress(scans_);
    const bool wants_values = sink.wants_values();
    const std::string_view prefix = sv(matcher.prefix());
    const std::string_view seek = sv(matcher.seek_key());
    CommittedCells::Cursor m(state_->cells, seek);
    // The staging in key order: the general entries and the plain pairs (no key is in both).
    // The pairs are sorted only for a prefix that some of them may begin with.
    auto s = staged_.lower_bound(seek);
    static const std::vector<PlainPair> kNoPairs;
    const std::vector<PlainPair>& plain = may_stage_plain_under(prefix) ? sorted_plain() : kNoPairs;
    auto p = std::lower_bound(plain.begin(), plain.end(), seek,
                              [](const PlainPair& a, std::string_view k) { return PlainKey(a.first, a.second).view() < k; });
    std::optional<PlainKey> p_key;
    bool done = false;
    while (!done) {
      const bool m_in = m.valid() && begins(m.key(), prefix);
      const bool s_in = s != staged_.end() && begins(s->first, prefix);
      if (p != plain.end()) p_key.emplace(p->first, p->second);
      const bool p_in = p != plain.end() && begins(p_key->view(), prefix);
      if (!m_in && !s_in && !p_in) break;
      if (s_in || p_in) {
        const bool take_s = s_in && (!p_in || std::string_view(s->first) < p_key->view());
        const std::string_view key = take_s ? std::string_view(s->first) : p_key->view();
        if (!m_in || key <= m.key()) {
          if (m_in && key == m.key()) m.next();  // the staged set replaces it
          const Cell& cell = take_s ? s->second.cell : CommittedCells::kPlain;
          if (!deleted(key)) QV_TRY_VOID(visit_cell(matcher, sink, wants_values, key, cell, done, seconds));
          if (take_s) {
            ++s;
          } else {
            ++p;
          }
          continue;
        }
      }
      // A committed key is visited before the cursor moves on (its text lives in the cursor).
      if (!deleted(m.key())) QV_TRY_VOID(visit_cell(matcher, sink, wants_values, m.key(), m.cell(), done, seconds));
      m.next();
    }
    return {};
  }

  Model model() const override { return state_->model; }
  const SubstrateIndex* index() const override { return state_->index.get(); }

  // As the read view's, when nothing is staged; else the merged walk.
  Status scan_posting(const base::Bytes& prefix6, const PostingCallback& callback) const {
    if (nothing_staged()) {
      ScanInProgress in_progress(scans_);
      Status status;
      if (state_->cells.walk_plain_posting(sv(prefix6), callback, status)) return status;
    }
    PostingKeySink sink(callback);
    return scan_prefix(KeyPrefix(prefix6), sink);
  }

  // As the read view's, when nothing is staged.
  bool append_plain_ids(const base::Bytes& prefix6, std::vector<uint64_t>& ids) const {
    return nothing_staged() && state_->cells.append_plain_ids(sv(prefix6), ids);
  }

  Result<bool> count_plain(std::span<const uint64_t> heads, uint16_t min,
                           std::vector<std::pair<uint64_t, uint16_t>>& hits) const {
    if (!nothing_staged()) return false;
    return state_->cells.count_plain(heads, min, hits);
  }

  Status set(base::ByteView key, base::ByteView value, int64_t expires_at) override {
    QV_TRY_VOID(check_not_scanning());
    const std::string_view k = sv(key);
    const int64_t expiry = effective_expiry(expires_at, ttl_);
    ++set_count_;
    if (k.size() == kPlainKeyLength && value.empty() && expiry == 0) {
      // A plain index cell: one pair, unless a general entry of its key is staged already.
      if (general14_ != 0) {
        if (auto it = staged_.find(k); it != staged_.end()) {
          it->second.cell = Cell{};
          ++it->second.sets;
          return {};
        }
      }
      staged_plain_.emplace_back(head_of(k), tail_of(k));
      note_plain_lead(uint16_t(uint8_t(k[0]) << 8 | uint8_t(k[1])));
      return {};
    }
    state_->cells.prefetch_item(k);
    auto [it, inserted] = staged_.try_emplace(k);
    if (inserted && k.size() == kPlainKeyLength) {
      ++general14_;
      // The key's plain pairs join this entry, so that it stands for all of its sets.
      const PlainPair pair(head_of(k), tail_of(k));
      const size_t absorbed = std::erase(staged_plain_, pair);
      it->second.sets += absorbed;
      if (absorbed != 0) forget_sorted_plain();
    }
    it->second.cell = Cell{base::Bytes(value.begin(), value.end()), expiry};
    ++it->second.sets;
    return {};
  }

  // The plain index cells (head_base | position, tail) for every position, as set() would stage
  // each of them. REQUIRES: no position reaches into head_base's bits.
  Status stage_plain_cells(uint64_t head_base, std::span<const uint32_t> positions, uint64_t tail) {
    QV_TRY_VOID(check_not_scanning());
    if (general14_ != 0 || effective_expiry(0, ttl_) != 0) {
      // Not plain here, or a general entry may share a key: one set after another.
      for (uint32_t position : positions) {
        const PlainKey key(head_base | position, tail);
        QV_TRY_VOID(set(base::as_bytes(key.view()), {}, 0));
      }
      return {};
    }
    state_->cells.prefetch_owner(tail);
    set_count_ += positions.size();
    // Grown geometrically: a view staging many chunks would otherwise copy its staging once per
    // chunk.
    const size_t needed = staged_plain_.size() + positions.size();
    if (needed > staged_plain_.capacity()) staged_plain_.reserve(std::max(needed, 2 * staged_plain_.capacity()));
    for (uint32_t position : positions) staged_plain_.emplace_back(head_base | position, tail);
    if (!positions.empty()) note_plain_lead(uint16_t(head_base >> 32));
    return {};
  }

  // Committed keys the matcher selects are staged for deletion (live and expired alike); staged
  // sets it selects are dropped, so a key that exists only in the staging is not staged for
  // deletion.
  Status del(const KeyMatcher& matcher) override {
    QV_TRY_VOID(check_not_scanning());
    const std::string_view prefix = sv(matcher.prefix());
    for (CommittedCells::Cursor it(state_->cells, sv(matcher.seek_key())); it.valid() && begins(it.key(), prefix);
         it.next()) {
      if (matcher.matches(bv(it.key()))) {
        deletes_.insert(std::string(it.key()));
        ++delete_count_;
      } else if (matcher.stops_at_mismatch()) {
        break;
      }
    }
    for (auto it = staged_.lower_bound(prefix); it != staged_.end() && begins(it->first, prefix);) {
      if (matcher.matches(bv(it->first))) {
        set_count_ -= it->second.sets;
        if (it->first.size() == kPlainKeyLength) --general14_;
        it = staged_.erase(it);
      } else {
        ++it;
      }
    }
    const size_t dropped = std::erase_if(staged_plain_, [&](const PlainPair& pair) {
      const PlainKey key(pair.first, pair.second);
      return begins(key.view(), prefix) && matcher.matches(base::as_bytes(key.view()));
    });
    set_count_ -= dropped;
    if (dropped != 0) forget_sorted_plain();
    return {};
  }

  Status commit() override {
    QV_TRY_VOID(check_not_scanning());
    QV_TRACE(kTarget, "in_memory{{model={}}}: in-memory commit sets={} deletes={}", hv::model_code(state_->model),
             set_count_, delete_count_);
    CommittedCells& cells = state_->cells;
    cells.begin_commit();
    for (auto& [key, staged] : staged_) cells.insert_or_assign(key, std::move(staged.cell));
    cells.insert_plain_many(staged_plain_);
    for (const std::string& key : deletes_) cells.erase(key);
    staged_.clear();
    staged_plain_.clear();
    plain_leads_.clear();
    forget_sorted_plain();
    general14_ = 0;
    deletes_.clear();
    set_count_ = 0;
    delete_count_ = 0;
    return {};
  }

 private:
  struct Staged {
    Cell cell;
    size_t sets = 0;  // how many staged sets this entry stands for (the latest one wins)
  };

  // Counts the scans of this view in progress (a scan may be suspended inside its sink, for
  // example by a lazy iterator) for the life of one scan.
  class ScanInProgress {
   public:
    explicit ScanInProgress(int& n) : n_(n) { ++n_; }
    ~ScanInProgress() { --n_; }
    ScanInProgress(const ScanInProgress&) = delete;
    ScanInProgress& operator=(const ScanInProgress&) = delete;

   private:
    int& n_;
  };

  // A write while a scan of this view is in progress would pull the cells from under the scan.
  Status check_not_scanning() const {
    if (scans_ > 0) return hv::HvError::failed_precondition("view is being scanned");
    return {};
  }

  bool deleted(std::string_view key) const { return !deletes_.empty() && deletes_.contains(key); }

  bool nothing_staged() const { return staged_.empty() && staged_plain_.empty() && deletes_.empty(); }

  void forget_sorted_plain() {
    sorted_plain_.clear();
    sorted_from_ = 0;
  }

  // Keeps the first two bytes of a staged plain pair's key (model and band letters: a view
  // stages one or two of them) among the leads.
  void note_plain_lead(uint16_t lead) {
    if (std::find(plain_leads_.begin(), plain_leads_.end(), lead) == plain_leads_.end()) plain_leads_.push_back(lead);
  }

  // False when no staged plain pair can begin with `prefix`: it is longer than their keys, or
  // no pair's key starts as it does (an item key's prefix, say, against index cells).
  bool may_stage_plain_under(std::string_view prefix) const {
    if (staged_plain_.empty() || prefix.size() > kPlainKeyLength) return false;
    if (prefix.empty()) return true;
    for (uint16_t lead : plain_leads_) {
      if (uint8_t(lead >> 8) != uint8_t(prefix[0])) continue;
      if (prefix.size() == 1 || uint8_t(lead) == uint8_t(prefix[1])) return true;
    }
    return false;
  }

  // The staged plain pairs in key order, each once. The pairs staged since the last call are
  // sorted and merged in; after a removal from the staging all of them are sorted again.
  const std::vector<PlainPair>& sorted_plain() const {
    if (sorted_from_ == staged_plain_.size()) return sorted_plain_;
    const size_t old = sorted_plain_.size();
    sorted_plain_.insert(sorted_plain_.end(), staged_plain_.begin() + ptrdiff_t(sorted_from_), staged_plain_.end());
    std::sort(sorted_plain_.begin() + ptrdiff_t(old), sorted_plain_.end());
    std::inplace_merge(sorted_plain_.begin(), sorted_plain_.begin() + ptrdiff_t(old), sorted_plain_.end());
    sorted_plain_.erase(std::unique(sorted_plain_.begin(), sorted_plain_.end()), sorted_plain_.end());
    sorted_from_ = staged_plain_.size();
    return sorted_plain_;
  }

  // The cell the view shows at `key` before the live rule, or nullptr: a staged deletion hides
  // the key, else the latest staged set decides, else the committed cell.
  const Cell* lookup(std::string_view key) const {
    if (deleted(key)) return nullptr;
    if (auto s = staged_.find(key); s != staged_.end()) return &s->second.cell;
    if (key.size() == kPlainKeyLength && !staged_plain_.empty()) {
      const std::vector<PlainPair>& plain = sorted_plain();
      if (std::binary_search(plain.begin(), plain.end(), PlainPair(head_of(key), tail_of(key))))
        return &CommittedCells::kPlain;
    }
    return state_->cells.find(key);
  }

  std::shared_ptr<State> state_;
  std::optional<int32_t> ttl_;
  // Staging: plain index cells as flat (head, tail) pairs in staging order, every other set as
  // one entry per key (a later set replaces the earlier, which commit would overwrite anyway);
  // a key is staged in one of the two only. Then the set of keys staged for deletion.
  std::vector<PlainPair> staged_plain_;
  // The pairs staged_plain_[0 .. sorted_from_) sorted and unique; the staging only appends
  // between removals, and a removal forgets them.
  mutable std::vector<PlainPair> sorted_plain_;
  mutable size_t sorted_from_ = 0;
  std::vector<uint16_t> plain_leads_;  // first two key bytes of the staged pairs (kept after a del)
  absl::btree_map<std::string, Staged, std::less<>> staged_;
  size_t general14_ = 0;  // entries of staged_ with keys of a plain cell's length
  absl::btree_set<std::string, std::less<>> deletes_;
  size_t set_count_ = 0;     // staged sets, as staged
  size_t delete_count_ = 0;  // staged deletions, as staged
  mutable int scans_ = 0;
  bool holds_lock_ = true;
};


}  // namespace

Status InMemoryIndex::impress(MutableSubstrateView& view, IndexBand band, uint32_t position, uint64_t domain_id,
                              uint64_t pod_seed) const {
  const auto key = IndexCompactEntryKey::make(model_, band, realm_, position, domain_id, pod_seed).to_array();
  return view.set(key, {}, 0);
}

Status InMemoryIndex::impress_all(MutableSubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                                  uint64_t domain_id, uint64_t pod_seed) const {
  auto* in_memory = dynamic_cast<InMemoryMutableView*>(&view);
  if (in_memory == nullptr || positions.empty()) return SubstrateIndex::impress_all(view, band, positions, domain_id, pod_seed);
  // Every key is checked as impress checks it. They differ only in the position bits, checked
  // last: the first key stops as any would for the model, band or realm, and then the first
  // position out of range stops as its key would.
  const auto first = IndexCompactEntryKey::make(model_, band, realm_, positions[0], domain_id, pod_seed).to_array();
  const uint64_t limit = uint64_t(1) << hv::width_bits(model_);
  for (uint32_t position : positions)
    if (position >= limit) (void)IndexCompactEntryKey::make(model_, band, realm_, position, domain_id, pod_seed);
  const std::string_view key(reinterpret_cast<const char*>(first.data()), first.size());
  return in_memory->stage_plain_cells(head_of(key) - positions[0], positions, tail_of(key));
}

base::Bytes InMemoryIndex::posting_prefix(IndexBand band, uint32_t position) const {
  return IndexCompactEntryKey::make(model_, band, realm_, position, 0, 0).posting_prefix();
}

Status InMemoryIndex::scan_posting(const SubstrateView& view, IndexBand band, uint32_t position,
                                   const PostingCallback& callback) const {
  const base::Bytes prefix = posting_prefix(band, position);
  // The in-process views walk a posting directly; any other view through its scan.
  if (const auto* v = dynamic_cast<const InMemoryView*>(&view)) return v->scan_posting(prefix, callback);
  if (const auto* v = dynamic_cast<const InMemoryMutableView*>(&view)) return v->scan_posting(prefix, callback);
  PostingKeySink sink(callback);
  return view.scan_prefix(KeyPrefix(prefix), sink);
}

Status InMemoryIndex::scan_postings(const SubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                                    const PostingCallback& callback) const {
  for (uint32_t position : positions) QV_TRY_VOID(scan_posting(view, band, position, callback));
  return {};
}

Status InMemoryIndex::collect_posting_ids(const SubstrateView& view, IndexBand band,
                                          std::span<const uint32_t> positions, std::vector<uint64_t>& ids) const {
  const auto* read = dynamic_cast<const InMemoryView*>(&view);
  const auto* write = read != nullptr ? nullptr : dynamic_cast<const InMemoryMutableView*>(&view);
  base::InterruptBatches batches(kPostingIdsPerInterruptPoll);
  for (uint32_t position : positions) {
    const size_t before = ids.size();
    const base::Bytes prefix = posting_prefix(band, position);
    // A plain index cell key is 14 bytes, so its id is exactly the number kept for it.
    if (!(read != nullptr ? read->append_plain_ids(prefix, ids)
                          : write != nullptr && write->append_plain_ids(prefix, ids))) {
      const uint32_t one[] = {position};
      QV_TRY_VOID(SubstrateIndex::collect_posting_ids(view, band, one, ids));
    }
    if (batches.count(ids.size() - before)) return selection_interrupted();
  }
  return {};
}

Result<bool> InMemoryIndex::count_posting_ids(const SubstrateView& view, IndexBand band,
                                              std::span<const uint32_t> positions, uint16_t min,
                                              std::vector<std::pair<uint64_t, uint16_t>>& hits) const {
  const auto* read = dynamic_cast<const InMemoryView*>(&view);
  const auto* write = read != nullptr ? nullptr : dynamic_cast<const InMemoryMutableView*>(&view);
  if (read == nullptr && write == nullptr) return false;
  std::vector<uint64_t> heads(positions.size());
  for (size_t i = 0; i < positions.size(); ++i) heads[i] = head_of_prefix(sv(posting_prefix(band, positions[i])));
  return read != nullptr ? read->count_plain(heads, min, hits) : write->count_plain(heads, min, hits);
}

size_t in_memory_kept_posting_count_bytes() {
  const PostingCountScratch& scratch = posting_count_slot();
  return scratch.counts.capacity() * sizeof(uint16_t) + scratch.reached.capacity() * sizeof(uint32_t);
}

InMemorySubstrate::InMemorySubstrate(Model model, uint64_t seed_high, uint64_t seed_low)
    : InMemorySubstrate(model, seed_high, seed_low, std::make_shared<InMemoryIndex>(model, 0)) {}

InMemorySubstrate::InMemorySubstrate(Model model, uint64_t seed_high, uint64_t seed_low,
                                     std::shared_ptr<const SubstrateIndex> index)
    : state_(std::make_shared<State>(model, std::move(index))), sparse_op_(model, seed_high, seed_low) {
  QV_CHECK(hv::model_from_i32(hv::model_code(model)).has_value(), "invalid model");
  QV_CHECK(state_->index != nullptr, "in-memory store without index");
}

InMemorySubstrate::~InMemorySubstrate() = default;

Result<std::unique_ptr<SubstrateView>> InMemorySubstrate::new_view(std::optional<int32_t>) {
  if (!state_->lock.try_lock_shared()) return store_locked();
  try {
    return std::unique_ptr<SubstrateView>(std::make_unique<InMemoryView>(state_));
  } catch (...) {
    state_->lock.unlock_shared();
    throw;
  }
}

Result<std::unique_ptr<MutableSubstrateView>> InMemorySubstrate::new_mutable_view(std::optional<int32_t> ttl) {
  if (!state_->lock.try_lock()) return store_locked();
  try {
    return std::unique_ptr<MutableSubstrateView>(std::make_unique<InMemoryMutableView>(state_, ttl));
  } catch (...) {
    state_->lock.unlock();
    throw;
  }
}

const SubstrateIndex* InMemorySubstrate::index() const { return state_->index.get(); }

std::shared_ptr<const SubstrateIndex> InMemorySubstrate::index_arc() const { return state_->index; }

Status InMemorySubstrate::close() {
  if (!state_->lock.try_lock()) return store_locked();
  CommittedCells dropped;
  dropped.swap(state_->cells);
  state_->lock.unlock();
  return {};  // `dropped` is freed outside the lock
}

Model InMemorySubstrate::model() const { return state_->model; }

bool give_back_view_lock(SubstrateView& view) noexcept {
  if (auto* v = dynamic_cast<InMemoryView*>(&view)) return v->give_back_lock();
  if (auto* v = dynamic_cast<InMemoryMutableView*>(&view)) return v->give_back_lock();
  return false;
}

}  // namespace quorvane::memory
