// The members the two store classes share, InMemory and Embedded: written once over the
// memory's Substrate interface and instantiated for each class. A store class's Value holds
//   store     an owning pointer to its core store (a Substrate), never null;
//   name      its name (std::string);
//   registry  its PodNameRegistry;
//   model     its model;
// and its Spec states, in `kStore`, where the two classes' contracts differ.
//
// put, delete and clear take the object exclusively, every other member shares it; each body
// first borrows the object, so a thread-bound class refuses other threads before anything else.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/hash.h"
#include "base/interrupt.h"
#include "quorvane_py/frame/errors.h"
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/frame/pyclass.h"
#include "quorvane_py/memory/chunk_class.h"
#include "quorvane_py/memory/pod_name_registry.h"
#include "quorvane_py/memory/selector_classes.h"
#include "quorvane_py/memory/store_helpers.h"
#include "quorvane_py/memory/store_policy.h"
#include "quorvane_py/memory/view_classes.h"
#include "quorvane/hv/model.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/selector.h"
#include "quorvane/memory/substrate.h"
#include "quorvane/proto/memory_messages.h"

namespace quorvane_py::memory {

// The message of every chunk `selector` yields over a fresh read view of `store`, in order,
// re-read from the view when `reread`. The view is released before the caller makes Python
// chunks of them. HvError for a failed view, selection or re-read.
std::vector<quorvane::proto::Chunk> select_chunks(quorvane::memory::Substrate& store,
                                                  const quorvane::memory::Selector& selector, bool reread);
// A new list of new Chunk objects made from `messages`.
PyObject* chunk_list(const std::vector<quorvane::proto::Chunk>& messages);
// The write of put: the chunk's item and index cells in one committed mutable view, then its
// address's pod word in `registry` (left as it was on any failure).
void put_chunk_object(quorvane::memory::Substrate& store, quorvane::hv::Model model, PodNameRegistry& registry,
                      const ChunkContent& chunk, bool enable_semantic_indexing, bool disable_id_indexing,
                      bool record_keeps_disable_id_indexing);
// The deletion of delete: the item cells of the address (domain, pod) in one committed mutable
// view (quorvane/memory/item_cells.h), then the address's name out of `registry`.
void delete_chunk_at(quorvane::memory::Substrate& store, PodNameRegistry& registry, PyObject* domain, PyObject* pod);
PyObject* note_at(quorvane::memory::Substrate& store, PyObject* domain, PyObject* pod);
PyObject* exists_at(quorvane::memory::Substrate& store, PyObject* domain, PyObject* pod);
PyObject* get_at(quorvane::memory::Substrate& store, PyObject* domain, PyObject* pod, bool reread);
PyObject* registered_names(const PodNameRegistry& registry, PyObject* domain);
// mem_set: the producer run in a fresh mutable view with the store's index and committed.
PyObject* produce_once(quorvane::memory::Substrate& store, const quorvane::memory::Producer& producer);
PyObject* open_view(quorvane::memory::Substrate& store);
PyObject* open_mutable_view(quorvane::memory::Substrate& store);

// The Args section of both classes' put documentation.
inline constexpr FixedString kPutArguments =
    "Args:\n"
    "    chunk (Chunk): The chunk to store.\n"
    "    enable_semantic_indexing (bool): Also index the code's bits, for ``similar()``.\n"
    "    disable_id_indexing (bool): Skip the identity's bits (then ``nns()`` cannot\n"
    "        find the chunk; ``get`` and ``exists`` still can).\n\n";

template <typename Spec>
struct StoreMembers {
  using Py = PyClass<Spec>;
  static constexpr StorePolicy kPolicy = Spec::kStore;

  static PyObject* put(PyObject* self,
                       const Args<"put($self, chunk, enable_semantic_indexing=False, disable_id_indexing=False)">& a) {
    auto s = Py::borrow_mut(self);
    auto chunk = PyChunk::borrow_arg(a.arg("chunk"));
    const bool semantic = a.get_or<bool>("enable_semantic_indexing", false);
    const bool no_id = a.get_or<bool>("disable_id_indexing", false);
    put_chunk_object(*s->store, s->model, s->registry, *chunk, semantic, no_id,
                     kPolicy.record_keeps_disable_id_indexing);
    return none();
  }

  static PyObject* get(PyObject* self, const Args<"get($self, domain, pod)">& a) {
    auto s = Py::borrow(self);
    return get_at(*s->store, a["domain"], a["pod"], kPolicy.reread_picks);
  }

  static PyObject* note(PyObject* self, const Args<"note($self, domain, pod)">& a) {
    auto s = Py::borrow(self);
    return note_at(*s->store, a["domain"], a["pod"]);
  }

  static PyObject* exists(PyObject* self, const Args<"exists($self, domain, pod)">& a) {
    auto s = Py::borrow(self);
    return exists_at(*s->store, a["domain"], a["pod"]);
  }

  static PyObject* del(PyObject* self, const Args<"delete($self, domain, pod)">& a) {
    auto s = Py::borrow_mut(self);
    delete_chunk_at(*s->store, s->registry, a["domain"], a["pod"]);
    return none();
  }

  static PyObject* clear(PyObject* self, const Args<"clear($self)">&) {
    auto s = Py::borrow_mut(self);
    quorvane::memory::Status closed = [&] {
      // Between the batches a store deletes, the interpreter's signal handlers run.
      base::InterruptScope interrupts(interrupt_poll);
      return s->store->close();
    }();
    if (closed.ok() || kPolicy.clear_may_fail_part_way) s->registry.clear();
    if (!closed.ok()) raise_store_error(closed.error());
    return none();
  }

  static PyObject* names(PyObject* self, const Args<"names($self, domain)">& a) {
    auto s = Py::borrow(self);
    return registered_names(s->registry, a["domain"]);
  }

  static PyObject* mem_get(PyObject* self, const Args<"mem_get($self, selector)">& a) {
    auto s = Py::borrow(self);
    auto selector = PySelector::borrow_arg(a.arg("selector"));
    // Between the chunks the selection reads, the interpreter's signal handlers run.
    base::InterruptScope interrupts(interrupt_poll);
    return chunk_list(select_chunks(*s->store, running_selector(*selector), kPolicy.reread_picks));
  }

  static PyObject* mem_set(PyObject* self, const Args<"mem_set($self, producer)">& a) {
    auto s = Py::borrow(self);
    auto producer = PyProducer::borrow_arg(a.arg("producer"));
    return produce_once(*s->store, running_producer(*producer));
  }

  static PyObject* item_count(PyObject* self, const Args<"item_count($self)">&) {
    auto s = Py::borrow(self);
    auto n = quorvane::memory::count_items(*s->store, kPolicy.count_on_scan_failure);
    if (!n.ok()) raise_hv_error(n.error());
    return new_uint(*n);
  }

  static PyObject* new_view(PyObject* self, const Args<"new_view($self)">&) {
    auto s = Py::borrow(self);
    return open_view(*s->store);
  }

  static PyObject* new_mutable_view(PyObject* self, const Args<"new_mutable_view($self)">&) {
    auto s = Py::borrow(self);
    return open_mutable_view(*s->store);
  }

  static PyObject* name(PyObject* self) { return new_text(Py::borrow(self)->name); }
  static PyObject* model(PyObject* self) { return new_int(quorvane::hv::model_code(Py::borrow(self)->model)); }
  static PyObject* store_id(PyObject* self) { return new_uint(base::xxh64(Py::borrow(self)->name)); }
};

}  // namespace quorvane_py::memory
