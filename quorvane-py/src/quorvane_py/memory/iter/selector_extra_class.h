// The Python class `SelectorExtra`: the score a selector attached to one pick (a position and a
// weight), handed out by the selector iterator beside each chunk. Immutable; bound to the
// creating thread.
#pragma once

#include "quorvane_py/frame/pyclass.h"
#include "quorvane/memory/selector.h"

namespace quorvane_py::memory::iter {

struct SelectorExtraSpec : ClassDefaults {
  using Value = quorvane::memory::SelectorExtra;
  static constexpr const char* kName = "SelectorExtra";
  static constexpr bool kThreadBound = true;
  static constexpr const char* kInternalName = "quorvane_rs::memory::iter::PySelectorExtra";
  static ClassItems items();
};

using PySelectorExtra = PyClass<SelectorExtraSpec>;

}  // namespace quorvane_py::memory::iter
