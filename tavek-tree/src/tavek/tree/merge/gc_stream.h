// GcStream: the forward stage over a merge that flushes and compactions write from. It drops
// the versions no reader can need any more, and optionally tombstones with nothing beneath
// them, and runs an installed filter over value items first.
//
// Rules, for one user key (versions newest first) and GC threshold T:
//  - the newest version is kept, and every older one at or above T; the older ones below T are
//    dropped (the drain), each shown to the observer;
//  - a WeakTombstone whose drained next-older version was a Value goes with it;
//  - with evict tombstones set, a Tombstone or WeakTombstone with no older version left in the
//    stream is dropped (the observer is not told);
//  - T = 0 never drains.
// A filter (when installed) sees each Value and Indirection item before these rules, and the
// rules then treat a replaced item as if it had been read in its new form; drained versions are
// never shown to it.
//
// Errors: a merge or filter error is returned by the step that met it, and that step loses the
// item it was working on; the consumer stops there. It looks at no snapshot; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "tavek/tree/item_stream.h"
#include "tavek/tree/merge/item_filter.h"
#include "tavek/tree/merge/merge_iterator.h"
#include "tavek/tree/merge/slot.h"

namespace tavek::tree::merge {

template <ForwardItemStream Source>
class GcStream {
 public:
  // Evict tombstones off, no observer, no filter.
  GcStream(MergeIterator<Source> merge, uint64_t gc_threshold)
      : merge_(std::move(merge)), gc_threshold_(gc_threshold) {}
  GcStream(GcStream&&) noexcept = default;
  GcStream& operator=(GcStream&&) noexcept = default;

  void set_evict_tombstones(bool evict) { evict_tombstones_ = evict; }
  // REQUIRES: `observer` outlives every step of this stream (null: none).
  void set_dropped_item_observer(DroppedItemObserver* observer) { observer_ = observer; }
  void set_filter(std::unique_ptr<ItemFilter> filter) { filter_ = std::move(filter); }

  ItemStep next();

 private:
  void tell(const InternalValue& item) {
    if (observer_) observer_->on_dropped(item);
  }

  Slot peeked_;
  MergeIterator<Source> merge_;
  DroppedItemObserver* observer_ = nullptr;
  std::unique_ptr<ItemFilter> filter_;
  uint64_t gc_threshold_;
  bool evict_tombstones_ = false;
};

extern template class GcStream<BoxedItemStream>;
extern template class GcStream<BoxedForwardStream>;
extern template class GcStream<MemtableSource>;

}  // namespace tavek::tree::merge
