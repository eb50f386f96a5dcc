/*
 * Streams one run from both ends by chaining the ranges of its tables. Creation narrows the run to
 * the tables that overlap the bounds and opens the first and the last of them. Each end then walks
 * inward, opening the next table once its own is used up; when no unopened table is left between
 * the ends, it goes on with what the other end's range still holds. The borrow and snapshot
 * settings are remembered so that tables opened later get them too.
 */
#include "tavek/tree/read/run_reader.h"

#include <algorithm>
#include <utility>

#include "base/stop.h"

namespace tavek::tree::read {

namespace {

using Kind = Bound<Slice>::Kind;

const table::Table& table_at(const version::Run& run, size_t i) {
  QV_CHECK(i < run.size(), "should exist");
  return run[i];
}

// Whether a table with this max key lies wholly below the lower bound.
bool below_lower(const table::Table& t, const Bound<Slice>& lower) {
  const Slice& max = t.meta().key_max;
  if (lower.kind == Kind::Included) return max < lower.value;
  // A table whose max key equals an excluded lower bound has nothing left to give, hence <= here.
  if (lower.kind == Kind::Excluded) return max <= lower.value;
  return false;
}

// Whether a table with this min key can hold keys within the upper bound.
bool within_upper(const table::Table& t, const Bound<Slice>& upper) {
  const Slice& min = t.meta().key_min;
  if (upper.kind == Kind::Included) return min <= upper.value;
  if (upper.kind == Kind::Excluded) return min < upper.value;
  return true;
}

}  // namespace

std::optional<RunReader> RunReader::create(version::Run run, Bound<Slice> lower, Bound<Slice> upper) {
  QV_CHECK(!run.empty(), "level reader cannot read empty level");
  // The run's tables are sorted and disjoint: both tests partition them.
  const auto tables = run.tables();
  // With tables a-c, d-f, g-i and the bounds [e, g), c < e skips the first table, so lo is 1; from
  // there d < g holds and g < g does not, so count is 1 and only d-f is read.
  const size_t lo = size_t(std::partition_point(tables.begin(), tables.end(),
                                                [&](const table::Table& t) { return below_lower(t, lower); }) -
                           tables.begin());
  if (lo >= tables.size()) return std::nullopt;
  const size_t count = size_t(std::partition_point(tables.begin() + std::ptrdiff_t(lo), tables.end(),
                                                   [&](const table::Table& t) { return within_upper(t, upper); }) -
                              (tables.begin() + std::ptrdiff_t(lo)));
  // The bounds can fall into a gap between tables: [d, e] over a-c and g-i gives lo 1 and count 0.
  if (count == 0) return std::nullopt;
  return RunReader(std::move(run), lo, lo + count - 1, std::move(lower), std::move(upper));
}

RunReader::RunReader(version::Run run, size_t lo, size_t hi, Bound<Slice> lower, Bound<Slice> upper)
    : run_(std::move(run)), lo_(lo), hi_(hi) {
  front_.emplace(table_at(run_, lo_).range(lower, upper));
  // A single table gets one range only, shared by both ends; a second range over it would yield
  // its items twice.
  if (hi_ > lo_) back_.emplace(table_at(run_, hi_).range(std::move(lower), std::move(upper)));
}

table::TableRange RunReader::whole_table(size_t i) const {
  table::TableRange r = table_at(run_, i).range(Bound<Slice>::unbounded(), Bound<Slice>::unbounded());
  if (borrow_) r.borrow_items();
  if (snapshot_) r.visible_at(*snapshot_);
  return r;
}

void RunReader::visible_at(uint64_t snapshot) {
  snapshot_ = snapshot;
  if (front_) front_->visible_at(snapshot);
  if (back_) back_->visible_at(snapshot);
}

void RunReader::borrow_items() {
  borrow_ = true;
  if (front_) front_->borrow_items();
  if (back_) back_->borrow_items();
}

ItemStep RunReader::next() {
  while (front_) {
    ItemStep step = front_->next();
    // The block is pinned here and not left to the range, since a later step may reset the range
    // while the item is still in use.
    if (step.ok() && *step) hold(*front_, false);
    if (!step.ok() || *step) return step;
    front_.reset();
    ++lo_;
    // Strictly below: when lo_ reaches hi_, that table is already open in back_, and the code
    // after the loop reads on from there.
    if (lo_ < hi_) front_.emplace(whole_table(lo_));
  }
  if (!back_) return std::optional<InternalValue>();
  ItemStep step = back_->next();
  // The pin goes to the end that asked, not to the end whose range gave the item.
  if (step.ok() && *step) hold(*back_, false);
  return step;
}

ItemStep RunReader::next_back() {
  while (back_) {
    ItemStep step = back_->next_back();
    if (step.ok() && *step) hold(*back_, true);
    if (!step.ok() || *step) return step;
    back_.reset();
    --hi_;
    if (lo_ < hi_) back_.emplace(whole_table(hi_));
  }
  if (!front_) return std::optional<InternalValue>();
  ItemStep step = front_->next_back();
  if (step.ok() && *step) hold(*front_, true);
  return step;
}

}  // namespace tavek::tree::read
