// Argument binding by a signature read when compiling, with the interpreter's standard error
// texts; the scalar converters every body shares; Args, through which a body reads its
// parameters by name.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/stop.h"
#include "quorvane_py/frame/errors.h"
#include "quorvane_py/frame/py.h"
#include "quorvane_py/frame/signature.h"

namespace quorvane_py {

// Who is being called, for the binder's error texts.
struct Callee {
  const SignatureInfo* signature;
  const char* cls;   // class name, or nullptr for module functions
  bool constructor;  // called as the class: shown as "Class.__new__()"

  // "Class.method()", "Class.__new__()" or "function()".
  std::string display_name() const;
};

// Binds vectorcall-style arguments (METH_FASTCALL | METH_KEYWORDS) into `slots` (the signature's
// count, all null on entry) and `rest` (the surplus positional arguments, for a `*name`
// collector). Throws PyErrorSet with the interpreter's TypeError texts on a binding failure.
void bind_fast_args(const Callee& callee, PyObject** slots, std::span<PyObject* const>* rest, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames);
// Binds a tuple and an optional dict (constructors); the surplus positional arguments are
// copied into `rest`, which may be null when the signature has no `*name` collector.
void bind_tuple_args(const Callee& callee, PyObject** slots, std::vector<PyObject*>* rest, PyObject* args,
                     PyObject* kwargs);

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
// A `bool` object (an int is refused with the instance error for 'bool').
bool to_bool(PyObject* o);
// Byte-sequence extraction: a copy of the bytes of a bytes or bytearray object, or of any
// sequence but a str whose items are integers 0 to 255 (an item outside that range raises
// OverflowError, a str the sequence conversion's TypeError).
base::Bytes to_byte_sequence(PyObject* o);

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
inline bool arg_bool(PyObject* o, const char* name) { return param(name, [&] { return to_bool(o); }); }
inline base::Bytes arg_byte_sequence(PyObject* o, const char* name) {
  return param(name, [&] { return to_byte_sequence(o); });
}

// The most items a sequence conversion reserves room for ahead: a sequence's length comes from
// its own __len__, which may say anything; beyond this the list grows as items arrive.
inline constexpr size_t kSequenceReserveCap = 1024;

// Converts a sequence (not a str) item by item with `item`, asking for items 0 to len - 1; an
// item that cannot be had raises the sequence's own error.
template <typename T, typename F>
std::vector<T> to_sequence(PyObject* o, F&& item) {
  if (PyUnicode_Check(o)) raise_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) raise_type_mismatch(o, "Sequence");
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw_error_set();
  std::vector<T> out;
  out.reserve(std::min(size_t(n), kSequenceReserveCap));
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

// A parameter argument together with its name, for conversions that note the name on failure.
struct NamedArg {
  PyObject* object;
  const char* name;
};

// Converts a parameter's argument to T by the scalar rules above (with the parameter's note).
template <typename T>
T convert_param(PyObject* o, const char* name) {
  if constexpr (std::is_same_v<T, int32_t>) return arg_i32(o, name);
  else if constexpr (std::is_same_v<T, int64_t>) return arg_i64(o, name);
  else if constexpr (std::is_same_v<T, uint32_t>) return arg_u32(o, name);
  else if constexpr (std::is_same_v<T, uint64_t>) return arg_u64(o, name);
  else if constexpr (std::is_same_v<T, double>) return arg_f64(o, name);
  else if constexpr (std::is_same_v<T, std::string_view>) return arg_text(o, name);
  else if constexpr (std::is_same_v<T, base::ByteView>) return arg_bytes(o, name);
  else if constexpr (std::is_same_v<T, bool>) return arg_bool(o, name);
  else if constexpr (std::is_same_v<T, base::Bytes>) return arg_byte_sequence(o, name);
  else static_assert(sizeof(T) == 0, "no scalar conversion for this type");
}

// The arguments of one call of the callable whose text signature is S, bound by the entry
// before the body runs. A body names its parameters as they are written in S; a name that S
// does not declare fails to compile. Views stay valid for the call only.
//
//   PyObject* power(PyObject* self, const Args<"power($self, numerator, denominator=1)">& a) {
//     int64_t numerator = a.get<int64_t>("numerator");
//     int64_t denominator = a.get<int64_t>("denominator");  // 1 when left out
//     ...
template <FixedString S>
class Args {
 public:
  static constexpr const SignatureInfo& kSignature = SignatureOf<S>::value;

