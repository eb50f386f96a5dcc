// Level: the runs of one level of a version, the front run the newest (a new run always
// enters at the front). A Level is a shared handle to an immutable list of runs: copies share
// it. A level may hold no runs; its runs are never empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tavek/tree/version/key_range.h"
#include "tavek/tree/version/run.h"
#include "tavek/tree/version/table_id_set.h"

namespace tavek::tree::version {

class Level {
 public:
  Level() = default;
  explicit Level(std::vector<Run> runs) : runs_(std::make_shared<const std::vector<Run>>(std::move(runs))) {}

  std::span<const Run> runs() const { return runs_ ? std::span<const Run>(*runs_) : std::span<const Run>(); }
  size_t run_count() const { return runs_ ? runs_->size() : 0; }
  // No runs.
  bool empty() const { return run_count() == 0; }
  size_t table_count() const;
  // Whether both handles share one list (no copy was made).
  bool same(const Level& other) const { return runs_ == other.runs_; }

  // The range spanning all the level's tables: the only run's own range, else the least
  // minimum and the greatest maximum of the runs' ranges; (empty, empty) for no runs.
  // Stops: "run should never be empty".
  KeyRange aggregate_key_range() const;

  // The table with id `id` (linear search), or nullptr; valid while this Level lives.
  const table::Table* get_table(uint64_t id) const;

 private:
  std::shared_ptr<const std::vector<Run>> runs_;
};

// The ids of all the level's tables.
TableIdSet leveled_collect_ids(const Level& level);

}  // namespace tavek::tree::version
