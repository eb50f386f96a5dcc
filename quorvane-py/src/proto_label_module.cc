// The `proto_label` submodule: labels of annotated enum values.
#include "frame/module.h"
#include "submodules.h"

namespace quorvane_py {

void proto_label_module_init(PyObject* root) {
  Ref m = module_new("proto_label");
  module_add_submodule(root, m.get());
  register_submodule("quorvane_rs.proto_label", m.get());
}

}  // namespace quorvane_py
