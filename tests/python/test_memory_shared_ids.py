"""Near-neighbour search over items that share an index id: chunks whose domain ids and pod seeds
agree in their high halves share one candidate id and its index cells, and each is still handed
out by its own overlap with the query, in both stores and both bands, whatever their key order."""
import pytest

from quorvane_rs import hv, memory

HIGH = 0x12345678 << 32
# Item keys order by the pods' low halves: the first of the two sorts first.
LOWS = [0x10000001, 0x90000001]


@pytest.fixture(params=["InMemory", "Embedded"])
def make_store(request, tmp_path):
    if request.param == "InMemory":
        return lambda: memory.InMemory(1)
    return lambda: memory.Embedded(1, str(tmp_path / "store"), 0)


def picks(store, selector):
    with store.new_view() as v:
        return [(c.note, e.idx, e.weight) for c, e in memory.lazy_selector_iter(v, selector)]


@pytest.mark.parametrize("a_first", [True, False])
def test_the_id_band_tells_items_of_one_id_apart(make_store, a_first):
    low_a, low_b = LOWS if a_first else LOWS[::-1]
    a = hv.Sparkle.from_seed(1, "pairs", HIGH | low_a)
    b = hv.Sparkle.from_seed(1, "pairs", HIGH | low_b)
    store = make_store()
    store.put(memory.Chunk(a, note="A"))
    store.put(memory.Chunk(b, note="B"))

    # Each identity finds its own item with full weight; the other agrees with it in too few
    # segments to be delivered.
    with store.new_view() as v:
        assert memory.first_picked(v, memory.nns(memory.with_code(a))).note == "A"
        assert memory.first_picked(v, memory.nns(memory.with_code(b))).note == "B"
    assert picks(store, memory.nns(memory.with_code(a))) == [("A", 0, 256)]
    assert picks(store, memory.nns(memory.with_code(b))) == [("B", 0, 256)]

    # Both at once (two query chunks): each has its own 256 in one and next to nothing in the
    # other, so both come out with the mean of 128, in key order.
    first, second = ("A", "B") if a_first else ("B", "A")
    both = memory.joiner(memory.with_code(a), memory.with_code(b))
    assert picks(store, memory.nns(both)) == [(first, 0, 128), (second, 1, 128)]


def test_the_semantic_band_tells_items_of_one_id_apart(make_store):
    def member(word):
        return hv.Sparkle(1, "fruits", word)

    def basket(low, *words):
        return hv.Set(hv.Seed128(hv.Domain("baskets"), hv.Pod.from_seed(HIGH | low)), *map(member, words))

    store = make_store()
    first, second = basket(LOWS[0], "apple", "banana"), basket(LOWS[1], "cherry", "date")
    store.put(memory.Chunk(first, note="first"), enable_semantic_indexing=True)
    store.put(memory.Chunk(second, note="second"), enable_semantic_indexing=True)
    assert picks(store, memory.similar(memory.with_code(second))) == [("second", 0, 256)]
    assert picks(store, memory.similar(memory.with_code(first))) == [("first", 0, 256)]
