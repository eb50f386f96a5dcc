"""Conformance of the memory submodule: its names in order, every class's constructor
signature and documentation line, and every function's text signature and first documentation
line."""
import pytest

from quorvane_rs import memory

# (class, constructor text signature or None, first line of the class documentation)
CLASSES = [
    ("InMemory", "(model=1, name=None)", "Ephemeral in-memory hypervector store (backed by an ordered map)."),
    ("Embedded", "(model, path, gc_interval_secs=600)", "Persistent disk-backed hypervector store."),
    ("SubstrateView", None, "Read-only view into the substrate storage."),
    ("MutableSubstrateView", None, "Mutable view into the substrate storage with transactional semantics."),
    ("Selector", None, "A chunk selector used to query items from storage."),
    ("Producer", None, "A chunk producer used to create or update items in storage."),
    ("Chunk", "(code, note=None, extra=None)", "A discrete unit in memory: an immutable identity (Sparkle) paired with"),
    ("SelectorExtra", None, "Metadata attached to a chunk by selectors that compute a score"),
    ("SelectorIterator", None, "Lazy iterator over chunks produced by a `Selector`."),
]

# (function, text signature, first documentation line)
SELECTOR_FACTORIES = [
    ("by_item_key", "(domain, pod)", "Select the one item stored at ``domain`` + ``pod``."),
    ("by_item_domain", "(domain)", "Select every item stored in ``domain``, in key order."),
    ("with_sparkle", "(domain, pod)", "Select the Sparkle of ``domain`` + ``pod`` without a storage lookup."),
    ("with_code", "(hv)", "Select one chunk whose code is ``hv``, without consulting the store."),
    ("range_sel", "(inner, start, limit)", "Pass the picks of ``inner`` numbered ``start`` to ``start + limit - 1``."),
    ("only_domain", "(domain, inner)", "Pass only the picks of ``inner`` whose identity lies in ``domain``."),
    ("set_members", "(set_selector)", "Attract the members of each Set that ``set_selector`` picks, for ``nns()``."),
    ("sequence_member", "(seq_selector, pos)",
     "Attract the member at ``pos`` of each Sequence that ``seq_selector`` picks, for ``nns()``."),
    ("with_code_modifier", "(inner, modifier)", "Bind ``modifier`` to the code of each chunk ``inner`` picks."),
    ("with_id_modifier", "(inner, modifier)", "Bind ``modifier`` to the identity of each chunk ``inner`` picks."),
    ("tentacle", "(octopus_selector, key)",
     "Attract the value stored under ``key`` in each Octopus that ``octopus_selector`` picks."),
    ("set_attractor", "(member, candidate_domain)",
     "Attract the Sets in ``candidate_domain`` that contain the chunks ``member`` picks."),
    ("sequence_attractor", "(member, pos, candidate_domain)",
     "Attract the Sequences in ``candidate_domain`` holding the picks of ``member`` at ``pos``."),
    ("octopus_attractor", "(key, value)", "Attract the Octopuses that hold the picks of ``value`` under ``key``."),
    ("sequence_shift_attractor", "(shift, sequence)",
     "Shift the element positions of each Sequence that ``sequence`` picks by ``shift``."),
    ("analogical_reasoner", "(dst, src, feature)",
     "Answer \"``feature`` is to ``src`` as ? is to ``dst``\" for each chunk ``dst`` picks."),
    ("nns", "(attractor)",
     "Near-neighbour search in the id band: chunks whose identity overlaps the attractor's code."),
    ("similar", "(attractor)",
     "Near-neighbour search in the semantic band: chunks whose code overlaps the attractor's."),
    ("joiner", "(*selectors)", "Select the first pick of each selector, in argument order."),
    ("with_chunks", "(*chunks)", "Select the given chunks, in argument order, without consulting the store."),
]
OPERATIONS = [
    ("first_picked", "(view, selector)", "Return the first chunk ``selector`` picks against ``view``."),
    ("load_learner_pool", "(view, member_domain)",
     "Load the learner pool whose sentinel lives at (``member_domain``, pod 0)."),
    ("lazy_selector_iter", "(view, selector)", "Iterate every chunk ``selector`` picks against ``view``, lazily."),
]
PRODUCER_FACTORIES = [
    ("new_terminal", "(domain, pod, note=None, extra=None)",
     "Write a terminal chunk: the Sparkle of ``domain`` + ``pod``, no composite code."),
    ("new_learner", "(domain, pod, note=None, extra=None)", "Write a fresh, empty Learner at ``domain`` + ``pod``."),
    ("from_set_members",
     "(domain, pod, members, note=None, extra=None, enable_semantic_indexing=False, disable_id_indexing=False)",
     "Write a Set of the chunks ``members`` picks, at ``domain`` + ``pod``."),
    ("from_sequence_members",
     "(domain, pod, members, start=0, note=None, extra=None, enable_semantic_indexing=False, "
     "disable_id_indexing=False)",
     "Write a Sequence of the chunks ``members`` picks, in pick order, at ``domain`` + ``pod``."),
    ("from_key_values",
     "(domain, pod, keys, values, note=None, extra=None, enable_semantic_indexing=False, disable_id_indexing=False)",
     "Write an Octopus binding each key to the value picked in the same order."),
    ("new_dart",
     "(domain, pod, tail, head, note=None, extra=None, enable_semantic_indexing=False, disable_id_indexing=False)",
     "Write a Dart from the chunk ``tail`` picks to the chunk ``head`` picks."),
    ("cluster_updater", "(learner, observed, multiple=1)",
     "Bundle the identity of the chunk ``observed`` picks into the Learner ``learner`` picks."),
    ("semantic_updater", "(learner, observed, multiple=1)",
     "Bundle the code of the chunk ``observed`` picks into the Learner ``learner`` picks."),
    ("composite_producers", "(primary, *others)", "Run ``primary`` and then every other producer under one ``produce``."),
]
EXPORT = ("export", "(source, dest)", "Copy every live cell of an InMemory store into an Embedded store.")
FUNCTIONS = [EXPORT] + SELECTOR_FACTORIES + OPERATIONS + PRODUCER_FACTORIES

