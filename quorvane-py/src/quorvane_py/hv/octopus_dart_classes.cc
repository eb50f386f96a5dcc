// Octopus (a key-value map of hypervectors) and Dart (a directed link from a tail to a head).
#include <fmt/format.h>

#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/common_methods.h"
#include "quorvane_py/hv/convert.h"
#include "quorvane_py/hv/hyper_binary_classes.h"
#include "quorvane_py/hv/identity_classes.h"
#include "quorvane/hv/display.h"

namespace quorvane_py {

using quorvane::hv::Dart;
using quorvane::hv::HyperBinaryKind;
using quorvane::hv::Octopus;
using quorvane::hv::Pod;

namespace {

// ---- Octopus

// Every element of the iterable `keys`, in order, as a Pod.
std::vector<Pod> extract_keys(PyObject* keys) {
  // Any iterable will do, a generator included. A plain str is iterable too: "ab" gives two Pods,
  // one for "a" and one for "b", and not a single key.
  Ref it = Ref::steal(PyObject_GetIter(keys));
  std::vector<Pod> out;
  while (Ref item = Ref::steal_or_null(PyIter_Next(it.get()))) out.push_back(extract_pod_arg(item.get()));
  // PyIter_Next returns null both at the end and on failure. Without this test, a generator that
  // raises after two items would pass for a complete list of two keys.
  if (PyErr_Occurred()) throw_error_set();
  return out;
}

PyObject* octopus_new(PyTypeObject*, const Args<"Octopus(seed, keys, *values)">& a) {
  // The arguments are converted in the order seed, keys, values, so when several are wrong the
  // error is about the earliest. Octopus::from_members runs only after the three conversions and
  // takes their results by move.
  quorvane::hv::Seed128 seed = extract_seed128_arg(a["seed"]);
  std::vector<Pod> keys = extract_keys(a["keys"]);
  std::vector<HyperBinaryKind> values = extract_hyper_binaries(a.rest());
  return into_py(Octopus::from_members(std::move(seed), std::move(keys), std::move(values)));
}

PyObject* octopus_keys(PyObject* self, const Args<"keys($self)">&) {
  // `keys` below is a reference into the borrowed value, so this borrow has to stay in scope until
  // the list is filled.
  auto v = PyOctopus::borrow(self);
  const std::vector<Pod>& keys = OctopusSpec::core(*v).keys;
  Ref list = Ref::steal(PyList_New(Py_ssize_t(keys.size())));
  // PyList_SetItem takes over the reference to the new Pod, so nothing is released here. The list
  // starts with empty slots, and each index has to be filled before the list reaches Python.
  for (size_t i = 0; i < keys.size(); ++i) PyList_SetItem(list.get(), Py_ssize_t(i), PyPod::create(keys[i]));
  return list.release();
}

PyObject* octopus_count(PyObject* self, const Args<"count($self)">&) {
  return new_uint(OctopusSpec::core(*PyOctopus::borrow(self)).values.size());
}

PyObject* octopus_value_by_key(PyObject* self, const Args<"value_by_key($self, key)">& a) {
  auto v = PyOctopus::borrow(self);
  // The lookup uses the converted Pod, so a str or int is turned into a key in the same way as the
  // constructor's keys are.
  Pod key = extract_pod_arg(a["key"]);
  const HyperBinaryKind* found = OctopusSpec::core(*v).value_by_key(key);
  // A null pointer means that the key is absent. The message shows the converted key, not the
  // argument as the caller wrote it.
  if (!found) raise_value_error("key not found: " + quorvane::hv::to_display(key));
  // `found` points into the Octopus that `v` holds, so Python is given the result of detached()
  // and not the pointer.
  return into_py(found->detached());
}

// ---- Dart

PyObject* dart_new(PyTypeObject*, const Args<"Dart(seed, tail, head)">& a) {
  quorvane::hv::Seed128 seed = extract_seed128_arg(a["seed"]);
  // Both ends are converted before the tail is tested for an inverse, so a head of the wrong type
  // is reported ahead of a tail that can't be inverted. The test has to come before the last
  // statement, which moves `tail` away. The head is not tested.
  HyperBinaryKind tail = extract_hyper_binary(a["tail"]);
  HyperBinaryKind head = extract_hyper_binary(a["head"]);
  check_invertible(tail);  // the Dart's content binds the tail's inverse
  return into_py(Dart::from_tail_head(std::move(seed), std::move(tail), std::move(head)));
}

PyObject* dart_tail(PyObject* self, const Args<"tail($self)">&) {
  // The temporary borrow lives until the end of the full expression, which covers the work of
  // detached() and into_py. If this is split into several statements, the borrow needs a name, as
  // in octopus_keys.
  return into_py(DartSpec::core(*PyDart::borrow(self)).tail().detached());
}

PyObject* dart_head(PyObject* self, const Args<"head($self)">&) {
  return into_py(DartSpec::core(*PyDart::borrow(self)).head().detached());
}

// Python reads the table up to kMethodsEnd, so a new method must be placed before that entry.
PyMethodDef kOctopusMethods[] = {
    PyOctopus::def<octopus_keys,
                   "Return the list of keys in this Octopus.\n\n"
                   "Returns:\n    list[Pod]: keys in their original order.\n">(),
    PyOctopus::def<octopus_count,
                   "Return the number of key-value pairs in this Octopus.\n\n"
                   "Returns:\n    int: pair count.\n">(),
    PyOctopus::def<octopus_value_by_key,
                   "Return the value associated with `key`.\n\n"
                   "Args:\n    key (Pod | str | int | Prewired): The key to look up; non-Pod values are\n"
                   "        converted polymorphically.\n\n"
                   "Returns:\n    HyperBinary: the value bound to the key.\n\n"
                   "Raises:\n    ValueError: If the key is not present in this Octopus.\n">(),
    kMethodsEnd,
};

// The dashes are written as escaped UTF-8 bytes. A hex escape takes in every hex digit that
// follows it, so the space after \x94 also marks where the escape ends.
PyMethodDef kDartMethods[] = {
    PyDart::def<dart_tail, "Return the tail hypervector \xe2\x80\x94 where the dart starts.\n">(),
    PyDart::def<dart_head, "Return the head hypervector \xe2\x80\x94 where the dart lands.\n">(),
    kMethodsEnd,
};

}  // namespace

// hyper_binary_methods combines the table above with the methods common to the hypervector
// classes. pending_classes.cc also defines this function and DartSpec::items, and a program can
// hold one definition of each, so a build takes either that file or this one.
ClassItems OctopusSpec::items() {
  return {.doc = "A key-value map composite of hypervectors.\n\n"
                 "Encodes pairs as: ``Oct = majority(key_i \xe2\x8a\x97 value_i)``.\n"
                 "Each key string is hashed to a Sparkle; values are any hypervectors.\n\n"
                 "::\n\n"
                 "    Octopus(seed, keys, *values)   # seed: Seed128, keys: list[str], values: HyperBinary...\n\n"
                 "Args:\n"
                 "    seed (Seed128): Seed for this Octopus.\n"
                 "    keys (list[str]): Key strings; count must match number of value hypervectors.\n"
                 "    *values: Value hypervectors paired with each key.\n",
          .constructor = PyOctopus::constructor<octopus_new>(),
          .methods = hyper_binary_methods<OctopusSpec>(kOctopusMethods),
          .slots = hyper_binary_slots<OctopusSpec>()};
}

// Because the content holds the tail's inverse, binding a Dart with its tail cancels the tail and
// leaves the head.
ClassItems DartSpec::items() {
  return {.doc = "A one-directional reference between two hypervectors.\n\n"
                 "A dart is a directed link thrown from a tail to a head: given the dart and\n"
                 "either endpoint, the other endpoint can be derived.\n\n"
                 "::\n\n"
                 "    Dart(seed, tail, head)   # seed: Seed128, tail: HyperBinary, head: HyperBinary\n\n"
                 "Args:\n"
                 "    seed (Seed128): Seed for this Dart.\n"
                 "    tail (HyperBinary): Tail hypervector \xe2\x80\x94 where the dart starts.\n"
                 "    head (HyperBinary): Head hypervector \xe2\x80\x94 where the dart lands.\n",
          .constructor = PyDart::constructor<dart_new>(),
          .methods = hyper_binary_methods<DartSpec>(kDartMethods),
          .slots = hyper_binary_slots<DartSpec>()};
}

}  // namespace quorvane_py
