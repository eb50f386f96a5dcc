"""Text signature, first documentation line and call kind of every function and method."""
import types

import pytest

import quorvane_rs
from quorvane_rs import hv, proto_label

# (owner, name, kind, __text_signature__, first line of __doc__)
# kind: "method" (called on an object), "static" (called on the class) or "function".
CALLABLES = [
    ("Domain", "from_name", "static", "(name)", "Construct a Domain identified by name."),
    ("Domain", "from_id", "static", "(id)", "Construct a Domain identified by a raw numeric id."),
    ("Domain", "from_prefix_and_name", "static", "(prefix, name)",
     "Construct a Domain from a prefix enum and a name suffix."),
    ("Domain", "id", "method", "($self)", "Return the 64-bit numeric id of this Domain."),
    ("Domain", "name", "method", "($self)", "Return the name of this Domain."),
    ("Domain", "domain_prefix", "method", "($self)", "Return the domain prefix as an int."),
    ("Domain", "is_default", "method", "($self)", "Return whether this is the default Domain."),
    ("Domain", "string", "method", "($self)", "Return the verbose debug representation."),
    ("Pod", "from_word", "static", "(word)", "Construct a Pod seeded by a string word (hashed internally)."),
    ("Pod", "from_seed", "static", "(seed)", "Construct a Pod seeded by a raw uint64 value."),
    ("Pod", "from_prewired", "static", "(prewired)",
     "Construct a Pod from a prewired enum value (e.g. ``PREWIRED_STEP``)."),
    ("Pod", "seed", "method", "($self)", "Return the 64-bit seed of this Pod."),
    ("Pod", "word", "method", "($self)", "Return the word used to seed this Pod."),
    ("Pod", "prewired", "method", "($self)", "Return the prewired enum value of this Pod."),
    ("Pod", "is_default", "method", "($self)", "Return whether this is the default Pod."),
    ("Pod", "string", "method", "($self)", "Return the verbose debug representation."),
    ("Seed128", "zero", "static", "()", "Construct the zero-valued Seed128 ``(0, 0)``."),
    ("Seed128", "random", "static", "(so)", "Construct a random Seed128 from a SparseOperation."),
    ("Seed128", "domain", "method", "($self)", "Return the Domain of this seed."),
    ("Seed128", "pod", "method", "($self)", "Return the Pod of this seed."),
    ("Seed128", "high", "method", "($self)", "Return the high 64 bits of this seed (domain id)."),
    ("Seed128", "low", "method", "($self)", "Return the low 64 bits of this seed (pod seed)."),
    ("Seed128", "string", "method", "($self)", "Return the verbose debug representation."),
    ("Exp", "exponent", "method", "($self)", "Return the integer exponent value."),
    ("SparseOperation", "model", "method", "($self)",
     "Return the model (sparsity configuration) for this SparseOperation."),
    ("SparseOperation", "rng_hint", "method", "($self)",
     "Return this operation's RNG backend as a ``hv.RNG_*`` constant."),
    ("SparseOperation", "width", "method", "($self)", "Return the vector width for this model."),
    ("SparseOperation", "cardinality", "method", "($self)", "Return the cardinality (ON bit count) for this model."),
    ("SparseOperation", "sparsity", "method", "($self)",
     "Return the sparsity ratio (cardinality / width) for this model."),
    ("SparseOperation", "seed", "method", "($self)", "Return the current 128-bit RNG seed state."),
    ("SparseOperation", "uint64", "method", "($self)", "Advance the RNG and return the next random uint64."),
    ("SparseOperation", "string", "method", "($self)", "Return the verbose debug representation."),
    ("hv", "d0", "function", "()", "Return the default Domain (id = 0)."),
    ("hv", "p0", "function", "()", "Return the default Pod (seed = 0)."),
    ("proto_label", "enum_label", "function", "(enum_full_name, value_number)",
     "Look up the `(quorvane.api.label)` annotation for a proto enum value."),
    ("proto_label", "enum_labels", "function", "(enum_full_name)",
     "All `(value_number, label)` pairs for an annotated enum."),
    ("quorvane_rs", "_train_parse_response", "function", "(storage, parse_response)",
     "INTERNAL: train a serialized ``nlp.ParseResponse`` into an Embedded store."),
]

MODULES = {"hv": hv, "proto_label": proto_label, "quorvane_rs": quorvane_rs}


def lookup(owner, name):
    if owner in MODULES:
        return MODULES[owner], getattr(MODULES[owner], name)
    cls = getattr(hv, owner)
    return cls, getattr(cls, name)


def kind_of(owner_obj, name, obj):
    if isinstance(owner_obj, types.ModuleType):
        return "function" if isinstance(obj, types.BuiltinFunctionType) else type(obj).__name__
    raw = vars(owner_obj)[name]
    if isinstance(raw, staticmethod):
        return "static"
    return "method" if type(raw).__name__ == "method_descriptor" else type(raw).__name__


@pytest.mark.parametrize("owner, name, kind, signature, first_line", CALLABLES,
                         ids=[f"{o}.{n}" for o, n, *_ in CALLABLES])
def test_signature_and_summary(owner, name, kind, signature, first_line):
    owner_obj, obj = lookup(owner, name)
    assert obj.__name__ == name
    assert kind_of(owner_obj, name, obj) == kind
    assert obj.__text_signature__ == signature
    # The interpreter strips the signature block ("name(...)\n--\n\n") from what __doc__ shows.
    assert obj.__doc__.splitlines()[0] == first_line


def test_table_lists_every_callable():
    listed = {(o, n) for o, n, *_ in CALLABLES}
    found = set()
    for owner in ("Domain", "Pod", "Seed128", "Exp", "SparseOperation"):
        found |= {(owner, n) for n in vars(getattr(hv, owner)) if not n.startswith("__")}
    for owner, module in MODULES.items():
        found |= {(owner, n) for n in module.__all__
                  if isinstance(getattr(module, n), types.BuiltinFunctionType)}
    assert found == listed
