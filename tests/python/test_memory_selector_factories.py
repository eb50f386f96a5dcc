"""The selector and attractor factories: display names, the order in which arguments are
converted and selectors consumed, the errors they raise, and what the built selectors pick."""
import pytest

import quorvane_rs
from quorvane_rs import hv, memory

from hvtest import most_negative
from memtest import DOMAIN_ERROR, POD_ERROR, TAKEN, assert_arg_error, assert_stopped, on_other_thread, sel, spark, \
    usable

NOT_HV = "expected a HyperBinary type"
EXPONENT = "InvalidArgument: hv::Exponent::new: numerator out of range"


# (call building a selector from fresh arguments, its repr)
NAMES = [
    (lambda: memory.nns(sel()), "NNS"),
    (lambda: memory.similar(sel()), "Similar"),
    (lambda: memory.by_item_key("fruits", "apple"), "ByItemKey(fruits, apple)"),
    (lambda: memory.by_item_domain("fruits"), "ByItemDomain(fruits)"),
    (lambda: memory.with_sparkle("fruits", "apple"), "WithSparkle(fruits, apple)"),
    (lambda: memory.with_code(spark("a")), "Literal"),
    (lambda: memory.with_chunks(memory.Chunk(spark("a")), memory.Chunk(spark("b"))), "WithChunks(2 chunks)"),
    (lambda: memory.with_chunks(), "WithChunks(0 chunks)"),
    (lambda: memory.range_sel(memory.by_item_domain("fruits"), 2, 3), "Range(start=2, limit=3)"),
    (lambda: memory.range_sel(sel(), -1, 2**40), "Range(start=-1, limit=1099511627776)"),
    (lambda: memory.only_domain("fruits", sel()), "OnlyDomain(fruits)"),
    (lambda: memory.joiner(sel(), sel(), sel()), "Joiner(3 selectors)"),
    (lambda: memory.joiner(), "Joiner(0 selectors)"),
    (lambda: memory.set_members(sel()), "SetMembersAttractor"),
    (lambda: memory.sequence_member(sel(), -2), "SequenceMemberAttractor(pos=-2)"),
    (lambda: memory.tentacle(sel(), "k"), 'TentacleAttractor(key="k")'),
    (lambda: memory.set_attractor(sel(), "sets"), "SetAttractor(domain=sets)"),
    (lambda: memory.sequence_attractor(sel(), 4, "seqs"), "SequenceAttractor(pos=4, domain=seqs)"),
    (lambda: memory.octopus_attractor("colour", sel()), 'OctopusAttractor(key="colour")'),
    (lambda: memory.sequence_shift_attractor(-3, sel()), "SequenceShiftAttractor(shift=-3)"),
    (lambda: memory.analogical_reasoner(sel(), spark("a"), spark("b")), "AnalogicalReasoner"),
    (lambda: memory.with_code_modifier(sel(), spark("m")), "WithCodeModifier"),
    (lambda: memory.with_id_modifier(sel(), spark("m")), "WithIDModifier"),
    (lambda: memory.nns(memory.with_sparkle("fruits", "apple")), "NNS"),
    (lambda: memory.by_item_key(hv.Domain("fruits"), hv.Pod("apple")), "ByItemKey(fruits, apple)"),
    (lambda: memory.by_item_key(5, 7), "ByItemKey(, )"),
]


@pytest.mark.parametrize("build, name", NAMES, ids=[n for _, n in NAMES])
def test_display_names(build, name):
    s = build()
    assert type(s) is memory.Selector and repr(s) == name


