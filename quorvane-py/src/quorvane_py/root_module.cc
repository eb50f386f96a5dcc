// The module's entry point and the root module `quorvane_rs`.
#include <iterator>
#include <string>

#include "quorvane_py/frame/errors.h"
#include "quorvane_py/frame/guard.h"
#include "quorvane_py/frame/module.h"
#include "quorvane_py/frame/py.h"
#include "quorvane/hv/error.h"
#include "quorvane_py/submodules.h"

namespace quorvane_py {
namespace {

constexpr const char* kReasonNames[] = {
    "REASON_OK",           "REASON_CANCELLED",         "REASON_UNKNOWN",           "REASON_INVALID_ARGUMENT",
    "REASON_DEADLINE_EXCEEDED", "REASON_NOT_FOUND",   "REASON_ALREADY_EXISTS",    "REASON_PERMISSION_DENIED",
    "REASON_RESOURCE_EXHAUSTED", "REASON_FAILED_PRECONDITION", "REASON_ABORTED", "REASON_OUT_OF_RANGE",
    "REASON_UNIMPLEMENTED", "REASON_INTERNAL",         "REASON_UNAVAILABLE",       "REASON_DATA_LOSS",
    "REASON_UNAUTHENTICATED"};
static_assert(std::size(kReasonNames) == quorvane::hv::kStatusCodeCount);

// Lets `import quorvane_rs.api.v1.hv_pb2` find the generated message modules that are
// installed in a folder named like the module beside it. Not a public name: not in __all__.
void set_package_path(PyObject* root) {
  PyObject* file = PyObject_GetAttrString(root, "__file__");
  if (!file) {
    PyErr_Clear();
    return;
  }
  Ref f = Ref::steal(file);
  Ref os_path = Ref::steal(PyImport_ImportModule("os.path"));
  Ref dir = Ref::steal(PyObject_CallMethod(os_path.get(), "dirname", "O", f.get()));
  Ref pkg = Ref::steal(PyObject_CallMethod(os_path.get(), "join", "Os", dir.get(), "quorvane_rs"));
  Ref path = Ref::steal(PyList_New(1));
  PyList_SetItem(path.get(), 0, pkg.release());
  check_rc(PyObject_SetAttrString(root, "__path__", path.get()));
}

// Pickle finds a class by its own name in its module, and HvError's name is "PyHvError": the
// type sits under that name as well, so an HvError raised in a worker process reaches its
// parent with code, reason and message. Not a public name: not in __all__.
void set_hv_error_pickle_name(PyObject* root) {
  check_rc(PyObject_SetAttrString(root, "PyHvError", hv_error_type()));
}

void root_module_init(PyObject* root) {
  Ref version = Ref::steal(PyUnicode_FromString("6.0.0"));
  module_add_object(root, "__version__", version.get());
  hv_module_init(root);
  module_add_object(root, "HvError", hv_error_type());
  set_hv_error_pickle_name(root);
  for (int i = 0; i < quorvane::hv::kStatusCodeCount; ++i) module_add_int(root, kReasonNames[i], i);
  lisp_module_init(root);
  memory_module_init(root);
  register_train_parse_response(root);
  proto_label_module_init(root);
  set_package_path(root);
}

int root_module_exec(PyObject* module) {
  return guard_int([&] {
    if (!module) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      throw_error_set();
    }
    if (!PyModule_Check(module)) raise_type_mismatch(module, "module");
    root_module_init(module);
    return 0;
  });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&root_module_exec)},
    {0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "quorvane_rs",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quorvane_py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quorvane_rs() {
  return PyModuleDef_Init(&quorvane_py::g_module_def);
}
