// For C++ tests of the Python layer: an interpreter embedded in the test process, started once
// before the first test, and small helpers to run Python code in it.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "quorvane_py/frame/py.h"

// The interpreter's own allocations are never freed before exit; they are not ours to report.
extern "C" inline const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }

namespace quorvane_py::testing {

class InterpreterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Every allocation through malloc, so the leak checker can follow the interpreter's pointers.
    setenv("PYTHONMALLOC", "malloc", 1);
    Py_InitializeEx(0);
  }
};

// Registers the environment once per test program.
inline const ::testing::Environment* const kInterpreter =
    ::testing::AddGlobalTestEnvironment(new InterpreterEnvironment);

// A namespace dictionary with the builtins, for run().
inline PyObject* globals() {
  static PyObject* g = [] {
    PyObject* d = PyDict_New();
    PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins());
    return d;
  }();
  return g;
}

// Binds `value` to `name` in globals().
inline void set_global(const char* name, PyObject* value) { PyDict_SetItemString(globals(), name, value); }

// Evaluates a Python expression in globals(); returns a new reference, or nullptr with the
// error still set.
inline PyObject* eval(const std::string& expr) {
  PyObject* code = Py_CompileString(expr.c_str(), "<test>", Py_eval_input);
  if (!code) return nullptr;
  PyObject* r = PyEval_EvalCode(code, globals(), globals());
  Py_DECREF(code);
  return r;
}

// Runs Python statements in globals(); true when they ran without an exception (which is
// printed and cleared otherwise).
inline bool run(const std::string& statements) {
  PyObject* code = Py_CompileString(statements.c_str(), "<test>", Py_file_input);
  PyObject* r = code ? PyEval_EvalCode(code, globals(), globals()) : nullptr;
  Py_XDECREF(code);
  if (!r) {
    PyErr_Print();
    return false;
  }
  Py_DECREF(r);
  return true;
}

// str() of a Python object as UTF-8 ("<error>" when it fails).
inline std::string str(PyObject* o) {
  PyObject* s = PyObject_Str(o);
  const char* c = s ? PyUnicode_AsUTF8AndSize(s, nullptr) : nullptr;
  std::string out = c ? c : "<error>";
  Py_XDECREF(s);
  PyErr_Clear();
  return out;
}

// Evaluates `expr` and returns "<TypeName>: <message>" of the exception it raises, or the
// str() of its value when it raises none. The error is cleared.
inline std::string outcome(const std::string& expr) {
  PyObject* r = eval(expr);
  if (r) {
    std::string out = str(r);
    Py_DECREF(r);
    return out;
  }
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* name = type ? PyObject_GetAttrString(type, "__name__") : nullptr;
  std::string out = (name ? str(name) : std::string("?")) + ": " + (value ? str(value) : std::string());
  Py_XDECREF(name);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

}  // namespace quorvane_py::testing
