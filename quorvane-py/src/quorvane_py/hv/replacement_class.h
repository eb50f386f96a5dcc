// Replacement: an (old, new) pair of hypervectors, the element type of `hv.replace`'s `reps`.
// Its two values are copies taken when the pair is made; the pair never changes.
#pragma once

#include "quorvane_py/frame/pyclass.h"
#include "quorvane/hv/operators.h"

namespace quorvane_py {

struct ReplacementSpec : ClassDefaults {
  using Value = quorvane::hv::Replacement;
  static constexpr const char* kName = "Replacement";
  static ClassItems items();
};

using PyReplacement = PyClass<ReplacementSpec>;

}  // namespace quorvane_py
