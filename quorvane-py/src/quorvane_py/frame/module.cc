/*
 * Fills module objects with constants, functions and submodules. The adding functions all end in
 * module_add_object, which records the name in `__all__` and then sets the attribute. Failures
 * leave as PyErrorSet, except a failed append, which stops with the interpreter's message.
 */
#include "quorvane_py/frame/module.h"

#include <string>

#include "base/stop.h"
#include "quorvane_py/frame/errors.h"

namespace quorvane_py {

namespace {

PyObject* all_list(PyObject* module) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  if (!dict) throw_error_set();
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (!all) {
    Ref fresh = Ref::steal(PyList_New(0));
    check_rc(PyDict_SetItemString(dict, "__all__", fresh.get()));
    // The dict holds its own reference, so the list outlives `fresh` and the result is borrowed,
    // as on the other path.
    return PyDict_GetItemString(dict, "__all__");
  }
  if (!PyList_Check(all)) raise_type_mismatch(all, "list");
  return all;
}

}  // namespace

void module_add_object(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = all_list(module);
  Ref key = Ref::steal(PyUnicode_FromString(name));
  // Nothing checks for duplicates: adding a name twice lists it twice, while the attribute keeps
  // the last value.
  if (PyList_Append(all, key.get()) < 0) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    std::string why = "unknown error";
    if (v) {
      if (PyObject* s = PyObject_Str(v)) {
        if (const char* c = PyUnicode_AsUTF8AndSize(s, nullptr)) why = c;
        Py_DECREF(s);
      }
    }
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    PyErr_Clear();
    base::stop("could not append __name__ to __all__: " + why);
  }
  check_rc(PyObject_SetAttr(module, key.get(), value));
}

void module_add_int(PyObject* module, const char* name, int64_t value) {
  Ref v = Ref::steal(PyLong_FromLongLong(value));
  module_add_object(module, name, v.get());
}

void module_add_function(PyObject* module, PyMethodDef* def) {
  Ref modname = Ref::steal(PyObject_GetAttrString(module, "__name__"));
  // The function keeps a pointer to `def` rather than a copy, so the record must live as long as
  // the function.
  Ref fn = Ref::steal(PyCFunction_NewEx(def, module, modname.get()));
  Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!PyUnicode_Check(name.get())) raise_type_mismatch(name.get(), "str");
  // `n` points into the string held by `name`, which must stay alive until the add is done.
  const char* n = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (!n) throw_error_set();
  module_add_object(module, n, fn.get());
}

Ref module_new(const char* name) { return Ref::steal(PyModule_New(name)); }

void module_add_submodule(PyObject* parent, PyObject* child) {
  const char* full = PyModule_GetName(child);
  if (!full) throw_error_set();
  std::string name(full);
  auto dot = name.rfind('.');
  // "a.b.c" has its last dot at 3, so the short name is "c"; a name without a dot is used whole.
  std::string short_name = dot == std::string::npos ? name : name.substr(dot + 1);
  module_add_object(parent, short_name.c_str(), child);
}

void register_submodule(const char* key, PyObject* module) {
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  Ref modules = Ref::steal(PyObject_GetAttrString(sys.get(), "modules"));
  check_rc(PyObject_SetItem(modules.get(), Ref::steal(PyUnicode_FromString(key)).get(), module));
}

}  // namespace quorvane_py
