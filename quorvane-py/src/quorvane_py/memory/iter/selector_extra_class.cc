/*
 * Gives Python read-only access to the position and weight of one selector pick. Two getters and a
 * repr each borrow the wrapped value from the object and build a new Python object from it. The
 * property table and the repr slot meet in items(), which describes the class to the class frame.
 */
#include "quorvane_py/memory/iter/selector_extra_class.h"

#include <fmt/format.h>

#include "quorvane_py/frame/entry.h"

namespace quorvane_py::memory::iter {

namespace {

// The position can be negative, so it goes through new_int, while the weight goes through
// new_uint.
PyObject* extra_idx(PyObject* self) { return new_int(PySelectorExtra::borrow(self)->idx); }
PyObject* extra_weight(PyObject* self) { return new_uint(PySelectorExtra::borrow(self)->weight); }
PyObject* extra_repr(PyObject* self) {
  auto e = PySelectorExtra::borrow(self);
  return new_text(fmt::format("SelectorExtra(idx={}, weight={})", e->idx, e->weight));
}

// The table carries no length, so its end row has to stay last: a reader of the table stops there.
PyGetSetDef kExtraProperties[] = {
    property<extra_idx>("idx", "The position the selector assigned to the pick (signed)."),
    property<extra_weight>("weight", "The selector's score for the pick (for nns(), the overlap weight)."),
    kPropertiesEnd,
};

}  // namespace

ClassItems SelectorExtraSpec::items() {
  return {.doc = "Metadata attached to a chunk by selectors that compute a score\n"
                 "(``nns()`` attaches an overlap weight).\n\n"
                 "Yielded as the second element of each pair from\n"
                 "``memory.lazy_selector_iter(view, sel)``, or None for a pick without metadata.\n"
                 "``nns()`` attaches the rank position and the overlap weight; most selectors give\n"
                 "a position as ``idx`` and 0 as ``weight``.\n",
          .properties = kExtraProperties,
          .slots = {slot<Py_tp_repr, extra_repr>()}};
}

}  // namespace quorvane_py::memory::iter
