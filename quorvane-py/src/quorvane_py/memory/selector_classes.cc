/*
 * Gives the Python classes for queries and updates their behaviour, and holds the consumption and
 * nesting rules that the factories build on. A null inner pointer is the shared sign of a consumed
 * object: the running functions lend the core object out, the take functions move it out and so
 * leave null behind, and both raise ValueError when it is already null. A factory checks an
 * argument's nesting, works out the result's level and then takes the argument. Producing goes
 * through the lending path, so the producer can run again.
 */
#include "quorvane_py/memory/selector_classes.h"

#include <algorithm>

#include <fmt/format.h>

#include "quorvane_py/frame/entry.h"
#include "quorvane_py/memory/store_helpers.h"
#include "quorvane_py/memory/view_classes.h"

namespace quorvane_py::memory {

namespace core = quorvane::memory;

namespace {

// Only the name is read, and a take leaves that in place, so repr works on a consumed selector
// too.
PyObject* selector_repr(PyObject* self) { return new_text(PySelector::borrow(self)->name); }
PyObject* producer_repr(PyObject* self) { return new_text(PyProducer::borrow(self)->name); }

PyObject* producer_produce(PyObject* self, const Args<"produce($self, view)">& a) {
  auto producer = PyProducer::borrow(self);
  // The view is borrowed exclusively because the run stages writes in it; the producer needs only
  // a shared borrow.
  auto view = PyMutableSubstrateView::borrow_mut_arg(a.arg("view"));
  if (!view->view) raise_value_error(kViewDiscarded);
  // The reference points into the producer's content. The shared borrow above keeps it valid
  // during the run, since taking needs an exclusive one.
  const core::Producer& inner = running_producer(*producer);
  core::Result<core::Chunk> chunk = inner.produce(writable(*view), view->index.get());
  if (!chunk.ok()) raise_hv_error(chunk.error());
  return chunk_option_to_py(chunk->to_proto());
}

PyMethodDef kProducerMethods[] = {
    PyProducer::def<producer_produce,
                    "Run the producer against a mutable view, staging its writes there.\n\n"
                    "The way to batch many producer-driven writes under one view: cheaper than a\n"
                    "store's ``mem_set()``, which opens and commits a view for every call. The writes\n"
                    "become visible when the view is committed. The producer stays usable.\n\n"
                    "Args:\n    view (MutableSubstrateView): The view to stage the writes in.\n\n"
                    "Returns:\n    Chunk: the produced chunk.\n\n"
                    "Raises:\n    HvError: If the producer fails.\n">(),
    kMethodsEnd,
};

}  // namespace

const core::Selector& running_selector(const SelectorContent& s, const char* consumed_text) {
  if (!s.inner) raise_value_error(consumed_text);
  return *s.inner;
}

const core::Producer& running_producer(const ProducerContent& p, const char* consumed_text) {
  if (!p.inner) raise_value_error(consumed_text);
  return *p.inner;
}

std::unique_ptr<core::Selector> take_selector(SelectorContent& s, const char* consumed_text) {
  if (!s.inner) raise_value_error(consumed_text);
  // The move nulls s.inner, which is what marks the selector consumed; name and nesting stay.
  return std::move(s.inner);
}

std::unique_ptr<core::Producer> take_producer(ProducerContent& p, const char* consumed_text) {
  if (!p.inner) raise_value_error(consumed_text);
  return std::move(p.inner);
}

namespace {
void check_level(bool consumed, uint32_t nesting, const char* kind) {
  // At nesting 31 the result has 32 levels and passes; at 32 it is refused and the message says
  // 33.
  if (!consumed && nesting >= kMaxQueryNesting)
    raise_value_error(fmt::format("{} would nest {} levels deep; at most {} levels are allowed", kind, nesting + 1,
                                  kMaxQueryNesting));
}
}  // namespace

void check_nestable(const SelectorContent& s, const char* kind) { check_level(!s.inner, s.nesting, kind); }
void check_nestable(const ProducerContent& p, const char* kind) { check_level(!p.inner, p.nesting, kind); }

uint32_t level_above(std::initializer_list<const SelectorContent*> selectors,
                     std::initializer_list<const ProducerContent*> producers) {
  // Starting from 0 puts a result with no arguments at level 1; arguments at levels 2 and 5 give
  // 6.
  uint32_t deepest = 0;
  for (const SelectorContent* s : selectors) deepest = std::max(deepest, s->nesting);
  for (const ProducerContent* p : producers) deepest = std::max(deepest, p->nesting);
  return deepest + 1;
}

ClassItems SelectorSpec::items() {
  return {.doc = "A chunk selector used to query items from storage.\n\n"
                 "Created by factory functions such as ``by_item_key()``, ``with_code()`` and\n"
                 "``nns()``. Running it (``mem_get()``, ``first_picked()``) leaves it usable;\n"
                 "passing it to another factory or to ``lazy_selector_iter()`` consumes it.\n",
          .slots = {slot<Py_tp_repr, selector_repr>()}};
}

ClassItems ProducerSpec::items() {
  return {.doc = "A chunk producer used to create or update items in storage.\n\n"
                 "Created by ``new_terminal()``, ``new_learner()``, ``from_set_members()``,\n"
                 "``cluster_updater()`` and the like, and run by ``mem_set()`` or ``produce()``.\n",
          .methods = kProducerMethods,
          .slots = {slot<Py_tp_repr, producer_repr>()}};
}

}  // namespace quorvane_py::memory
