// The `lisp` submodule: the class LispEnv.
#include "quorvane_py/frame/module.h"
#include "quorvane_py/lisp/lisp_env_class.h"
#include "quorvane_py/submodules.h"

namespace quorvane_py {

void lisp_module_init(PyObject* root) {
  Ref m = module_new("quorvane_rs.lisp");
  lisp::PyLispEnv::add_to_module(m.get());
  module_add_object(root, "lisp", m.get());
  register_submodule("quorvane_rs.lisp", m.get());
}

}  // namespace quorvane_py
