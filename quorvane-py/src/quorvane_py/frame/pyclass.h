// The class machinery shared by every Python class of the module.
//
// A class is described by a Spec type that states only what differs from ClassDefaults:
//   struct DomainSpec : ClassDefaults {
//     using Value = quorvane::hv::Domain;           // the core value an object holds
//     static constexpr const char* kName = "Domain";
//     static ClassItems items();                     // documentation, constructor, methods, slots
//   };
// PyClass<Spec> then creates the type once per process ("builtins.<Name>", base object, not
// subclassable, no instance dict, no weak references, not instantiable without a
// constructor), wraps values into objects, checks types and hands out shared or exclusive
// borrows that give themselves back.
//
// A class whose values hold Python references also declares
//   static int traverse(const Value&, visitproc, void*);  // Py_VISIT each reference
//   static void clear(Value&);                            // drop each reference
// and so takes part in the interpreter's garbage collection: a reference cycle through its
// objects is collected. `clear` may run on any thread that holds the interpreter lock and
// must touch nothing but those references.
//
// An object of a thread-bound class released on another thread is reported through the
// interpreter's unraisable-error hook (RuntimeError "<internal name> is unsendable, but is
// being dropped on another thread") and its value is never released. A class whose values hold
// something that must go back all the same (a store's lock, which would otherwise refuse every
// later write) declares
//   static void release_off_thread(Value&) noexcept;  // give back what any thread may
// which then runs, on the releasing thread, before the report.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/stop.h"
#include "quorvane_py/frame/args.h"
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/frame/errors.h"
#include "quorvane_py/frame/guard.h"
#include "quorvane_py/frame/py.h"

namespace quorvane_py {

// What a class has unless its Spec says otherwise.
struct ClassDefaults {
  // Objects may be used and released only on the thread that created them.
  static constexpr bool kThreadBound = false;
  // Names the class in thread-binding failures ("quorvane_rs::memory::PySelector").
  static constexpr const char* kInternalName = "";
};

// A class's `__new__`: its slot and its text signature, which opens the class documentation.
struct Constructor {
  PyType_Slot slot{0, nullptr};
  std::string_view text_signature;
};

// The members of a class for its type specification. Tables are static and end with
// kMethodsEnd / kPropertiesEnd.
struct ClassItems {
  const char* doc;                    // the documentation after the text signature block
  Constructor constructor{};          // none: Python code cannot create objects
  PyMethodDef* methods = nullptr;     // methods and static methods (PyClass::def)
  PyGetSetDef* properties = nullptr;  // read-only properties (property)
  std::vector<PyType_Slot> slots{};   // special methods (slot<Py_tp_repr, f>(), ...)
};

template <typename Spec>
concept HoldsPythonReferences = requires(typename Spec::Value& v, visitproc visit, void* arg) {
  { Spec::traverse(std::as_const(v), visit, arg) } -> std::same_as<int>;
  Spec::clear(v);
};

template <typename Spec>
concept ReleasesOffThread = requires(typename Spec::Value& v) {
  { Spec::release_off_thread(v) } noexcept;
};

// A small number unique to the calling thread, for thread-bound objects.
uint64_t current_thread_token();

// Creates a heap type from its pieces; returns a new reference or nullptr with an error set.
PyTypeObject* create_type_object(const char* name, int basicsize, ClassItems items, std::vector<PyType_Slot> own,
                                 bool garbage_collected);
// Raises RuntimeError "An error occurred while initializing class <name>" from the pending error.
[[noreturn]] void raise_class_init_error(const char* name);
[[noreturn]] void raise_already_borrowed();
[[noreturn]] void raise_already_mutably_borrowed();
[[noreturn]] void stop_unsendable(const char* internal_name, uint64_t owner, uint64_t current);
void report_dropped_on_other_thread(const char* internal_name);

template <typename Spec>
class PyClass {
 public:
  using Value = typename Spec::Value;

