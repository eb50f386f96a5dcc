// SkipList: the concurrent ordered map under a memtable, from InternalKey to (value type,
// value), in InternalKey order (user key ascending, then sequence number descending).
//
// Insert-only: entries are linked with compare-and-swap, so any number of threads insert at
// once and any number read at once, none of them taking a lock. An insert whose key (user key
// and sequence number) is already present replaces that entry's type and value; the replaced
// ones stay in the arena, so a reader that still holds them reads valid memory. All memory lives
// in the list's arenas and its SliceStore and is released with the list, without a visit of
// its entries: a cursor must not outlive its list (the entries it copies out may).
//
// Readers see every entry whose insert returned before the read began; an entry inserted
// concurrently is seen or not, but never half-built.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "tavek/tree/memtable/arena.h"
#include "tavek/tree/memtable/slice_store.h"
#include "tavek/tree/value.h"

namespace tavek::tree::memtable {

class SkipList {
  struct Node;

 public:
  static constexpr int kMaxHeight = 12;

  SkipList();
  ~SkipList();
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  // Adds the entry, or replaces the type and value of the entry with an equal key. Result
  // true when the entry is new, false when it replaced one. Thread-safe.
  bool insert(InternalValue entry);

  // The path of one thread's previous insert into one list. An insert given a finger starts
  // from that path instead of the top when its key sorts after the previous one, so a run of
  // inserts in key order touches only nodes its predecessors touched; any other key searches
  // from the top. A hint only: the list's content does not depend on it. Not shared between
  // threads; it must not outlive its list.
  class Finger {
   private:
    friend class SkipList;
    const SkipList* list_ = nullptr;
    const Node* last_ = nullptr;   // the entry of the previous insert's key
    Node* path_[kMaxHeight] = {};  // the last node before that key at each level, or the head
  };
  // As insert(entry), starting from `finger`, which it moves to this entry.
  bool insert(InternalValue entry, Finger& finger);
  // As insert(entry, finger), keeping long keys and values in their own buffers, each held
  // once per entry of `shared` (SliceStore::keep_shared): for entries that share a few large
  // buffers. With `sole_writer` the links are stored rather than swapped in, which is cheaper.
  // REQUIRES with `sole_writer`: no other insert into this list runs at once, with or without
  // it (readers may).
  bool insert(InternalValue entry, Finger& finger, SliceStore::SharedBuffers& shared, bool sole_writer);
  // Fills an empty list in one pass (a journal's replay) instead of a search per entry: each
  // entry added is made a node at once, packed in memory in the order added (no cache-line
  // alignment), and linked without a search or a swap: at once while the entries come in
  // InternalKey order (each level's last node links to it), else all again by finish, in key
  // order. The list is then the one that inserting the entries in the order added would give:
  // of entries with equal keys (user key and sequence number) the one added last is kept. Not
  // shared between threads; it must not outlive its list.
  // REQUIRES: the list is empty when the load is made, and no insert or other load writes to
  // it until finish has returned or the load is gone. Readers may read, but they see a
  // consistent list only once finish has returned (entries added in order are seen as they
  // are added, len() at finish).
  class BulkLoad {
   public:
    explicit BulkLoad(SkipList& list);
    // A load left unfinished (its maker failed) leaves the list empty again.
    ~BulkLoad();
    BulkLoad(const BulkLoad&) = delete;
    BulkLoad& operator=(const BulkLoad&) = delete;

    // Keeps the entry's bytes as insert(entry, finger, shared, ...) would.
    void add(const InternalValue& entry, SliceStore::SharedBuffers& shared);
    // The same from the entry's parts. REQUIRES: a key InternalValue would take.
    void add(const Slice& user_key, uint64_t seqno, ValueType type, const Slice& value,
             SliceStore::SharedBuffers& shared);
    // Links every entry added in key order, when they did not come in order. Once only.
    void finish();

   private:
    Node* allocate(int height);

    SkipList* list_;
    // Every node made and its height, in the order added.
    std::vector<Node*> nodes_;
    std::vector<uint8_t> heights_;
    Node* last_[kMaxHeight];  // the last node linked at each level, or the head
    int top_ = 1;              // the greatest height made
    bool in_order_ = true;     // every entry sorted at or after the one added before it
    bool finished_ = false;
    uint8_t* run_ = nullptr;   // the free rest of the block nodes are packed into
    size_t run_left_ = 0;
  };

  // The number of distinct keys; exact once the inserts that added them have returned.
  uint64_t len() const { return len_.load(std::memory_order_acquire); }
  // Bytes the arenas have taken from the system.
  size_t memory_usage() const { return nodes_.memory_usage() + arena_.memory_usage() + bytes_.memory_usage(); }

