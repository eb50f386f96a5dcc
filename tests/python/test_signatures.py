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
    ("SparseSegmented", "on", "method", "($self, idx)", "Return whether the bit at absolute position `idx` is ON."),
    ("SparseSegmented", "offset", "method", "($self, seg)", "Return the in-segment offset for segment `seg`."),
    ("SparseSegmented", "offsets", "method", "($self)", "Return all in-segment offsets as a Python list."),
    ("SparseSegmented", "hamming", "method", "($self, other)", "Return the Hamming distance to `other`."),
    ("SparseSegmented", "overlap", "method", "($self, other)",
     "Return the overlap with `other` (count of shared ON bits)."),
    ("SparseSegmented", "identity", "static", "(model)",
     "Construct the identity vector for `model` (all segments at offset 0)."),
    ("SparseSegmented", "is_identity", "method", "($self)", "Return whether this is the identity vector."),
    ("SparseSegmented", "from_offsets", "static", "(model, offsets)",
     "Construct a SparseSegmented from per-segment offsets."),
    ("Sparkle", "identity", "static", "(model)", "Construct the identity Sparkle for `model`."),
    ("Sparkle", "from_seed", "static", "(model, domain, seed)", "Construct a Sparkle from a raw uint64 seed."),
    ("Sparkle", "from_word", "static", "(model, domain, word)",
     "Construct a Sparkle seeded by a string word (hashed to a uint64)."),
    ("Sparkle", "from_prewired", "static", "(model, domain, prewired)",
     "Construct a Sparkle from a prewired enum value."),
    ("Sparkle", "from_domain_pod", "static", "(model, domain, pod)",
     "Construct a Sparkle from `(model, domain, pod)` (alias of ``__new__``)."),
    ("Sparkle", "random", "static", "(domain, so)", "Construct a random Sparkle using the next seed from `so`."),
    ("Set", "count", "method", "($self)", "Return the number of members bundled in this Set."),
    ("Set", "member", "method", "($self, idx)", "Return the i-th member of this Set."),
    ("Set", "unmasked", "method", "($self)", "Return the Set content with the SET_MARKER stripped off."),
    ("Knot", "expand", "method", "($self, *more)",
     "Return a new Knot with additional parts bound in; ``self`` is"),
    ("Sequence", "count", "method", "($self)", "Return the number of members in this Sequence."),
    ("Sequence", "member", "method", "($self, idx)", "Return the i-th member of this Sequence."),
    ("Sequence", "start", "method", "($self)", "Return the starting exponent index of this Sequence."),
    ("Sequence", "append", "method", "($self, *more)",
     "Return a new Sequence with the members appended; ``self`` is"),
    ("Sequence", "prepend", "method", "($self, *more)",
     "Return a new Sequence with the members prepended; ``self`` is"),
    ("Sequence", "reset", "method", "($self, start)",
     "Return a Sequence rebased to a new start; ``self`` is unchanged"),
    ("Sequence", "unmasked", "method", "($self)",
     "Return the Sequence content with the SEQUENCE_MARKER stripped off."),
    ("Parcel", "count", "method", "($self)", "Return the number of members bundled into this Parcel."),
    ("Parcel", "members", "method", "($self)", "Return the list of member hypervectors, in bundling order."),
    ("Parcel", "template", "static", "(seed, *roles)", "Construct a template Parcel from a seed and role vectors."),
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


# The block every hypervector class carries: (name, __text_signature__, first line of __doc__).
COMMON_BLOCK = [
    ("model", "($self)", "Return the model (sparsity configuration) for this hypervector."),
    ("width", "($self)", "Return the vector width (total number of bits)."),
    ("cardinality", "($self)", "Return the cardinality (count of ON bits)."),
    ("stable_hash", "($self)", "Return the content-addressable stable hash."),
    ("core", "($self)", "Return the underlying raw SparseSegmented representation."),
    ("power", "($self, numerator, denominator=1, denominator_ls=0)", "Return this hypervector permuted by exponent `p`."),
    ("exponent", "($self)", "Return the current exponent of this hypervector."),
    ("seed128", "($self)", "Return the Seed128 of this hypervector."),
    ("proto_bytes", "($self)", "Return the serialized HyperBinaryProto bytes."),
    ("render_svg", "($self)", "Render this hypervector as an SVG visualization."),
    ("to_yaml", "($self)", "Render this hypervector as a human-readable YAML string."),
    ("string", "($self)", "Return the human-readable string representation (same as ``str()``)."),
]
NODE_BLOCK = [
    ("compact", "($self)", "Drop cached lazy materializations, recursively. Content is"),
    ("equal", "($self, other)", "Accurate content equality: the lazy check first, then the"),
    ("equal_lazy", "($self, other)", "Lazy equality: True only when both sides PROVABLY hold the"),
]
NODE_CLASSES = ["Sparkle", "Set", "Knot", "Parcel", "Sequence", "Octopus", "Dart", "Cyclone"]
BLOCK = [(c, *row) for c in ["SparseSegmented"] + NODE_CLASSES for row in COMMON_BLOCK]
BLOCK += [(c, *row) for c in NODE_CLASSES for row in NODE_BLOCK]
BLOCK += [(c, "pod", "($self)", f"Return the Pod of this {c}.") for c in NODE_CLASSES]
BLOCK += [(c, "domain", "($self)", f"Return the Domain of this {c}.") for c in NODE_CLASSES]


@pytest.mark.parametrize("owner, name, signature, first_line", BLOCK, ids=[f"{o}.{n}" for o, n, *_ in BLOCK])
def test_common_block(owner, name, signature, first_line):
    test_signature_and_summary(owner, name, "method", signature, first_line)


@pytest.mark.parametrize("cls, signature, first_line", [
    ("Sparkle", "(model, domain, pod)", "A sparse binary hypervector with domain and pod metadata."),
    ("Set", "(seed, *members)", "An unordered set composite of hypervectors."),
    ("Knot", "(seed, *parts)", "A bind composite: the result is nearly orthogonal to all inputs."),
    ("Sequence", "(seed, *members, start=0)", "An ordered sequence composite of hypervectors."),
    ("Parcel", "(seed, *pearls, weights=None)", "A bundled composite: the result is similar to all inputs."),
    ("Replacement", "(old, new)", "An (old, new) hypervector pair used with the `replace()` operator."),
    ("SparseSegmented", None, "A raw sparse binary hypervector without semantic annotation."),
])
def test_class_documentation(cls, signature, first_line):
    c = getattr(hv, cls)
    assert c.__text_signature__ == signature
    assert c.__doc__.splitlines()[0] == first_line


def test_table_lists_every_callable():
    listed = {(o, n) for o, n, *_ in CALLABLES} | {(o, n) for o, n, *_ in BLOCK}
    found = set()
    for owner in ("Domain", "Pod", "Seed128", "Exp", "SparseOperation", "SparseSegmented", "Sparkle", "Set", "Knot",
                  "Sequence", "Parcel", "Octopus", "Dart", "Cyclone", "Replacement"):
        found |= {(owner, n) for n in vars(getattr(hv, owner)) if not n.startswith("__")}
    for owner, module in MODULES.items():
        found |= {(owner, n) for n in module.__all__
                  if isinstance(getattr(module, n), types.BuiltinFunctionType)}
    assert found == listed
