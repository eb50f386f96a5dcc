/*
 * Sets Python exceptions for failures in native code. The raising functions set the interpreter's
 * error and then throw PyErrorSet, which the entry guard turns into a failure value. set_panic
 * only sets the error, because the guard calls it from its catch handlers, where a throw would
 * escape. The two exception types are made on first use and kept in globals, so callers get
 * borrowed pointers.
 */
#include "quorvane_py/frame/errors.h"

#include <string>

#include <fmt/format.h>

#include "base/stop.h"
#include "quorvane_py/frame/args.h"

namespace quorvane_py {

using base::HvError;
using base::status_code_name;

namespace {
PyObject* g_hv_error = nullptr;
PyObject* g_panic = nullptr;
}  // namespace

PyObject* hv_error_type() {
  if (!g_hv_error) {
    PyObject* t = PyErr_NewExceptionWithDoc(
        "quorvane_rs.PyHvError",
        "HvError(code, reason, message) \xe2\x80\x94 gRPC-style error raised by the quorvane core.", PyExc_Exception,
        nullptr);
    if (!t) {
      PyErr_Clear();
      base::stop("Failed to initialize new exception type.");
    }
    g_hv_error = t;
  }
  return g_hv_error;
}

PyObject* panic_type() {
  if (!g_panic) {
    PyObject* t = PyErr_NewExceptionWithDoc(
        "quorvane_rs.PanicException",
        "A broken internal invariant of the quorvane core, raised at the Python boundary.", PyExc_BaseException,
        nullptr);
    // Unlike hv_error_type this does not stop, since it is needed while a stop is already being
    // reported.
    if (!t) return nullptr;
    g_panic = t;
  }
  return g_panic;
}

void raise(PyObject* type, std::string_view text) {
  Ref s = Ref::steal(new_text(text));
  PyErr_SetObject(type, s.get());
  throw_error_set();
}

void raise_value_error(std::string_view text) { raise(PyExc_ValueError, text); }
void raise_type_error(std::string_view text) { raise(PyExc_TypeError, text); }

void raise_hv_error(const HvError& err) {
  PyObject* type = hv_error_type();
  Ref args = Ref::steal(PyTuple_New(1));
  // PyTuple_SetItem takes over the new string's reference, so it needs no Ref of its own.
  PyTuple_SetItem(args.get(), 0, new_text(err.to_string()));
  Ref exc = Ref::steal(PyObject_Call(type, args.get(), nullptr));
  // Failures to set an attribute are ignored: the exception is raised without it.
  auto set = [&](const char* name, PyObject* v) {
    // A null `v` means building the value failed, for instance on a message that is not valid
    // UTF-8. That error is cleared too, so the next interpreter call does not start with one
    // pending.
    if (!v || PyObject_SetAttrString(exc.get(), name, v) < 0) PyErr_Clear();
    Py_XDECREF(v);
  };
  std::string_view reason = status_code_name(err.code);
  set("code", PyLong_FromLong(static_cast<long>(err.code)));
  set("reason", PyUnicode_FromStringAndSize(reason.data(), Py_ssize_t(reason.size())));
  set("message", PyUnicode_FromStringAndSize(err.message.data(), Py_ssize_t(err.message.size())));
  PyErr_SetObject(type, exc.get());
  throw_error_set();
}

void set_panic(std::string_view text) {
  PyObject* type = panic_type();
  if (!type) return;  // the interpreter's error stays set
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
  if (!s) return;
  PyErr_SetObject(type, s);
  Py_DECREF(s);
}

std::string type_qualname(PyObject* obj) {
  PyObject* q = PyType_GetQualName(Py_TYPE(obj));
  if (!q) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(q, &n);
  // The characters belong to `q`, so they are copied before its reference is dropped.
  std::string out = s ? std::string(s, size_t(n)) : std::string("<failed to extract type name>");
  if (!s) PyErr_Clear();
  Py_DECREF(q);
  return out;
}

void raise_type_mismatch(PyObject* obj, std::string_view target) {
  // This call throws, so None never reaches the general text below. An int checked against "str"
  // gives "'int' object is not an instance of 'str'".
  if (obj == Py_None) raise_type_error(fmt::format("'None' is not an instance of '{}'", target));
  raise_type_error(fmt::format("'{}' object is not an instance of '{}'", type_qualname(obj), target));
}

void add_param_note(const char* param) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // add_note needs an exception instance, and a fetched error may still be a bare type and
  // message.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    std::string note = fmt::format("while processing '{}'", param);
    PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (r) Py_DECREF(r);
    else PyErr_Clear();
  }
  // Hands the three references back, so the original error is pending again whether or not the
  // note was added.
  PyErr_Restore(type, value, tb);
}

bool interrupt_poll() { return PyErr_CheckSignals() != 0; }

}  // namespace quorvane_py
