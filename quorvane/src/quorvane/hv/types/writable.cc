/*
 * Decides whether a value can be written as a message and read back, and words the refusal when it
 * cannot. The tests run in a fixed order and the first that fails gives the record, so a value
 * that is both too deep and of mixed models reports its depth.
 */
#include "quorvane/hv/types/writable.h"

#include <fmt/format.h>

#include "quorvane/hv/types/nesting.h"

namespace quorvane::hv::types {

Status check_writable(const HyperBinaryKind& value) {
  const uint32_t nesting = value.nesting();
  // The limit is inclusive: a value nesting exactly kMaxNesting levels passes.
  if (nesting > kMaxNesting) return base::err(HvError::invalid_argument(nesting_refusal(nesting)));
  // The pair found names both models in the text, while the kind named is that of the outermost
  // value, not of the composite where they differ.
  if (auto mixed = value.mixed_models())
    return base::err(HvError::invalid_argument(
        fmt::format("members of different models, {} and {}: the message of this {} could not be read back",
                    model_constant_name(mixed->first), model_constant_name(mixed->second), kind_name(value.kind()))));
  if (value.holds_rebased_power())
    return base::err(HvError::invalid_argument(
        fmt::format("a Sequence raised to a power and then reset to another start holds content that its "
                    "members, start and exponent do not describe: the message of this {} would read back as "
                    "another vector",
                    kind_name(value.kind()))));
  return {};
}

std::string nesting_refusal(uint32_t nesting) {
  return fmt::format(
      "hypervector nests {} levels deep; at most {} levels can be written as a message and read back "
      "(the decoder's recursion limit is {})",
      nesting, kMaxNesting, proto::kRecursionLimit);
}

const char* model_constant_name(Model model) {
  switch (model) {
    case Model::MODEL_64K_8BIT: return "MODEL_64K_8BIT";
    case Model::MODEL_1M_10BIT: return "MODEL_1M_10BIT";
    case Model::MODEL_16M_12BIT: return "MODEL_16M_12BIT";
    case Model::MODEL_256M_14BIT: return "MODEL_256M_14BIT";
    case Model::MODEL_4G_16BIT: return "MODEL_4G_16BIT";
    // Leaves the switch for the shared return below, which also answers a number outside the
    // enumeration.
    case Model::MODEL_UNKNOWN: break;
  }
  return "MODEL_UNKNOWN";
}

}  // namespace quorvane::hv::types
