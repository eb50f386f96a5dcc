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


# Index cells outlive deleted items and overwritten codes; a live item left under such cells is
# weighed by its own identity or code, like any other.


def test_a_deleted_twin_is_not_answered_by_the_item_left(make_store):
    # Small integer pods of one domain all share one candidate id.
    domain = hv.Domain.from_id(1)
    store = make_store()
    for pod in range(1, 51):
        store.put(memory.Chunk(hv.Sparkle(1, domain, pod), note=str(pod)))
    for pod in range(2, 51):
        store.delete(domain, pod)
    for pod in (2, 3, 50):
        assert picks(store, memory.nns(memory.with_code(hv.Sparkle(1, domain, pod)))) == []
    assert picks(store, memory.nns(memory.with_code(hv.Sparkle(1, domain, 1)))) == [("1", 0, 256)]


@pytest.mark.parametrize("rewritten_semantic", [True, False])
def test_an_overwritten_code_is_judged_by_what_it_holds_now(make_store, rewritten_semantic):
    words = {w: hv.Sparkle(1, "words", w) for w in "apple pear plum fig kiwi car bus train".split()}

    def doc(name, *members):
        return hv.bundle(hv.Seed128(hv.Domain("docs"), hv.Pod(name)), *(words[m] for m in members))

    store = make_store()
    store.put(memory.Chunk(doc("doc1", "apple", "pear", "plum"), note="doc1"), enable_semantic_indexing=True)
    for k, rest in enumerate([("fig", "kiwi"), ("pear", "plum"), ("kiwi", "plum")]):
        store.put(memory.Chunk(doc(f"holder{k}", "apple", *rest), note=f"holder{k}"), enable_semantic_indexing=True)
    rewritten = doc("doc1", "car", "bus", "train")
    store.put(memory.Chunk(rewritten, note="doc1"), enable_semantic_indexing=rewritten_semantic)

    apple = picks(store, memory.similar(memory.with_code(words["apple"])))
    assert sorted(note for note, _, _ in apple) == ["holder0", "holder1", "holder2"]
    assert [w for _, _, w in apple] == sorted((hv.overlap(doc(f"holder{k}", "apple", *rest), words["apple"])
                                               for k, rest in enumerate([("fig", "kiwi"), ("pear", "plum"),
                                                                          ("kiwi", "plum")])), reverse=True)
    with store.new_view() as v:
        assert memory.first_picked(v, memory.similar(memory.with_code(words["apple"]))).note == apple[0][0]
    car = [("doc1", 0, hv.overlap(rewritten, words["car"]))] if rewritten_semantic else []
    assert picks(store, memory.similar(memory.with_code(words["car"]))) == car
    identity = hv.Sparkle(1, hv.Domain("docs"), hv.Pod("doc1"))
    assert picks(store, memory.nns(memory.with_code(identity))) == [("doc1", 0, 256)]


def test_many_query_chunks_with_a_shared_id(make_store):
    # 1,100 query chunks of model 1 are more than the search keeps the positions of: it weighs the
    # items by running the attractor again, and each item of the shared id still gets its own mean.
    a = hv.Sparkle.from_seed(1, "pairs", HIGH | LOWS[0])
    b = hv.Sparkle.from_seed(1, "pairs", HIGH | LOWS[1])
    store = make_store()
    store.put(memory.Chunk(a, note="A"))
    store.put(memory.Chunk(b, note="B"))
    chunks = [memory.Chunk(a)] * 700 + [memory.Chunk(b)] * 400
    assert picks(store, memory.nns(memory.with_chunks(*chunks))) == [("A", 0, 163), ("B", 1, 93)]
