// Bindings: from a body whose Args name its text signature to the interpreter's records.
//
// A body is a plain function that returns a new reference and signals failure by throwing
// (PyErrorSet after setting a Python error, or a stop):
//
//   PyObject* from_id(PyObject*, const Args<"from_id(id)">& a) { ... a.get<uint64_t>("id") ... }
//   PyObject* domain_new(PyTypeObject* t, const Args<"Domain(name)">& a) { ... }
//
// Its table row is made from that one declaration: the Python name, the documentation that
// begins with the text signature line ("from_id(id)\n--\n\n" + doc), the calling convention
// (METH_NOARGS when the signature takes nothing, METH_FASTCALL | METH_KEYWORDS otherwise) and,
// inside a class, METH_STATIC when the signature has no `$self`:
//
//   def<from_id, "Construct a Domain ...">()                   // module function
//   PyClass<DomainSpec>::def<from_id, "Construct ...">()         // method or static method
//   PyClass<DomainSpec>::constructor<domain_new>()               // the class's __new__
//
// Every entry runs its body inside the entry guard.
#pragma once

#include <string_view>
#include <type_traits>

#include "quorvane_py/frame/args.h"
#include "quorvane_py/frame/guard.h"
#include "quorvane_py/frame/py.h"
#include "quorvane_py/frame/signature.h"

namespace quorvane_py {

// The owner of module functions (no class).
struct NoClass {
  static constexpr const char* kName = nullptr;
};

namespace entry_detail {

template <typename F>
struct BodyTraits;
template <FixedString S>
struct BodyTraits<PyObject* (*)(PyObject*, const Args<S>&)> {
  static constexpr FixedString kText = S;
  using ArgsType = Args<S>;
};
template <FixedString S>
struct BodyTraits<PyObject* (*)(PyTypeObject*, const Args<S>&)> {
  static constexpr FixedString kText = S;
  using ArgsType = Args<S>;
};

template <auto F>
using ArgsOf = typename BodyTraits<decltype(F)>::ArgsType;

template <auto F, typename Owner, bool kConstructor = false>
inline constexpr Callee kCallee{&ArgsOf<F>::kSignature, Owner::kName, kConstructor};

template <auto F, typename Owner>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    ArgsOf<F> a;
    a.bind(kCallee<F, Owner>, args, nargs, kwnames);
    return F(self, a);
  });
}

template <auto F>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guard([&] { return F(self, ArgsOf<F>{}); });
}

template <auto F, typename Owner>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    ArgsOf<F> a;
    a.bind(kCallee<F, Owner, true>, args, kwargs);
    return F(type, a);
  });
}

// Slot bodies keep the interpreter's own C signature; the entry adds the guard, which turns a
// failure into the slot's failure value (nullptr or -1).
template <typename Sig>
struct SlotEntry;
template <typename R, typename... A>
struct SlotEntry<R (*)(A...)> {
  template <R (*F)(A...)>
  static R call(A... args) {
    if constexpr (std::is_pointer_v<R>) return guard_call<R>(nullptr, [&] { return F(args...); });
    else return guard_call<R>(R(-1), [&] { return F(args...); });
  }
};

template <typename Fn>
inline PyCFunction as_cfunction(Fn* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

template <auto F, FixedString Doc, typename Owner>
PyMethodDef method_row() {
  using Traits = BodyTraits<decltype(F)>;
  constexpr const SignatureInfo& sig = ArgsOf<F>::kSignature;
  constexpr bool in_class = !std::is_same_v<Owner, NoClass>;
  static_assert(in_class || !sig.self, "a module function has no $self");
  constexpr int kStatic = in_class && !sig.self ? METH_STATIC : 0;
  const char* doc = Joined<Traits::kText, "\n--\n\n", Doc>::value.data();
  const char* name = NameOf<Traits::kText>::value.data();
  if constexpr (sig.takes_nothing())
    return {name, as_cfunction(&noargs_entry<F>), METH_NOARGS | kStatic, doc};
  else
    return {name, as_cfunction(&fast_entry<F, Owner>), METH_FASTCALL | METH_KEYWORDS | kStatic, doc};
}

}  // namespace entry_detail

// A module function's row: Python name, entry, convention and documentation from the body.
template <auto F, FixedString Doc>
PyMethodDef def() {
  return entry_detail::method_row<F, Doc, NoClass>();
}

// A slot entry guarded for `F`, whose type is the slot's C signature (unaryfunc,
// binaryfunc, richcmpfunc, lenfunc, getiterfunc, iternextfunc, ...).
template <int Slot, auto F>
PyType_Slot slot() {
  return {Slot, reinterpret_cast<void*>(&entry_detail::SlotEntry<decltype(F)>::template call<F>)};
}

// A read-only property: `F` takes the object and returns the value.
template <PyObject* (*F)(PyObject*)>
PyGetSetDef property(const char* name, const char* doc) {
  return {name, [](PyObject* self, void*) { return guard([&] { return F(self); }); }, nullptr, doc, nullptr};
}

// Table ends.
inline constexpr PyMethodDef kMethodsEnd = {nullptr, nullptr, 0, nullptr};
inline constexpr PyGetSetDef kPropertiesEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace quorvane_py
