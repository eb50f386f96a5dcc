// The tree suites' name for the shared log capture.
#pragma once

#include "base/testing/capture_events.h"

namespace tavek::tree::testing {
using ::CaptureEvents;
}  // namespace tavek::tree::testing
