"""How deeply selectors and producers nest: every factory builds at most 32 levels and refuses
one more with ValueError before it takes anything, so that the deepest selection runs on the
lazy iterator's coroutine stack, and on the caller's, with room to spare; the query codes that
attractor chains build stay within what a message reads back."""
import pytest

import quorvane_rs
from quorvane_rs import hv, memory

from memtest import spark

LIMIT = 32
MOD = hv.Sparkle(1, "m", "x")

# One level of each kind that wraps a selector: what it adds around `s`.
WRAPPERS = {
    "joiner": lambda s: memory.joiner(s),
    "with_code_modifier": lambda s: memory.with_code_modifier(s, MOD),
    "with_id_modifier": lambda s: memory.with_id_modifier(s, MOD),
    "range_sel": lambda s: memory.range_sel(s, 0, 0),
    "only_domain": lambda s: memory.only_domain("d", s),
    "nns": lambda s: memory.nns(s),
    "similar": lambda s: memory.similar(s),
    "set_members": lambda s: memory.set_members(s),
    "sequence_member": lambda s: memory.sequence_member(s, 1),
    "tentacle": lambda s: memory.tentacle(s, "k"),
    "set_attractor": lambda s: memory.set_attractor(s, "d"),
    "sequence_attractor": lambda s: memory.sequence_attractor(s, 1, "d"),
    "octopus_attractor": lambda s: memory.octopus_attractor("k", s),
    "sequence_shift_attractor": lambda s: memory.sequence_shift_attractor(1, s),
    "analogical_reasoner": lambda s: memory.analogical_reasoner(s, MOD, MOD),
}


def usable(s):
    """Whether selector `s` was left untaken: running it, which takes nothing, still works."""
    with memory.InMemory().new_view() as v:
        try:
            memory.first_picked(v, s)
        except ValueError as e:
            assert str(e) == "Selector already consumed", str(e)
            return False
        except quorvane_rs.HvError:
            pass
    return True


def chain(wrap, levels):
    """A selector of `levels` levels: a leaf wrapped levels - 1 times."""
    s = memory.by_item_key("d", "a")
    for _ in range(levels - 1):
        s = wrap(s)
    return s


@pytest.fixture
def store():
    s = memory.InMemory()
    s.put(memory.Chunk(spark("a")))
    return s


@pytest.mark.parametrize("kind", WRAPPERS)
def test_every_selector_factory_refuses_a_33rd_level_and_takes_nothing(kind):
    deepest = chain(WRAPPERS[kind], LIMIT)
    with pytest.raises(ValueError) as info:
        WRAPPERS[kind](deepest)
    assert str(info.value) == "Selector would nest 33 levels deep; at most 32 levels are allowed"
    assert usable(deepest)  # refused before it was taken


def test_joiner_counts_its_deepest_selector():
    shallow, deep = memory.by_item_key("d", "a"), chain(WRAPPERS["range_sel"], LIMIT)
    with pytest.raises(ValueError) as info:
        memory.joiner(shallow, deep)
    assert str(info.value) == "Selector would nest 33 levels deep; at most 32 levels are allowed"
    assert not usable(shallow) and usable(deep)  # taken in turn, as for any other unusable argument
    j = memory.joiner(memory.by_item_key("d", "a"), chain(WRAPPERS["range_sel"], LIMIT - 1))
    with pytest.raises(ValueError):
        memory.range_sel(j, 0, 0)


@pytest.mark.parametrize("kind", WRAPPERS)
def test_the_deepest_selection_runs_through_every_operation(kind, store):
    # Each run gives its ordinary result or an error record; none crashes or stops.
    for run in (lambda v, s: list(memory.lazy_selector_iter(v, s)),
                lambda v, s: memory.first_picked(v, s),
                lambda v, s: store.mem_get(s)):
        with store.new_view() as v:
            try:
                run(v, chain(WRAPPERS[kind], LIMIT))
            except quorvane_rs.HvError:
                pass


