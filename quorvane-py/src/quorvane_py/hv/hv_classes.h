// The classes and functions of the `hv` submodule.
#pragma once

#include "quorvane_py/frame/py.h"

namespace quorvane_py {

// Adds the classes in their fixed order.
void add_hv_classes(PyObject* hv);
// Adds the functions in their fixed order.
void add_hv_functions(PyObject* hv);

}  // namespace quorvane_py
