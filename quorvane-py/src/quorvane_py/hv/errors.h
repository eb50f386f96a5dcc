// The hv submodule's Python errors: its error records raised as ValueError, and its fixed
// texts for out-of-range enum values.
#pragma once

#include <cstdint>

#include "quorvane/hv/error.h"

namespace quorvane_py {

// Raises ValueError carrying the record's text form (the hv submodule's convention).
[[noreturn]] void raise_value_error(const quorvane::hv::HvError& err);

// ValueError "invalid prewired: <v>", "invalid Prewired value: <v>" and "invalid DomainPrefix
// value: <v>".
[[noreturn]] void invalid_prewired_error(int32_t v);
[[noreturn]] void invalid_prewired_value_error(int32_t v);
[[noreturn]] void invalid_domain_prefix_error(int32_t v);

}  // namespace quorvane_py
