// `_train_parse_response`: trains a store from a serialised parser answer. The bytes are
// converted and decoded before the store is looked at, so a bad answer never touches it.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "quorvane/nlp/training.h"
#include "quorvane/proto/nlp_messages.h"
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/frame/errors.h"
#include "quorvane_py/frame/module.h"
#include "quorvane_py/memory/embedded_class.h"
#include "quorvane_py/memory/in_memory_class.h"
#include "quorvane_py/submodules.h"

namespace quorvane_py {

namespace {

// The stores whose training is under way. A training asks for an interrupt between sentences,
// and what runs then (a signal handler, or another thread while the handler's code lets go of
// the interpreter lock) could train one of them again: that training would continue the pools as
// stored before the first began, and whichever flushed last would drop what the other learned.
// Guarded by the interpreter lock, which every call here holds.
std::vector<const quorvane::memory::Substrate*> g_in_training;

// Marks `store` as in training for the scope's life; raises HvError FailedPrecondition when
// it is already, before anything is written.
class TrainingOf {
 public:
  explicit TrainingOf(const quorvane::memory::Substrate& store) : store_(&store) {
    if (std::find(g_in_training.begin(), g_in_training.end(), store_) != g_in_training.end())
      raise_hv_error(base::HvError::failed_precondition("store is being trained by another call"));
    g_in_training.push_back(store_);
  }
  ~TrainingOf() { g_in_training.erase(std::find(g_in_training.begin(), g_in_training.end(), store_)); }
  TrainingOf(const TrainingOf&) = delete;
  TrainingOf& operator=(const TrainingOf&) = delete;

 private:
  const quorvane::memory::Substrate* store_;
};

PyObject* train_parse_response(PyObject*, const Args<"_train_parse_response(storage, parse_response)">& a) {
  base::ByteView bytes = a.get<base::ByteView>("parse_response");
  auto response = quorvane::proto::ParseResponse::decode(bytes);
  if (!response.ok()) raise_value_error("decode ParseResponse: " + response.error().message);
  // An Embedded first (bound to its thread: another thread's object stops here), then an
  // InMemory, whose type-mismatch error is the one raised when it is neither. A store of
  // either class in use by a call under way (its `clear`, say, whose handler trains) raises
  // the borrow's own error.
  std::optional<memory::PyEmbedded::Shared> embedded;
  std::optional<memory::PyInMemory::Shared> in_memory;
  if (memory::PyEmbedded::check(a["storage"]))
    embedded.emplace(memory::PyEmbedded::borrow_arg(a.arg("storage")));
  else
    in_memory.emplace(memory::PyInMemory::borrow_arg(a.arg("storage")));
  quorvane::memory::Substrate& store = embedded ? *(*embedded)->store : *(*in_memory)->store;
  TrainingOf training(store);
  // Between sentences the interpreter's signal handlers run; one that raises (Ctrl-C's
  // KeyboardInterrupt) ends the training with that exception, the sentences before it kept.
  base::InterruptScope interrupts(interrupt_poll);
  auto counts = quorvane::nlp::train_parse_response(store, response.value());
  if (!counts.ok()) {
    if (PyErr_Occurred()) throw_error_set();
    raise_hv_error(counts.error());
  }
  Ref trained = Ref::steal(new_uint(counts.value().trained));
  Ref failed = Ref::steal(new_uint(counts.value().failed));
  return Ref::steal(PyTuple_Pack(2, trained.get(), failed.get())).release();
}

PyMethodDef kTrainDef = def<
    train_parse_response,
    "INTERNAL: train a serialized ``nlp.ParseResponse`` into an Embedded store.\n\n"
    "Runs the trainer end to end: sentinel initialisation once, then ``from_parsed_sentence``,\n"
    "``train`` and a commit per sentence. Sentences that cannot be trained (a tree that cannot\n"
    "be built, a language other than English and Chinese, a word without features) are skipped,\n"
    "counted and not fatal: nothing of them is written, and the other sentences and the pools\n"
    "are trained as usual. A language's learner pool stored by an earlier call is continued,\n"
    "so training in several calls learns what one call over the same sentences learns.\n\n"
    "A language's pool holds 65,536 members of 16 new patterns each in a store of model 1 (64\n"
    "in model 2, 256 in model 3). A sentence that meets a full pool, or any other error, ends\n"
    "the call with that error. The pools keep nothing of that sentence, and its chunks are not\n"
    "written either, but for its commit into an ``Embedded`` store failing part way: that keeps\n"
    "the cells written before the failing write. The sentences before it keep their chunks, and\n"
    "what they taught the pools is stored before the error is raised (as after Ctrl-C), as far\n"
    "as the store still takes writes: what the store refuses of a pool is not stored. A later\n"
    "call trains up to the first sentence the pool cannot take.\n\n"
    "Args:\n"
    "    storage (Embedded | InMemory): The store to train into, typically fresh.\n"
    "    parse_response (bytes): The serialised ``quorvane.nlp.ParseResponse``.\n\n"
    "Returns:\n"
    "    tuple[int, int]: (trained, failed) sentence counts.\n\n"
    "Raises:\n"
    "    ValueError: If ``parse_response`` is not a decodable ParseResponse.\n"
    "    HvError: On substrate write or commit errors; RESOURCE_EXHAUSTED when a pool is full;\n"
    "        FAILED_PRECONDITION when a stored pool does not fit the training (another model,\n"
    "        generator or member count), or while another training of the same store is under\n"
    "        way (one a signal handler runs between its sentences, say), before anything is\n"
    "        written.\n"
    "    RuntimeError: While another call holds the store (a signal handler run during its\n"
    "        ``clear``, say), before anything is written.\n">();

}  // namespace

void register_train_parse_response(PyObject* root) { module_add_function(root, &kTrainDef); }

}  // namespace quorvane_py
