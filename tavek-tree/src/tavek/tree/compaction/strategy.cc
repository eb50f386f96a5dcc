/*
 * Encodes strategy settings as owned bytes and formats strategy names for logs.
 */
#include "tavek/tree/compaction/strategy.h"

#include <fmt/format.h>

namespace tavek::tree::compaction {

base::Bytes config_text(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

base::Bytes config_u64(uint64_t v) {
  base::Bytes out(8);
  // Needs the 8 bytes sized above; 258 becomes 02 01, then six zeros.
  base::store_le64(out.data(), v);
  return out;
}

std::string quoted_name(const CompactionStrategy& strategy) { return fmt::format("\"{}\"", strategy.get_name()); }

}  // namespace tavek::tree::compaction
