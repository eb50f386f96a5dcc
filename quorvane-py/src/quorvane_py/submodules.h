// The initialisers of the submodules; each builds its module, attaches it to the root module
// and enters it in sys.modules. Each throws PyErrorSet on failure.
#pragma once

#include "quorvane_py/frame/py.h"

namespace quorvane_py {

void hv_module_init(PyObject* root);
void lisp_module_init(PyObject* root);
void memory_module_init(PyObject* root);
void proto_label_module_init(PyObject* root);
// Adds `_train_parse_response` to the root module.
void register_train_parse_response(PyObject* root);

}  // namespace quorvane_py
