// Adapters from the interpreter's calling conventions to the module's bodies: each binds the
// arguments by a static signature and runs the body inside the entry guard.
//
// Bodies are plain functions that return a new reference and signal failure by throwing
// (PyErrorSet after setting a Python error, or a stop).
#pragma once

#include "quorvane_py/frame/args.h"
#include "quorvane_py/frame/guard.h"
#include "quorvane_py/frame/py.h"

namespace quorvane_py {

using Body = PyObject* (*)(PyObject* self, const BoundArgs& args);
using NoArgsBody = PyObject* (*)(PyObject* self);
using NewBody = PyObject* (*)(PyTypeObject* type, const BoundArgs& args);

template <Body F, const Signature* S>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    BoundArgs a = bind_fast(*S, args, nargs, kwnames);
    return F(self, a);
  });
}

template <NoArgsBody F>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guard([&] { return F(self); });
}

template <NoArgsBody F>
PyObject* unary_entry(PyObject* self) {
  return guard([&] { return F(self); });
}

template <NewBody F, const Signature* S>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    BoundArgs a = bind_tuple(*S, args, kwargs);
    return F(type, a);
  });
}

template <typename Fn>
inline PyCFunction as_cfunction(Fn* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Method table rows.
#define QV_METHOD_FAST(pyname, body, sig, doc) \
  {pyname, ::quorvane_py::as_cfunction(&::quorvane_py::fast_entry<body, &sig>), METH_FASTCALL | METH_KEYWORDS, doc}
#define QV_METHOD_NOARGS(pyname, body, doc) \
  {pyname, ::quorvane_py::as_cfunction(&::quorvane_py::noargs_entry<body>), METH_NOARGS, doc}
#define QV_STATIC_FAST(pyname, body, sig, doc)                                                          \
  {pyname, ::quorvane_py::as_cfunction(&::quorvane_py::fast_entry<body, &sig>),                         \
   METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc}
#define QV_STATIC_NOARGS(pyname, body, doc) \
  {pyname, ::quorvane_py::as_cfunction(&::quorvane_py::noargs_entry<body>), METH_NOARGS | METH_STATIC, doc}
#define QV_FUNCTION_FAST QV_METHOD_FAST
#define QV_FUNCTION_NOARGS QV_METHOD_NOARGS
#define QV_METHODS_END \
  { nullptr, nullptr, 0, nullptr }

#define QV_SLOT_NEW(body, sig) \
  {Py_tp_new, reinterpret_cast<void*>(&::quorvane_py::new_entry<body, &sig>)}
#define QV_SLOT_UNARY(slot, body) \
  {slot, reinterpret_cast<void*>(&::quorvane_py::unary_entry<body>)}

}  // namespace quorvane_py
