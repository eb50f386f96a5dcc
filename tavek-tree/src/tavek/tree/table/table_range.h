// TableRange: the item stream (see tavek/tree/item_stream.h) of one table between two
// user-key bounds, made by Table::range. It walks the block index (BlockIndexIter) from both
// ends and reads each data block through the block cache (load_block) when a step first needs
// it; every item carries the table's global sequence number added to its own.
//
// Holds the table by shared handle, so it may outlive the Table it was made from; items share
// their blocks' bytes and stay valid after the stream is released. One thread at a time.
//
// After borrow_items(), items borrow their bytes from the blocks instead (Slice::borrow, no
// reference counted per item): an item stays valid while one more item is taken from the
// same end, until the step after that or the stream's release. Each end keeps the blocks of the last two items it
// yielded. For stages that keep at most one look-ahead per end (the range read's merge and
// MVCC stream); a copy of an item is an ordinary one.
#pragma once

#include <optional>

#include "tavek/tree/bound.h"
#include "tavek/tree/item_stream.h"
#include "tavek/tree/slice.h"
#include "tavek/tree/table/block_index.h"
#include "tavek/tree/table/data_block.h"
#include "tavek/tree/table/table.h"

namespace tavek::tree::table {

class TableRange {
 public:
  TableRange(TableRange&&) noexcept = default;
  TableRange& operator=(TableRange&&) noexcept = default;

  // The next entry within the bounds from the front / the back. Error: the block reads'
  // (BlockIndexIter's, load_block's, DataBlock::open's).
  ItemStep next();
  ItemStep next_back();

  // Items from now on borrow their bytes (see above).
  void borrow_items() { borrow_ = true; }
  // Items from now on are only the versions a read at `snapshot` may see: those whose
  // sequence number, the global one added, lies below it. The others are skipped inside the
  // blocks without being built, so items may borrow at a snapshot too.
  void visible_at(uint64_t snapshot) {
    snapshot_ = snapshot;
    at_snapshot_ = true;
  }

  // The blocks of the last two items one end of a stream yielded, while items borrow.
  struct Pins {
    Slice last;
    Slice before;
    void hold(const Slice& payload) {
      if (payload.data() == last.data()) return;
      before = std::move(last);
      last = payload;
    }
  };
  // The block of the last item the given end yielded while items borrow (empty before one).
  const Slice& last_block(bool back) const { return (back ? back_pins_ : front_pins_).last; }

 private:

  friend class Table;
  TableRange(Table table, Bound<Slice> lower, Bound<Slice> upper);

  // Applies the bounds to the index once, before the first step of either end; false when
  // they leave no block.
  bool init();
  // The next data block from the given end of the index with the bounds applied, or nothing
  // when the index has none left for that end.
  TreeResult<std::optional<DataBlockIter>> next_block(bool back);
  // Whether the read sees `item` (always without a snapshot).
  bool keeps(const ParsedItem& item) const {
    return !at_snapshot_ || seqno_visible(item.seqno + global_seqno_, snapshot_);
  }
  // The entry of `item` with the global sequence number added, for the given end.
  ItemStep emit(const DataBlockIter& it, const ParsedItem& item, bool back);
  // A step once the end's own block is used up: the next blocks of that end, then the other
  // end's block.
  ItemStep refill(bool back);

  Table table_;
  BlockIndexIter index_;
  Bound<Slice> lower_;
  Bound<Slice> upper_;
  uint64_t global_seqno_;
  uint64_t snapshot_ = 0;  // with at_snapshot_
  std::optional<DataBlockIter> front_;
  std::optional<DataBlockIter> back_;
  ParsedItem item_;  // the forward step's parse target, reused
  Pins front_pins_;
  Pins back_pins_;
  bool initialized_ = false;
  bool done_ = false;  // the bounds leave nothing
  bool borrow_ = false;
  bool at_snapshot_ = false;
};

static_assert(ItemStream<TableRange>);

}  // namespace tavek::tree::table
