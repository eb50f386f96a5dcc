/*
 * Converts the two constructor arguments to hypervectors, old before new, and stores them as one
 * pair, which `replace` later borrows and clones.
 */
#include "quorvane_py/hv/replacement_class.h"

#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/hyper_binary_classes.h"

namespace quorvane_py {

namespace {

PyObject* replacement_new(PyTypeObject* t, const Args<"Replacement(old, new)">& a) {
  auto old_value = extract_hyper_binary(a["old"]);
  auto new_value = extract_hyper_binary(a["new"]);
  // The type Python passed in is handed on, so the object is created for `t`.
  return PyReplacement::create_of_type(t, {std::move(old_value), std::move(new_value)});
}

}  // namespace

ClassItems ReplacementSpec::items() {
  return {.doc = "An (old, new) hypervector pair used with the `replace()` operator.\n\n"
                 "Args:\n    old: Hypervector to replace.\n    new: Replacement hypervector.\n",
          .constructor = PyReplacement::constructor<replacement_new>()};
}

}  // namespace quorvane_py
