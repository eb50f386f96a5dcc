/*
 * Measures how windows of neighbouring tables in one run meet the next level, for choosing what to
 * compact. TableWindows slides over the run, find_movable_window() takes the first window that
 * meets nothing below, and window_overlap_stats() weighs a window against the tables it does meet.
 * Both skip windows that hold hidden tables.
 */
#include "tavek/tree/version/run_overlap.h"

#include <algorithm>

#include "base/stop.h"

namespace tavek::tree::version {

namespace {

bool any_hidden(const TableIdSet& hidden, std::span<const table::Table> tables) {
  if (hidden.empty()) return false;
  return std::any_of(tables.begin(), tables.end(), [&](const table::Table& t) { return hidden.contains(t.id()); });
}

// (min key of the first table, max key of the last). REQUIRES: tables not empty.
KeyRange window_range(std::span<const table::Table> window) {
  // The range also covers the gaps between the window's tables, so a next-level table lying wholly
  // in such a gap counts as overlapped.
  return {window.front().meta().key_min, window.back().meta().key_max};
}

uint64_t data_bytes(std::span<const table::Table> tables) {
  uint64_t sum = 0;
  for (const table::Table& t : tables) sum += t.meta().file_size;
  return sum;
}

}  // namespace

size_t overlap_count(std::span<const table::Table> tables, const KeyRange& range) {
  return Run::range_overlap_indexes(tables, range).size();
}

TableWindows::TableWindows(std::span<const table::Table> tables, size_t width) : tables_(tables), width_(width) {
  QV_CHECK(width > 0, "window size must be non-zero");
}

std::optional<std::span<const table::Table>> TableWindows::next() {
  // The size test comes first because the unsigned subtraction would wrap for a run shorter than
  // width_. With 5 tables and width 2, pos_ runs from 0 to 3, giving four windows.
  if (tables_.size() < width_ || pos_ > tables_.size() - width_) return std::nullopt;
  return tables_.subspan(pos_++, width_);
}

std::optional<std::span<const table::Table>> find_movable_window(const TableIdSet& hidden, const Run* next_level,
                                                                 TableWindows& windows) {
  while (auto window = windows.next()) {
    // Hidden tables are ruled out before the next level is searched, so a null next_level still
    // never yields a hidden table.
    if (any_hidden(hidden, *window)) continue;
    if (!next_level || overlap_count(next_level->tables(), window_range(*window)) == 0) return window;
  }
  return std::nullopt;
}

std::optional<WindowOverlap> window_overlap_stats(const TableIdSet& hidden, const Run& next_level,
                                                  std::span<const table::Table> window) {
  QV_CHECK(!window.empty(), "run should never be empty");
  if (any_hidden(hidden, window)) return std::nullopt;
  const OverlapWindow w = next_level.range_overlap_indexes(window_range(window));
  if (w.empty()) return std::nullopt;
  const auto next = next_level.tables().subspan(w.begin, w.size());
  const uint64_t next_bytes = data_bytes(next);
  // Guards the division below.
  if (next_bytes == 0) return std::nullopt;
  if (any_hidden(hidden, next)) return std::nullopt;
  const uint64_t window_bytes = data_bytes(window);
  // A window of 64 bytes over 256 next-level bytes gives ratio 0.25 and total 320; a lower ratio
  // means more rewriting per byte moved down.
  return WindowOverlap{window, next, float(window_bytes) / float(next_bytes), window_bytes + next_bytes};
}

}  // namespace tavek::tree::version
