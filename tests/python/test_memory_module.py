"""The memory submodule: registration, its names in order, the classes Python cannot create,
and the argument checks of export."""
import sys

import pytest

import quorvane_rs
from quorvane_rs import memory

from memtest import assert_arg_error

CLASSES_AND_FUNCTIONS = ["InMemory", "SubstrateView", "MutableSubstrateView", "Selector", "Producer", "Chunk",
                         "export", "first_picked", "SelectorExtra"]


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
