"""The producer factories: display names, the order of conversions and takes, their errors,
and what the built producers write when they run."""
import pytest
from google.protobuf import timestamp_pb2

import quorvane_rs
from quorvane_rs import hv, memory

from memtest import DOMAIN_ERROR, ID_BAND, POD_ERROR, SEMANTIC_BAND, TAKEN, assert_arg_error, assert_stopped, \
    on_other_thread, sel, spark, usable


def producer_usable(p):
    try:
        memory.composite_producers(p)
        return True
    except ValueError as e:
        assert str(e) == "Primary producer already consumed"
        return False


NAMES = [
    (lambda: memory.new_terminal("fruits", "apple"), 'Terminal("\U0001f517fruits", "\U0001f331apple")'),
    (lambda: memory.new_learner("fruits", "apple"), 'NewLearner("\U0001f517fruits", "\U0001f331apple")'),
    (lambda: memory.new_terminal(hv.d0(), hv.p0()), 'Terminal("(d0)", "(p0)")'),
    (lambda: memory.from_set_members("sets", "s1", sel()), "SetProducer(sets, s1)"),
    (lambda: memory.from_sequence_members("seqs", "q1", sel(), start=3), "SequenceProducer(seqs, q1)"),
    (lambda: memory.from_key_values("maps", "m1", ["a", "b"], sel()), "OctopusProducer(maps, m1)"),
    (lambda: memory.new_dart("darts", "x", sel(), sel()), "DartProducer(darts, x)"),
    (lambda: memory.cluster_updater(sel(), sel()), "ClusterUpdater(multiple=1)"),
    (lambda: memory.cluster_updater(sel(), sel(), multiple=3), "ClusterUpdater(multiple=3)"),
    (lambda: memory.cluster_updater(sel(), sel(), multiple=0), "ClusterUpdater(multiple=0)"),
    (lambda: memory.semantic_updater(sel(), sel(), 4294967295), "SemanticUpdater(multiple=4294967295)"),
    (lambda: memory.composite_producers(memory.new_terminal("d", "p")), "Producers(primary, 0 others)"),
    (lambda: memory.composite_producers(memory.new_terminal("d", "p"), memory.new_terminal("d", "q"),
                                        memory.new_learner("d", "r")), "Producers(primary, 2 others)"),
]


@pytest.mark.parametrize("build, name", NAMES, ids=[n for _, n in NAMES])
def test_display_names(build, name):
    p = build()
    assert type(p) is memory.Producer and repr(p) == name


