// Argument binding by a static signature, with the interpreter's standard error texts, and the
// scalar converters every body shares.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "quorvane_py/frame/errors.h"
#include "quorvane_py/frame/py.h"

namespace quorvane_py {

// What a callable accepts: named positional-or-keyword parameters (the first `required` of
// them required), an optional `*varargs` collector, then keyword-only parameters (optional).
struct Signature {
  const char* name;             // Python name; "__new__" for constructors
  const char* cls;              // class name, or nullptr for module functions
  std::initializer_list<const char*> params;
  size_t required;
  const char* varargs = nullptr;
  std::initializer_list<const char*> kwonly = {};
  // Keyword-only parameters that must be given (rare).
  size_t kwonly_required = 0;

  std::string display_name() const;  // "Class.method()" or "function()"
};

// The arguments of one call, bound to a signature. Views stay valid for the call only.
class BoundArgs {
 public:
  static constexpr size_t kMaxSlots = 12;
  // The named parameter or keyword-only parameter at `i` (named first), or nullptr if absent.
  PyObject* get(size_t i) const { return slots_[i]; }
  // Like get(), but an explicit None counts as absent.
  PyObject* opt(size_t i) const { return slots_[i] == Py_None ? nullptr : slots_[i]; }
  PyObject* operator[](size_t i) const { return slots_[i]; }
  // The surplus positional arguments collected by `*varargs`.
  std::span<PyObject* const> rest() const { return rest_; }

 private:
  friend BoundArgs bind_fast(const Signature&, PyObject* const*, Py_ssize_t, PyObject*);
  friend BoundArgs bind_tuple(const Signature&, PyObject*, PyObject*);
  PyObject* slots_[kMaxSlots] = {};
  std::span<PyObject* const> rest_;
  std::vector<PyObject*> rest_storage_;
};

// Binds vectorcall-style arguments (METH_FASTCALL | METH_KEYWORDS). Throws PyErrorSet with a
// TypeError on a binding failure.
BoundArgs bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Binds a tuple and an optional dict (constructors).
BoundArgs bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs);

// Scalar conversions. Each throws PyErrorSet with the interpreter's exception on failure.
int32_t to_i32(PyObject* o);
int64_t to_i64(PyObject* o);
uint64_t to_u64(PyObject* o);
uint32_t to_u32(PyObject* o);
double to_f64(PyObject* o);
// UTF-8 text of a str; the view lives as long as the object.
std::string_view to_text(PyObject* o);
// Bytes of a bytes object (bytearray refused); the view lives as long as the object.
base::ByteView to_bytes(PyObject* o);

// Runs a scalar conversion of the parameter `name`, adding the note "while processing 'name'"
// to its exception on failure.
template <typename F>
auto param(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PyErrorSet&) {
    add_param_note(name);
    throw;
  }
}

inline int32_t arg_i32(PyObject* o, const char* name) { return param(name, [&] { return to_i32(o); }); }
inline int64_t arg_i64(PyObject* o, const char* name) { return param(name, [&] { return to_i64(o); }); }
inline uint64_t arg_u64(PyObject* o, const char* name) { return param(name, [&] { return to_u64(o); }); }
inline uint32_t arg_u32(PyObject* o, const char* name) { return param(name, [&] { return to_u32(o); }); }
inline double arg_f64(PyObject* o, const char* name) { return param(name, [&] { return to_f64(o); }); }
inline std::string_view arg_text(PyObject* o, const char* name) { return param(name, [&] { return to_text(o); }); }
inline base::ByteView arg_bytes(PyObject* o, const char* name) { return param(name, [&] { return to_bytes(o); }); }

// Converts a sequence (not a str) item by item with `item`.
template <typename T, typename F>
std::vector<T> to_sequence(PyObject* o, F&& item) {
  if (PyUnicode_Check(o)) raise_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) raise_type_mismatch(o, "Sequence");
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw_error_set();
  std::vector<T> out;
  out.reserve(size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref it = Ref::steal(PySequence_GetItem(o, i));
    out.push_back(item(it.get()));
  }
  return out;
}

// New Python values.
inline PyObject* new_int(int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* new_uint(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* new_bool(bool v) { return PyBool_FromLong(v); }
inline PyObject* new_float(double v) { return PyFloat_FromDouble(v); }
inline PyObject* new_text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size())); }
inline PyObject* new_bytes(base::ByteView b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), Py_ssize_t(b.size()));
}
inline PyObject* none() { Py_RETURN_NONE; }

}  // namespace quorvane_py
