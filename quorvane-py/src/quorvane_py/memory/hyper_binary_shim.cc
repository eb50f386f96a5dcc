/*
 * Makes every hypervector conversion fail: each function ignores its argument and raises a
 * ValueError, so a caller never gets a result back.
 */
#include "quorvane_py/memory/hyper_binary_shim.h"

#include "quorvane_py/frame/errors.h"

namespace quorvane_py {

quorvane::hv::HyperBinaryKind extract_hyper_binary(PyObject*) { raise_value_error("expected a HyperBinary type"); }
PyObject* into_py(quorvane::hv::HyperBinaryKind) { raise_value_error("hypervector classes are not built yet"); }
PyObject* learner_pool_into_py(quorvane::hv::LearnerPool) { raise_value_error("the LearnerPool class is not built yet"); }

}  // namespace quorvane_py
