"""Replacement: an (old, new) pair of copies."""
import pytest

from quorvane_rs import hv

from hvtest import word


def test_construction():
    r = hv.Replacement(word("a"), new=word("b"))
    assert type(r) is hv.Replacement
    assert hv.Replacement.__text_signature__ == "(old, new)"
    assert repr(r).startswith("<builtins.Replacement object at")


@pytest.mark.parametrize("args", [(word("a"), 3), (3, word("a")), (None, None)])
def test_values_must_be_hypervectors(args):
    with pytest.raises(ValueError, match="^expected a HyperBinary type$") as info:
        hv.Replacement(*args)
    assert not getattr(info.value, "__notes__", None)


def test_binding():
    with pytest.raises(TypeError, match=r"^Replacement.__new__\(\) missing 1 required positional argument: 'new'"):
        hv.Replacement(word("a"))
