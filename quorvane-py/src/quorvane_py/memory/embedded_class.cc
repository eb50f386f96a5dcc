/*
 * Gives Python a hypervector store that lives in a folder on disk. The constructor checks the
 * model, warns when compaction is off, fits the interval into 32 bits and lets open_store either
 * create the store or reconnect to it. The object then takes its name and model from what
 * open_store reports, which for an existing store can differ from the arguments. All methods and
 * properties are StoreMembers instantiated for EmbeddedSpec, so this code adds only the
 * construction, the Python documentation and the tables that bind the two.
 */
#include "quorvane_py/memory/embedded_class.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs/file_system.h"
#include "base/platform.h"
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/convert.h"
#include "quorvane_py/memory/store_helpers.h"
#include "quorvane_py/memory/store_methods.h"
#include "quorvane/memory/tavek/substrate.h"

namespace quorvane_py::memory {

namespace core = quorvane::memory;
namespace tavek = quorvane::memory::tavek;

namespace {

// Carries the name and model along with the store because, after a reopen, neither has to match
// what the caller passed.
struct OpenedStore {
  std::unique_ptr<core::Substrate> store;
  std::string name;
  quorvane::hv::Model model;
};

// The store at `path`: created (named by the path, seeds 0 and 0) when the file system finds
// nothing there, for whatever reason; reopened otherwise, with the name it was created with,
// or the path when that is empty (a Lisp environment's store).
core::Result<OpenedStore> open_store(std::string_view path, quorvane::hv::Model model, int32_t gc_interval_secs) {
  // Both branches receive these options, so the interval belongs to this opening: a store created
  // with 600 and reopened with 60 is connected with 60.
  const quorvane::proto::SubstrateOpt runtime{gc_interval_secs, 0, 0};
  // Only asks whether something is there, not whether it is a store. An existing empty folder
  // therefore goes to connect_substrate, whose error is passed on, and is not turned into a new
  // store.
  if (!base::fs::posix_file_system().metadata(std::string(path)).ok()) {
    // The one place where the caller's model takes effect; the path becomes the store's name for
    // good.
    const quorvane::proto::MemoryOpt options{std::string(path), quorvane::hv::model_code(model), 0, 0, runtime};
    // On failure QV_TRY returns the error from open_store at once, and the check in embedded_new
    // turns it into a Python exception.
    std::unique_ptr<tavek::TavekSubstrate> store = QV_TRY(tavek::create_substrate(path, options));
    // Must be read before the return below: a braced list is evaluated left to right, so by its
    // third entry the pointer has been moved from and is null.
    const quorvane::hv::Model store_model = store->model();
    return OpenedStore{std::move(store), std::string(path), store_model};
  }
  tavek::ConnectedSubstrate connected = QV_TRY(tavek::connect_substrate(path, runtime));
  // The stored model wins and the argument is not compared with it: a store created with model 1
  // and opened with model 2 yields an object of model 1. As above, it is read before the store is
  // moved out.
  const quorvane::hv::Model store_model = connected.store->model();
  // The recorded name survives a move of the folder: a store created at "a/db" and reopened at
  // "b/db" is still named "a/db", and so keeps the store_id derived from that name. With an empty
  // recorded name, the name follows the path as spelled in this call.
  std::string name = connected.options.name.empty() ? std::string(path) : std::move(connected.options.name);
  return OpenedStore{std::move(connected.store), std::move(name), store_model};
}

// Every argument is converted and the model checked before the file system is touched, so a bad
// argument creates nothing on disk.
PyObject* embedded_new(PyTypeObject* t, const Args<"Embedded(model, path, gc_interval_secs=600)">& a) {
  const int32_t model_number = a.get<int32_t>("model");
  const std::string_view path = a.get<std::string_view>("path");
  // Read as 64 bits so that the clamp below sees the real value: 3000000000 becomes 2147483647,
  // where a plain cast would wrap to -1294967296 and turn compaction off.
  const int64_t gc_interval_secs = a.get<int64_t>("gc_interval_secs");
  // Checked even when the path holds a store already, although the value then goes unused; an
  // invalid number is an error either way.
  const quorvane::hv::Model model = check_model_arg(model_number);
  // Negative values count as well: 0 and -5 both print the warning, 1 does not. It is only a
  // notice, and the store is opened all the same.
  if (gc_interval_secs < 1) base::platform::write_stderr(kGcDisabledWarning);
  // The store's option is 32 bits wide; a wider interval means the same as the nearest one.
  const auto interval = int32_t(std::clamp<int64_t>(gc_interval_secs, INT32_MIN, INT32_MAX));
  // A failed open raises here, before any Python object exists.
  OpenedStore opened = check(open_store(path, model, interval));
  // The entries follow the field order of EmbeddedContent: name, store, registry, model. The empty
  // braces start the registry without names, even over a store full of chunks. The model is the
  // one the store reported, not the argument.
  return PyEmbedded::create_of_type(
      t, EmbeddedContent{std::move(opened.name), std::move(opened.store), {}, opened.model});
}

using EmbeddedMembers = StoreMembers<EmbeddedSpec>;

// Binds the shared members to Python names, each with documentation written for this store. A
// change to the behaviour of a member in StoreMembers also reaches the in-memory class, so both
// sets of texts have to be kept true. kPutArguments is likewise used by the put of both classes.
PyMethodDef kEmbeddedMethods[] = {
    PyEmbedded::def<EmbeddedMembers::get,
                    "Read a chunk by domain + pod.\n\n"
                    "Returns:\n    Chunk: the stored chunk.\n\n"
                    "Raises:\n"
                    "    ValueError: ``not found`` when there is none.\n"
                    "    HvError: If the store cannot be read.\n">(),
    PyEmbedded::def<EmbeddedMembers::put,
                    Joined<"Write `chunk` and update the associative index.\n\n"
                           "The chunk is stored under the Domain and Pod of its code, indexed by the identity\n"
                           "Sparkle of the store's model, in one committed mutable view; its pod's name is\n"
                           "registered for ``names``.\n\n",
                           kPutArguments,
                           "Raises:\n"
                           "    ValueError: If the code is a bare SparseSegmented.\n"
                           "    HvError: If the store refuses the write. A failed commit keeps the cells it\n"
                           "        wrote before the failure.\n">::value>(),
    PyEmbedded::def<EmbeddedMembers::note,
                    "Read just the `note` field of the chunk at `domain` + `pod`.\n\n"
                    "Returns:\n    str | None: the note; None when there is no chunk, it cannot be read,\n"
                    "    or its note is empty.\n">(),
    PyEmbedded::def<EmbeddedMembers::clear,
                    "Drop all data and reset the store to empty.\n\n"
                    "Deletes every chunk and index cell (every cell but the store's own record of its\n"
                    "name, model and seeds) and every registered name; the store stays open and empty,\n"
                    "also when reopened. The cells go in key order, the chunks first, committed in\n"
                    "batches of about a thousand: a clear cut short (Ctrl-C, a killed process, a failed\n"
                    "write) leaves the chunks from some key on, each whole with all its index cells,\n"
                    "or only index cells, which searches pass over.\n\n"
                    "Ctrl-C ends it after the batch under way with KeyboardInterrupt: the cells\n"
                    "deleted before stay deleted, every chunk left reads and is found as before, the\n"
                    "store takes writes, and another ``clear`` finishes the job.\n\n"
                    "After an interrupted or failed clear no name is registered (``names`` lists\n"
                    "none), and when the store refused a journal write it refuses every write, another\n"
                    "``clear`` included, until it is reopened; a ``clear`` of the reopened store\n"
                    "finishes it.\n\n"
                    "While it runs the store takes no other write: the object's other members are\n"
                    "refused, and the commit of a mutable view opened before (from a signal handler,\n"
                    "say) raises HvError FAILED_PRECONDITION ``store is being cleared`` before it\n"
                    "writes anything. That view keeps what it staged; committed after the clear, its\n"
                    "chunks are there whole and found by their searches.\n\n"
                    "Raises:\n"
                    "    KeyboardInterrupt: On Ctrl-C, as above.\n"
                    "    HvError: If the store refuses a deletion; the cells deleted before it stay\n"
                    "        deleted.\n">(),
    PyEmbedded::def<EmbeddedMembers::names,
                    "List the registered pod names in `domain`, sorted.\n\n"
                    "Only names that ``put`` wrote through this object are listed; a reopened store\n"
                    "starts with none.\n\n"
                    "Returns:\n    list[str]: the names in ascending byte-wise order.\n">(),
    PyEmbedded::def<EmbeddedMembers::del,
                    "Delete the chunk at `domain` + `pod`.\n\n"
                    "Its index cells stay. Deleting a missing chunk does nothing.\n">(),
    PyEmbedded::def<EmbeddedMembers::exists,
                    "Return whether a chunk exists at `domain` + `pod`.\n\n"
                    "Returns:\n    bool: True when a live item cell exists there; a failed read counts as\n"
                    "    absent.\n">(),
    PyEmbedded::def<EmbeddedMembers::mem_get,
                    "Materialize every chunk produced by `selector` into a list.\n\n"
                    "The selector runs over a fresh read view; it is not consumed and can be run again.\n\n"
                    "Returns:\n    list[Chunk]: the chunks in the order the selector yields them.\n\n"
                    "Raises:\n    HvError: If the selection fails.\n">(),
    PyEmbedded::def<EmbeddedMembers::mem_set,
                    "Run `producer` against a fresh one-shot mutable view and commit.\n\n"
                    "The producer is not consumed.\n\n"
                    "Returns:\n    Chunk: the produced chunk.\n\n"
                    "Raises:\n    HvError: If the producer fails (nothing is written) or the commit fails\n"
                    "        (the cells written before the failure stay).\n">(),
    PyEmbedded::def<EmbeddedMembers::new_view,
                    "Open a read-only view of the substrate.\n\nReturns:\n    SubstrateView\n">(),
    PyEmbedded::def<EmbeddedMembers::new_mutable_view,
                    "Open a mutable view of the substrate.\n\n"
                    "Its writes reach the store when it is committed.\n\n"
                    "Returns:\n    MutableSubstrateView\n">(),
    PyEmbedded::def<EmbeddedMembers::item_count,
                    "Return the number of items currently stored.\n\n"
                    "Index cells are not counted. If the store cannot be read to the end, the count\n"
                    "reached is returned.\n">(),
    kMethodsEnd,
};

// These describe the opened store, not the constructor call: after a reopen, name is the recorded
// one and model the one the store was created with.
PyGetSetDef kEmbeddedProperties[] = {
    property<EmbeddedMembers::name>("name", "Logical store name (the filesystem path)."),
    property<EmbeddedMembers::model>("model", "Model constant the store was created with."),
    property<EmbeddedMembers::store_id>("store_id",
                                        "Stable 64-bit hash of the store name; primary key for the substrate."),
    kPropertiesEnd,
};

}  // namespace

// Hands the tables above to the class framework. The slots member is not given and keeps its
// default, so this class adds no text forms of its own, unlike Chunk.
ClassItems EmbeddedSpec::items() {
  return {.doc = "Persistent disk-backed hypervector store.\n\n"
                 "Creates a new store in the folder ``path`` when nothing is there, and reopens the\n"
                 "store in it otherwise; the store keeps the model, name and seeds it was created\n"
                 "with. Its chunks persist across processes. A background thread compacts the store\n"
                 "every ``gc_interval_secs`` seconds, removing expired cells; 0 or less disables it.\n"
                 "The object may only be used on the thread that created it.\n\n"
                 "Args:\n"
                 "    model (int): A ``hv.MODEL_*`` constant, used when a new store is created.\n"
                 "    path (str): The store's folder.\n"
                 "    gc_interval_secs (int): Seconds between background compactions.\n\n"
                 "Raises:\n"
                 "    ValueError: If ``model`` is not 1 to 5.\n"
                 "    HvError: If the store cannot be created or opened (a folder without a store:\n"
                 "        NOT_FOUND; another open store: INTERNAL naming the lock).\n",
          .constructor = PyEmbedded::constructor<embedded_new>(),
          .methods = kEmbeddedMethods,
          .properties = kEmbeddedProperties};
}

}  // namespace quorvane_py::memory
