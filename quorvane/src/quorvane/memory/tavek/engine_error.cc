/*
 * Wraps engine failures so that callers pass just the operation's name; the "tavek " prefix is
 * added here.
 */
#include "quorvane/memory/tavek/engine_error.h"

#include <fmt/format.h>

namespace quorvane::memory::tavek {

hv::HvError engine_error(std::string_view what, const ::tavek::TavekError& error) {
  return hv::HvError::internal(fmt::format("tavek {}: {}", what, error.to_string()));
}

}  // namespace quorvane::memory::tavek
