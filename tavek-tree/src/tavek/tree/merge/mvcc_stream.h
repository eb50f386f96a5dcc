// MvccStream: the stage over a merge that keeps only the newest version of each user key, from
// either end or both mixed (see tavek/tree/item_stream.h). Tombstones pass like any other
// version: hiding them is the reader's step on top. It looks at no snapshot.
//
// Errors of the merge are returned by the step that met them; that step may lose the version it
// was about to yield (the consumer stops there).
//
// Items that borrow their bytes (see table::TableRange::borrow_items) pass through: an item
// yielded stays valid until the next step, as it is looked past by at most one merge step;
// a version held while more are skipped is made an ordinary one first.
#pragma once

#include "tavek/tree/item_stream.h"
#include "tavek/tree/merge/merge_iterator.h"
#include "tavek/tree/merge/slot.h"

namespace tavek::tree::merge {

class MvccStream {
 public:
  explicit MvccStream(BoxedMerge merge) : merge_(std::move(merge)) {}
  MvccStream(MvccStream&&) noexcept = default;
  MvccStream& operator=(MvccStream&&) noexcept = default;

  ItemStep next();
  ItemStep next_back();

 private:
  // The next step from one end: that end's slot, else the merge, and once the merge is used up
  // from that end, whatever the other end's slot holds.
  ItemStep take(bool back);

  Slot front_;
  Slot back_;
  BoxedMerge merge_;
};

static_assert(ItemStream<MvccStream>);

}  // namespace tavek::tree::merge
