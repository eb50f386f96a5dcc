"""Long memory calls honour Ctrl-C: a selection run by mem_get or first_picked and the loading
of a learner pool end with the KeyboardInterrupt the signal handler raised, and the store and
the view answer in full afterwards."""
import signal

import pytest

import quorvane_rs
from quorvane_rs import hv, memory

ITEMS = 100_000


@pytest.fixture(scope="module")
def filled():
    store = memory.InMemory()
    for i in range(ITEMS):
        store.put(memory.Chunk(hv.Sparkle(1, "fill", f"w{i}")), disable_id_indexing=True)
    return store


def interrupted(call):
    """Runs `call` with an alarm that raises KeyboardInterrupt soon after it starts."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_mem_get_of_a_long_selection(filled):
    interrupted(lambda: filled.mem_get(memory.by_item_domain("fill")))
    assert len(filled.mem_get(memory.by_item_domain("fill"))) == ITEMS


def test_first_picked_of_a_selection_that_walks_every_item(filled):
    # Every item of "fill" is read and passed over: nothing is picked, after a long walk.
    selector = memory.only_domain("elsewhere", memory.by_item_domain("fill"))
    with filled.new_view() as v:
        interrupted(lambda: memory.first_picked(v, selector))
        with pytest.raises(quorvane_rs.HvError) as info:
            memory.first_picked(v, selector)
        assert (info.value.code, info.value.message) == (5, "nothing picked")
        first = memory.first_picked(v, memory.by_item_domain("fill"))
        assert first.code.stable_hash() in {hv.Sparkle(1, "fill", f"w{i}").stable_hash() for i in range(ITEMS)}


def test_load_learner_pool_of_many_members():
    from quorvane_rs.api.v1 import hv_pb2
    total = 200_000
    meta = hv_pb2.LearnerPoolProto(model=1, rng_hint=1, member_domain=hv_pb2.Domain(name="pool"), total=total)
    store = memory.InMemory()
    store.put(memory.Chunk(hv.Sparkle(1, "pool", hv.p0()), extra=meta), disable_id_indexing=True)
    with store.new_view() as v:
        interrupted(lambda: memory.load_learner_pool(v, "pool"))
        pool = memory.load_learner_pool(v, "pool")
    assert (pool.model(), pool.total()) == (1, total)
