/*
 * Prunes a tree by choosing whole L0 tables to drop, without rewriting any. choose supplies the
 * time and choose_at decides: it refuses an L0 that is not one run free of hidden tables, sums the
 * tree's bytes, marks expired tables, then marks the oldest survivors while the tree is still
 * above its limit. Both passes add to one id set, and bytes freed by expiry count before the limit
 * is tested.
 */
#include "tavek/tree/compaction/fifo.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/platform.h"

namespace tavek::tree::compaction {

using table::Table;

namespace {

constexpr std::string_view kFifoTarget = "tavek_tree::compaction::fifo";

// The table's file size plus the on-disk bytes of the blob files it links; a table whose links
// cannot be read counts its file size only.
uint64_t dropped_bytes(const Table& t) {
  const TreeResult<uint64_t> linked = t.linked_blob_bytes();
  return t.meta().file_size + (linked.ok() ? *linked : 0);
}

}  // namespace

std::string_view FifoCompaction::get_name() const { return "FifoCompaction"; }

StrategyConfig FifoCompaction::get_config() const {
  return {
      {config_text("fifo_limit"), config_u64(limit_)},
      {config_text("fifo_ttl"), base::Bytes{uint8_t(ttl_seconds_ ? 1 : 0)}},
      {config_text("fifo_ttl_seconds"), config_u64(ttl_seconds_.value_or(0))},
  };
}

Choice FifoCompaction::choose(const version::Version& version, const Config&, const CompactionState& state) const {
  // The clock matters only to expiry.
  if (ttl_seconds_.value_or(0) == 0) return choose_at(version, state, 0);
  const std::optional<base::platform::EpochTime> now = base::platform::wall_clock_since_epoch();
  if (!now) {
    QV_WARN(kFifoTarget, "FIFO compaction skipped: time went backwards");
    return Choice::DoNothing{};
  }
  // Widened to 128 bits before multiplying, as nanoseconds in 64 bits would overflow from about
  // 18.4 billion seconds.
  return choose_at(version, state, base::u128(now->seconds) * 1'000'000'000u + now->nanos);
}

Choice FifoCompaction::choose_at(const version::Version& version, const CompactionState& state,
                                 base::u128 now_nanos) const {
  const version::Level& l0 = version.level(0);
  // Tested before the run count, so that an empty L0 returns without a warning.
  if (l0.empty()) return Choice::DoNothing{};
  if (l0.run_count() != 1) {
    QV_WARN(kFifoTarget, "FIFO compaction skipped: L0 needs to be disjoint");
    return Choice::DoNothing{};
  }
  const std::span<const Table> run = l0.runs()[0].tables();
  for (const Table& t : run) {
    // One hidden table stops the whole call, even if other tables have expired.
    if (state.hidden_set.contains(t.id())) {
      QV_WARN(kFifoTarget, "FIFO compaction skipped: FIFO compaction never compacts");
      return Choice::DoNothing{};
    }
  }

  uint64_t total = 0;
  for (const Table& t : run) total += t.meta().file_size;
  for (const auto& [id, blob_file] : version.blob_files()) total += blob_file.meta().file_size;

  version::TableIdSet dropped_ids;
  uint64_t dropped = 0;
  std::vector<const Table*> kept;
  const base::u128 ttl_nanos = base::u128(ttl_seconds_.value_or(0)) * 1'000'000'000u;
  const bool expires = ttl_nanos != 0;
  // Clamped because the unsigned subtraction would wrap when the time to live exceeds the time
  // since the epoch. With a ttl of 10 s and now at 25 s, tables created at 15 s or earlier expire.
  const base::u128 cutoff = ttl_nanos > now_nanos ? 0 : now_nanos - ttl_nanos;
  for (const Table& t : run) {
    if (expires && t.meta().created_at <= cutoff) {
      dropped_ids.insert(t.id());
      dropped += dropped_bytes(t);
    } else {
      kept.push_back(&t);
    }
  }

  // Without the clamp, a dropped sum above the total would wrap to a huge remainder and send every
  // table out.
  const uint64_t remaining = dropped > total ? 0 : total - dropped;
  if (remaining > limit_) {
    const uint64_t overshoot = remaining - limit_;
    // Sorts pointers, leaving the run itself untouched; stability keeps run order between equal
    // creation times.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Table* a, const Table* b) { return a->meta().created_at < b->meta().created_at; });
    uint64_t sum = 0;
    for (const Table* t : kept) {
      // Tested before each drop, so the last table may overshoot. With limit 100, 130 bytes
      // remaining and oldest tables of 20 each, sum goes 0, 20, 40 and two tables are dropped.
      if (sum >= overshoot) break;
      dropped_ids.insert(t->id());
      sum += dropped_bytes(*t);
    }
  }

  if (dropped_ids.empty()) return Choice::DoNothing{};
  return Choice::Drop{std::move(dropped_ids)};
}

}  // namespace tavek::tree::compaction
