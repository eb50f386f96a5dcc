// The core's names for the error record of base/status.h: the same types, spelled in the
// core's namespace. Operations that can fail return Result<T>; broken invariants stop instead
// (base/stop.h).
#pragma once

#include "base/result.h"
#include "base/status.h"

namespace quorvane::hv {

using base::HvError;
using base::kStatusCodeCount;
using base::Result;
using base::Status;
using base::status_code_name;
using base::StatusCode;

}  // namespace quorvane::hv
