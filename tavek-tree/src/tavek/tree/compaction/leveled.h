// LeveledCompaction: keeps a tree in leveled shape. Flushed tables pile up in L0 as runs;
// every deeper level holds one run of key-disjoint tables, each level a fixed factor larger
// than the one above. Levels are counted from the dynamic base level (the first non-empty
// level below L0 acts as canonical L1), so a young tree compacts straight into the last level
// and opens upper levels only once the deeper ones are full.
//
// Settings persisted by get_config, in this order:
//   "leveled_l0_threshold"        1 byte: l0_threshold
//   "leveled_target_size"         u64: target_size
//   "leveled_level_ratio_policy"  1 byte count n, then n f32: the ratios in list order
// The defaults give 04; 00 00 00 04 00 00 00 00; 01 00 00 20 41.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavek/tree/compaction/strategy.h"

namespace tavek::tree::compaction {

class LeveledCompaction final : public CompactionStrategy {
 public:
  static constexpr uint8_t kDefaultL0Threshold = 4;
  static constexpr uint64_t kDefaultTargetSize = 64ull * 1024 * 1024;
  // The persisted form counts the ratios in one byte.
  static constexpr size_t kMaxRatios = 255;

  // The defaults: l0_threshold 4, target_size 64 MiB, ratios [10.0].
  LeveledCompaction() = default;

  // Builders: the strategy with one setting replaced.
  // Stops: "level_ratio_policy holds at most 255 ratios".
  LeveledCompaction with_level_ratio_policy(std::vector<float> ratios) &&;
  LeveledCompaction with_l0_threshold(uint8_t n) &&;
  LeveledCompaction with_target_size(uint64_t bytes) &&;

  // Entry i is the size factor from canonical level i+1 to i+2; the last entry applies to
  // every deeper step; empty means 10.0 for every step.
  const std::vector<float>& level_ratio_policy() const { return ratios_; }
  // Target size of every table a Merge writes; also the unit of the level targets.
  uint64_t target_size() const { return target_size_; }
  // Number of L0 tables at which L0 is due. 0 is accepted: L0 is then always due once it has
  // a table.
  uint8_t l0_threshold() const { return l0_threshold_; }

  // Target bytes of canonical level n: n = 1 gives l0_threshold × target_size; deeper levels
  // multiply that, as a 32-bit float, by one ratio per step, and convert back with
  // saturation. Stops: "level_target_size does not apply to L0" for n = 0.
  uint64_t level_target_size(uint8_t n) const;

  // "LeveledCompaction".
  std::string_view get_name() const override;
  StrategyConfig get_config() const override;

  // One compaction step for `version`, in this order of preference: the move of a lone L0 run
  // to an empty or key-disjoint last level; the move of a lone L0 run into canonical L1 when
  // nothing there overlaps it; otherwise the level with the highest score (L0: its table
  // count against l0_threshold; deeper levels: bytes against their target; an over-full level
  // whose next level is empty scores 99.99; ties go to the deeper level) when that score is at
  // least 1.0. L0 compacts into canonical L1; a deeper level first moves its longest leftmost
  // window of tables that overlaps nothing below, else merges the cheapest window of the next
  // level with the tables of its own run that window contains (searching no window beyond
  // 50 × target_size bytes). Hidden tables are never chosen except by the first move, and
  // do not count towards level bytes.
  // Stops: "should have exactly 7 levels"; "should have exactly one run" (a picked level with
  // no run); "run should never be empty".
  Choice choose(const version::Version& version, const Config& config, const CompactionState& state) const override;

 private:
  std::vector<float> ratios_{10.0f};
  uint64_t target_size_ = kDefaultTargetSize;
  uint8_t l0_threshold_ = kDefaultL0Threshold;
};

}  // namespace tavek::tree::compaction
