// FifoCompaction: never rewrites data. Tables stay in L0, as one run; whole tables are dropped,
// first those older than the time to live, then the oldest remaining ones until the tree's
// bytes (L0 tables plus every blob file) fit the size limit. Answers only DoNothing or Drop.
//
// Settings persisted by get_config, in this order:
//   "fifo_limit"        u64: limit
//   "fifo_ttl"          1 byte: 1 when a time to live is set (even 0), else 0
//   "fifo_ttl_seconds"  u64: the time to live, 0 when none
//
// It relies on L0 being one run of tables no compaction holds. Otherwise (flushes that overlap
// in key range make several runs; a major compaction may hold L0) it does nothing for that
// call and says why in one WARN (target tavek_tree::compaction::fifo), so such a tree is not
// pruned and its writes stall on L0 instead.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "tavek/tree/compaction/strategy.h"

namespace tavek::tree::compaction {

class FifoCompaction final : public CompactionStrategy {
 public:
  // `ttl_seconds` absent or 0: no expiry.
  FifoCompaction(uint64_t limit, std::optional<uint64_t> ttl_seconds) : limit_(limit), ttl_seconds_(ttl_seconds) {}

  uint64_t limit() const { return limit_; }
  std::optional<uint64_t> ttl_seconds() const { return ttl_seconds_; }

  // "FifoCompaction".
  std::string_view get_name() const override;
  StrategyConfig get_config() const override;

  // choose_at with the wall clock (read only when a time to live is set). A clock before the
  // Unix epoch: DoNothing after a WARN "FIFO compaction skipped: time went backwards". The
  // configuration is not read.
  Choice choose(const version::Version& version, const Config& config, const CompactionState& state) const override;

  // The choice at `now_nanos` (since the Unix epoch). Tables created at or before now − ttl
  // are dropped; then, oldest first by creation time (run order on a tie), tables are dropped
  // until the bytes dropped (each table's file size plus the blob bytes it links) reach what
  // the tree holds above the limit. DoNothing when nothing goes, when L0 is empty, and, after
  // a WARN "FIFO compaction skipped: L0 needs to be disjoint" or "FIFO compaction skipped:
  // FIFO compaction never compacts" (an L0 table is hidden), when L0 is not one free run.
  // A table whose linked blob files cannot be read counts 0 linked bytes.
  Choice choose_at(const version::Version& version, const CompactionState& state, base::u128 now_nanos) const;

 private:
  uint64_t limit_;
  std::optional<uint64_t> ttl_seconds_;
};

}  // namespace tavek::tree::compaction
