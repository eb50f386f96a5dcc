/*
 * Does the bulk edits of a set of table ids, reading the ids from other sets, plain lists, tables
 * or whole levels. Adding an id twice has no effect.
 */
#include "tavek/tree/version/table_id_set.h"

#include <algorithm>

#include <fmt/format.h>

#include "tavek/tree/version/level.h"

namespace tavek::tree::version {

std::vector<uint64_t> TableIdSet::sorted() const {
  std::vector<uint64_t> out(set_.begin(), set_.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Goes through sorted() so that equal sets print alike, whatever their hash order. The outer
// doubled braces are fmt's escape for literal ones.
std::string TableIdSet::debug() const { return fmt::format("{{{}}}", fmt::join(sorted(), ", ")); }

void TableIdSet::extend_from_set(const TableIdSet& other) { set_.insert(other.set_.begin(), other.set_.end()); }

void TableIdSet::remove_all(const TableIdSet& other) {
  for (uint64_t id : other.set_) set_.erase(id);
}

void TableIdSet::extend_from_tables(std::span<const table::Table> tables) {
  for (const table::Table& t : tables) set_.insert(t.id());
}

void TableIdSet::extend_from_ids(std::span<const uint64_t> ids) { set_.insert(ids.begin(), ids.end()); }

// Needs Level's full definition, which the header only declares forward; level.h itself includes
// that header.
void TableIdSet::extend_chain(std::span<const Level> levels) {
  for (const Level& level : levels)
    for (const Run& run : level.runs()) extend_from_tables(run.tables());
}

}  // namespace tavek::tree::version
