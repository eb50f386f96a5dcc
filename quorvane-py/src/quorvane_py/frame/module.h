// Building modules: adding names (kept in `__all__` in order of addition), functions and
// submodules, and entering submodules in the interpreter's module table.
#pragma once

#include <cstdint>

#include "quorvane_py/frame/py.h"

namespace quorvane_py {

// Appends `name` to the module's `__all__` (creating the list), then sets the attribute.
// Throws PyErrorSet on failure.
void module_add_object(PyObject* module, const char* name, PyObject* value);
void module_add_int(PyObject* module, const char* name, int64_t value);
// Makes a function bound to `module` from a static record and adds it under its `__name__`.
void module_add_function(PyObject* module, PyMethodDef* def);
// A new empty module named `name`, without documentation (new reference).
Ref module_new(const char* name);
// Adds `child` under the part of its `__name__` after the last full stop.
void module_add_submodule(PyObject* parent, PyObject* child);
// Stores `module` in sys.modules under `key`.
void register_submodule(const char* key, PyObject* module);

}  // namespace quorvane_py