def test_the_deepest_chains_give_their_results(store):
    with store.new_view() as v:
        (c, e), = memory.lazy_selector_iter(v, chain(WRAPPERS["range_sel"], LIMIT))
        assert c.code.equal(spark("a"))
        assert memory.first_picked(v, chain(WRAPPERS["only_domain"], LIMIT)).code.equal(spark("a"))
        (c, _), = memory.lazy_selector_iter(v, chain(WRAPPERS["joiner"], LIMIT))
        assert c.code.equal(spark("a"))
        # 31 bindings of the modifier around the stored code.
        code = memory.first_picked(v, chain(WRAPPERS["with_code_modifier"], LIMIT)).code
        assert type(code) is hv.Knot and hv.equal(code, hv.bind(spark("a"), MOD.power(LIMIT - 1)))


def producer_chain(levels):
    p = memory.new_terminal("d", "p0")
    for i in range(1, levels):
        p = memory.composite_producers(p, memory.new_terminal("d", f"p{i}"))
    return p


def test_producers_nest_at_most_32_levels(store):
    deepest = producer_chain(LIMIT)
    with pytest.raises(ValueError) as info:
        memory.composite_producers(deepest)
    assert str(info.value) == "Producer would nest 33 levels deep; at most 32 levels are allowed"
    with pytest.raises(ValueError):
        memory.composite_producers(memory.new_terminal("d", "x"), producer_chain(LIMIT))
    # The deepest runs, through mem_set and through produce.
    assert store.mem_set(deepest).code.equal(spark("p0"))
    with store.new_mutable_view() as v:
        assert producer_chain(LIMIT).produce(v).code.equal(spark("p0"))
    assert store.exists("d", f"p{LIMIT - 1}")


@pytest.mark.parametrize("make", [
    lambda s: memory.from_set_members("d", "s", s),
    lambda s: memory.from_sequence_members("d", "s", s),
    lambda s: memory.from_key_values("d", "s", ["k"], s),
    lambda s: memory.new_dart("d", "s", memory.by_item_key("d", "a"), s),
    lambda s: memory.cluster_updater(memory.by_item_key("d", "l"), s),
    lambda s: memory.semantic_updater(s, memory.by_item_key("d", "a")),
], ids=["set", "sequence", "key_values", "dart", "cluster", "semantic"])
def test_producers_count_the_selectors_they_take(make, store):
    with pytest.raises(ValueError) as info:
        make(chain(WRAPPERS["range_sel"], LIMIT))
    assert str(info.value) == "Producer would nest 33 levels deep; at most 32 levels are allowed"
    p = make(chain(WRAPPERS["range_sel"], LIMIT - 1))
    with pytest.raises(ValueError) as info:
        memory.composite_producers(p)
    assert str(info.value) == "Producer would nest 33 levels deep; at most 32 levels are allowed"


def test_attractor_codes_stay_within_what_a_message_reads_back():
    store = memory.InMemory()
    deep = spark("leaf")
    for _ in range(49):  # the deepest code a message reads back
        deep = hv.Set(hv.Seed128("s", "p"), deep)
    store.put(memory.Chunk(deep))
    with store.new_view() as v:
        with pytest.raises(quorvane_rs.HvError) as info:
            memory.first_picked(v, memory.with_code_modifier(memory.by_item_key("s", "p"), MOD))
    assert (info.value.code, info.value.message) == (
        3, "hypervector nests 50 levels deep; at most 49 levels can be written as a message and read back "
           "(the decoder's recursion limit is 100)")


@pytest.mark.parametrize("run", [
    lambda store, v, s: memory.first_picked(v, s),
    lambda store, v, s: list(memory.lazy_selector_iter(v, s)),
    lambda store, v, s: store.mem_get(memory.nns(s)),
], ids=["first_picked", "lazy_selector_iter", "nns"])
def test_a_modifier_of_another_model_is_an_error_not_a_stop(run, store):
    s = memory.with_code_modifier(memory.by_item_key("d", "a"), hv.Sparkle(2, "m", "x"))
    with store.new_view() as v:
        with pytest.raises(quorvane_rs.HvError) as info:
            run(store, v, s)
    assert (info.value.code, info.value.message) == (
        3, "members of different models, MODEL_64K_8BIT and MODEL_1M_10BIT: "
           "the message of this Knot could not be read back")
