// The one mapping from storage-engine failures to the memory's error records: code Internal,
// "tavek " + what was being done + ": " + the engine error's display text
// ("tavek get: TavekError: Storage(Io(...))").
#pragma once

#include <string_view>

#include "quorvane/hv/error.h"
#include "tavek/error.h"

namespace quorvane::memory::tavek {

hv::HvError engine_error(std::string_view what, const ::tavek::TavekError& error);

}  // namespace quorvane::memory::tavek
