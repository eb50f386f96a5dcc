"""Conformance of the whole hv submodule: its names in order, every class's constructor
signature and documentation line, and every function's and method's text signature, first
documentation line and call kind."""
import types

import pytest

from quorvane_rs import hv

CONSTANTS = [
    ("MODEL_64K_8BIT", 1), ("MODEL_1M_10BIT", 2), ("MODEL_16M_12BIT", 3), ("MODEL_256M_14BIT", 4),
    ("MODEL_4G_16BIT", 5), ("RNG_XOSHIRO_256PP", 1), ("RNG_PCG_DXSM", 2), ("RNG_PHILOX_4X64", 3),
    ("RNG_XOROSHIRO_128PP", 4), ("PREWIRED_UNKNOWN", 0), ("PREWIRED_NIL", 1), ("PREWIRED_FALSE", 2),
    ("PREWIRED_TRUE", 3), ("PREWIRED_BEGIN", 4), ("PREWIRED_END", 5), ("PREWIRED_LEFT", 6),
    ("PREWIRED_RIGHT", 7), ("PREWIRED_UP", 8), ("PREWIRED_DOWN", 9), ("PREWIRED_MIDDLE", 10),
    ("PREWIRED_STEP", 11), ("PREWIRED_SET_MARKER", 16), ("PREWIRED_SEQUENCE_MARKER", 17),
    ("DOMAIN_PREFIX_UNKNOWN", 0), ("DOMAIN_PREFIX_INTERNAL", 1), ("DOMAIN_PREFIX_USER", 2),
    ("DOMAIN_PREFIX_NLP", 3), ("DOMAIN_PREFIX_LISP", 4), ("HINT_SPARKLE", 0), ("HINT_SPARSE_SEGMENTED", 1),
    ("HINT_LEARNER", 2), ("HINT_SET", 3), ("HINT_SEQUENCE", 4), ("HINT_OCTOPUS", 5), ("HINT_KNOT", 6),
    ("HINT_PARCEL", 7), ("HINT_CYCLONE", 8), ("HINT_DART", 9),
]

# (class, constructor text signature or None, first line of the class documentation)
CLASSES = [
    ("Domain", "(name)", "A logical namespace that groups related hypervectors."),
    ("Pod", "(word)", "A slot within a Domain, acting as the secondary identifier for a hypervector."),
    ("Seed128", "(domain, pod)", "A 128-bit seed used as a parameter for bundle operations."),
    ("Exp", "(exp)", "An integer exponent for permutation operations."),
    ("SparseOperation", "(model, seed_high, seed_low, *, rng_hint=None)",
     "Sparse operation parameters and pseudo-random number generator for a given model."),
    ("SparseSegmented", None, "A raw sparse binary hypervector without semantic annotation."),
    ("Sparkle", "(model, domain, pod)", "A sparse binary hypervector with domain and pod metadata."),
    ("Knot", "(seed, *parts)", "A bind composite: the result is nearly orthogonal to all inputs."),
    ("Parcel", "(seed, *pearls, weights=None)", "A bundled composite: the result is similar to all inputs."),
    ("Set", "(seed, *members)", "An unordered set composite of hypervectors."),
    ("Sequence", "(seed, *members, start=0)", "An ordered sequence composite of hypervectors."),
    ("Octopus", "(seed, keys, *values)", "A key-value map composite of hypervectors."),
    ("Dart", "(seed, tail, head)", "A one-directional reference between two hypervectors."),
    ("Cyclone", "(model, seed, period)", "A periodic composite of hypervectors."),
    ("Learner", "(model, seed, initial=None, *, rng_hint=None)",
     "A mutable hypervector that accumulates observations over time."),
    ("Replacement", "(old, new)", "An (old, new) hypervector pair used with the `replace()` operator."),
    ("LearnerPool", "(model, member_domain, total)", "An aggregate over member Learners for improved scalability."),
]

