// How the tables of a run meet the next level: the overlap count of a key range, windows of
// consecutive tables that can move down a level without touching the next level, and a
// window's overlap with the next level measured in bytes (a table's bytes: its META
// "file_size"). Tables in `hidden` belong to running compactions and are never offered.
//
// Only stored key ranges are compared; no file is read. Nothing here takes a lock: the caller
// reads `hidden` under the compaction lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tavek/tree/table/table.h"
#include "tavek/tree/version/key_range.h"
#include "tavek/tree/version/run.h"
#include "tavek/tree/version/table_id_set.h"

namespace tavek::tree::version {

// The number of tables of `tables` (a run, or a tail of one) that overlap `range`.
size_t overlap_count(std::span<const table::Table> tables, const KeyRange& range);

// Windows of `width` consecutive tables: each step yields the next window, one table further
// on than the previous, until fewer than `width` tables remain. The tables must outlive it.
class TableWindows {
 public:
  // Stops: "window size must be non-zero".
  TableWindows(std::span<const table::Table> tables, size_t width);
  std::optional<std::span<const table::Table>> next();

 private:
  std::span<const table::Table> tables_;
  size_t width_;
  size_t pos_ = 0;
};

// The first window left in `windows` that holds no hidden table and overlaps no table of
// `next_level` (none: nothing overlaps), or nothing when the windows run out. `windows` is
// left after the window returned.
std::optional<std::span<const table::Table>> find_movable_window(const TableIdSet& hidden, const Run* next_level,
                                                                 TableWindows& windows);

struct WindowOverlap {
  std::span<const table::Table> window;
  std::span<const table::Table> next_level;  // the next-level tables the window overlaps
  float ratio = 0;                           // window bytes / next-level bytes
  uint64_t total_bytes = 0;                  // window bytes + next-level bytes
};

// The window measured against the next-level tables it overlaps; nothing when a window table
// or one of those tables is hidden, when it overlaps none, or when they hold 0 bytes. The
// spans live as long as `window` and `next_level`.
// Stops: "run should never be empty" for an empty window.
std::optional<WindowOverlap> window_overlap_stats(const TableIdSet& hidden, const Run& next_level,
                                                  std::span<const table::Table> window);

}  // namespace tavek::tree::version