  struct Object {
    PyObject_HEAD
    Value value;
    // 0 free, n > 0 shared borrows, -1 exclusive. Borrows are taken and given back only with
    // the interpreter lock held, so plain atomic loads and stores never race.
    std::atomic<int64_t> borrow;
    uint64_t thread;              // creating thread, checked for thread-bound classes
  };

  static constexpr bool kGarbageCollected = HoldsPythonReferences<Spec>;
  static_assert(Spec::kThreadBound || !ReleasesOffThread<Spec>, "only thread-bound objects leave values unreleased");

  // The type object, created on first request and kept for the process.
  static PyTypeObject* type() {
    if (!type_) {
      std::vector<PyType_Slot> own = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)}};
      if constexpr (kGarbageCollected) {
        own.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse)});
        own.push_back({Py_tp_clear, reinterpret_cast<void*>(&clear)});
      }
      PyTypeObject* t = create_type_object(Spec::kName, int(sizeof(Object)), Spec::items(), std::move(own),
                                           kGarbageCollected);
      if (!t) raise_class_init_error(Spec::kName);
      type_ = t;
    }
    return type_;
  }

  static void add_to_module(PyObject* module);

  // Table rows of this class's methods and its constructor (see entry.h).
  template <auto F, FixedString Doc>
  static PyMethodDef def() {
    return entry_detail::method_row<F, Doc, Spec>();
  }
  template <auto F>
  static Constructor constructor() {
    constexpr const SignatureInfo& sig = entry_detail::ArgsOf<F>::kSignature;
    static_assert(!sig.self, "a constructor has no $self");
    static_assert(sig.name == std::string_view(Spec::kName), "a constructor's signature is named for its class");
    return {{Py_tp_new, reinterpret_cast<void*>(&entry_detail::new_entry<F, Spec>)}, sig.text};
  }

  // A new object of this class (or of `t`) holding `v`.
  static PyObject* create(Value v) { return create_of_type(type_or_stop(), std::move(v)); }
  static PyObject* create_of_type(PyTypeObject* t, Value v) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
    PyObject* o = alloc(t, 0);
    if (!o) throw_error_set();
    // The collector must not see the object before its value exists.
    if constexpr (kGarbageCollected) PyObject_GC_UnTrack(o);
    auto* obj = reinterpret_cast<Object*>(o);
    new (&obj->value) Value(std::move(v));
    new (&obj->borrow) std::atomic<int64_t>(0);
    obj->thread = current_thread_token();
    if constexpr (kGarbageCollected) PyObject_GC_Track(o);
    return o;
  }

  static bool check(PyObject* o) { return type_ && PyObject_TypeCheck(o, type_); }
  // Whether `o` is of exactly this class: a pointer comparison, without check's walk of the
  // subtypes when it is not.
  static bool is_exact(PyObject* o) { return type_ && Py_TYPE(o) == type_; }

  // Type check with the frame's mismatch error.
  static Object* downcast(PyObject* o) {
    if (!check(o)) raise_type_mismatch(o, Spec::kName);
    return reinterpret_cast<Object*>(o);
  }

  // A borrow of an object's value, given back when it goes: shared (read only) or exclusive.
  template <bool kExclusive>
  class Borrow {
   public:
    using Access = std::conditional_t<kExclusive, Value, const Value>;
    explicit Borrow(Object* o) : o_(o) {}
    Borrow(Borrow&& b) noexcept : o_(std::exchange(b.o_, nullptr)) {}
    Borrow(const Borrow&) = delete;
    ~Borrow() {
      if (!o_) return;
      int64_t rest = kExclusive ? 0 : o_->borrow.load(std::memory_order_relaxed) - 1;
      o_->borrow.store(rest, std::memory_order_relaxed);
    }
    Access& operator*() const { return o_->value; }
    Access* operator->() const { return &o_->value; }
    Access& get() const { return o_->value; }

   private:
    Object* o_;
  };
  using Shared = Borrow<false>;
  using Exclusive = Borrow<true>;

  // Shared borrow; the object must already be of this class (e.g. `self`).
  static Shared borrow(PyObject* o) {
    Object* obj = reinterpret_cast<Object*>(o);
    check_thread(obj);
    int64_t cur = obj->borrow.load(std::memory_order_relaxed);
    if (cur < 0) raise_already_mutably_borrowed();
    obj->borrow.store(cur + 1, std::memory_order_relaxed);
    return Shared(obj);
  }

  static Exclusive borrow_mut(PyObject* o) {
    Object* obj = reinterpret_cast<Object*>(o);
    check_thread(obj);
    if (obj->borrow.load(std::memory_order_relaxed) != 0) raise_already_borrowed();
    obj->borrow.store(-1, std::memory_order_relaxed);
    return Exclusive(obj);
  }

  // A shared borrow that fails quietly (exclusively borrowed or another class).
  static std::optional<Shared> try_borrow(PyObject* o) {
    if (!check(o)) return std::nullopt;
    Object* obj = reinterpret_cast<Object*>(o);
    check_thread(obj);
    int64_t cur = obj->borrow.load(std::memory_order_relaxed);
    if (cur < 0) return std::nullopt;
    obj->borrow.store(cur + 1, std::memory_order_relaxed);
    return Shared(obj);
  }

  // Type check and borrow of a parameter's argument (Args::arg); failures carry the
  // parameter's note.
  static Shared borrow_arg(NamedArg a) {
    return quorvane_py::param(a.name, [&] { return borrow(reinterpret_cast<PyObject*>(downcast(a.object))); });
  }
  static Exclusive borrow_mut_arg(NamedArg a) {
    return quorvane_py::param(a.name, [&] { return borrow_mut(reinterpret_cast<PyObject*>(downcast(a.object))); });
  }

 private:
  static PyTypeObject* type_or_stop() {
    if (type_) return type_;
    try {
      return type();
    } catch (const PyErrorSet&) {
      PyErr_WriteUnraisable(nullptr);
      base::stop(fmt::format("failed to create type object for `{}`", Spec::kName));
    }
  }

  static void check_thread(Object* obj) {
    if constexpr (Spec::kThreadBound) {
      uint64_t cur = current_thread_token();
      if (cur != obj->thread) stop_unsendable(Spec::kInternalName, obj->thread, cur);
    }
  }

  static void dealloc(PyObject* o) {
    if constexpr (kGarbageCollected) PyObject_GC_UnTrack(o);
    guard_release([&] {
      auto* obj = reinterpret_cast<Object*>(o);
      bool release_value = true;
      if constexpr (Spec::kThreadBound) {
        if (current_thread_token() != obj->thread) {
          if constexpr (ReleasesOffThread<Spec>) Spec::release_off_thread(obj->value);
          report_dropped_on_other_thread(Spec::kInternalName);
          release_value = false;  // the value must not be touched off its thread; it leaks
        }
      }
      if (release_value) obj->value.~Value();
      PyTypeObject* t = Py_TYPE(o);
      auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(t, Py_tp_free));
      free_fn(o);
      Py_DECREF(t);
    });
  }

  static int traverse(PyObject* o, visitproc visit, void* arg) {
    // Instances of heap types hold a reference to their type.
    Py_VISIT(Py_TYPE(o));
    return Spec::traverse(std::as_const(reinterpret_cast<Object*>(o)->value), visit, arg);
  }

  static int clear(PyObject* o) {
    guard_release([&] { Spec::clear(reinterpret_cast<Object*>(o)->value); });
    return 0;
  }

  static inline PyTypeObject* type_ = nullptr;
};

}  // namespace quorvane_py

#include "quorvane_py/frame/module.h"

template <typename Spec>
void quorvane_py::PyClass<Spec>::add_to_module(PyObject* module) {
  PyTypeObject* t = type();
  module_add_object(module, Spec::kName, reinterpret_cast<PyObject*>(t));
}
