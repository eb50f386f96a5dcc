/*
 * Carries out the store members over the Substrate interface: a read opens a fresh view, and a
 * write commits its mutable view before returning. Chunks leave a view as messages or core values,
 * and Python chunks are made from them once that view is gone. The name registry follows the
 * store: it changes after the core write has succeeded, so a raised error leaves it as it was.
 * `open_view` and `open_mutable_view` differ in handing their view to a Python object, which then
 * decides how long it lives.
 */
#include "quorvane_py/memory/store_methods.h"

#include <optional>
#include <string>
#include <utility>

#include "quorvane_py/hv/convert.h"
#include "quorvane_py/memory/store_helpers.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/item_cells.h"
#include "quorvane/memory/selection_sinks.h"
#include "quorvane/memory/selector_impls.h"

namespace quorvane_py::memory {

namespace core = quorvane::memory;
using quorvane::hv::Domain;
using quorvane::hv::Pod;

std::vector<quorvane::proto::Chunk> select_chunks(core::Substrate& store, const core::Selector& selector,
                                                  bool reread) {
  std::unique_ptr<core::SubstrateView> view = check(store.new_view(std::nullopt));
  if (reread) {
    core::CollectingSink sink(*view);
    check(selector.select(*view, sink.as_sink()));
    // Moved out because the sink, like the view it reads through, ends with this scope.
    return std::move(sink.collected());
  }
  std::vector<quorvane::proto::Chunk> yielded;
  // The chunk is only lent for the call, so it is kept as a message of its own; the selector's
  // extra is ignored.
  auto sink = [&](const core::Chunk& chunk, const std::optional<core::SelectorExtra>&) -> core::Status {
    yielded.push_back(chunk.to_proto());
    return {};
  };
  check(selector.select(*view, sink));
  return yielded;
}

PyObject* chunk_list(const std::vector<quorvane::proto::Chunk>& messages) {
  Ref list = Ref::steal(PyList_New(0));
  // PyList_Append takes its own reference, so the temporary Ref must drop the one the new chunk
  // came with, or each chunk would leak.
  for (const auto& m : messages) check_rc(PyList_Append(list.get(), Ref::steal(chunk_option_to_py(m)).get()));
  return list.release();
}

void put_chunk_object(core::Substrate& store, quorvane::hv::Model model, PodNameRegistry& registry,
                      const ChunkContent& chunk, bool enable_semantic_indexing, bool disable_id_indexing,
                      bool record_keeps_disable_id_indexing) {
  core::Chunk core_chunk = chunk_to_core(chunk);
  // This is the flag in the stored record, apart from the option passed to the write below. With
  // `disable_id_indexing` true and the policy false, the record says false while the write still
  // gets true.
  core_chunk.disable_id_indexing = record_keeps_disable_id_indexing && disable_id_indexing;
  // Raises for a code without an address, before anything is written.
  quorvane::hv::Seed128 seed = storable_seed(core_chunk.code);
  auto identity = quorvane::hv::Sparkle::from_domain_pod(model, seed.domain, seed.pod);
  check(core::put_chunk(store, core_chunk, identity,
                        {.enable_semantic_indexing = enable_semantic_indexing, .disable_id_indexing = disable_id_indexing}));
  registry.insert(seed.domain.id, seed.pod.seed, seed.pod.word);
}

PyObject* get_at(core::Substrate& store, PyObject* domain_arg, PyObject* pod_arg, bool reread) {
  Domain domain = extract_domain_arg(domain_arg);
  Pod pod = extract_pod_arg(pod_arg);
  std::vector<quorvane::proto::Chunk> found =
      select_chunks(store, core::ByItemKey(std::move(domain), std::move(pod)), reread);
  // An empty selection is a ValueError here; with `reread`, a pick the store does not hold has
  // already failed as HvError in `select_chunks`.
  if (found.empty()) raise_value_error("not found");
  return chunk_option_to_py(found.front());
}

PyObject* note_at(core::Substrate& store, PyObject* domain_arg, PyObject* pod_arg) {
  Domain domain = extract_domain_arg(domain_arg);
  Pod pod = extract_pod_arg(pod_arg);
  // The lambda ends the view before Python text is made. A view that cannot be opened raises, but
  // a failed read stays in the result and becomes None below, as does an empty note.
  core::Result<core::Chunk> chunk = [&] {
    std::unique_ptr<core::SubstrateView> view = check(store.new_view(std::nullopt));
    return core::read_chunk_at(*view, domain.id, pod.seed);
  }();
  if (!chunk.ok() || chunk->note.empty()) return none();
  return new_text(chunk->note);
}

PyObject* exists_at(core::Substrate& store, PyObject* domain_arg, PyObject* pod_arg) {
  Domain domain = extract_domain_arg(domain_arg);
  Pod pod = extract_pod_arg(pod_arg);
  std::unique_ptr<core::SubstrateView> view = check(store.new_view(std::nullopt));
  return new_bool(core::chunk_exists_at(*view, domain.id, pod.seed));
}

void delete_chunk_at(core::Substrate& store, PodNameRegistry& registry, PyObject* domain_arg, PyObject* pod_arg) {
  Domain domain = extract_domain_arg(domain_arg);
  Pod pod = extract_pod_arg(pod_arg);
  {
    // An error from the deletion or the commit leaves this block by exception, so the name below
    // is not erased.
    std::unique_ptr<core::MutableSubstrateView> view = check(store.new_mutable_view(std::nullopt));
    check(core::delete_item(*view, domain.id, pod.seed));
    check(view->commit());
  }
  registry.erase(domain.id, pod.seed);
}

PyObject* registered_names(const PodNameRegistry& registry, PyObject* domain_arg) {
  Domain domain = extract_domain_arg(domain_arg);
  std::vector<std::string> names = registry.names(domain.id);
  Ref list = Ref::steal(PyList_New(0));
  for (const auto& n : names) check_rc(PyList_Append(list.get(), Ref::steal(new_text(n)).get()));
  return list.release();
}

PyObject* produce_once(core::Substrate& store, const core::Producer& producer) {
  // The producer's chunk is turned into a message only after the commit; if producing or
  // committing fails, no Python chunk is made.
  quorvane::proto::Chunk produced = [&] {
    std::unique_ptr<core::MutableSubstrateView> view = check(store.new_mutable_view(std::nullopt));
    core::Chunk chunk = check(producer.produce(*view, store.index()));
    check(view->commit());
    return chunk.to_proto();
  }();
  return chunk_option_to_py(produced);
}

PyObject* open_view(core::Substrate& store) {
  // The owning pointer becomes a shared one because the Python object and those iterating over it
  // can each keep a share.
  std::shared_ptr<core::SubstrateView> view = check(store.new_view(std::nullopt));
  return PySubstrateView::create({std::move(view)});
}

PyObject* open_mutable_view(core::Substrate& store) {
  std::shared_ptr<core::MutableSubstrateView> view = check(store.new_mutable_view(std::nullopt));
  // The store's index travels with the view, as `produce_once` also gives it to a producer.
  return PyMutableSubstrateView::create({std::move(view), store.index_arc()});
}

}  // namespace quorvane_py::memory
