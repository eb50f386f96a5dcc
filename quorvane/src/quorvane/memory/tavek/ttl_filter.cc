/*
 * Drops expired cells during compactions: the provider hands the engine one shared factory, the
 * factory stamps each new filter with the current time, and the filter checks each value's expiry
 * against that stamp.
 */
#include "quorvane/memory/tavek/ttl_filter.h"

#include "quorvane/memory/expiry.h"
#include "quorvane/memory/tavek/envelope.h"

namespace quorvane::memory::tavek {

namespace compaction = ::tavek::tree::compaction;

::tavek::tree::TreeResult<compaction::Verdict> TtlFilter::filter_item(const compaction::ItemAccessor& item,
                                                                      const compaction::CompactionFilterContext&) {
  const ::tavek::tree::Slice value = QV_TRY(item.value());
  const std::optional<int64_t> expiry = ValueEnvelope::header_expiry(value.view());
  // With now_ at 1000, an expiry of 999 is removed, while 1000 is kept, as is a value that yields
  // no expiry.
  if (expiry && !is_live_at(*expiry, now_)) return compaction::Verdict::remove();
  return compaction::Verdict::keep();
}

std::unique_ptr<compaction::CompactionFilter> TtlFilterFactory::make_filter(const compaction::CompactionFilterContext&) {
  return std::make_unique<TtlFilter>(now_micros());
}

std::shared_ptr<const ::tavek::FilterFactoryProvider> ttl_filter_provider(std::shared_ptr<TtlFilterFactory> factory) {
  // The lambda owns a reference, so the factory lives at least as long as the provider.
  return std::make_shared<const ::tavek::FilterFactoryProvider>(
      [factory = std::move(factory)](std::string_view) -> std::shared_ptr<compaction::CompactionFilterFactory> {
        return factory;
      });
}

}  // namespace quorvane::memory::tavek