ALL = ([c for c, _, _ in CLASSES[:7]] + [EXPORT[0]] + [f for f, _, _ in SELECTOR_FACTORIES]
       + [f for f, _, _ in OPERATIONS] + [c for c, _, _ in CLASSES[7:]] + [f for f, _, _ in PRODUCER_FACTORIES])


def test_all_names_in_order():
    assert len(ALL) == 42
    assert ALL[:2] == ["InMemory", "Embedded"] and ALL[-1] == "composite_producers"
    assert memory.__all__ == ALL
    assert list(vars(memory))[-len(memory.__all__):] == memory.__all__


@pytest.mark.parametrize("name, signature, first_line", CLASSES, ids=[c for c, _, _ in CLASSES])
def test_class(name, signature, first_line):
    cls = getattr(memory, name)
    assert (cls.__name__, cls.__qualname__) == (name, name)
    assert cls.__text_signature__ == signature
    if first_line is not None:
        assert cls.__doc__.splitlines()[0] == first_line


# The Embedded class's members: (name, text signature or None for a getter, first documentation line)
EMBEDDED_MEMBERS = [
    ("get", "($self, domain, pod)", "Read a chunk by domain + pod."),
    ("put", "($self, chunk, enable_semantic_indexing=False, disable_id_indexing=False)",
     "Write `chunk` and update the associative index."),
    ("note", "($self, domain, pod)", "Read just the `note` field of the chunk at `domain` + `pod`."),
    ("clear", "($self)", "Drop all data and reset the store to empty."),
    ("names", "($self, domain)", "List the registered pod names in `domain`, sorted."),
    ("delete", "($self, domain, pod)", "Delete the chunk at `domain` + `pod`."),
    ("exists", "($self, domain, pod)", "Return whether a chunk exists at `domain` + `pod`."),
    ("mem_get", "($self, selector)", "Materialize every chunk produced by `selector` into a list."),
    ("mem_set", "($self, producer)", "Run `producer` against a fresh one-shot mutable view and commit."),
    ("new_view", "($self)", "Open a read-only view of the substrate."),
    ("new_mutable_view", "($self)", "Open a mutable view of the substrate."),
    ("item_count", "($self)", "Return the number of items currently stored."),
    ("name", None, "Logical store name (the filesystem path)."),
    ("model", None, "Model constant the store was created with."),
    ("store_id", None, "Stable 64-bit hash of the store name; primary key for the substrate."),
]


@pytest.mark.parametrize("name, signature, first_line", EMBEDDED_MEMBERS, ids=[m for m, _, _ in EMBEDDED_MEMBERS])
def test_embedded_member(name, signature, first_line):
    member = vars(memory.Embedded)[name]
    if signature is None:
        assert type(member).__name__ == "getset_descriptor"
    else:
        assert member.__text_signature__ == signature
    assert member.__doc__.splitlines()[0] == first_line


def test_embedded_has_the_members_of_in_memory():
    def members(cls):
        return {n for n in vars(cls) if not n.startswith("__")}
    assert members(memory.Embedded) == members(memory.InMemory) == {m for m, _, _ in EMBEDDED_MEMBERS}


@pytest.mark.parametrize("name, signature, first_line", FUNCTIONS, ids=[f for f, _, _ in FUNCTIONS])
def test_function(name, signature, first_line):
    f = getattr(memory, name)
    assert f.__module__ == "quorvane_rs.memory"
    assert f.__text_signature__ == signature
    assert f.__doc__.splitlines()[0] == first_line
