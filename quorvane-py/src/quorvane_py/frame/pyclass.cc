/*
 * Holds the parts of the class machinery that do not depend on a Spec, so the PyClass template can
 * call them for every class. create_type_object assembles the slots and creates the heap type; the
 * rest are thread tokens and the failure paths for type creation, borrows and thread binding.
 */
#include "quorvane_py/frame/pyclass.h"

#include <fmt/format.h>

namespace quorvane_py {

uint64_t current_thread_token() {
  static std::atomic<uint64_t> next{1};
  // Each thread draws its number on its first call and keeps it: the first gets 1, the next 2.
  // Numbers are not handed out again after a thread ends.
  thread_local uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

PyTypeObject* create_type_object(const char* name, int basicsize, ClassItems items, std::vector<PyType_Slot> own,
                                 bool garbage_collected) {
  // The interpreter copies the name and the documentation while creating the type.
  std::string full_name = std::string("builtins.") + name;
  std::string doc = items.doc;
  std::vector<PyType_Slot> slots = std::move(items.slots);
  bool instantiable = items.constructor.slot.pfunc != nullptr;
  if (instantiable) {
    // The interpreter splits the text at the "--" line and exposes the first part as
    // `__text_signature__`.
    doc = fmt::format("{}\n--\n\n{}", items.constructor.text_signature, items.doc);
    slots.push_back(items.constructor.slot);
  }
  if (items.methods) slots.push_back({Py_tp_methods, items.methods});
  if (items.properties) slots.push_back({Py_tp_getset, items.properties});
  slots.insert(slots.end(), own.begin(), own.end());
  // The slot points into `doc`, so the string must not change from here until the type is created.
  slots.push_back({Py_tp_doc, doc.data()});
  // The zero slot ends the table and must come last.
  slots.push_back({0, nullptr});
  PyType_Spec spec{};
  spec.name = full_name.c_str();
  spec.basicsize = basicsize;
  spec.itemsize = 0;
  spec.flags = Py_TPFLAGS_DEFAULT | (instantiable ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION) |
               (garbage_collected ? Py_TPFLAGS_HAVE_GC : 0);
  spec.slots = slots.data();
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

void raise_class_init_error(const char* name) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text = std::string("An error occurred while initializing class ") + name;
  PyObject* err = PyObject_CallFunction(PyExc_RuntimeError, "s", text.c_str());
  // Python then shows the pending error as the direct cause of the RuntimeError.
  if (err && value) PyException_SetCause(err, value);  // steals value
  else Py_XDECREF(value);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  // If building the RuntimeError failed, the error from that call stays set and is what the caller
  // sees.
  if (err) {
    PyErr_SetObject(PyExc_RuntimeError, err);
    Py_DECREF(err);
  }
  throw_error_set();
}

void raise_already_borrowed() { raise(PyExc_RuntimeError, "Already borrowed"); }
void raise_already_mutably_borrowed() { raise(PyExc_RuntimeError, "Already mutably borrowed"); }

void stop_unsendable(const char* internal_name, uint64_t owner, uint64_t current) {
  base::stop(fmt::format("{} is unsendable, but sent to another thread (created on thread {}, used on thread {})",
                         internal_name, owner, current));
}

void report_dropped_on_other_thread(const char* internal_name) {
  std::string text = std::string(internal_name) + " is unsendable, but is being dropped on another thread";
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  // Runs during deallocation, where no caller can receive an exception, so the error is handed to
  // the hook, which also clears it.
  PyErr_WriteUnraisable(nullptr);
}

}  // namespace quorvane_py
