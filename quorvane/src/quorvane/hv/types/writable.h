// Whether a value's message reads back: what the paths that write a message for later reading
// (a value's proto bytes, a stored chunk) check first, so that nothing unreadable is written.
// Construction stays lazy and checks none of this.
#pragma once

#include <cstdint>
#include <string>

#include "quorvane/hv/error.h"
#include "quorvane/hv/hyper_binary_kind.h"

namespace quorvane::hv::types {

// Success when the value nests within kMaxNesting levels, no composite inside it has
// members, parts, values, ends or entries of different models, and no Sequence in it was raised
// to a power and then reset to another start (HyperBinaryKind::holds_rebased_power). Computes
// nothing.
// Error InvalidArgument: nesting_refusal(nesting); "members of different models, <MODEL_A> and
// <MODEL_B>: the message of this <kind> could not be read back" (the models' constant names, the
// earlier member's first); or "a Sequence raised to a power and then reset to another start
// holds content that its members, start and exponent do not describe: the message of this
// <kind> would read back as another vector" (the kind of the outermost value in both).
Status check_writable(const HyperBinaryKind& value);

// "hypervector nests <n> levels deep; at most <kMaxNesting> levels can be written as a message
// and read back (the decoder's recursion limit is <limit>)".
std::string nesting_refusal(uint32_t nesting);

// The constant name of a model: "MODEL_64K_8BIT" .. "MODEL_4G_16BIT" ("MODEL_UNKNOWN" for 0).
const char* model_constant_name(Model model);

}  // namespace quorvane::hv::types