# (function, text signature, first documentation line), in the order of addition.
FUNCTIONS = [
    ("expected_access_circle_size", "(total, tau)",
     "Expected access-circle size: ``total \u00b7 P(Poisson(1) >= tau)``."),
    ("d0", "()", "Return the default Domain (id = 0)."),
    ("p0", "()", "Return the default Pod (seed = 0)."),
    ("bind", "(*operands)", "Bind hypervectors together into a Knot."),
    ("bind_direct", "(*operands, domain=None, pod=None)", "Bind hypervectors directly on raw offsets."),
    ("bundle", "(seed, *operands)", "Bundle hypervectors via majority vote, producing a Parcel."),
    ("release", "(composite, role)", "Release a role from a composite by binding with the inverse role vector."),
    ("replace_single", "(tmpl, old, new)", "Replace a single `(old, new)` pair in a template Parcel."),
    ("replace", "(tmpl, seed, reps)", "Apply a list of `Replacement` pairs to a template Parcel."),
    ("overlap", "(x, y)", "Return the overlap (shared ON bits) between two hypervectors."),
    ("hamming", "(x, y)", "Return the Hamming distance (differing ON bits) between two hypervectors."),
    ("jaccard_distance", "(x, y)", "Return the Jaccard distance between two hypervectors."),
    ("jaccard_index", "(x, y)", "Return the Jaccard similarity index between two hypervectors."),
    ("is_identity", "(x)", "Return whether `x` is the identity vector (all segments at offset 0)."),
    ("equal", "(x, y)", "Return whether two hypervectors have identical ON bits."),
    ("inverse", "(x)", "Return the inverse of `x` under bind."),
    ("frame_inner_product", "(hc0, hc1)", "Return the frame inner product of two frames (Parcels)."),
    ("frame_cross", "(hc0, hc1)", "Return the frame cross between two frames (Parcels)."),
    ("frame_correlation", "(hc0, hc1)", "Return the frame correlation between two frames (Parcels)."),
    ("frame_cross_noise", "(hc0, hc1)", "Return the frame cross-noise between two frames (Parcels)."),
    ("frame_coefficient", "(hc, probe)", "Return the frame coefficient for a set against a single probe."),
    ("width", "(model)", "Return the vector width (total bit count) for `model`."),
    ("cardinality", "(model)", "Return the cardinality (ON bit count) for `model`."),
    ("sparsity", "(model)", "Return the sparsity ratio (cardinality / width) for `model`."),
    ("segment_size", "(model)", "Return the segment size for `model`."),
    ("width_bits", "(model)", "Return the width offset (``log2(width)``) for `model`."),
    ("sparsity_bits", "(model)", "Return the sparsity offset (``log2(cardinality)``) for `model`."),
    ("offsets_total_byte", "(model)", "Return the total byte count needed to store all offsets for `model`."),
    ("segment_mask", "(model)", "Return the segment mask (``segment_size - 1``) for `model`."),
    ("thres_noise", "(model)", "Return the noise threshold for `model`."),
    ("random_overlap", "(model)", "Return the expected overlap between two random vectors for `model`."),
    ("from_proto_bytes", "(data)", "Decode serialized HyperBinaryProto bytes into the appropriate Python HV type."),
    ("to_message", "(obj)", "Convert a hypervector to a ``HyperBinaryProto`` protobuf message object."),
    ("from_message", "(msg)", "Reconstruct a hypervector from a ``HyperBinaryProto`` message."),
    ("format_to_yaml", "(proto_bytes)", "Format raw HyperBinaryProto bytes as human-readable YAML."),
    ("render_svg_overlap", "(*vectors, palette=None)", "Render multiple hypervectors as an overlaid SVG visualization."),
    ("hash64_from_string", "(s)", "Hash a string to a 64-bit value (xxhash, same as used internally for words)."),
    ("hash64_from_bytes", "(raw)", "Hash raw bytes to a 64-bit value."),
    ("curr_time_as_seed", "()", "Return the current time as a uint64 seed."),
    ("quorvane_studio_seed", "()", "Return the well-known Quorvane Studio seed constant."),
    ("global_env", "()", "Return the current global environment as a ``GlobalEnv`` protobuf message."),
]

