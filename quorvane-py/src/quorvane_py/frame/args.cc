#include "quorvane_py/frame/args.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quorvane_py {

std::string Signature::display_name() const {
  return cls ? fmt::format("{}.{}()", cls, name) : fmt::format("{}()", name);
}

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    s += fmt::format("'{}'", names[i]);
  }
  return s;
}

[[noreturn]] void missing(const Signature& sig, const std::vector<const char*>& names, const char* kind) {
  raise_type_error(fmt::format("{} missing {} required {} {}: {}", sig.display_name(), names.size(), kind,
                               names.size() == 1 ? "argument" : "arguments", quoted_list(names)));
}

[[noreturn]] void too_many(const Signature& sig, size_t given) {
  size_t n = sig.params.size();
  const char* verb = given == 1 ? "was" : "were";
  if (sig.required == n)
    raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given", sig.display_name(), n, given, verb));
  raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given", sig.display_name(),
                               sig.required, n, given, verb));
}

// Finds the slot of a keyword; -1 when no parameter has that name.
int slot_of(const Signature& sig, std::string_view key) {
  int i = 0;
  for (const char* p : sig.params) {
    if (key == p) return i;
    ++i;
  }
  for (const char* p : sig.kwonly) {
    if (key == p) return i;
    ++i;
  }
  return -1;
}

void place_keyword(const Signature& sig, PyObject** slots, PyObject* key, PyObject* value) {
  Py_ssize_t n = 0;
  const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
  if (!k) {
    PyErr_Clear();
    raise_type_error(fmt::format("{} keywords must be strings", sig.display_name()));
  }
  std::string_view name(k, size_t(n));
  int slot = slot_of(sig, name);
  if (slot < 0) raise_type_error(fmt::format("{} got an unexpected keyword argument '{}'", sig.display_name(), name));
  if (slots[slot]) raise_type_error(fmt::format("{} got multiple values for argument '{}'", sig.display_name(), name));
  slots[slot] = value;
}

void check_required(const Signature& sig, PyObject* const* slots) {
  std::vector<const char*> absent;
  size_t i = 0;
  for (const char* p : sig.params) {
    if (i < sig.required && !slots[i]) absent.push_back(p);
    ++i;
  }
  if (!absent.empty()) missing(sig, absent, "positional");
  size_t k = 0;
  for (const char* p : sig.kwonly) {
    if (k < sig.kwonly_required && !slots[sig.params.size() + k]) absent.push_back(p);
    ++k;
  }
  if (!absent.empty()) missing(sig, absent, "keyword");
}

}  // namespace

BoundArgs bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BoundArgs b;
  size_t np = sig.params.size();
  size_t given = size_t(nargs);
  if (given > np) {
    if (!sig.varargs) too_many(sig, given);
    b.rest_ = std::span<PyObject* const>(args + np, given - np);
  }
  for (size_t i = 0; i < std::min(given, np); ++i) b.slots_[i] = args[i];
  if (kwnames) {
    Py_ssize_t nk = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < nk; ++i) place_keyword(sig, b.slots_, PyTuple_GetItem(kwnames, i), args[nargs + i]);
  }
  check_required(sig, b.slots_);
  return b;
}

BoundArgs bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs) {
  BoundArgs b;
  size_t np = sig.params.size();
  size_t given = args ? size_t(PyTuple_Size(args)) : 0;
  if (given > np && !sig.varargs) too_many(sig, given);
  for (size_t i = 0; i < given; ++i) {
    PyObject* item = PyTuple_GetItem(args, Py_ssize_t(i));
    if (i < np) b.slots_[i] = item;
    else b.rest_storage_.push_back(item);
  }
  b.rest_ = b.rest_storage_;
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(sig, b.slots_, key, value);
  }
  check_required(sig, b.slots_);
  return b;
}

int32_t to_i32(PyObject* o) {
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) throw_error_set();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, v < 0 ? "signed integer is less than minimum"
                                               : "signed integer is greater than maximum");
    throw_error_set();
  }
  return int32_t(v);
}

int64_t to_i64(PyObject* o) {
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) throw_error_set();
  return v;
}

uint64_t to_u64(PyObject* o) {
  Ref idx;
  if (!PyLong_Check(o)) {
    idx = Ref::steal(PyNumber_Index(o));
    o = idx.get();
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_set();
  return v;
}

uint32_t to_u32(PyObject* o) {
  uint64_t v = to_u64(o);
  if (v > std::numeric_limits<uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw_error_set();
  }
  return uint32_t(v);
}

double to_f64(PyObject* o) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw_error_set();
  return v;
}

std::string_view to_text(PyObject* o) {
  if (!PyUnicode_Check(o)) raise_type_mismatch(o, "str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) throw_error_set();
  return {s, size_t(n)};
}

base::ByteView to_bytes(PyObject* o) {
  if (!PyBytes_Check(o)) raise_type_mismatch(o, "bytes");
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(o, &p, &n) < 0) throw_error_set();
  return {reinterpret_cast<const uint8_t*>(p), size_t(n)};
}

}  // namespace quorvane_py
