// The `proto_label` submodule: labels of annotated enum values.
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/frame/module.h"
#include "quorvane/proto/enum_labels.h"
#include "quorvane_py/submodules.h"

namespace quorvane_py {

namespace {

// Answers Python's label lookups for enum values by asking the core's enum label functions and
// turning what they find into new Python objects. One lookup takes an enum name and a number and
// gives a pair of texts, the other takes the name alone and gives a list of pairs; a lookup that
// finds nothing gives None, not an exception. The initialiser puts both into a submodule.
PyObject* enum_label(PyObject*, const Args<"enum_label(enum_full_name, value_number)">& a) {
  std::string_view name = a.get<std::string_view>("enum_full_name");
  int32_t value = a.get<int32_t>("value_number");
  auto found = quorvane::proto::enum_label(name, value);
  if (!found) return none();
  Ref outer = Ref::steal(new_text(found->first));
  Ref label = Ref::steal(new_text(found->second));
  // PyTuple_Pack takes its own references to the items, so `outer` and `label` still drop theirs
  // on return; release() hands the tuple's one reference to the caller.
  return Ref::steal(PyTuple_Pack(2, outer.get(), label.get())).release();
}

// Keeps the order of the core's entries and merges nothing: entries (1, "a") and (1, "b") give
// [(1, "a"), (1, "b")].
PyObject* enum_labels(PyObject*, const Args<"enum_labels(enum_full_name)">& a) {
  std::string_view name = a.get<std::string_view>("enum_full_name");
  auto entries = quorvane::proto::enum_labels(name);
  if (!entries) return none();
  Ref list = Ref::steal(PyList_New(0));
  for (const auto& e : *entries) {
    Ref value = Ref::steal(new_int(e.value));
    Ref label = Ref::steal(new_text(e.label));
    Ref pair = Ref::steal(PyTuple_Pack(2, value.get(), label.get()));
    // The append adds a reference of its own, so `pair` must not be released into it.
    check_rc(PyList_Append(list.get(), pair.get()));
  }
  return list.release();
}

// Needs static storage, because a Python function object keeps a pointer to its definition.
PyMethodDef kEnumLabelDef = def<
    enum_label,
    "Look up the `(quorvane.api.label)` annotation for a proto enum value.\n\n"
    "Args:\n"
    "    enum_full_name (str): Fully qualified proto enum name, e.g. \"quorvane.api.v1.Prewired.E\".\n"
    "    value_number (int): The enum's numeric discriminant.\n\n"
    "Returns:\n"
    "    tuple[str, str] | None: ``(outer_name, label)``, where ``outer_name`` is the wrapper-message\n"
    "    name when the enum is a nested ``E``; None for unknown enums or values without a label\n"
    "    annotation.\n">();

PyMethodDef kEnumLabelsDef = def<
    enum_labels,
    "All `(value_number, label)` pairs for an annotated enum.\n\n"
    "Args:\n"
    "    enum_full_name (str): Fully qualified proto enum name, e.g. \"quorvane.nlp.Language.E\".\n\n"
    "Returns:\n"
    "    list[tuple[int, str]] | None: every annotated value paired with its label; for enums that\n"
    "    allow aliases the same value is listed once per alias; values without an annotation are\n"
    "    omitted. None when the enum has no annotated value at all or does not exist.\n">();

}  // namespace

void proto_label_module_init(PyObject* root) {
  Ref m = module_new("proto_label");
  module_add_function(m.get(), &kEnumLabelDef);
  module_add_function(m.get(), &kEnumLabelsDef);
  module_add_submodule(root, m.get());
  // The key is the full dotted name, which is what an import statement looks up in sys.modules.
  register_submodule("quorvane_rs.proto_label", m.get());
}

}  // namespace quorvane_py