# The common block: (method, text signature, first documentation line); `pod` and `domain`
# name their class.
COMMON = [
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
COMMON_WITH_SEED = [
    ("compact", "($self)", "Drop cached lazy materializations, recursively. Content is"),
    ("equal", "($self, other)", "Accurate content equality: the lazy check first, then the"),
    ("equal_lazy", "($self, other)", "Lazy equality: True only when both sides PROVABLY hold the"),
]
KIND_CLASSES = ["SparseSegmented", "Sparkle", "Knot", "Parcel", "Set", "Sequence", "Octopus", "Dart", "Cyclone"]


def common_rows(cls):
    rows = [(cls, name, "method", sig, line) for name, sig, line in COMMON]
    if cls != "SparseSegmented":
        rows += [(cls, name, "method", sig, line) for name, sig, line in COMMON_WITH_SEED]
        rows += [(cls, "pod", "method", "($self)", f"Return the Pod of this {cls}."),
                 (cls, "domain", "method", "($self)", f"Return the Domain of this {cls}.")]
    return rows


# (owner, name, kind, __text_signature__, first line of __doc__); kind: "method" (called on an
# object), "static" (called on the class) or "function".
CALLABLES = [("hv", name, "function", sig, line) for name, sig, line in FUNCTIONS]
CALLABLES += [row for cls in KIND_CLASSES for row in common_rows(cls)]
CALLABLES += [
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
    ("Octopus", "keys", "method", "($self)", "Return the list of keys in this Octopus."),
    ("Octopus", "count", "method", "($self)", "Return the number of key-value pairs in this Octopus."),
    ("Octopus", "value_by_key", "method", "($self, key)", "Return the value associated with `key`."),
    ("Dart", "tail", "method", "($self)", "Return the tail hypervector \u2014 where the dart starts."),
    ("Dart", "head", "method", "($self)", "Return the head hypervector \u2014 where the dart lands."),
    ("Cyclone", "period", "method", "($self)", "Return the period of this Cyclone."),
    ("Learner", "from_seed", "static", "(model, seed)", "Construct a Learner from an explicit 128-bit seed"),
    ("Learner", "random", "static", "(so)", "Construct a Learner seeded from the next RNG value of `so`."),
    ("Learner", "age", "method", "($self)", "Return the number of observations accumulated."),
    ("Learner", "blank", "method", "($self)", "Whether nothing has been observed yet (``age == 0``)."),
    ("Learner", "model", "method", "($self)", "Return the model for this Learner."),
    ("Learner", "pod", "method", "($self)", "Return the Pod of this Learner."),
    ("Learner", "domain", "method", "($self)", "Return the Domain of this Learner."),
    ("Learner", "core", "method", "($self)", "Return the underlying SparseSegmented core vector."),
    ("Learner", "power", "method", "($self, numerator, denominator=1, denominator_ls=0)",
     "Return this Learner's core permuted by exponent `p`."),
    ("Learner", "count", "method", "($self, probe)", "Return the raw bundled count of ``probe`` in this Learner."),
    ("Learner", "support", "method", "($self, probe)", "Return the support (overlap) between `probe` and this Learner."),
    ("Learner", "weight", "method", "($self, probe)",
     "Return the normalized overlap between `probe` and this Learner."),
    ("Learner", "bundle", "method", "($self, observed)", "Add one observation of `observed` to this Learner."),
    ("Learner", "bundle_multiple", "method", "($self, observed, weight)",
     "Add `weight` observations of `observed` to this Learner at once."),
    ("Learner", "deferred_data", "method", "($self)",
     "The deferred observations as a list of HyperBinary values (empty"),
    ("Learner", "has_deferred_data", "method", "($self)",
     "Whether deferred (cached) observations are present \u2014 False once the"),
    ("Learner", "compact", "method", "($self)", "Drop the stored entries' cached materializations (a Core()/proto"),
    ("Learner", "stable_hash", "method", "($self)",
     "Return the content-addressable stable hash of this Learner's state."),
    ("Learner", "proto_bytes", "method", "($self)", "Return the serialized HyperBinaryProto bytes for this Learner."),
    ("Learner", "equal", "method", "($self, other)", "Accurate content equality: the lazy check first, then the content"),
    ("Learner", "equal_lazy", "method", "($self, other)",
     "Lazy equality: True only when both sides PROVABLY hold the same"),
    ("Learner", "string", "method", "($self)", "Return the human-readable string representation."),
    ("LearnerPool", "from_proto_bytes", "static", "(data)",
     "Reconstruct a pool from serialized metadata; members restore"),
    ("LearnerPool", "init", "method", "($self)", "Initialize every still-empty member with fresh Learners (idempotent)."),
    ("LearnerPool", "initialized", "method", "($self)",
     "Whether ``init()`` (or hydration) has materialized the roster."),
    ("LearnerPool", "load", "method", "($self)", "Total weighted write mass: the sum of the member ages."),
    ("LearnerPool", "count", "method", "($self, addr, probe)",
     "Raw bundled count for ``probe`` summed over addr's access circle \u2014 the"),
    ("LearnerPool", "support", "method", "($self, addr, probe)",
     "Support for ``probe`` summed over addr's access circle."),
    ("LearnerPool", "read_members", "method", "($self, addr)",
     "The RELEASED content of addr's circle members (addr\u207b\u00b9 \u2297 member),"),
    ("LearnerPool", "bundle", "method", "($self, data, addr, multiple=1)", "Bundle ``data`` under ``addr``."),
    ("LearnerPool", "hydrate", "method", "($self, loader)",
     "Restore trained members via ``loader(domain, pod) -> Learner | None``"),
    ("LearnerPool", "base_tau", "method", "($self)", "Base overlap threshold for access circles."),
    ("LearnerPool", "model", "method", "($self)", "Model constant."),
    ("LearnerPool", "total", "method", "($self)", "Fixed member count."),
    ("LearnerPool", "member_domain", "method", "($self)", "Domain of the member roster."),
    ("LearnerPool", "member_iter", "method", "($self)", "Resident members as ``[(index, Learner), ...]`` (clones; empty"),
    ("LearnerPool", "to_proto_bytes", "method", "($self)",
     "Serialize the pool's metadata (``quorvane.api.v1.LearnerPoolProto``)."),
]

ALL = ([name for name, _ in CONSTANTS] + [cls for cls, _, _ in CLASSES] + [name for name, _, _ in FUNCTIONS])


def test_all_names_in_order():
    assert len(ALL) == 96
    assert ALL[38] == "Domain" and ALL[55] == "expected_access_circle_size" and ALL[-1] == "global_env"
    assert hv.__all__ == ALL
    assert hv.__doc__ is None
    assert list(vars(hv))[-len(hv.__all__):] == hv.__all__


@pytest.mark.parametrize("name, value", CONSTANTS)
def test_constants(name, value):
    assert hv.__all__.index(name) == [n for n, _ in CONSTANTS].index(name)
    assert type(getattr(hv, name)) is int and getattr(hv, name) == value


@pytest.mark.parametrize("name, signature, first_line", CLASSES, ids=[c for c, *_ in CLASSES])
def test_class(name, signature, first_line):
    cls = getattr(hv, name)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("builtins", name, name)
    assert cls.__text_signature__ == signature
    assert cls.__doc__.splitlines()[0] == first_line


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
    owner_obj = hv if owner == "hv" else getattr(hv, owner)
    obj = getattr(owner_obj, name)
    assert obj.__name__ == name
    assert kind_of(owner_obj, name, obj) == kind
    assert obj.__text_signature__ == signature
    # The interpreter strips the signature block ("name(...)\n--\n\n") from what __doc__ shows.
    assert obj.__doc__.splitlines()[0] == first_line
    if owner == "hv":
        assert obj.__module__ == "quorvane_rs.hv"


def test_table_lists_every_callable():
    listed = {(o, n) for o, n, *_ in CALLABLES}
    found = {("hv", n) for n in hv.__all__ if isinstance(getattr(hv, n), types.BuiltinFunctionType)}
    for cls, _, _ in CLASSES:
        found |= {(cls, n) for n in vars(getattr(hv, cls)) if not n.startswith("__")}
    assert found == listed
