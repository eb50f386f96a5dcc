// Stand-in for the hypervector classes' converters until they are built: no object is a
// hypervector yet, so every conversion refuses.
#pragma once

#include <utility>

#include "quorvane_py/frame/py.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/learner_pool.h"

namespace quorvane_py {

quorvane::hv::HyperBinaryKind extract_hyper_binary(PyObject* o);
PyObject* into_py(quorvane::hv::HyperBinaryKind value);
template <typename F>
decltype(auto) with_hyper_binary(PyObject* o, F&& use) {
  const quorvane::hv::HyperBinaryKind value = extract_hyper_binary(o);
  return use(value);
}

// A new object of the hv class LearnerPool holding `pool`.
PyObject* learner_pool_into_py(quorvane::hv::LearnerPool pool);

}  // namespace quorvane_py
