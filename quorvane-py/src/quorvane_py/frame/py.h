// The one include of Python.h (stable ABI, 3.11) and the small owning reference type.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quorvane_py {

// Thrown after a Python exception has been set; the entry guard turns it into the
// interpreter's failure value. Never carries anything: the error lives in the interpreter.
struct PyErrorSet {};

[[noreturn]] inline void throw_error_set() { throw PyErrorSet{}; }

// An owned (strong) reference; releases it on destruction.
class Ref {
 public:
  Ref() = default;
  // Takes ownership of a new reference; throws PyErrorSet when it is null (error set).
  static Ref steal(PyObject* p) {
    if (!p) throw_error_set();
    return Ref(p);
  }
  // Takes ownership; null stays null.
  static Ref steal_or_null(PyObject* p) { return Ref(p); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Throws PyErrorSet when an interpreter call reported failure by -1.
inline void check_rc(int rc) {
  if (rc < 0) throw_error_set();
}

}  // namespace quorvane_py
