/*
 * Turns a compaction decision into one line of text: std::visit picks the lambda for the variant
 * held, and Move and Merge nest the text of their CompactionInput.
 */
#include "tavek/tree/compaction/choice.h"

#include <fmt/format.h>

#include "base/overloaded.h"

namespace tavek::tree::compaction {

std::string CompactionInput::debug() const {
  // Doubled braces are fmt's escape for literal ones; the uint8_t levels print as numbers.
  return fmt::format("Input {{ table_ids: {}, dest_level: {}, canonical_level: {}, target_size: {} }}",
                     table_ids.debug(), dest_level, canonical_level, target_size);
}

std::string Choice::debug() const {
  // There is no catch-all lambda, so a new variant does not compile until it gets its text here.
  return std::visit(base::Overloaded{
                        [](const DoNothing&) { return std::string("DoNothing"); },
                        [](const Move& m) { return "Move(" + m.input.debug() + ")"; },
                        [](const Merge& m) { return "Merge(" + m.input.debug() + ")"; },
                        [](const Drop& d) { return "Drop(" + d.table_ids.debug() + ")"; },
                    },
                    v_);
}

}  // namespace tavek::tree::compaction
