// CompactionStrategy: decides what one compaction step of a tree does. A strategy looks at one
// Version and the compaction state and answers with a Choice; the worker carries it out.
// Strategies see table metadata only (ids, key ranges, sizes, creation times), never blocks.
//
// A strategy is immutable once built and shared between its owner (a keyspace's options, or
// one major compaction) and the compaction threads; every operation may run on any thread
// at once and takes no lock. `choose` is called with the compaction_state mutex held, so the
// hidden set is stable during the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "tavek/tree/compaction/choice.h"
#include "tavek/tree/compaction/state.h"
#include "tavek/tree/config.h"
#include "tavek/tree/version/version.h"

namespace tavek::tree::compaction {

// (key, value) pairs of a strategy's settings, in the strategy's fixed order. Keys are ASCII;
// integers are little-endian and floats IEEE 754 single precision, little-endian.
using StrategyConfig = std::vector<std::pair<base::Bytes, base::Bytes>>;

// Pieces of StrategyConfig pairs: a text's bytes; a u64 as 8 little-endian bytes.
base::Bytes config_text(std::string_view text);
base::Bytes config_u64(uint64_t v);

class CompactionStrategy {
 public:
  virtual ~CompactionStrategy() = default;

  // The strategy's fixed name: "LeveledCompaction", "FifoCompaction" or "MajorCompaction".
  virtual std::string_view get_name() const = 0;
  // The settings the database persists with a keyspace's options (empty for a major
  // compaction); the layouts are given by each strategy.
  virtual StrategyConfig get_config() const = 0;
  // REQUIRES: the caller holds the compaction_state mutex guarding `state`.
  virtual Choice choose(const version::Version& version, const Config& config,
                        const CompactionState& state) const = 0;
};

// The strategy's name in its debug (quoted) form, as log events print it.
std::string quoted_name(const CompactionStrategy& strategy);

}  // namespace tavek::tree::compaction
