"""Sequences whose __len__ lies: argument conversion asks for the items the length promises and
raises the sequence's own error when one is missing; it never trusts a length for its memory."""
import pytest

from quorvane_rs import hv, memory

from hvtest import SEED, word


class Liar:
    """A sequence of `items` that claims `length` of them."""

    def __init__(self, items, length=2**62):
        self.items, self.length = list(items), length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i < len(self.items):
            return self.items[i]
        raise IndexError("liar has no item %d" % i)


def mutable_set(key):
    with memory.InMemory().new_mutable_view() as v:
        v.set(key, b"v")


CONVERSIONS = [
    ("offsets", lambda s: hv.SparseSegmented.from_offsets(1, s), [7] * 256),
    ("weights", lambda s: hv.Parcel(SEED, word("a"), word("b"), weights=s), [0.5, 0.5]),
    ("reps", lambda s: hv.replace(word("t"), SEED, s), [hv.Replacement(word("a"), word("b"))]),
    ("palette", lambda s: hv.render_svg_overlap(word("a"), palette=s), ["#000000"]),
    ("key", mutable_set, [1, 2, 3]),
]


@pytest.mark.parametrize("name, call, items", CONVERSIONS, ids=[c[0] for c in CONVERSIONS])
@pytest.mark.parametrize("length", [2**62, 2**63 - 1, 10**6])
def test_a_length_beyond_the_items_raises_the_sequences_error(name, call, items, length):
    with pytest.raises(IndexError) as info:
        call(Liar(items, length))
    assert str(info.value) == "liar has no item %d" % len(items)
    assert info.value.__notes__ == ["while processing '%s'" % name]


@pytest.mark.parametrize("name, call, items", CONVERSIONS, ids=[c[0] for c in CONVERSIONS])
def test_an_honest_length_converts(name, call, items):
    call(Liar(items, len(items)))  # no error
