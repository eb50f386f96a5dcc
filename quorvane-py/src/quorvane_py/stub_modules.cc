// Submodules whose contents are still to come: they exist, empty, so the root module has
// its final shape.
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/frame/module.h"
#include "quorvane_py/submodules.h"

namespace quorvane_py {

namespace {

void empty_submodule(PyObject* root, const char* name, const char* key) {
  Ref m = module_new(name);
  module_add_object(root, key + sizeof("quorvane_rs.") - 1, m.get());
  register_submodule(key, m.get());
}

}  // namespace

void lisp_module_init(PyObject* root) { empty_submodule(root, "quorvane_rs.lisp", "quorvane_rs.lisp"); }

}  // namespace quorvane_py
