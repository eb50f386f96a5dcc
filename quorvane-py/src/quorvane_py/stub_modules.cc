// Submodules whose contents are still to come: they exist, empty, so the root module has
// its final shape, and `_train_parse_response` answers Unimplemented.
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/frame/errors.h"
#include "quorvane_py/frame/module.h"
#include "quorvane_py/submodules.h"

namespace quorvane_py {

namespace {

void empty_submodule(PyObject* root, const char* name, const char* key) {
  Ref m = module_new(name);
  module_add_object(root, key + sizeof("quorvane_rs.") - 1, m.get());
  register_submodule(key, m.get());
}

PyObject* train_parse_response(PyObject*, const Args<"_train_parse_response(storage, parse_response)">& a) {
  (void)a.get<base::ByteView>("parse_response");
  raise_hv_error(quorvane::hv::HvError::unimplemented("training is not available yet"));
}

PyMethodDef kTrainDef = def<
    train_parse_response,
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
    "    HvError: On substrate write or commit errors.\n">();

}  // namespace

void lisp_module_init(PyObject* root) { empty_submodule(root, "quorvane_rs.lisp", "quorvane_rs.lisp"); }
void register_train_parse_response(PyObject* root) { module_add_function(root, &kTrainDef); }

}  // namespace quorvane_py
