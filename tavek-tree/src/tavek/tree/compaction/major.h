// MajorCompaction: one merge of every table of the tree into the last level, made for a single
// Tree::major_compact call with the table size its caller gives.
#pragma once

#include <cstdint>

#include "tavek/tree/compaction/strategy.h"

namespace tavek::tree::compaction {

class MajorCompaction final : public CompactionStrategy {
 public:
  explicit MajorCompaction(uint64_t target_size) : target_size_(target_size) {}

  uint64_t target_size() const { return target_size_; }

  // "MajorCompaction".
  std::string_view get_name() const override;
  // Empty: nothing of a major compaction is persisted.
  StrategyConfig get_config() const override;
  // DoNothing when any table of the version is hidden; otherwise Merge of every table (none
  // for an empty tree) into the configuration's last level, which is also the canonical
  // level, written at this strategy's target size.
  Choice choose(const version::Version& version, const Config& config, const CompactionState& state) const override;

 private:
  uint64_t target_size_;
};

}  // namespace tavek::tree::compaction
