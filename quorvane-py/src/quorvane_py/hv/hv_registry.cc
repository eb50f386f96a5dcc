// The order in which the hv submodule adds its classes and functions.
#include "quorvane_py/frame/module.h"
#include "quorvane_py/hv/hv_classes.h"
#include "quorvane_py/hv/identity_classes.h"

namespace quorvane_py {

void add_hv_classes(PyObject* hv) {
  PyDomain::add_to_module(hv);
  PyPod::add_to_module(hv);
  PySeed128::add_to_module(hv);
  PyExp::add_to_module(hv);
  PySparseOperation::add_to_module(hv);
}

void add_hv_functions(PyObject* hv) {
  module_add_function(hv, &kD0Def);
  module_add_function(hv, &kP0Def);
}

}  // namespace quorvane_py
