// MergeIterator: the k-way merge of sorted item streams into one stream in InternalKey order
// (see tavek/tree/item_stream.h), forwards, backwards or both mixed. It yields every item of
// every source exactly once; versions of one user key come newest first, and items that
// compare equal (same user key and sequence number in two sources) come in no fixed order.
//
// Each direction starts lazily: its first step takes one item from that end of every source;
// afterwards each step first takes one more from the source whose item the previous step from
// that end yielded, so a yielded item's source moves on only when the consumer asks for the
// next one (sources whose items borrow their bytes rely on it). The heap holds at most one item
// per source and direction, and items are moved, never copied. A merge over one source simply
// passes its steps through; once every other source is used up, the last one's items pass
// through without the heap.
//
// Errors: a source's error is returned by the step that met it, and the consumer stops there
// (a failed first step leaves its direction uninitialized).
//
// Sources are held by value: BoxedItemStream where sources of several kinds meet (reads),
// BoxedForwardStream where they are read forwards only (compactions), memtable ranges directly
// where only memtables are merged (flushes). A merge of forward-only sources has no next_back.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tavek/tree/item_stream.h"
#include "tavek/tree/memtable/memtable.h"
#include "tavek/tree/merge/interval_heap.h"
#include "tavek/tree/value.h"

namespace tavek::tree::merge {

template <ForwardItemStream Source>
class MergeIterator {
 public:
  // Takes the sources; reads nothing.
  explicit MergeIterator(std::vector<Source> sources) : sources_(std::move(sources)) {
    heap_.reserve(sources_.size());
  }
  MergeIterator(MergeIterator&&) noexcept = default;
  MergeIterator& operator=(MergeIterator&&) noexcept = default;

  ItemStep next() { return step<false>(); }
  // Only for sources read from both ends.
  ItemStep next_back()
    requires ItemStream<Source>
  {
    return step<true>();
  }

 private:
  struct HeapItem {
    uint64_t source;
    InternalValue value;
  };
  // InternalKey order of the items alone: the source index takes no part.
  struct KeyLess {
    bool operator()(const HeapItem& a, const HeapItem& b) const { return a.value.key < b.value.key; }
  };

  template <bool kBack>
  ItemStep step();
  // Pushes the first item of every source from one end. Error: the first source error.
  template <bool kBack>
  TreeResult<void> initialize();

  static constexpr uint64_t kNoSource = UINT64_MAX;

  std::vector<Source> sources_;
  IntervalHeap<HeapItem, KeyLess> heap_;
  // The source of the item the last step from each end yielded, still to be stepped.
  uint64_t pending_front_ = kNoSource;
  uint64_t pending_back_ = kNoSource;
  bool initialized_front_ = false;
  bool initialized_back_ = false;
};

using MemtableSource = Infallible<memtable::MemtableRange>;
using BoxedMerge = MergeIterator<BoxedItemStream>;
using ForwardMerge = MergeIterator<BoxedForwardStream>;
using MemtableMerge = MergeIterator<MemtableSource>;

// The steps of these three merges are compiled once, in merge_iterator.cc; other sources have
// no merge.

static_assert(ItemStream<BoxedMerge>);
static_assert(ItemStream<MemtableMerge>);
static_assert(ForwardItemStream<ForwardMerge> && !ItemStream<ForwardMerge>);

}  // namespace tavek::tree::merge
