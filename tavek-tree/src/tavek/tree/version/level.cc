/*
 * Answers questions about a whole level by walking its runs from the newest to the oldest. Runs
 * may overlap each other, so the level's key range has to be folded from all of them, and an id
 * lookup has to try each table until one matches.
 */
#include "tavek/tree/version/level.h"

namespace tavek::tree::version {

size_t Level::table_count() const {
  size_t n = 0;
  for (const Run& run : runs()) n += run.size();
  return n;
}

KeyRange Level::aggregate_key_range() const {
  const auto all = runs();
  if (all.empty()) return {};
  KeyRange out = all.front().aggregate_key_range();
  // Runs [c, f] and [a, d] give [a, f]: the minimum comes from the second run, the maximum stays
  // from the first.
  for (const Run& run : all.subspan(1)) {
    KeyRange r = run.aggregate_key_range();
    if (r.min < out.min) out.min = std::move(r.min);  // on equal keys the earlier run's stays
    if (r.max > out.max) out.max = std::move(r.max);
  }
  return out;
}

const table::Table* Level::get_table(uint64_t id) const {
  for (const Run& run : runs())
    for (const table::Table& t : run.tables())
      if (t.id() == id) return &t;
  return nullptr;
}

TableIdSet leveled_collect_ids(const Level& level) {
  TableIdSet out;
  for (const Run& run : level.runs()) out.extend_from_tables(run.tables());
  return out;
}

}  // namespace tavek::tree::version
