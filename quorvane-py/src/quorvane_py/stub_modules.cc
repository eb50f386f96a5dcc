// Submodules whose contents are still to come: they exist, empty, so the root module has
// its final shape, and `_train_parse_response` answers Unimplemented.
#include "quorvane_py/frame/args.h"
#include "quorvane_py/frame/errors.h"
#include "quorvane_py/frame/guard.h"
#include "quorvane_py/frame/module.h"
#include "quorvane_py/submodules.h"

namespace quorvane_py {

namespace {

void empty_submodule(PyObject* root, const char* name, const char* key) {
  Ref m = module_new(name);
  module_add_object(root, key + sizeof("quorvane_rs.") - 1, m.get());
  register_submodule(key, m.get());
}

const Signature kTrainSig{"_train_parse_response", nullptr, {"storage", "parse_response"}, 2};

PyObject* train_parse_response(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    BoundArgs a = bind_fast(kTrainSig, args, nargs, kwnames);
    (void)arg_bytes(a[1], "parse_response");
    raise_hv_error(quorvane::hv::HvError::unimplemented("training is not available yet"));
  });
}

PyMethodDef kTrainDef = {
    "_train_parse_response", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&train_parse_response)),
    METH_FASTCALL | METH_KEYWORDS,
    "_train_parse_response(storage, parse_response)\n--\n\n"
    "INTERNAL: train a serialized ``nlp.ParseResponse`` into an Embedded store.\n\n"
    "Runs the trainer end to end: sentinel initialisation once, then ``from_parsed_sentence``,\n"
    "``train`` and a commit per sentence. Sentences whose tree construction fails are skipped,\n"
    "counted and not fatal.\n\n"
    "Args:\n"
    "    storage (Embedded | InMemory): The store to train into, typically fresh.\n"
    "    parse_response (bytes): The serialised ``quorvane.nlp.ParseResponse``.\n\n"
    "Returns:\n"
    "    tuple[int, int]: (trained, failed) sentence counts.\n\n"
    "Raises:\n"
    "    ValueError: If ``parse_response`` is not a decodable ParseResponse.\n"
    "    HvError: On substrate write or commit errors.\n"};

}  // namespace

void lisp_module_init(PyObject* root) { empty_submodule(root, "quorvane_rs.lisp", "quorvane_rs.lisp"); }
void memory_module_init(PyObject* root) { empty_submodule(root, "quorvane_rs.memory", "quorvane_rs.memory"); }
void register_train_parse_response(PyObject* root) { module_add_function(root, &kTrainDef); }

}  // namespace quorvane_py
