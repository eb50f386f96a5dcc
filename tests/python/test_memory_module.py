"""The memory submodule: registration, its names in order, the classes Python cannot create,
and the argument checks of export."""
import sys

import pytest

import quorvane_rs
from quorvane_rs import memory

from google.protobuf import timestamp_pb2

from quorvane_rs import hv

from memtest import assert_arg_error

CLASSES_AND_FUNCTIONS = ["InMemory", "SubstrateView", "MutableSubstrateView", "Selector", "Producer", "Chunk",
                         "export", "first_picked", "load_learner_pool", "SelectorExtra"]


def test_registered_as_a_submodule():
    assert sys.modules["quorvane_rs.memory"] is memory
    assert quorvane_rs.memory is memory
    assert "memory" in quorvane_rs.__all__
    from quorvane_rs.memory import Chunk, InMemory  # noqa: F401


def test_names_in_order():
    # Names that later work adds (the factories, Embedded, the iterator) slot in between; the
    # order of those present is fixed.
    present = [n for n in memory.__all__ if n in CLASSES_AND_FUNCTIONS]
    assert present == CLASSES_AND_FUNCTIONS
    assert memory.__all__[0] == "InMemory"
    for name in memory.__all__:
        assert hasattr(memory, name)


def test_functions_belong_to_the_submodule():
    assert memory.export.__module__ == "quorvane_rs.memory"
    assert memory.first_picked.__module__ == "quorvane_rs.memory"
    assert memory.export.__text_signature__ == "(source, dest)"
    assert memory.first_picked.__text_signature__ == "(view, selector)"


@pytest.mark.parametrize("cls", ["Selector", "Producer", "SelectorExtra", "SubstrateView", "MutableSubstrateView"])
def test_classes_python_cannot_create(cls):
    with pytest.raises(TypeError):
        getattr(memory, cls)()


def test_text_signatures_of_the_constructors():
    assert memory.Chunk.__text_signature__ == "(code, note=None, extra=None)"
    assert memory.InMemory.__text_signature__ == "(model=1, name=None)"
    assert memory.InMemory.put.__text_signature__ == \
        "($self, chunk, enable_semantic_indexing=False, disable_id_indexing=False)"
    assert memory.MutableSubstrateView.set.__text_signature__ == "($self, key, value, expiration=0)"
    assert memory.SubstrateView.__exit__.__text_signature__ == "($self, _exc_type=None, _exc_val=None, _exc_tb=None)"


def test_export_argument_types():
    src = memory.InMemory()
    for bad in (5, "store", src.new_view()):
        with pytest.raises(TypeError) as info:
            memory.export(bad, src)
        assert_arg_error(info, "source")
    with pytest.raises(TypeError) as info:
        memory.export(src, src)
    assert_arg_error(info, "dest")
    with pytest.raises(TypeError):
        memory.export(src)


class TestLoadLearnerPool:
    def test_argument_checks_in_order(self):
        store = memory.InMemory()
        with pytest.raises(ValueError) as info:
            memory.load_learner_pool(42, 1.5)
        assert str(info.value) == "expected a Domain, (DomainPrefix, str) tuple, int, or str for domain argument"
        with pytest.raises(ValueError) as info:
            memory.load_learner_pool(42, "pool")
        assert str(info.value) == "expected SubstrateView or MutableSubstrateView"
        for opener in (store.new_view, store.new_mutable_view):
            v = opener()
            v.discard()
            with pytest.raises(ValueError) as info:
                memory.load_learner_pool(v, "pool")
            assert str(info.value) == "view already discarded"

    def test_no_sentinel(self):
        store = memory.InMemory()
        for opener in (store.new_view, store.new_mutable_view):
            with opener() as v:
                with pytest.raises(quorvane_rs.HvError) as info:
                    memory.load_learner_pool(view=v, member_domain="pool")
            assert (info.value.code, info.value.message) == (5, "item not found")

    @pytest.mark.parametrize("extra, message", [
        (None, "pool sentinel has no metadata"),
        (timestamp_pb2.Timestamp(seconds=1), "unmarshal pool metadata: "),
    ])
    def test_sentinel_without_pool_metadata(self, extra, message):
        store = memory.InMemory()
        store.put(memory.Chunk(hv.Sparkle(1, "pool", hv.p0()), extra=extra))
        with store.new_view() as v:
            with pytest.raises(quorvane_rs.HvError) as info:
                memory.load_learner_pool(v, "pool")
        assert info.value.code == 9 and info.value.message.startswith(message)

    def test_loads_the_pool_its_sentinel_describes(self):
        from quorvane_rs.api.v1 import hv_pb2
        meta = hv_pb2.LearnerPoolProto(model=1, rng_hint=1, member_domain=hv_pb2.Domain(name="pool"), total=4)
        store = memory.InMemory()
        store.put(memory.Chunk(hv.Sparkle(1, "pool", hv.p0()), extra=meta), disable_id_indexing=True)
        with store.new_view() as v:
            pool = memory.load_learner_pool(v, "pool")
        assert type(pool) is hv.LearnerPool
        assert (pool.model(), pool.total()) == (1, 4)
