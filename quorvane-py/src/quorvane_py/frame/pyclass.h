// The class machinery shared by every Python class of the module.
//
// A class is described by a Spec type:
//   struct SparkleSpec {
//     using Value = quorvane::hv::Sparkle;   // the core value an object holds
//     static constexpr const char* kName = "Sparkle";
//     static constexpr const char* kDoc = "Sparkle(model, domain, pod)\n--\n\n...";
//     static constexpr bool kThreadBound = false;
//     static constexpr const char* kInternalName = "";  // names thread-binding failures
//     static std::vector<PyType_Slot> slots();          // tp_new, tp_repr, ...; methods, getset
//   };
// PyClass<Spec> then creates the type once per process ("builtins.<Name>", base object, not
// subclassable, no instance dict, no weak references), wraps values into objects, checks
// types and hands out shared or exclusive borrows that release themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/stop.h"
#include "quorvane_py/frame/args.h"
#include "quorvane_py/frame/errors.h"
#include "quorvane_py/frame/guard.h"
#include "quorvane_py/frame/py.h"

namespace quorvane_py {

// A small number unique to the calling thread, for thread-bound objects.
uint64_t current_thread_token();

// Creates a heap type from its pieces; returns a new reference or nullptr with an error set.
PyTypeObject* create_type_object(const char* name, const char* doc, int basicsize, std::vector<PyType_Slot> slots,
                                 bool instantiable);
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

  // The type object, created on first request and kept for the process.
  static PyTypeObject* type() {
    if (!type_) {
      std::vector<PyType_Slot> slots = Spec::slots();
      slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)});
      bool instantiable = false;
      for (const auto& s : slots) instantiable |= s.slot == Py_tp_new;
      PyTypeObject* t = create_type_object(Spec::kName, Spec::kDoc, int(sizeof(Object)), std::move(slots), instantiable);
      if (!t) raise_class_init_error(Spec::kName);
      type_ = t;
    }
    return type_;
  }

  static void add_to_module(PyObject* module);

  // A new object of this class (or of `t`) holding `v`.
  static PyObject* create(Value v) { return create_of_type(type_or_stop(), std::move(v)); }
  static PyObject* create_of_type(PyTypeObject* t, Value v) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
    PyObject* o = alloc(t, 0);
    if (!o) throw_error_set();
    auto* obj = reinterpret_cast<Object*>(o);
    new (&obj->value) Value(std::move(v));
    new (&obj->borrow) std::atomic<int64_t>(0);
    obj->thread = current_thread_token();
    return o;
  }

  static bool check(PyObject* o) { return type_ && PyObject_TypeCheck(o, type_); }

  // Type check with the frame's mismatch error.
  static Object* downcast(PyObject* o) {
    if (!check(o)) raise_type_mismatch(o, Spec::kName);
    return reinterpret_cast<Object*>(o);
  }

  class Shared {
   public:
    explicit Shared(Object* o) : o_(o) {}
    Shared(Shared&& s) noexcept : o_(std::exchange(s.o_, nullptr)) {}
    Shared(const Shared&) = delete;
    ~Shared() {
      if (o_) o_->borrow.store(o_->borrow.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
    const Value& operator*() const { return o_->value; }
    const Value* operator->() const { return &o_->value; }
    const Value& get() const { return o_->value; }

   private:
    Object* o_;
  };

  class Exclusive {
   public:
    explicit Exclusive(Object* o) : o_(o) {}
    Exclusive(Exclusive&& s) noexcept : o_(std::exchange(s.o_, nullptr)) {}
    Exclusive(const Exclusive&) = delete;
    ~Exclusive() {
      if (o_) o_->borrow.store(0, std::memory_order_relaxed);
    }
    Value& operator*() const { return o_->value; }
    Value* operator->() const { return &o_->value; }
    Value& get() const { return o_->value; }

   private:
    Object* o_;
  };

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

  // Type check and borrow of a function argument; failures carry the parameter's note.
  static Shared borrow_arg(PyObject* o, const char* param) {
    return quorvane_py::param(param, [&] { return borrow(reinterpret_cast<PyObject*>(downcast(o))); });
  }
  static Exclusive borrow_mut_arg(PyObject* o, const char* param) {
    return quorvane_py::param(param, [&] { return borrow_mut(reinterpret_cast<PyObject*>(downcast(o))); });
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
    guard_release([&] {
      auto* obj = reinterpret_cast<Object*>(o);
      bool release_value = true;
      if constexpr (Spec::kThreadBound) {
        if (current_thread_token() != obj->thread) {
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

  static inline PyTypeObject* type_ = nullptr;
};

}  // namespace quorvane_py

#include "quorvane_py/frame/module.h"

template <typename Spec>
void quorvane_py::PyClass<Spec>::add_to_module(PyObject* module) {
  PyTypeObject* t = type();
  module_add_object(module, Spec::kName, reinterpret_cast<PyObject*>(t));
}
