// RunReader: the item stream (see tavek/tree/item_stream.h) of one run between two user-key
// bounds. Only the tables that can hold keys within the bounds are read (found by binary
// search over the run's key ranges), each opened when a step first reaches it: the two end
// tables through bounded table ranges, the ones between them, which lie wholly inside the
// bounds, unbounded.
//
// Holds the run by shared handle; one thread at a time. After borrow_items() its items borrow
// their bytes as a TableRange's do, with the same lifetime across the change of tables: each
// end keeps the blocks of its last two items whichever table range gave them.
#pragma once

#include <cstddef>
#include <optional>

#include "tavek/tree/bound.h"
#include "tavek/tree/item_stream.h"
#include "tavek/tree/table/table_range.h"
#include "tavek/tree/version/run.h"

namespace tavek::tree::read {

class RunReader {
 public:
  // Nothing when no table of the run can hold a key within the bounds. Reads nothing.
  // Stops: "level reader cannot read empty level" for a run without tables.
  static std::optional<RunReader> create(version::Run run, Bound<Slice> lower, Bound<Slice> upper);

  RunReader(RunReader&&) noexcept = default;
  RunReader& operator=(RunReader&&) noexcept = default;

  // Error: the table ranges' (block reads).
  ItemStep next();
  ItemStep next_back();

  // Items from now on borrow their bytes (see table::TableRange::borrow_items).
  void borrow_items();
  // Items from now on are only those a read at `snapshot` may see (see
  // table::TableRange::visible_at), in every table of the run.
  void visible_at(uint64_t snapshot);

 private:
  RunReader(version::Run run, size_t lo, size_t hi, Bound<Slice> lower, Bound<Slice> upper);
  // An unbounded range over table i. Stops: "should exist" when the run has no table i.
  table::TableRange whole_table(size_t i) const;
  // While items borrow, keeps the block of the item `range` just gave from the given end.
  void hold(const table::TableRange& range, bool back) {
    if (borrow_) (back ? back_pins_ : front_pins_).hold(range.last_block(back));
  }

  version::Run run_;
  size_t lo_;  // the table the front reads
  size_t hi_;  // the table the back reads
  std::optional<table::TableRange> front_;
  std::optional<table::TableRange> back_;  // none while lo_ == hi_ at creation
  table::TableRange::Pins front_pins_;
  table::TableRange::Pins back_pins_;
  bool borrow_ = false;
  std::optional<uint64_t> snapshot_;
};

static_assert(ItemStream<RunReader>);

}  // namespace tavek::tree::read
