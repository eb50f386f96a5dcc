#include "tavek/tree/memtable/skip_list.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/bytes.h"
#include "base/platform.h"
#include "base/stop.h"

namespace tavek::tree::memtable {

// The type and value of an entry. Replacing an entry links a new payload in front of the old
// one, which stays reachable (for the destructor) through `replaced`.
struct SkipList::Payload {
  Slice value;
  const Payload* replaced;
  ValueType type;
};

// A node with its links stored just before it: link L at ((std::atomic<Node*>*)node)[-1 - L].
// Inserted nodes start on a cache line, so the lower links, the key and the sequence number,
// which every step of a search reads, share one line for nodes up to height 4; the payload the
// node was inserted with follows in the next line. A bulk load packs its nodes back to back
// instead: they lie in key order, where a walk reads every line in turn.
struct SkipList::Node {
  Slice user_key;
  uint64_t seqno;
  std::atomic<const Payload*> payload;  // &first until a replacement
  Payload first;

  // A node of `height` links in `arena`, all links null.
  static Node* make(Arena& arena, int height, Slice user_key, uint64_t seqno, ValueType type, Slice value) {
    void* mem = arena.allocate(sizeof(std::atomic<Node*>) * size_t(height) + sizeof(Node));
    return make_at(mem, height, std::move(user_key), seqno, type, std::move(value));
  }
  // The same in `at`, of at least that size.
  static Node* make_at(void* at, int height, Slice user_key, uint64_t seqno, ValueType type, Slice value) {
    const size_t links = sizeof(std::atomic<Node*>) * size_t(height);
    auto* mem = static_cast<uint8_t*>(at);
    // A plain loop: heights are mostly 1 or 2, too few for a string store's start-up.
    for (int i = 0; i < height; ++i) new (mem + size_t(i) * sizeof(std::atomic<Node*>)) std::atomic<Node*>(nullptr);
    Node* n = new (mem + links) Node{std::move(user_key), seqno, {nullptr}, Payload{std::move(value), nullptr, type}};
    n->payload.store(&n->first, std::memory_order_relaxed);
    return n;
  }

