// The order in which the hv submodule adds its classes and functions.
#include "hv/hv_classes.h"

namespace quorvane_py {

void add_hv_classes(PyObject* hv) {}

void add_hv_functions(PyObject* hv) {}

}  // namespace quorvane_py