class TestConsumption:
    def test_a_taken_selector_cannot_be_taken_again(self):
        s = sel()
        first = memory.nns(s)
        with pytest.raises(ValueError) as info:
            memory.similar(s)
        assert str(info.value) == TAKEN
        assert repr(s) == "ByItemDomain(d)" and repr(first) == "NNS"

    # (call with the selector s, exception type, text or None, whether s is still usable)
    CASES = [
        (lambda s: memory.only_domain(3.5, s), ValueError, DOMAIN_ERROR, True),
        (lambda s: memory.set_attractor(s, 3.5), ValueError, DOMAIN_ERROR, False),
        (lambda s: memory.sequence_attractor(s, 0, 3.5), ValueError, DOMAIN_ERROR, False),
        (lambda s: memory.sequence_attractor(s, "x", "d"), TypeError, None, True),
        (lambda s: memory.range_sel(s, "0", 1), TypeError, None, True),
        (lambda s: memory.range_sel(s, 0, 2**63), OverflowError, None, True),
        (lambda s: memory.with_code_modifier(s, 42), ValueError, NOT_HV, False),
        (lambda s: memory.with_id_modifier(s, 42), ValueError, NOT_HV, False),
        (lambda s: memory.analogical_reasoner(s, spark("a"), 42), ValueError, NOT_HV, False),
        (lambda s: memory.analogical_reasoner(s, 42, spark("a")), ValueError, NOT_HV, False),
        (lambda s: memory.sequence_member(s, 2**31), OverflowError, None, True),
        (lambda s: memory.sequence_member(s, -2**31 - 1), OverflowError, None, True),
        (lambda s: memory.tentacle(s, 5), TypeError, None, True),
        (lambda s: memory.octopus_attractor(5, s), TypeError, None, True),
        (lambda s: memory.sequence_shift_attractor(1.5, s), TypeError, None, True),
        # Powers of STEP the query code could not take, and a src with no inverse.
        (lambda s: memory.sequence_member(s, -2**31), ValueError, EXPONENT, True),
        (lambda s: memory.sequence_shift_attractor(2**31, s), ValueError, EXPONENT, True),
        (lambda s: memory.sequence_shift_attractor(-2**31 - 1, s), ValueError, EXPONENT, True),
        (lambda s: memory.sequence_shift_attractor(2**40, s), ValueError, EXPONENT, True),
        (lambda s: memory.analogical_reasoner(s, most_negative(spark("a")), spark("f")), ValueError,
         "InvalidArgument: exponent out of range", False),
    ]

    @pytest.mark.parametrize("call, exc, text, still_usable", CASES)
    def test_failing_conversions(self, call, exc, text, still_usable):
        s = sel()
        with pytest.raises(exc) as info:
            call(s)
        if text is not None:
            assert str(info.value) == text
        assert usable(s) == still_usable

    def test_argument_errors_name_the_argument(self):
        for call, name in [(lambda s: memory.range_sel(s, "0", 1), "start"),
                           (lambda s: memory.range_sel(s, 0, "1"), "limit"),
                           (lambda s: memory.sequence_member(s, 2**31), "pos"),
                           (lambda s: memory.tentacle(s, b"k"), "key"),
                           (lambda s: memory.sequence_shift_attractor("1", s), "shift")]:
            with pytest.raises((TypeError, OverflowError)) as info:
                call(sel())
            assert_arg_error(info, name)

    @pytest.mark.parametrize("factory", [memory.nns, memory.similar, memory.set_members])
    def test_bound_argument_must_be_a_selector(self, factory):
        with pytest.raises(TypeError) as info:
            factory(memory.new_terminal("d", "p"))
        assert "is not an instance of 'Selector'" in str(info.value)
        assert_arg_error(info, factory.__text_signature__[1:].split(",")[0].rstrip(")"))

    def test_joiner_takes_until_the_first_bad_argument(self):
        a, b, c = sel(), sel(), sel()
        with pytest.raises(ValueError) as info:
            memory.joiner(a, b, a, c)
        assert str(info.value) == TAKEN
        assert not usable(a) and not usable(b) and usable(c)
        a = sel()
        with pytest.raises(TypeError) as info:
            memory.joiner(a, 5)
        assert str(info.value) == "'int' object is not an instance of 'Selector'"
        assert not usable(a)

    def test_with_chunks_borrows_and_checks_its_arguments(self):
        c = memory.Chunk(spark("a"), note="n")
        s = memory.with_chunks(c, c)
        store = memory.InMemory()
        with store.new_view() as v:
            got = list(memory.lazy_selector_iter(v, s))
        assert [(x.note, x.code.equal(spark("a"))) for x, _ in got] == [("n", True), ("n", True)]
        assert c.note == "n" and repr(memory.with_chunks(c)) == "WithChunks(1 chunks)"
        with pytest.raises(TypeError) as info:
            memory.with_chunks(c, spark("a"))
        assert str(info.value) == "'Sparkle' object is not an instance of 'Chunk'"

    def test_tentacle_with_an_empty_key_stops_and_consumes(self):
        s = sel()
        with pytest.raises(BaseException) as info:
            memory.tentacle(s, "")
        assert_stopped(info.value, "tentacle key must not be empty")
        assert not usable(s)

    def test_joiner_given_one_selector_twice(self):
        s = sel()
        with pytest.raises(ValueError) as info:
            memory.joiner(s, s)
        assert str(info.value) == TAKEN and not usable(s)

    def test_converter_errors(self):
        for call, text in [(lambda: memory.by_item_key(3.5, "p"), DOMAIN_ERROR),
                           (lambda: memory.by_item_key("d", 3.5), POD_ERROR),
                           (lambda: memory.with_sparkle("d", None), POD_ERROR),
                           (lambda: memory.with_code(memory.Chunk(spark("a"))), NOT_HV)]:
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == text

    def test_selectors_of_another_thread(self):
        s = sel()
        err = on_other_thread(lambda: memory.nns(s))
        assert_stopped(err, "quorvane_rs::memory::PySelector is unsendable, but sent to another thread")
        assert usable(s)


def picks(store, selector):
    """(note, idx, weight) of every pick, through the lazy iterator."""
    with store.new_view() as v:
        return [(c.note, e.idx, e.weight) for c, e in memory.lazy_selector_iter(v, selector)]