  // A parameter of S, found by name when compiling.
  class Name {
   public:
    template <size_t N>
    consteval Name(const char (&name)[N]) : slot_(kSignature.slot_of({name, N - 1})), name_(name) {
      if (slot_ == kNoParam) no_parameter_of_this_name_in_the_signature();
    }
    constexpr size_t slot() const { return slot_; }
    constexpr const char* name() const { return name_; }

   private:
    static void no_parameter_of_this_name_in_the_signature() {}
    size_t slot_;
    const char* name_;
  };

  // A parameter that always has a value: required, or with an integer default.
  class Valued : public Name {
   public:
    template <size_t N>
    consteval Valued(const char (&name)[N]) : Name(name) {
      DefaultKind k = kSignature.params[this->slot()].default_kind;
      if (k != DefaultKind::kRequired && k != DefaultKind::kInteger) parameter_may_be_absent_use_get_opt();
    }

   private:
    static void parameter_may_be_absent_use_get_opt() {}
  };

  // The argument given for the parameter, or nullptr when the call left it out.
  PyObject* operator[](Name p) const { return slots_[p.slot()]; }
  // Like operator[], but an explicit None counts as left out.
  PyObject* opt(Name p) const {
    PyObject* o = slots_[p.slot()];
    return o == Py_None ? nullptr : o;
  }
  NamedArg arg(Name p) const { return {slots_[p.slot()], p.name()}; }

  // The argument converted to T (int32_t, int64_t, uint32_t, uint64_t, double, bool,
  // std::string_view, base::ByteView, base::Bytes for a byte sequence); a left-out parameter
  // gives its integer default.
  template <typename T>
  T get(Valued p) const {
    PyObject* o = slots_[p.slot()];
    if (o) return convert_param<T>(o, p.name());
    if constexpr (std::is_arithmetic_v<T>) return T(kSignature.params[p.slot()].default_integer);
    else base::stop("a parameter without a value read as text");
  }
  // The argument converted to T, or `fallback` when it was left out (None is converted like any
  // other value: `flag=False` refuses None).
  template <typename T>
  T get_or(Name p, T fallback) const {
    if (PyObject* o = slots_[p.slot()]) return convert_param<T>(o, p.name());
    return fallback;
  }
  // The argument converted to T, or nothing when it was left out or is None.
  template <typename T>
  std::optional<T> get_opt(Name p) const {
    if (PyObject* o = opt(p)) return convert_param<T>(o, p.name());
    return std::nullopt;
  }

  // The surplus positional arguments collected by the `*name` parameter.
  std::span<PyObject* const> rest() const
    requires(kSignature.varargs)
  {
    return rest_;
  }

  // Binding, done by the entry adapters.
  void bind(const Callee& c, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr const SignatureInfo& sig = kSignature;
    if constexpr (!sig.varargs && !sig.keyword_required()) {
      // The common call: positional arguments only, as many as the signature takes.
      if (!kwnames && size_t(nargs) >= sig.required && size_t(nargs) <= sig.positional) {
        for (size_t i = 0; i < size_t(nargs); ++i) slots_[i] = args[i];
        return;
      }
    }
    bind_fast_args(c, slots_.data(), &rest_, args, nargs, kwnames);
  }
  void bind(const Callee& c, PyObject* args, PyObject* kwargs) {
    if constexpr (kSignature.varargs) {
      bind_tuple_args(c, slots_.data(), &rest_storage_, args, kwargs);
      rest_ = rest_storage_;
    } else {
      bind_tuple_args(c, slots_.data(), nullptr, args, kwargs);
    }
  }

 private:
  struct NoStorage {};
  std::array<PyObject*, kSignature.count> slots_{};
  std::span<PyObject* const> rest_;
  [[no_unique_address]] std::conditional_t<kSignature.varargs, std::vector<PyObject*>, NoStorage> rest_storage_;
};

}  // namespace quorvane_py