class TestConsumption:
    def test_updater_multiple_out_of_range_leaves_both_usable(self):
        for bad, exc in [(-1, OverflowError), (2**32, OverflowError), ("1", TypeError)]:
            l, o = sel(), sel()
            with pytest.raises(exc) as info:
                memory.cluster_updater(l, o, multiple=bad)
            assert_arg_error(info, "multiple")
            assert usable(l) and usable(o)

    def test_dart_order(self):
        t, h = sel(), sel()
        memory.nns(h)
        with pytest.raises(ValueError) as info:
            memory.new_dart("d", "p", t, h)
        assert str(info.value) == TAKEN and not usable(t)
        t, h = sel(), sel()
        with pytest.raises(ValueError) as info:
            memory.new_dart(3.5, "p", t, h)
        assert str(info.value) == DOMAIN_ERROR and usable(t) and usable(h)
        s = sel()
        with pytest.raises(RuntimeError) as info:
            memory.new_dart("d", "p", s, s)
        assert str(info.value) == "Already borrowed" and usable(s)

    def test_updater_with_a_consumed_observed_consumes_the_learner(self):
        l, o = sel(), sel()
        memory.nns(o)
        with pytest.raises(ValueError):
            memory.semantic_updater(l, o)
        assert not usable(l)
        s = sel()
        with pytest.raises(RuntimeError):
            memory.cluster_updater(s, s)
        assert usable(s)

    def test_keys_are_converted_before_values_are_taken(self):
        v = sel()
        with pytest.raises(TypeError) as info:
            memory.from_key_values("d", "p", 5, v)
        assert str(info.value) == "'int' object is not iterable" and usable(v)
        v = sel()
        with pytest.raises(ValueError) as info:
            memory.from_key_values("d", "p", ["a", 2.5], v)
        assert str(info.value) == POD_ERROR and usable(v)

    def test_extra_is_packed_after_the_selector_is_taken(self):
        m = sel()
        with pytest.raises(AttributeError) as info:
            memory.from_set_members("d", "p", m, extra=object())
        assert "SerializeToString" in str(info.value) and not usable(m)

    def test_bad_settings_leave_the_selector_usable(self):
        for kwargs, name in [(dict(note=5), "note"), (dict(enable_semantic_indexing=1), "enable_semantic_indexing"),
                             (dict(disable_id_indexing=None), "disable_id_indexing")]:
            m = sel()
            with pytest.raises(TypeError) as info:
                memory.from_set_members("d", "p", m, **kwargs)
            assert_arg_error(info, name)
            assert usable(m)
        m = sel()
        with pytest.raises(ValueError) as info:
            memory.from_sequence_members("d", 3.5, m)
        assert str(info.value) == POD_ERROR and usable(m)
        m = sel()
        with pytest.raises(OverflowError) as info:
            memory.from_sequence_members("d", "p", m, start=2**31)
        assert_arg_error(info, "start")
        assert usable(m)

    def test_composite_producers(self):
        p, q = memory.new_terminal("d", "p"), memory.new_terminal("d", "q")
        with pytest.raises(ValueError) as info:
            memory.composite_producers(p, q, q)
        assert str(info.value) == "Producer already consumed"
        assert not producer_usable(p) and not producer_usable(q)
        p = memory.new_terminal("d", "p")
        with pytest.raises(RuntimeError) as info:
            memory.composite_producers(p, p)
        assert str(info.value) == "Already borrowed" and not producer_usable(p)
        with pytest.raises(ValueError) as info:
            memory.composite_producers(p)
        assert str(info.value) == "Primary producer already consumed"
        p = memory.new_terminal("d", "p")
        with pytest.raises(TypeError) as info:
            memory.composite_producers(p, sel())
        assert str(info.value) == "'Selector' object is not an instance of 'Producer'" and not producer_usable(p)
        with pytest.raises(TypeError) as info:
            memory.composite_producers(sel())
        assert_arg_error(info, "primary")

    def test_producers_of_another_thread(self):
        p = memory.new_terminal("d", "p")
        err = on_other_thread(lambda: memory.composite_producers(p))
        assert_stopped(err, "quorvane_rs::memory::PyProducer is unsendable, but sent to another thread")
        assert producer_usable(p)


CAPACITY = {1: 8, 2: 40, 3: 192}  # distinct values a Learner's list holds; one more spills it


@pytest.mark.parametrize("model", [1, 2, 3])
@pytest.mark.parametrize("kind", ["InMemory", "Embedded"])
def test_a_stored_learner_keeps_learning_past_the_freeze_age(kind, model, tmp_path):
    """From age 2^(b+1) a unit observation's rounded share of the segments is 0. A stored Learner
    trained past that age through cluster_updater still learns, exactly as a Learner of the same
    seed given the same observations: its generator state travels with it."""
    store = memory.InMemory(model) if kind == "InMemory" else memory.Embedded(model, str(tmp_path / "s"), 0)
    seed = hv.Seed128(hv.Domain("learners"), hv.Pod("l1"))
    standalone = hv.Learner(model, seed)
    for i in range(CAPACITY[model] + 1):
        standalone.bundle(hv.Sparkle(model, "w", f"w{i}"))
    a, b = hv.Sparkle(model, "obs", "A"), hv.Sparkle(model, "obs", "B")
    freeze = 2 * hv.segment_size(model)
    for _ in range(freeze):
        standalone.bundle(a)
    store.put(memory.Chunk(standalone))
    store.put(memory.Chunk(b))
    updater = memory.cluster_updater(memory.by_item_key("learners", "l1"), memory.by_item_key("obs", "B"))
    times = freeze // 2
    with store.new_mutable_view() as v:
        for _ in range(times):
            updater.produce(v)
            standalone.bundle(b)
    stored = store.get("learners", "l1").code
    assert stored.age() == standalone.age() > freeze
    assert stored.proto_bytes() == standalone.proto_bytes()
    # B holds about times / age of the segments (binomial over the 2^b): its count is near
    # `times`, within five standard deviations.
    n, f = hv.segment_size(model), times / stored.age()
    sd = (n * f * (1 - f)) ** 0.5 / (n - 1) * stored.age()
    assert abs(stored.count(b) - times) <= 5 * sd, stored.count(b)


def run(store, producer):
    with store.new_mutable_view() as v:
        return producer.produce(v)


def keys(store, prefix):
    with store.new_view() as v:
        return v.scan_keys(prefix)


