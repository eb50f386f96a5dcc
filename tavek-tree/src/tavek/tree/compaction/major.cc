/*
 * Answers all or nothing: the ids of all the version's tables are gathered first, and a single
 * hidden one turns the whole merge into DoNothing.
 */
#include "tavek/tree/compaction/major.h"

namespace tavek::tree::compaction {

std::string_view MajorCompaction::get_name() const { return "MajorCompaction"; }

StrategyConfig MajorCompaction::get_config() const { return {}; }

Choice MajorCompaction::choose(const version::Version& version, const Config& config,
                               const CompactionState& state) const {
  version::TableIdSet ids;
  ids.extend_chain(version.levels());
  for (uint64_t id : ids.ids())
    if (state.hidden_set.contains(id)) return Choice::DoNothing{};
  // Levels count from 0, so 7 levels give 6.
  const auto last = uint8_t(config.level_count() - 1);
  return Choice::Merge{CompactionInput{std::move(ids), last, last, target_size_}};
}

}  // namespace tavek::tree::compaction