@pytest.fixture
def fruits():
    store = memory.InMemory()
    for word in ("apple", "banana", "cherry"):
        store.put(memory.Chunk(spark(word, "fruits"), note=word))
    store.put(memory.Chunk(spark("kale", "veg"), note="kale"))
    return store


class TestSelection:
    def test_by_item_key_and_domain(self, fruits):
        assert picks(fruits, memory.by_item_key("fruits", "banana")) == [("banana", 0, 0)]
        assert picks(fruits, memory.by_item_key("fruits", "fig")) == []
        assert sorted(n for n, _, _ in picks(fruits, memory.by_item_domain("fruits"))) == \
            ["apple", "banana", "cherry"]

    def test_range_and_only_domain(self, fruits):
        every = [n for n, _, _ in picks(fruits, memory.by_item_domain("fruits"))]
        assert [n for n, _, _ in picks(fruits, memory.range_sel(memory.by_item_domain("fruits"), 1, 1))] == every[1:2]
        both = memory.joiner(memory.by_item_key("veg", "kale"), memory.by_item_key("fruits", "apple"))
        assert picks(fruits, memory.only_domain("fruits", both)) == [("apple", 1, 0)]

    def test_joiner_gives_positions(self, fruits):
        j = memory.joiner(memory.by_item_key("fruits", "cherry"), memory.by_item_key("veg", "kale"))
        assert picks(fruits, j) == [("cherry", 0, 0), ("kale", 1, 0)]
        with fruits.new_view() as v:
            with pytest.raises(quorvane_rs.HvError) as info:
                memory.first_picked(v, memory.joiner())
        assert (info.value.code, info.value.message) == (5, "nothing picked")

    def test_with_code_and_with_sparkle_read_nothing(self):
        empty = memory.InMemory()
        code = spark("a")
        with empty.new_view() as v:
            (c, e), = memory.lazy_selector_iter(v, memory.with_code(code))
            assert c.code.equal(code) and c.note == "" and c.extra is None and (e.idx, e.weight) == (0, 0)
            (c, _), = memory.lazy_selector_iter(v, memory.with_sparkle("fruits", "apple"))
            assert c.code.equal(hv.Sparkle(1, "fruits", "apple"))
        assert code.equal(spark("a"))  # the Python object is copied, not consumed

    def test_nns_finds_the_members_of_a_set(self, fruits):
        members = [spark(w, "fruits") for w in ("apple", "banana")]
        fruits.put(memory.Chunk(hv.Set(hv.Seed128(hv.Domain("baskets"), hv.Pod("b1")), *members)))
        found = picks(fruits, memory.nns(memory.set_members(memory.by_item_key("baskets", "b1"))))
        assert sorted(n for n, _, _ in found) == ["apple", "banana"]
        assert [i for _, i, _ in found] == [0, 1]
        assert all(w >= 8 for _, _, w in found)

    def test_nns_passes_over_chunks_without_id_cells_and_deleted_chunks(self, fruits):
        fruits.put(memory.Chunk(spark("date", "fruits"), note="date"), disable_id_indexing=True)
        members = [spark(w, "fruits") for w in ("apple", "banana", "date")]
        fruits.put(memory.Chunk(hv.Set(hv.Seed128(hv.Domain("baskets"), hv.Pod("b1")), *members)))
        attract = lambda: memory.nns(memory.set_members(memory.by_item_key("baskets", "b1")))  # noqa: E731
        before = picks(fruits, attract())
        assert sorted(n for n, _, _ in before) == ["apple", "banana"]
        # The deleted chunk's index cells still count for its id, but no item cell is there to
        # deliver: the others keep their weights and close the gap in positions.
        fruits.delete("fruits", "apple")
        after = picks(fruits, attract())
        assert [(n, i) for n, i, _ in after] == [("banana", 0)]
        assert after[0][2] == dict((n, w) for n, _, w in before)["banana"]

    def test_similar_searches_the_semantic_band(self, fruits):
        members = [spark(w, "fruits") for w in ("apple", "banana")]
        basket = hv.Set(hv.Seed128(hv.Domain("baskets"), hv.Pod("b1")), *members)
        fruits.put(memory.Chunk(basket, note="b1"), enable_semantic_indexing=True)
        fruits.put(memory.Chunk(hv.Set(hv.Seed128(hv.Domain("baskets"), hv.Pod("b2")), *members), note="b2"))
        found = picks(fruits, memory.similar(memory.set_attractor(memory.by_item_key("fruits", "apple"), "baskets")))
        assert [n for n, _, _ in found] == ["b1"]

    def test_selection_errors_reach_the_caller(self, fruits):
        with fruits.new_view() as v:
            with pytest.raises(quorvane_rs.HvError) as info:
                list(memory.lazy_selector_iter(v, memory.set_members(memory.by_item_key("fruits", "apple"))))
        assert (info.value.code, info.value.message) == (9, "not Set instance?")
