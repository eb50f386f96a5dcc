// MergeIterator: the k-way merge of sorted item streams into one stream in InternalKey order
// (see tavek/tree/item_stream.h), forwards, backwards or both mixed. It yields every item of
// every source exactly once; versions of one user key come newest first, and items that
// compare equal (same user key and sequence number in two sources) come in no fixed order.
//
// Each direction starts lazily: its first step takes one item from that end of every source;
// afterwards each step takes one more from the source whose item it yields. The heap holds at
// most one item per source and direction, and items are moved, never copied. A merge over one
// source simply passes its steps through.
//
// Errors: a source's error is returned by the step that met it; that step may lose the item it
// was about to yield, and the consumer stops there (the merge does not re-push that source, and
// a failed first step leaves its direction uninitialized).
//
// Sources are held by value: BoxedItemStream where sources of several kinds meet (reads,
// compactions), memtable ranges directly where only memtables are merged (flushes).
#pragma once

#include <cstdint>
#include <vector>

#include "tavek/tree/item_stream.h"
#include "tavek/tree/memtable/memtable.h"
#include "tavek/tree/merge/interval_heap.h"
#include "tavek/tree/value.h"

namespace tavek::tree::merge {

template <typename Source>
class MergeIterator {
 public:
  // Takes the sources; reads nothing.
  explicit MergeIterator(std::vector<Source> sources);
  MergeIterator(MergeIterator&&) noexcept = default;
  MergeIterator& operator=(MergeIterator&&) noexcept = default;

  ItemStep next() { return step(false); }
  ItemStep next_back() { return step(true); }

 private:
  struct HeapItem {
    uint64_t source;
    InternalValue value;
  };
  // InternalKey order of the items alone: the source index takes no part.
  struct KeyLess {
    bool operator()(const HeapItem& a, const HeapItem& b) const { return a.value.key < b.value.key; }
  };

  ItemStep step(bool back);
  // Pushes the first item of every source from one end. Error: the first source error.
  TreeResult<void> initialize(bool back);

  std::vector<Source> sources_;
  IntervalHeap<HeapItem, KeyLess> heap_;
  bool initialized_front_ = false;
  bool initialized_back_ = false;
};

using MemtableSource = Infallible<memtable::MemtableRange>;
using BoxedMerge = MergeIterator<BoxedItemStream>;
using MemtableMerge = MergeIterator<MemtableSource>;

extern template class MergeIterator<BoxedItemStream>;
extern template class MergeIterator<MemtableSource>;

static_assert(ItemStream<BoxedMerge>);
static_assert(ItemStream<MemtableMerge>);

}  // namespace tavek::tree::merge