  std::atomic<Node*>& link(int level) { return reinterpret_cast<std::atomic<Node*>*>(this)[-1 - level]; }
  const std::atomic<Node*>& link(int level) const {
    return reinterpret_cast<const std::atomic<Node*>*>(this)[-1 - level];
  }
  Node* next(int level) const { return link(level).load(std::memory_order_acquire); }
  // Starts loading the node after `n` at `level`, so that its miss overlaps the comparison.
  static void prefetch_after(const Node* n, int level) {
    __builtin_prefetch(n->link(level).load(std::memory_order_relaxed));
  }
};

namespace {

// Starts loading every line of the first 256 bytes of `s`: values packed in a chunk start
// anywhere in a line, so a 100-byte value often reaches into a third one.
void prefetch_bytes(const Slice& s) {
  const size_t n = s.size() < 256 ? s.size() : 256;
  if (n == 0) return;
  const uintptr_t at = reinterpret_cast<uintptr_t>(s.data());
  for (uintptr_t line = at & ~uintptr_t(63); line <= at + n - 1; line += 64)
    __builtin_prefetch(reinterpret_cast<const void*>(line));
}

int compare_bytes(base::ByteView a, base::ByteView b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  // Most keys differ within their first sixteen bytes (keys of a shared prefix and a counter
  // beyond the first eight): a load or two each decides.
  size_t i = 0;
  for (; i < 16 && i + 8 <= n; i += 8) {
    const uint64_t pa = base::load_be64(a.data() + i), pb = base::load_be64(b.data() + i);
    if (pa != pb) return pa < pb ? -1 : 1;
  }
  if (n != i) {
    if (int c = std::memcmp(a.data() + i, b.data() + i, n - i); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// InternalKey order: user keys ascending, then sequence numbers descending.
int compare_keys(base::ByteView a_key, uint64_t a_seqno, base::ByteView b_key, uint64_t b_seqno) {
  if (int c = compare_bytes(a_key, b_key); c != 0) return c;
  return a_seqno > b_seqno ? -1 : a_seqno < b_seqno ? 1 : 0;
}

// Heights 1..kMaxHeight, each level a quarter as likely as the one below.
int random_height() {
  thread_local uint64_t state = base::platform::os_random_u64() | 1;
  state ^= state << 13;  // xorshift64
  state ^= state >> 7;
  state ^= state << 17;
  uint64_t bits = state;
  int height = 1;
  while (height < SkipList::kMaxHeight && (bits & 3) == 0) {
    ++height;
    bits >>= 2;
  }
  return height;
}

}  // namespace

SkipList::SkipList()
    : nodes_(Arena::kMaxAlign), head_(Node::make(nodes_, kMaxHeight, Slice(), 0, ValueType::Value, Slice())) {}

// Nodes and payloads hold only Slices that own nothing (inline, or borrowed from bytes_), so
// they are left undestroyed: the store and the arenas free everything in a few blocks.
SkipList::~SkipList() = default;

SkipList::Payload* SkipList::make_payload(ValueType type, Slice value) {
  return new (arena_.allocate(sizeof(Payload))) Payload{std::move(value), nullptr, type};
}

void SkipList::replace(Node* node, Payload* payload) {
  const Payload* old = node->payload.load(std::memory_order_acquire);
  do {
    payload->replaced = old;
  } while (!node->payload.compare_exchange_weak(old, payload, std::memory_order_acq_rel,
                                                std::memory_order_acquire));
}

bool SkipList::insert(InternalValue entry) { return insert_with(std::move(entry), nullptr, nullptr, false); }

bool SkipList::insert(InternalValue entry, Finger& finger) {
  return insert_with(std::move(entry), &finger, nullptr, false);
}

bool SkipList::insert(InternalValue entry, Finger& finger, SliceStore::SharedBuffers& shared, bool sole_writer) {
  return insert_with(std::move(entry), &finger, &shared, sole_writer);
}

bool SkipList::insert_with(InternalValue entry, Finger* finger, SliceStore::SharedBuffers* shared,
                           bool sole_writer) {
  const uint64_t seqno = entry.seqno();
  base::ByteView key = entry.key.user_key.view();  // re-pointed at the node's copy once it exists

  const int height = random_height();
  int top = max_height_.load(std::memory_order_relaxed);
  if (sole_writer) {
    if (height > top) max_height_.store(height, std::memory_order_relaxed);
  } else {
    while (height > top && !max_height_.compare_exchange_weak(top, height, std::memory_order_relaxed)) {
    }
  }
  top = max_height_.load(std::memory_order_relaxed);

  // The splice: at every level, the last node before the key and its successor.
  Node* prev[kMaxHeight];
  Node* next[kMaxHeight];
  auto find_splice = [&](Node* from, int level) {
    Node* x = from;
    while (true) {
      Node* n = x->next(level);
      if (n) Node::prefetch_after(n, level);
      if (!n || compare_keys(n->user_key.view(), n->seqno, key, seqno) >= 0) {
        prev[level] = x;
        next[level] = n;
        return;
      }
      x = n;
    }
  };
  auto equal_at = [&](const Node* n) {
    return n && compare_keys(n->user_key.view(), n->seqno, key, seqno) == 0;
  };

  // The levels whose splice was searched, from 0 up: the finger keeps its old path above.
  int searched = top;
  if (finger && finger->list_ != this) {
    finger->list_ = this;
    finger->last_ = nullptr;
    for (Node*& n : finger->path_) n = head_;
  }
  if (finger && finger->last_ &&
      compare_keys(finger->last_->user_key.view(), finger->last_->seqno, key, seqno) < 0) {
    // Every node of the finger's path sorts before the previous key, so before this one: each
    // is a valid start at its level. Climb while the finger lags behind the key at its level
    // (a higher level passes the lag in fewer steps), then descend as a search from the top
    // would, each level from the later of the level above's result and the finger.
    Node* const* path = finger->path_;
    int level = 0;
    while (level + 1 < top) {
      const Node* n = path[level]->next(level);
      if (!n || compare_keys(n->user_key.view(), n->seqno, key, seqno) >= 0) break;
      ++level;
    }
    Node* x = path[level];
    for (int l = level; l >= 0; --l) {
      Node* f = path[l];
      if (f != x && f != head_ &&
          (x == head_ || compare_keys(x->user_key.view(), x->seqno, f->user_key.view(), f->seqno) < 0))
        x = f;
      find_splice(x, l);
      x = prev[l];
    }
    // Above the climb, only the levels the new node reaches.
    for (int l = level + 1; l < height; ++l) find_splice(path[l], l);
    searched = level + 1 > height ? level + 1 : height;
  } else {
    Node* x = head_;
    for (int level = top - 1; level >= 0; --level) {
      find_splice(x, level);
      x = prev[level];
    }
  }
  // The finger follows this key: the path just searched, the new node where it is linked.
  auto move_finger = [&](const Node* last, const Node* linked, int linked_height) {
    if (!finger) return;
    finger->last_ = last;
    for (int l = 0; l < searched; ++l) finger->path_[l] = l < linked_height ? const_cast<Node*>(linked) : prev[l];
  };
  // The list's own copies (or holds) of the bytes, owning nothing themselves.
  auto keep = [&](const Slice& bytes) { return shared ? bytes_.keep_shared(bytes, *shared) : bytes_.keep(bytes); };
  if (equal_at(next[0])) {
    move_finger(next[0], nullptr, 0);
    replace(next[0], make_payload(entry.value_type(), keep(entry.value)));
    return false;
  }

  Node* node = Node::make(nodes_, height, keep(entry.key.user_key), seqno, entry.value_type(), keep(entry.value));
  key = node->user_key.view();

  // Level 0 first: once linked there the entry is in the map; the upper levels only speed up
  // searches. A failed link means another insert landed between prev and next: search again
  // from prev, which still sorts before the key.
  if (sole_writer) {
    // Nothing can land between prev and next: a release store publishes the node as the swap
    // would, for readers.
    for (int level = 0; level < height; ++level) {
      node->link(level).store(next[level], std::memory_order_relaxed);
      prev[level]->link(level).store(node, std::memory_order_release);
    }
    move_finger(node, node, height);
    len_.store(len_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return true;
  }
  for (int level = 0; level < height; ++level) {
    while (true) {
      node->link(level).store(next[level], std::memory_order_relaxed);
      if (prev[level]->link(level).compare_exchange_strong(next[level], node, std::memory_order_release,
                                                           std::memory_order_relaxed))
        break;
      find_splice(prev[level], level);
      if (level == 0 && equal_at(next[0])) {
        // A concurrent insert of the same key won: this becomes a replacement.
        Payload* payload = make_payload(node->first.type, std::move(node->first.value));
        node->~Node();
        move_finger(next[0], nullptr, 0);
        replace(next[0], payload);
        return false;
      }
    }
  }
  move_finger(node, node, height);
  len_.fetch_add(1, std::memory_order_release);
  return true;
}

SkipList::BulkLoad::BulkLoad(SkipList& list) : list_(&list) {
  for (Node*& n : last_) n = list.head_;
}

SkipList::BulkLoad::~BulkLoad() {
  // The list was empty when the load began: what it linked goes with the head's links.
  if (finished_) return;
  for (int level = 0; level < kMaxHeight; ++level) list_->head_->link(level).store(nullptr, std::memory_order_release);
}

SkipList::Node* SkipList::BulkLoad::allocate(int height) {
  const size_t bytes = sizeof(std::atomic<Node*>) * size_t(height) + sizeof(Node);
  static_assert(sizeof(Node) % alignof(Node) == 0 && alignof(Node) == sizeof(std::atomic<Node*>));
  if (run_left_ < bytes) {
    run_ = static_cast<uint8_t*>(list_->nodes_.allocate_run(bytes, &run_left_));
  }
  uint8_t* mem = run_;
  run_ += bytes;
  run_left_ -= bytes;
  return reinterpret_cast<Node*>(mem);
}

void SkipList::BulkLoad::add(const InternalValue& entry, SliceStore::SharedBuffers& shared) {
  add(entry.key.user_key, entry.seqno(), entry.value_type(), entry.value, shared);
}

void SkipList::BulkLoad::add(const Slice& user_key, uint64_t seqno, ValueType type, const Slice& value,
                             SliceStore::SharedBuffers& shared) {
  SkipList& list = *list_;
  if (in_order_ && !nodes_.empty()) {
    Node* before = nodes_.back();
    const int c = compare_keys(before->user_key.view(), before->seqno, user_key.view(), seqno);
    if (c == 0) {
      // The entry replaces the one just added, as an insert would.
      list.replace(before, list.make_payload(type, list.bytes_.keep_shared(value, shared)));
      return;
    }
    in_order_ = c < 0;
  }
  const int height = random_height();
  Node* node = Node::make_at(allocate(height), height, list.bytes_.keep_shared(user_key, shared), seqno, type,
                             list.bytes_.keep_shared(value, shared));
  nodes_.push_back(node);
  heights_.push_back(uint8_t(height));
  if (height > top_) {
    top_ = height;
    if (height > list.max_height_.load(std::memory_order_relaxed))
      list.max_height_.store(height, std::memory_order_relaxed);
  }
  if (!in_order_) return;
  // Release stores publish the node as an insert's would, for readers.
  for (int level = 0; level < height; ++level) {
    last_[level]->link(level).store(node, std::memory_order_release);
    last_[level] = node;
  }
}

void SkipList::BulkLoad::finish() {
  SkipList& list = *list_;
  uint64_t linked = nodes_.size();
  if (!in_order_) {
    // Sorted as small handles, mostly decided by the keys' first sixteen bytes; equal keys keep
    // the order they were added in.
    struct Handle {
      uint64_t head[2];  // the key's first sixteen bytes, big-endian words, zero-padded
      uint32_t index;
    };
    static_assert(sizeof(Handle) == 24);
    QV_CHECK(nodes_.size() <= UINT32_MAX, "bulk load of more than 4294967295 entries");
    std::vector<Handle> handles(nodes_.size());
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const base::ByteView key = nodes_[i]->user_key.view();
      uint8_t head[16] = {};
      std::memcpy(head, key.data(), std::min<size_t>(key.size(), sizeof head));
      handles[i] = {{base::load_be64(head), base::load_be64(head + 8)}, uint32_t(i)};
    }
    std::sort(handles.begin(), handles.end(), [&](const Handle& a, const Handle& b) {
      if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
      if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
      const Node *x = nodes_[a.index], *y = nodes_[b.index];
      if (const int c = compare_keys(x->user_key.view(), x->seqno, y->user_key.view(), y->seqno); c != 0) return c < 0;
      return a.index < b.index;
    });
    // Linked again from the head: the first entries, added in order, were linked already.
    for (Node*& n : last_) n = list.head_;
    linked = 0;
    for (size_t i = 0; i < handles.size(); ++i) {
      Node* node = nodes_[handles[i].index];
      if (i + 1 < handles.size()) {
        // An equal key added later replaces this entry: only the last of a run is linked.
        const Node* after = nodes_[handles[i + 1].index];
        if (compare_keys(node->user_key.view(), node->seqno, after->user_key.view(), after->seqno) == 0) continue;
      }
      const int height = heights_[handles[i].index];
      for (int level = 0; level < height; ++level) {
        last_[level]->link(level).store(node, std::memory_order_release);
        last_[level] = node;
      }
      ++linked;
    }
    // The last node of each level ends it, the head of a level no node reaches included.
    for (int level = 0; level < kMaxHeight; ++level) last_[level]->link(level).store(nullptr, std::memory_order_release);
  }
  list.len_.store(list.len_.load(std::memory_order_relaxed) + linked, std::memory_order_release);
  nodes_ = {};
  heights_ = {};
  finished_ = true;
}

const SkipList::Node* SkipList::find_less(base::ByteView user_key, uint64_t seqno, bool or_equal,
                                           const Node** after) const {
  const Node* x = head_;
  const Node* n = nullptr;
  for (int level = max_height_.load(std::memory_order_relaxed) - 1; level >= 0; --level) {
    while (true) {
      n = x->next(level);
      if (!n) break;
      Node::prefetch_after(n, level);
      const int c = compare_keys(n->user_key.view(), n->seqno, user_key, seqno);
      if (c > 0 || (c == 0 && !or_equal)) break;
      x = n;
    }
  }
  // The successor as the search saw it: reading x's link again could return an entry inserted
  // since, which may still sort before the key.
  if (after) *after = n;
  return x;
}

InternalValue SkipList::Cursor::entry() const {
  const Payload* p = node_->payload.load(std::memory_order_acquire);
  return InternalValue(InternalKey(node_->user_key, node_->seqno, p->type), p->value);
}

InternalValue SkipList::Cursor::entry_copied() const {
  const Payload* p = node_->payload.load(std::memory_order_acquire);
  const auto own = [](const Slice& s) { return s.size() <= SliceStore::kCopyLimit ? Slice(s.view()) : Slice(s); };
  return InternalValue(InternalKey(own(node_->user_key), node_->seqno, p->type), own(p->value));
}

InternalValue SkipList::Cursor::entry_borrowed() const {
  const Payload* p = node_->payload.load(std::memory_order_acquire);
  const Slice& key = node_->user_key;
  return InternalValue(InternalKey(key.borrow(), node_->seqno, p->type), p->value.borrow());
}

int SkipList::Cursor::compare(base::ByteView user_key, uint64_t seqno) const {
  return compare_keys(node_->user_key.view(), node_->seqno, user_key, seqno);
}

int SkipList::Cursor::compare(const Cursor& other) const {
  return compare(other.node_->user_key.view(), other.node_->seqno);
}

void SkipList::Cursor::next() {
  node_ = node_->next(0);
  // A walk in key order visits nodes in no memory order (they sit where their inserts put
  // them): start loading the node after the next one, and the next one's value bytes, so that
  // their misses overlap the caller's work on this entry. The previous step asked for the next
  // node, so reading its links and payload here rarely waits.
  if (!node_) return;
  if (const Node* n = node_->next(0)) {
    // Both lines of the node after `n`: its first payload, which holds the value's pointer,
    // reaches into the second.
    static_assert(sizeof(Node) > 64);
    const Node* after = n->next(0);
    if (after) {
      __builtin_prefetch(after);
      __builtin_prefetch(reinterpret_cast<const char*>(after) + 64);
    }
    const Slice& value = n->payload.load(std::memory_order_acquire)->value;
    prefetch_bytes(value);
  }
}

// Nodes linked at a higher level cut level 0 into runs that can be followed independently:
// each lane follows one run ahead of the walk, so that a walk over a list filled at random keeps
// one miss in flight per lane instead of waiting on one node after another. The lanes move
// together in rounds a few walk steps apart, never re-reading a link they asked for moments
// before; they run ahead of the walk up to the last bound and wait there until it passes.
namespace {
void prefetch_node(const void* n) {
  __builtin_prefetch(n);
  __builtin_prefetch(static_cast<const char*>(n) + 64);
}
}  // namespace

void SkipList::Readahead::start(const Node* at) {
  // The last node linked at kLevel at or before `at`; the runs after it are ahead of the walk.
  const Node* x = list_->head_;
  for (int level = list_->max_height_.load(std::memory_order_relaxed) - 1; level >= kLevel; --level) {
    while (const Node* n = x->next(level)) {
      if (compare_keys(n->user_key.view(), n->seqno, at->user_key.view(), at->seqno) > 0) break;
      x = n;
    }
  }
  // The run the walk is in is a lane too, from the walk's node on.
  bounds_[0] = at;
  bounds_[1] = x->next(kLevel);
  used_ = 1;
  while (used_ < kFirstLanes && bounds_[used_]) {
    bounds_[used_ + 1] = bounds_[used_]->next(kLevel);
    ++used_;
  }
  for (int i = 0; i < used_; ++i) {
    lanes_[i] = bounds_[i];
    if (lanes_[i]) prefetch_node(lanes_[i]);
  }
  if (bounds_[used_]) prefetch_node(bounds_[used_]);
}

void SkipList::Readahead::shift() {
  for (int i = 0; i < used_; ++i) bounds_[i] = bounds_[i + 1];
  for (int i = 0; i + 1 < used_; ++i) lanes_[i] = lanes_[i + 1];
  // Asked for when it became the last bound, a run ago.
  bounds_[used_] = bounds_[used_ - 1] ? bounds_[used_ - 1]->next(kLevel) : nullptr;
  if (bounds_[used_]) prefetch_node(bounds_[used_]);
  lanes_[used_ - 1] = bounds_[used_ - 1];
}

void SkipList::Readahead::round() {
  for (int i = 0; i < used_; ++i) {
    const Node* cur = lanes_[i];
    if (!cur) continue;
    // Its lines were asked for a round ago.
    prefetch_bytes(cur->payload.load(std::memory_order_acquire)->value);
    const Node* n = cur->next(0);
    if (!n || n == bounds_[i + 1]) {
      lanes_[i] = nullptr;
    } else {
      prefetch_node(n);
      lanes_[i] = n;
    }
  }
  // One lane more per round up to kLanes: its bound was asked for a round ago.
  if (used_ < kLanes && bounds_[used_]) {
    lanes_[used_] = bounds_[used_];
    bounds_[used_ + 1] = bounds_[used_]->next(kLevel);
    if (bounds_[used_ + 1]) prefetch_node(bounds_[used_ + 1]);
    ++used_;
  }
}

void SkipList::Readahead::step_on(const Cursor& at) {
  if (state_ == State::Watching) {
    const auto here = reinterpret_cast<uintptr_t>(at.node_), before = reinterpret_cast<uintptr_t>(last_);
    if (last_ && (here > before ? here - before : before - here) > 4096) ++far_;
    last_ = at.node_;
    if (++watched_ < kWatchedSteps) return;
    if (far_ < kWatchedSteps / 2) {
      state_ = State::Off;
      return;
    }
    state_ = State::On;
    start(at.node_);
    return;
  }
  // The walk has passed the first run.
  if (bounds_[1] && at.node_ == bounds_[1]) shift();
  if (++steps_ < kRoundSteps) return;
  steps_ = 0;
  round();
}

void SkipList::Cursor::prev() {
  const Node* p = list_->find_less(node_->user_key.view(), node_->seqno, false);
  node_ = p == list_->head_ ? nullptr : p;
}

void SkipList::Cursor::seek(base::ByteView user_key, uint64_t seqno) {
  list_->find_less(user_key, seqno, false, &node_);
}

void SkipList::Cursor::seek_before(base::ByteView user_key, uint64_t seqno, bool or_equal) {
  const Node* p = list_->find_less(user_key, seqno, or_equal);
  node_ = p == list_->head_ ? nullptr : p;
}

void SkipList::Cursor::seek_to_first() { node_ = list_->head_->next(0); }

void SkipList::Cursor::seek_to_last() {
  const Node* x = list_->head_;
  for (int level = list_->max_height_.load(std::memory_order_relaxed) - 1; level >= 0; --level) {
    while (const Node* n = x->next(level)) x = n;
  }
  node_ = x == list_->head_ ? nullptr : x;
}

}  // namespace tavek::tree::memtable
