/*
 * Turns hv error records and out-of-range enum integers into Python ValueErrors: the functions
 * build a text and hand it to the string form of raise_value_error, which does not return.
 */
#include "quorvane_py/hv/errors.h"

#include <fmt/format.h>

#include "quorvane_py/frame/errors.h"

namespace quorvane_py {

void raise_value_error(const quorvane::hv::HvError& err) { raise_value_error(err.to_string()); }

void invalid_prewired_error(int32_t v) { raise_value_error(fmt::format("invalid prewired: {}", v)); }
void invalid_prewired_value_error(int32_t v) { raise_value_error(fmt::format("invalid Prewired value: {}", v)); }
void invalid_domain_prefix_error(int32_t v) { raise_value_error(fmt::format("invalid DomainPrefix value: {}", v)); }

}  // namespace quorvane_py