  class Readahead;

  // A position in the list: an entry, or past either end ("invalid"). Cheap to copy. Moves
  // between entries in both directions; a backward step costs a search from the top.
  class Cursor {
   public:
    explicit Cursor(const SkipList* list) : list_(list) {}

    bool valid() const { return node_ != nullptr; }
    // REQUIRES: valid(). A copy of the entry; its bytes are shared, not copied.
    InternalValue entry() const;
    // REQUIRES: valid(). The same entry with key and value borrowed (Slice::borrow): valid
    // only while the list lives.
    InternalValue entry_borrowed() const;
    // REQUIRES: valid(). As entry(), but bytes up to SliceStore::kCopyLimit are copied rather
    // than shared: point reads on several threads then count no reference on a buffer that
    // many entries share.
    InternalValue entry_copied() const;
    // REQUIRES: valid(). Compares the entry's key with (user_key, seqno) in InternalKey order.
    int compare(base::ByteView user_key, uint64_t seqno) const;
    int compare(const InternalKey& key) const { return compare(key.user_key.view(), key.seqno); }
    // REQUIRES: both valid. InternalKey order of the two entries.
    int compare(const Cursor& other) const;
    bool same_entry(const Cursor& other) const { return node_ == other.node_; }

    void next();  // REQUIRES: valid()
    void prev();  // REQUIRES: valid()
    // First entry at or after the key.
    void seek(base::ByteView user_key, uint64_t seqno);
    // Last entry before the key, or at or before it when `or_equal`.
    void seek_before(base::ByteView user_key, uint64_t seqno, bool or_equal);
    void seek_to_first();
    void seek_to_last();

   private:
    friend class SkipList::Readahead;
    const SkipList* list_;
    const Node* node_ = nullptr;
  };

  // Loads ahead of a forward walk of a Cursor over this list, so that a walk over a list
  // filled in random order keeps several misses in flight instead of waiting on one node
  // after another. A hint only: what the walk returns does not depend on it. Cheap to make;
  // it must not outlive the list.
  class Readahead {
   public:
    explicit Readahead(const SkipList* list) : list_(list) {}
    // Called after each forward step of `at` (valid). The first steps only watch where the
    // walk goes in memory: a walk whose nodes lie in memory order (a list filled in key
    // order) loads well without help, and the read-ahead stays off for it.
    void step(const Cursor& at) {
      if (state_ != State::Off) step_on(at);
    }

   private:
    // Lanes follow the runs between nodes linked at kLevel (about one node in 16), so each
    // covers a run of about 16 nodes and all of them reach a few hundred nodes ahead.
    static constexpr int kLanes = 32;
    static constexpr int kFirstLanes = 4;  // bounds found when it starts; one more each round
    static constexpr int kLevel = 2;
    // Walk steps between two rounds, in which every lane moves one node: long enough for the
    // nodes a round asked for to arrive before the next round reads their links.
    static constexpr int kRoundSteps = 8;
    static constexpr int kWatchedSteps = 32;
    enum class State : uint8_t { Watching, On, Off };
    void step_on(const Cursor& at);
    void start(const Node* at);
    void shift();
    void round();

    const SkipList* list_;
    State state_ = State::Watching;
    int watched_ = 0;
    int far_ = 0;  // watched steps that went more than a page away
    const Node* last_ = nullptr;
    int steps_ = 0;  // walk steps since the last round
    int used_ = 0;   // lanes in use
    // bounds_[0] is where the walk's run began, bounds_[1..used_] consecutive nodes linked at
    // kLevel ahead of the walk (nullptr: the end); lane i follows level 0 from bounds_[i] up to
    // bounds_[i + 1] and holds the node it loads next (nullptr once done).
    const Node* bounds_[kLanes + 1] = {};
    const Node* lanes_[kLanes] = {};
  };

 private:
  struct Payload;

  // Last node before the key (or at or before it when `or_equal`); head_ when there is none.
  // With `after`, also the node that followed it when the search looked (nullptr at the end).
  const Node* find_less(base::ByteView user_key, uint64_t seqno, bool or_equal, const Node** after = nullptr) const;
  void replace(Node* node, Payload* payload);
  bool insert_with(InternalValue entry, Finger* finger, SliceStore::SharedBuffers* shared, bool sole_writer);
  Payload* make_payload(ValueType type, Slice value);

  Arena nodes_;  // cache-line aligned
  Arena arena_;  // payloads and the SliceStore's records
  SliceStore bytes_{arena_};  // every key and value byte the nodes and payloads hold
  Node* head_;
  std::atomic<int> max_height_{1};
  std::atomic<uint64_t> len_{0};
};

}  // namespace tavek::tree::memtable
