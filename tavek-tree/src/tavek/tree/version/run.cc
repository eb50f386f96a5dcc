/*
 * Searches a run by key range, using the tables' metadata alone. Since the tables are disjoint and
 * ascending, both their minimum and maximum keys ascend, so each question becomes a count of
 * leading tables found by one binary search. Point lookup, overlap windows and containment all
 * build on that count.
 */
#include "tavek/tree/version/run.h"

#include "base/stop.h"
#include "tavek/tree/table/block_codec.h"

namespace tavek::tree::version {

namespace {

// The number of leading tables for which `pred` holds, where it holds for a leading part of
// the run and for nothing after it.
template <typename Pred>
size_t partition_point(std::span<const table::Table> tables, Pred pred) {
  if (tables.empty()) return 0;
  size_t base = 0, size = tables.size();
  // The answer stays within base to base + size. With 5 tables of which 3 hold, base goes 0, 2, 2,
  // 2 while size goes 5, 3, 2, 1; the last test then adds 1 to give 3.
  while (size > 1) {
    const size_t half = size / 2, mid = base + half;
    if (pred(tables[mid])) base = mid;
    size -= half;
  }
  return base + (pred(tables[base]) ? 1 : 0);
}

int compare(const Slice& a, base::ByteView b) { return table::compare_keys(a.view(), b); }

}  // namespace

KeyRange Run::aggregate_key_range() const {
  QV_CHECK(!empty(), "run should never be empty");
  return {tables_->front().meta().key_min, tables_->back().meta().key_max};
}

const table::Table* Run::get_for_key(base::ByteView key) const {
  const auto all = tables();
  // Skips the tables that end before key; the next one is the only candidate, but key may fall in
  // the gap before it. With [a, c] and [e, g], key f finds the second table, while d reaches it
  // too and fails the minimum test.
  const size_t i = partition_point(all, [&](const table::Table& t) { return compare(t.meta().key_max, key) < 0; });
  if (i < all.size() && compare(all[i].meta().key_min, key) <= 0) return &all[i];
  return nullptr;
}

size_t Run::lower_overlap_index(std::span<const table::Table> tables, base::ByteView key) {
  return partition_point(tables, [&](const table::Table& t) { return compare(t.meta().key_max, key) < 0; });
}

size_t Run::upper_overlap_index(std::span<const table::Table> tables, base::ByteView key) {
  return partition_point(tables, [&](const table::Table& t) { return compare(t.meta().key_min, key) <= 0; });
}

OverlapWindow Run::range_overlap_indexes(std::span<const table::Table> tables, const KeyRange& range) {
  const size_t lower = lower_overlap_index(tables, range.min.view());
  // The second count is relative to lower, hence the sum below. A range inside a gap counts 0 and
  // gives an empty window at lower.
  const size_t upper = upper_overlap_index(tables.subspan(lower), range.max.view());
  return {lower, lower + upper};
}

std::span<const table::Table> Run::get_contained(const KeyRange& range) const {
  const auto all = tables();
  const OverlapWindow w = range_overlap_indexes(range);
  auto inside = [&](size_t i) { return range.contains(KeyRange::of(all[i])); };
  // Only the tables at the window's ends can stick out of the range, so trimming both ends leaves
  // a contiguous span.
  size_t first = w.begin;
  while (first < w.end && !inside(first)) ++first;
  if (first == w.end) return {};
  size_t last = w.end - 1;
  while (!inside(last)) --last;  // stops at `first` at the latest
  QV_CHECK(first <= last && last < all.size(), "should be in range");
  return all.subspan(first, last - first + 1);
}

}  // namespace tavek::tree::version
