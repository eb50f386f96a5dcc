// How deeply a hypervector value may nest so that its message can be read back.
//
// Every level of members adds two message levels (the kind's payload and the member's own
// message), and a value's seed and exponent one more below it, so a value nesting n levels
// writes a message nesting at most 2n + 1 levels below the top, which the decoder accepts up to
// proto::kRecursionLimit.
#pragma once

#include <cstdint>

#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/proto/wire.h"

namespace quorvane::hv::types {

inline constexpr uint32_t kMaxNesting = (proto::kRecursionLimit - 1) / 2;

// Whether the message of `value` nests within what the decoder reads back.
inline bool fits_message(const HyperBinaryKind& value) { return value.nesting() <= kMaxNesting; }

}  // namespace quorvane::hv::types
