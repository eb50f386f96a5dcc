// The expiry filter: the compaction filter the embedded store installs on every keyspace of its
// database, so that compactions replace expired cells (quorvane/memory/tavek/envelope.h) by
// tombstones. It looks only at values, never at keys, and never stops: anything that is not a
// well-formed envelope is kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tavek/config.h"
#include "tavek/tree/compaction/filter.h"

namespace quorvane::memory::tavek {

// One compaction's filter. Every item is judged against the one `now` it was made with, so a
// cell that expires while the compaction runs is kept and goes at a later one.
class TtlFilter final : public ::tavek::tree::compaction::CompactionFilter {
 public:
  // `now`: microseconds since the Unix epoch.
  explicit TtlFilter(int64_t now) : now_(now) {}

  // Remove when the value is at least 10 bytes, begins 0x00 'Q', and its expiry e satisfies
  // 0 < e < now; Keep otherwise. Error: the item's value read (a blob read), unchanged.
  ::tavek::tree::TreeResult<::tavek::tree::compaction::Verdict> filter_item(
      const ::tavek::tree::compaction::ItemAccessor& item,
      const ::tavek::tree::compaction::CompactionFilterContext& context) override;

  int64_t now() const { return now_; }

 private:
  const int64_t now_;
};

// The store's factory: stateless, shared by every keyspace of its database and by compactions
// on any thread.
class TtlFilterFactory final : public ::tavek::tree::compaction::CompactionFilterFactory {
 public:
  static constexpr const char* kName = "quorvane.ttl";

  std::string name() const override { return kName; }
  // A TtlFilter whose `now` is the wall clock at this call. Stops: as now_micros
  // (quorvane/memory/expiry.h).
  std::unique_ptr<::tavek::tree::compaction::CompactionFilter> make_filter(
      const ::tavek::tree::compaction::CompactionFilterContext& context) override;
};

// The provider a store puts into its database configuration: it ignores the keyspace name and
// hands out `factory` (a further shared reference) for every keyspace the database creates or
// recovers.
std::shared_ptr<const ::tavek::FilterFactoryProvider> ttl_filter_provider(std::shared_ptr<TtlFilterFactory> factory);

}  // namespace quorvane::memory::tavek
