/*
 * Gives Python a hypervector store that is held in memory and owned by its object. The constructor
 * checks the model, creates a new substrate and stores it with a name, an empty pod-name registry
 * and the model. Every method and property is StoreMembers instantiated for InMemorySpec, the same
 * template the disk-backed class uses, so the code here consists of the construction, the
 * documentation and the tables. Nothing is looked up by name: the name is a label from which the
 * store_id is derived.
 */
#include "quorvane_py/memory/in_memory_class.h"

#include <optional>
#include <string>
#include <string_view>

#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/convert.h"
#include "quorvane_py/memory/store_methods.h"

namespace quorvane_py::memory {

namespace core = quorvane::memory;

namespace {

// An omitted name and None both give "inmemory", while an empty string is kept as it is. The name
// need not be unique, and constructing a second store under a used name starts an empty one.
PyObject* in_memory_new(PyTypeObject* t, const Args<"InMemory(model=1, name=None)">& a) {
  int32_t model_number = a.get<int32_t>("model");
  std::optional<std::string_view> name = a.get_opt<std::string_view>("name");
  // Uses the same check as the disk-backed class, so a wrong number fails alike in both, and
  // before a substrate is created.
  quorvane::hv::Model model = check_model_arg(model_number);
  // The argument itself can be kept as the model, because the substrate has just been built with
  // it; the disk-backed class has to ask its store instead, as that may be an older one. The empty
  // braces start the registry without names.
  return PyInMemory::create_of_type(t, InMemoryContent{std::make_unique<core::InMemorySubstrate>(model, 0, 0),
                                                       std::string(name.value_or("inmemory")), {}, model});
}

using InMemoryMembers = StoreMembers<InMemorySpec>;

// A member of StoreMembers becomes visible in Python only through a row here, so a new store
// operation needs one in this table and one in the table of the disk-backed class. The texts
// differ where the stores do: a put refused here leaves nothing behind, while a failed commit on
// disk keeps the cells already written.
PyMethodDef kInMemoryMethods[] = {
    PyInMemory::def<InMemoryMembers::put,
                    Joined<"Write a chunk and its index cells, and register its pod name.\n\n"
                           "The chunk is stored under the Domain and Pod of its code, and indexed by the\n"
                           "identity Sparkle of the store's model, in one committed mutable view.\n\n",
                           kPutArguments,
                           "Raises:\n"
                           "    ValueError: If the code is a bare SparseSegmented.\n"
                           "    HvError: If the store refuses the write; nothing of the call is stored.\n">::value>(),
    PyInMemory::def<InMemoryMembers::get,
                    "Read the chunk stored at ``domain`` + ``pod``.\n\n"
                    "Returns:\n    Chunk: the stored chunk.\n\n"
                    "Raises:\n    ValueError: ``not found`` when there is none.\n">(),
    PyInMemory::def<InMemoryMembers::note,
                    "Return the note of the chunk stored at ``domain`` + ``pod``.\n\n"
                    "Returns:\n    str | None: the note; None when there is no chunk or its note is empty.\n">(),
    PyInMemory::def<InMemoryMembers::exists,
                    "Return whether a chunk is stored at ``domain`` + ``pod``.\n\n"
                    "Returns:\n    bool: True when a live item cell exists there.\n">(),
    PyInMemory::def<InMemoryMembers::del,
                    "Delete the chunk stored at ``domain`` + ``pod`` and unregister its pod name.\n\n"
                    "Its index cells stay. Deleting a missing chunk does nothing.\n">(),
    PyInMemory::def<InMemoryMembers::clear,
                    "Remove every item and index cell, and every registered name.\n\n"
                    "The store is emptied in one step, which asks for no interrupt: it takes a few\n"
                    "milliseconds for 100,000 chunks, and a Ctrl-C during it is raised as soon as it\n"
                    "returns, with the store empty.\n">(),
    PyInMemory::def<InMemoryMembers::names,
                    "Return the pod names ``put`` registered in ``domain``, sorted.\n\n"
                    "Returns:\n    list[str]: the names in ascending byte-wise order.\n">(),
    PyInMemory::def<InMemoryMembers::mem_get,
                    "Run a selector over a fresh read view and return the stored chunk of every pick.\n\n"
                    "The selector is not consumed and can be run again.\n\n"
                    "Returns:\n    list[Chunk]: the chunks in pick order.\n\n"
                    "Raises:\n    HvError: If the selection fails, or a pick is not stored here.\n">(),
    PyInMemory::def<InMemoryMembers::mem_set,
                    "Run a producer in a fresh mutable view and commit it.\n\n"
                    "The producer is not consumed. To batch many producers, run them with\n"
                    "``producer.produce(view)`` under one ``new_mutable_view()`` instead.\n\n"
                    "Returns:\n    Chunk: the produced chunk.\n\n"
                    "Raises:\n    HvError: If the producer or the commit fails; nothing is stored then.\n">(),
    PyInMemory::def<InMemoryMembers::item_count,
                    "Return the number of live item cells (index cells are not counted).\n">(),
    PyInMemory::def<InMemoryMembers::new_view, "Open a read view of the store.\n\nReturns:\n    SubstrateView\n">(),
    PyInMemory::def<InMemoryMembers::new_mutable_view,
                    "Open a mutable view of the store, carrying the store's index.\n\n"
                    "Returns:\n    MutableSubstrateView\n">(),
    kMethodsEnd,
};

// The id depends on the name alone, so two stores created without a name, both called "inmemory",
// report the same store_id although they share no data.
PyGetSetDef kInMemoryProperties[] = {
    property<InMemoryMembers::name>("name", "The logical store name."),
    property<InMemoryMembers::model>("model", "The model number (1 to 5)."),
    property<InMemoryMembers::store_id>("store_id", "XXH64 (seed 0) of the store name's UTF-8 bytes."),
    kPropertiesEnd,
};

}  // namespace

// Members of ClassItems that are not named here, such as slots, keep their defaults; those that
// are named must stay in declaration order.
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
