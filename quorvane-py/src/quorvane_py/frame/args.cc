/*
 * Turns the raw arguments of a Python call into C++ values in two stages. First a binder spreads
 * the positional arguments over a slot array in signature order, places keywords by name, and
 * checks that required slots are filled; one binder reads a flat argument array, the other a tuple
 * and dict. Later the to_* converters turn single objects into numbers, views or byte copies.
 * Failures leave as C++ exceptions, so callers need a guard between them and the interpreter.
 * Slots hold borrowed pointers, valid only while the call's arguments live.
 */
#include "quorvane_py/frame/args.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quorvane_py {

std::string Callee::display_name() const {
  if (!cls) return fmt::format("{}()", signature->name);
  return fmt::format("{}.{}()", cls, constructor ? std::string_view("__new__") : signature->name);
}

namespace {

std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    // Two names give 'a' and 'b'; three give 'a', 'b', and 'c', with a comma before the last
    // "and".
    if (i > 0) s += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    s += fmt::format("'{}'", names[i]);
  }
  return s;
}

[[noreturn]] void missing(const Callee& c, const std::vector<std::string_view>& names, const char* kind) {
  raise_type_error(fmt::format("{} missing {} required {} {}: {}", c.display_name(), names.size(), kind,
                               names.size() == 1 ? "argument" : "arguments", quoted_list(names)));
}

[[noreturn]] void too_many(const Callee& c, size_t given) {
  const SignatureInfo& sig = *c.signature;
  size_t n = sig.positional;
  const char* verb = given == 1 ? "was" : "were";
  // Without positional defaults the count is fixed; otherwise a range is shown: required 1,
  // positional 2 and given 3 read "takes from 1 to 2 positional arguments but 3 were given".
  if (sig.required == n)
    raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given", c.display_name(), n, given, verb));
  raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given", c.display_name(),
                               sig.required, n, given, verb));
}

void place_keyword(const Callee& c, PyObject** slots, PyObject* key, PyObject* value) {
  Py_ssize_t n = 0;
  const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
  if (!k) {
    // A str with a lone surrogate has no UTF-8 form and leaves a UnicodeEncodeError pending; it is
    // dropped so that the TypeError replaces it.
    PyErr_Clear();
    raise_type_error(fmt::format("{} keywords must be strings", c.display_name()));
  }
  std::string_view name(k, size_t(n));
  size_t slot = c.signature->slot_of(name);
  if (slot == kNoParam)
    raise_type_error(fmt::format("{} got an unexpected keyword argument '{}'", c.display_name(), name));
  // A filled slot means that a positional argument or an earlier keyword took it, so the binders
  // must place positional arguments before keywords.
  if (slots[slot])
    raise_type_error(fmt::format("{} got multiple values for argument '{}'", c.display_name(), name));
  slots[slot] = value;
}

void check_required(const Callee& c, PyObject* const* slots) {
  const SignatureInfo& sig = *c.signature;
  std::vector<std::string_view> absent;
  for (size_t i = 0; i < sig.required; ++i)
    if (!slots[i]) absent.push_back(sig.params[i].name);
  // This call does not return, so the list is still empty when the keyword-only pass starts, and a
  // call lacking both kinds reports only the positional names.
  if (!absent.empty()) missing(c, absent, "positional");
  for (size_t i = sig.positional; i < sig.count; ++i)
    if (!slots[i] && sig.params[i].default_kind == DefaultKind::kRequired) absent.push_back(sig.params[i].name);
  if (!absent.empty()) missing(c, absent, "keyword");
}

}  // namespace

void bind_fast_args(const Callee& c, PyObject** slots, std::span<PyObject* const>* rest, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) {
  const SignatureInfo& sig = *c.signature;
  size_t np = sig.positional;
  size_t given = size_t(nargs);
  if (given > np) {
    if (!sig.varargs) too_many(c, given);
    *rest = std::span<PyObject* const>(args + np, given - np);
  }
  for (size_t i = 0; i < std::min(given, np); ++i) slots[i] = args[i];
  if (kwnames) {
    Py_ssize_t nk = PyTuple_Size(kwnames);
    // Keyword values follow the positional ones in the same array: with nargs 2, the first
    // keyword's value is args[2].
    for (Py_ssize_t i = 0; i < nk; ++i) place_keyword(c, slots, PyTuple_GetItem(kwnames, i), args[nargs + i]);
  }
  check_required(c, slots);
}

void bind_tuple_args(const Callee& c, PyObject** slots, std::vector<PyObject*>* rest, PyObject* args,
                     PyObject* kwargs) {
  const SignatureInfo& sig = *c.signature;
  size_t np = sig.positional;
  size_t given = args ? size_t(PyTuple_Size(args)) : 0;
  // Refusing the surplus here keeps the loop from touching rest, which may be null without a
  // collector.
  if (given > np && !sig.varargs) too_many(c, given);
  for (size_t i = 0; i < given; ++i) {
    PyObject* item = PyTuple_GetItem(args, Py_ssize_t(i));
    if (i < np) slots[i] = item;
    else rest->push_back(item);
  }
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(c, slots, key, value);
  }
  check_required(c, slots);
}

int32_t to_i32(PyObject* o) {
  long long v = PyLong_AsLongLong(o);
  // -1 is also a valid result, so only a pending Python error tells failure apart.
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
  // PyLong_AsUnsignedLongLong accepts only int objects, so others go through __index__ first; idx
  // keeps the new int alive until the conversion is done.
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

bool to_bool(PyObject* o) {
  if (!PyBool_Check(o)) raise_type_mismatch(o, "bool");
  // True and False are singletons, so comparing pointers is enough.
  return o == Py_True;
}

base::Bytes to_byte_sequence(PyObject* o) {
  if (PyBytes_Check(o)) {
    base::ByteView b = to_bytes(o);
    return base::Bytes(b.begin(), b.end());
  }
  if (PyByteArray_Check(o)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AsString(o));
    return base::Bytes(p, p + PyByteArray_Size(o));
  }
  return to_sequence<uint8_t>(o, [](PyObject* item) {
    uint64_t v = to_u64(item);
    // Without this check the cast would wrap 256 to 0; negative items already fail in to_u64.
    if (v > 255) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      throw_error_set();
    }
    return uint8_t(v);
  });
}

}  // namespace quorvane_py
