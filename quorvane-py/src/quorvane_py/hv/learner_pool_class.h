// The LearnerPool class.
#pragma once

#include "quorvane_py/frame/pyclass.h"
#include "quorvane/hv/learner_pool.h"

namespace quorvane_py {

// Ties the C++ LearnerPool to its Python class: PyClass takes the value type, name and class items
// from here.
struct LearnerPoolSpec : ClassDefaults {
  using Value = quorvane::hv::LearnerPool;
  static constexpr const char* kName = "LearnerPool";
  static ClassItems items();
};
using PyLearnerPool = PyClass<LearnerPoolSpec>;

}  // namespace quorvane_py