class TestProduction:
    def test_terminal_carries_note_and_extra(self):
        store = memory.InMemory()
        stamp = timestamp_pb2.Timestamp(seconds=5)
        c = run(store, memory.new_terminal("fruits", "apple", note="n", extra=stamp))
        assert c.code.equal(hv.Sparkle(1, "fruits", "apple")) and c.note == "n"
        assert c.extra_message() == stamp
        got = store.get("fruits", "apple")
        assert got.note == "n" and got.extra == stamp.SerializeToString()
        c = run(store, memory.new_terminal("fruits", "pear", note=None))
        assert c.note == "" and c.extra is None

    def test_learner(self):
        store = memory.InMemory()
        c = run(store, memory.new_learner("learners", "l1"))
        assert type(c.code) is hv.Learner and store.exists("learners", "l1")

    def test_set_producer_and_its_flags(self):
        for kwargs, id_cells, semantic_cells in [(dict(), True, False),
                                                 (dict(enable_semantic_indexing=True), True, True),
                                                 (dict(disable_id_indexing=True), False, False)]:
            store = memory.InMemory()
            run(store, memory.new_terminal("fruits", "apple"))
            run(store, memory.new_terminal("fruits", "banana"))
            before = len(keys(store, ID_BAND))
            c = run(store, memory.from_set_members("baskets", "b1", memory.by_item_domain("fruits"), note="two",
                                                   **kwargs))
            assert type(c.code) is hv.Set and c.note == "two"
            expected = hv.Set(hv.Seed128(hv.Domain("baskets"), hv.Pod("b1")),
                              hv.Sparkle(1, "fruits", "apple"), hv.Sparkle(1, "fruits", "banana"))
            assert c.code.equal(expected), kwargs
            assert (len(keys(store, ID_BAND)) > before) == id_cells, kwargs
            assert bool(keys(store, SEMANTIC_BAND)) == semantic_cells, kwargs

    def test_sequence_start(self):
        store = memory.InMemory()
        run(store, memory.new_terminal("w", "a"))
        members = [hv.Sparkle(1, "w", "a")]
        seed = hv.Seed128(hv.Domain("s"), hv.Pod("q"))
        c = run(store, memory.from_sequence_members("s", "q", memory.by_item_domain("w")))
        assert c.code.equal(hv.Sequence(seed, *members))
        c = run(store, memory.from_sequence_members("s", "q", memory.by_item_domain("w"), start=2))
        assert c.code.equal(hv.Sequence(seed, *members, start=2))

    def test_key_values_take_any_iterable(self):
        results = []
        for keys_arg in (["a", "b"], "ab", iter(["a", "b"])):
            store = memory.InMemory()
            run(store, memory.new_terminal("w", "x"))
            run(store, memory.new_terminal("w", "y"))
            c = run(store, memory.from_key_values("m", "m1", keys_arg, memory.by_item_domain("w")))
            results.append(c.code)
        assert type(results[0]) is hv.Octopus
        assert results[0].equal(results[1]) and results[0].equal(results[2])

    def test_dart(self):
        store = memory.InMemory()
        run(store, memory.new_terminal("w", "x"))
        run(store, memory.new_terminal("w", "y"))
        c = run(store, memory.new_dart("darts", "d1", memory.by_item_key("w", "x"), memory.by_item_key("w", "y")))
        assert type(c.code) is hv.Dart

    def test_cluster_updater_bundles_into_the_learner(self):
        store = memory.InMemory()
        run(store, memory.new_learner("learners", "l1"))
        run(store, memory.new_terminal("w", "x"))
        u = memory.cluster_updater(memory.by_item_key("learners", "l1"), memory.by_item_key("w", "x"), multiple=3)
        run(store, u)
        c = run(store, u)
        assert type(c.code) is hv.Learner and c.code.age() == 6

    def test_composite_runs_all_and_returns_the_primary(self):
        store = memory.InMemory()
        c = run(store, memory.composite_producers(memory.new_terminal("w", "x", note="primary"),
                                                  memory.new_terminal("w", "y"), memory.new_terminal("w", "z")))
        assert c.note == "primary"
        assert store.names("w") == [] and all(store.exists("w", p) for p in "xyz")

    def test_failures_of_a_run(self):
        store = memory.InMemory()
        with store.new_mutable_view() as v:
            with pytest.raises(quorvane_rs.HvError) as info:
                memory.new_dart("d", "p", memory.by_item_key("w", "x"), memory.by_item_key("w", "y")).produce(v)
        assert (info.value.code, info.value.message) == (5, "nothing picked")
