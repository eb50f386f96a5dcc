"""Sequences in both stores: a Sequence raised to a power and then reset to another start is
refused where it would be written, one of exponent 1 round-trips, and sequence_member answers
only positions a picked Sequence has."""
import pytest

import quorvane_rs
from quorvane_rs import hv, memory

SEED = hv.Seed128(hv.Domain("seqs"), hv.Pod("s"))
REBASED = ("a Sequence raised to a power and then reset to another start holds content that its members, "
           "start and exponent do not describe: the message of this {} would read back as another vector")


def make_store(kind, tmp_path, model=1):
    if kind == "InMemory":
        return memory.InMemory(model)
    return memory.Embedded(model, str(tmp_path / "store"), 0)


@pytest.fixture(params=["InMemory", "Embedded"])
def store(request, tmp_path):
    return make_store(request.param, tmp_path)


def words(n, model=1):
    return [hv.Sparkle(model, "words", f"w{i}") for i in range(n)]


@pytest.mark.parametrize("model", [1, 2, 3])
@pytest.mark.parametrize("kind", ["InMemory", "Embedded"])
def test_powered_then_reset_is_refused_at_put(kind, model, tmp_path):
    store = make_store(kind, tmp_path, model)
    s = hv.Sequence(SEED, *words(3, model), start=2)
    for e in (2, -1, 3):
        for code, outer in ((s.power(e).reset(7), "Sequence"),
                            (hv.Set(hv.Seed128(hv.Domain("sets"), hv.Pod("t")), s.power(e).reset(7)), "Set")):
            with pytest.raises(quorvane_rs.HvError) as info:
                store.put(memory.Chunk(code, note="refused"))
            assert (info.value.code, info.value.reason, info.value.message) == (
                quorvane_rs.REASON_INVALID_ARGUMENT, "InvalidArgument", REBASED.format(outer))
        assert store.item_count() == 0 and not store.exists("seqs", "s")
    # Exponent 1, and a rebased power rebased once more, read back as the vector put.
    for ok in (s.reset(7), s.power(2).reset(7).reset(9)):
        store.put(memory.Chunk(ok, note="kept"))
        got = store.get("seqs", "s")
        assert type(got.code) is hv.Sequence and got.note == "kept"
        assert (got.code.start(), got.code.exponent()) == (ok.start(), (1, 1))
        assert got.code.stable_hash() == ok.stable_hash()


def test_nothing_refused_reaches_an_export(tmp_path):
    source = memory.InMemory(1)
    s = hv.Sequence(SEED, *words(3), start=2)
    with pytest.raises(quorvane_rs.HvError):
        source.put(memory.Chunk(s.power(2).reset(7)))
    dest = memory.Embedded(1, str(tmp_path / "dest"), 0)
    assert memory.export(source, dest) == 0
    source.put(memory.Chunk(s.reset(7)))
    assert memory.export(source, dest) > 0
    assert dest.get("seqs", "s").code.stable_hash() == s.reset(7).stable_hash()


def test_no_pick_or_producer_passes_one_on(store):
    # Picks handed on as messages (first_picked, the lazy iterator, a producer's inputs) are
    # refused as a put is, so no literal chunk turns into another vector on the way.
    store.put(memory.Chunk(hv.Sparkle(1, "obs", "x")))
    store.mem_set(memory.new_learner("learners", "l"))
    before = store.get("learners", "l").code.proto_bytes()
    rebased = hv.Sequence(hv.Seed128(hv.Domain("obs"), hv.Pod("x")), *words(2), start=1).power(2).reset(5)
    def literal():
        return memory.with_chunks(memory.Chunk(rebased))

    def in_view(read):
        with store.new_view() as v:
            return read(v)

    runs = [
        lambda: in_view(lambda v: memory.first_picked(v, literal())),
        lambda: in_view(lambda v: list(memory.lazy_selector_iter(v, literal()))),
        lambda: store.mem_set(memory.semantic_updater(memory.by_item_key("learners", "l"), literal())),
        lambda: store.mem_set(memory.from_set_members("sets", "t", literal())),
    ]
    for run in runs:
        with pytest.raises(quorvane_rs.HvError) as info:
            run()
        assert (info.value.code, info.value.message) == (3, REBASED.format("Sequence"))
    learner = hv.Learner(1, hv.Seed128(hv.Domain("learners"), hv.Pod("l")), rebased)
    with pytest.raises(quorvane_rs.HvError) as info:
        store.put(memory.Chunk(learner))
    assert info.value.message == REBASED.format("Learner")
    assert store.get("learners", "l").code.proto_bytes() == before and not store.exists("sets", "t")


def member_at(store, pos):
    """The notes nns finds for the member at `pos` of the stored Sequence, best first."""
    return [c.note for c in store.mem_get(memory.nns(memory.sequence_member(memory.by_item_key("seqs", "s"), pos)))]


def test_sequence_member_only_at_positions_the_sequence_has(store):
    members = words(8)
    for i, m in enumerate(members):
        store.put(memory.Chunk(m, note=f"at {3 + i}"))
    store.put(memory.Chunk(hv.Sequence(SEED, *members, start=3), note="seq"))
    for pos in (3, 4, 10):
        assert member_at(store, pos)[:1] == [f"at {pos}"], pos
    # 132 and 260 are 4 + 2^7 and 4 + 2^8: the step's powers repeat every 2^8 in model 1, so a
    # query for 260 would find the member at 4; the Sequence has neither, nor 11 or 2.
    for pos in (132, 260, 11, 2, -252):
        assert member_at(store, pos) == [], pos
