// Run: a key-sorted list of tables of one level whose key ranges are pairwise disjoint, in
// ascending order of their minimum key; the unit a range reader walks with one cursor. A Run
// is a shared handle to an immutable list: copies share it. A level's runs are never empty;
// an empty Run exists only as a default value.
//
// The searches compare only the tables' key ranges (no file is read) and are binary searches,
// which rely on the run's order.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "tavek/tree/table/table.h"
#include "tavek/tree/version/key_range.h"

namespace tavek::tree::version {

// The tables [begin, end) of a run.
struct OverlapWindow {
  size_t begin = 0;
  size_t end = 0;

  size_t size() const { return end - begin; }
  bool empty() const { return begin == end; }
  friend bool operator==(const OverlapWindow&, const OverlapWindow&) = default;
};

class Run {
 public:
  Run() = default;
  // REQUIRES: `tables` are key-disjoint and ascending by minimum key (callers build them so).
  explicit Run(std::vector<table::Table> tables)
      : tables_(std::make_shared<const std::vector<table::Table>>(std::move(tables))) {}

  std::span<const table::Table> tables() const {
    return tables_ ? std::span<const table::Table>(*tables_) : std::span<const table::Table>();
  }
  size_t size() const { return tables_ ? tables_->size() : 0; }
  bool empty() const { return size() == 0; }
  // REQUIRES: i < size().
  const table::Table& operator[](size_t i) const { return (*tables_)[i]; }
  // Whether both handles share one list (no copy was made).
  bool same(const Run& other) const { return tables_ == other.tables_; }

  // (min key of the first table, max key of the last).
  // Stops: "run should never be empty".
  KeyRange aggregate_key_range() const;

  // The table whose key range holds `key`, or nullptr; valid while this Run lives.
  const table::Table* get_for_key(base::ByteView key) const;

  // The number of leading tables whose max key is below `key`.
  static size_t lower_overlap_index(std::span<const table::Table> tables, base::ByteView key);
  // The number of leading tables whose min key is at or below `key`.
  static size_t upper_overlap_index(std::span<const table::Table> tables, base::ByteView key);
  // The window of the tables that overlap `range`: [lower, lower + upper), lower from the
  // range's min over all tables, upper from its max over the tables from lower on.
  static OverlapWindow range_overlap_indexes(std::span<const table::Table> tables, const KeyRange& range);
  OverlapWindow range_overlap_indexes(const KeyRange& range) const { return range_overlap_indexes(tables(), range); }

  // The contiguous tables lying wholly inside `range` (possibly none); valid while this Run
  // lives.
  std::span<const table::Table> get_contained(const KeyRange& range) const;

 private:
  std::shared_ptr<const std::vector<table::Table>> tables_;
};

}  // namespace tavek::tree::version
