#include "quorvane_py/memory/in_memory_class.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/convert.h"
#include "quorvane_py/memory/chunk_class.h"
#include "quorvane_py/memory/selector_classes.h"
#include "quorvane_py/memory/store_helpers.h"
#include "quorvane_py/memory/view_classes.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/key_matcher.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/selection_sinks.h"
#include "quorvane/memory/selector_impls.h"

namespace quorvane_py::memory {

namespace core = quorvane::memory;
using quorvane::hv::Domain;
using quorvane::hv::Pod;

namespace {

// The stored form of every chunk `selector` picks over a read view of `store`, in pick order,
// each re-read from the view under its identity. The view is released before the caller turns
// the messages into Python chunks.
std::vector<quorvane::proto::Chunk> collect(core::Substrate& store, const core::Selector& selector) {
  std::unique_ptr<core::SubstrateView> view = check(store.new_view(std::nullopt));
  core::CollectingSink sink(*view);
  check(selector.select(*view, sink.as_sink()));
  return std::move(sink.collected());
}

PyObject* chunk_list(const std::vector<quorvane::proto::Chunk>& messages) {
  Ref list = Ref::steal(PyList_New(0));
  for (const auto& m : messages) check_rc(PyList_Append(list.get(), Ref::steal(chunk_option_to_py(m)).get()));
  return list.release();
}

PyObject* in_memory_new(PyTypeObject* t, const Args<"InMemory(model=1, name=None)">& a) {
  int32_t model_number = a.get<int32_t>("model");
  std::optional<std::string_view> name = a.get_opt<std::string_view>("name");
  quorvane::hv::Model model = check_model_arg(model_number);
  return PyInMemory::create_of_type(t, InMemoryContent{std::make_unique<core::InMemorySubstrate>(model, 0, 0),
                                                       std::string(name.value_or("inmemory")), {}, model});
}

PyObject* in_memory_put(PyObject* self,
                        const Args<"put($self, chunk, enable_semantic_indexing=False, disable_id_indexing=False)">& a) {
  auto store = PyInMemory::borrow_mut(self);
  auto chunk = PyChunk::borrow_arg(a.arg("chunk"));
  core::IndexingFlags flags{.enable_semantic_indexing = a.get_or<bool>("enable_semantic_indexing", false),
                            .disable_id_indexing = a.get_or<bool>("disable_id_indexing", false)};
  core::Chunk core_chunk = chunk_to_core(*chunk);
  quorvane::hv::Seed128 seed = storable_seed(core_chunk.code);
  auto identity = quorvane::hv::Sparkle::from_domain_pod(store->model, seed.domain, seed.pod);
  check(core::put_chunk(*store->store, core_chunk, identity, flags));
  store->registry.insert(seed.domain.id, seed.pod.word);
  return none();
}

PyObject* in_memory_get(PyObject* self, const Args<"get($self, domain, pod)">& a) {
  auto store = PyInMemory::borrow(self);
  Domain domain = extract_domain_arg(a["domain"]);
  Pod pod = extract_pod_arg(a["pod"]);
  std::vector<quorvane::proto::Chunk> found =
      collect(*store->store, core::ByItemKey(std::move(domain), std::move(pod)));
  if (found.empty()) raise_value_error("not found");
  return chunk_option_to_py(found.front());
}

PyObject* in_memory_note(PyObject* self, const Args<"note($self, domain, pod)">& a) {
  auto store = PyInMemory::borrow(self);
  Domain domain = extract_domain_arg(a["domain"]);
  Pod pod = extract_pod_arg(a["pod"]);
  core::Result<core::Chunk> chunk = [&] {
    std::unique_ptr<core::SubstrateView> view = check(store->store->new_view(std::nullopt));
    return core::read_chunk_at(*view, domain.id, pod.seed);
  }();
  if (!chunk.ok() || chunk->note.empty()) return none();
  return new_text(chunk->note);
}

PyObject* in_memory_exists(PyObject* self, const Args<"exists($self, domain, pod)">& a) {
  auto store = PyInMemory::borrow(self);
  Domain domain = extract_domain_arg(a["domain"]);
  Pod pod = extract_pod_arg(a["pod"]);
  std::unique_ptr<core::SubstrateView> view = check(store->store->new_view(std::nullopt));
  return new_bool(core::chunk_exists_at(*view, domain.id, pod.seed));
}

PyObject* in_memory_delete(PyObject* self, const Args<"delete($self, domain, pod)">& a) {
  auto store = PyInMemory::borrow_mut(self);
  Domain domain = extract_domain_arg(a["domain"]);
  Pod pod = extract_pod_arg(a["pod"]);
  {
    std::unique_ptr<core::MutableSubstrateView> view = check(store->store->new_mutable_view(std::nullopt));
    core::ItemMemoryKey key{store->model, domain.id, pod.seed};
    check(view->del(core::ExactKey(key.to_vec())));
    check(view->commit());
  }
  store->registry.erase(domain.id, pod.word);
  return none();
}

PyObject* in_memory_clear(PyObject* self, const Args<"clear($self)">&) {
  auto store = PyInMemory::borrow_mut(self);
  check(store->store->close());
  store->registry.clear();
  return none();
}

PyObject* in_memory_names(PyObject* self, const Args<"names($self, domain)">& a) {
  auto store = PyInMemory::borrow(self);
  Domain domain = extract_domain_arg(a["domain"]);
  std::vector<std::string> names = store->registry.names(domain.id);
  Ref list = Ref::steal(PyList_New(0));
  for (const auto& n : names) check_rc(PyList_Append(list.get(), Ref::steal(new_text(n)).get()));
  return list.release();
}

PyObject* in_memory_mem_get(PyObject* self, const Args<"mem_get($self, selector)">& a) {
  auto store = PyInMemory::borrow(self);
  auto selector = PySelector::borrow_arg(a.arg("selector"));
  return chunk_list(collect(*store->store, running_selector(*selector)));
}

PyObject* in_memory_mem_set(PyObject* self, const Args<"mem_set($self, producer)">& a) {
  auto store = PyInMemory::borrow(self);
  auto producer = PyProducer::borrow_arg(a.arg("producer"));
  const core::Producer& inner = running_producer(*producer);
  quorvane::proto::Chunk produced = [&] {
    std::unique_ptr<core::MutableSubstrateView> view = check(store->store->new_mutable_view(std::nullopt));
    core::Chunk chunk = check(inner.produce(*view, store->store->index()));
    check(view->commit());
    return chunk.to_proto();
  }();
  return chunk_option_to_py(produced);
}

PyObject* in_memory_item_count(PyObject* self, const Args<"item_count($self)">&) {
  auto store = PyInMemory::borrow(self);
  return new_uint(check(core::count_items(*store->store)));
}

PyObject* in_memory_new_view(PyObject* self, const Args<"new_view($self)">&) {
  auto store = PyInMemory::borrow(self);
  std::shared_ptr<core::SubstrateView> view = check(store->store->new_view(std::nullopt));
  return PySubstrateView::create({std::move(view)});
}

PyObject* in_memory_new_mutable_view(PyObject* self, const Args<"new_mutable_view($self)">&) {
  auto store = PyInMemory::borrow(self);
  std::shared_ptr<core::MutableSubstrateView> view = check(store->store->new_mutable_view(std::nullopt));
  return PyMutableSubstrateView::create({std::move(view), store->store->index_arc()});
}

PyObject* in_memory_name(PyObject* self) { return new_text(PyInMemory::borrow(self)->name); }
PyObject* in_memory_model(PyObject* self) { return new_int(quorvane::hv::model_code(PyInMemory::borrow(self)->model)); }
PyObject* in_memory_store_id(PyObject* self) { return new_uint(base::xxh64(PyInMemory::borrow(self)->name)); }

PyMethodDef kInMemoryMethods[] = {
    PyInMemory::def<in_memory_put,
                    "Write a chunk and its index cells, and register its pod name.\n\n"
                    "The chunk is stored under the Domain and Pod of its code, and indexed by the\n"
                    "identity Sparkle of the store's model, in one committed mutable view.\n\n"
                    "Args:\n"
                    "    chunk (Chunk): The chunk to store.\n"
                    "    enable_semantic_indexing (bool): Also index the code's bits, for ``similar()``.\n"
                    "    disable_id_indexing (bool): Skip the identity's bits (then ``nns()`` cannot\n"
                    "        find the chunk; ``get`` and ``exists`` still can).\n\n"
                    "Raises:\n"
                    "    ValueError: If the code is a bare SparseSegmented.\n"
                    "    HvError: If the store refuses the write; nothing of the call is stored.\n">(),
    PyInMemory::def<in_memory_get,
                    "Read the chunk stored at ``domain`` + ``pod``.\n\n"
                    "Returns:\n    Chunk: the stored chunk.\n\n"
                    "Raises:\n    ValueError: ``not found`` when there is none.\n">(),
    PyInMemory::def<in_memory_note,
                    "Return the note of the chunk stored at ``domain`` + ``pod``.\n\n"
                    "Returns:\n    str | None: the note; None when there is no chunk or its note is empty.\n">(),
    PyInMemory::def<in_memory_exists,
                    "Return whether a chunk is stored at ``domain`` + ``pod``.\n\n"
                    "Returns:\n    bool: True when a live item cell exists there.\n">(),
    PyInMemory::def<in_memory_delete,
                    "Delete the chunk stored at ``domain`` + ``pod`` and unregister its pod name.\n\n"
                    "Its index cells stay. Deleting a missing chunk does nothing.\n">(),
    PyInMemory::def<in_memory_clear, "Remove every item and index cell, and every registered name.\n">(),
    PyInMemory::def<in_memory_names,
                    "Return the pod names ``put`` registered in ``domain``, sorted.\n\n"
                    "Returns:\n    list[str]: the names in ascending byte-wise order.\n">(),
    PyInMemory::def<in_memory_mem_get,
                    "Run a selector over a fresh read view and return the stored chunk of every pick.\n\n"
                    "The selector is not consumed and can be run again.\n\n"
                    "Returns:\n    list[Chunk]: the chunks in pick order.\n\n"
                    "Raises:\n    HvError: If the selection fails, or a pick is not stored here.\n">(),
    PyInMemory::def<in_memory_mem_set,
                    "Run a producer in a fresh mutable view and commit it.\n\n"
                    "The producer is not consumed. To batch many producers, run them with\n"
                    "``producer.produce(view)`` under one ``new_mutable_view()`` instead.\n\n"
                    "Returns:\n    Chunk: the produced chunk.\n\n"
                    "Raises:\n    HvError: If the producer or the commit fails; nothing is stored then.\n">(),
    PyInMemory::def<in_memory_item_count,
                    "Return the number of live item cells (index cells are not counted).\n">(),
    PyInMemory::def<in_memory_new_view, "Open a read view of the store.\n\nReturns:\n    SubstrateView\n">(),
    PyInMemory::def<in_memory_new_mutable_view,
                    "Open a mutable view of the store, carrying the store's index.\n\n"
                    "Returns:\n    MutableSubstrateView\n">(),
    kMethodsEnd,
};

PyGetSetDef kInMemoryProperties[] = {
    property<in_memory_name>("name", "The logical store name."),
    property<in_memory_model>("model", "The model number (1 to 5)."),
    property<in_memory_store_id>("store_id", "XXH64 (seed 0) of the store name's UTF-8 bytes."),
    kPropertiesEnd,
};

}  // namespace

ClassItems InMemorySpec::items() {
  return {.doc = "Ephemeral in-memory hypervector store (backed by an ordered map).\n\n"
                 "Its data lives in the process and disappears with the object: suited to\n"
                 "notebooks and experiments. Expiry is enforced at read time: expired cells are\n"
                 "skipped when read, not removed. Use ``Embedded`` for disk-backed storage.\n\n"
                 "While a view of the store is open, operations that need the store in a mode the\n"
                 "view excludes raise HvError instead of waiting.\n\n"
                 "Args:\n"
                 "    model (int): A ``hv.MODEL_*`` constant.\n"
                 "    name (str, optional): The logical store name; \"inmemory\" when omitted.\n",
          .constructor = PyInMemory::constructor<in_memory_new>(),
          .methods = kInMemoryMethods,
          .properties = kInMemoryProperties};
}

}  // namespace quorvane_py::memory
