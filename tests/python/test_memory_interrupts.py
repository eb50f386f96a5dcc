"""Long memory calls honour Ctrl-C: a selection run by mem_get or first_picked, a step of a lazy
iteration and the loading of a learner pool end with the KeyboardInterrupt the signal handler
raised, and the store and the view answer in full afterwards."""
import select
import signal
import subprocess
import sys
import textwrap
import time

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


# A near-neighbour search far longer than the test waits, in a child process that Ctrl-C
# reaches from outside, as a user's would: SIGINT sent to the process while the search runs.
# The child checks that a search of fewer query chunks answers the same after the interrupt as
# before it, and prints how long after the signal the KeyboardInterrupt reached it.
SEARCH_CHILD = textwrap.dedent("""
    import signal, sys, time
    from quorvane_rs import hv, memory
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even where the parent ignores it
    kind, call, folder = sys.argv[1:4]
    store = memory.InMemory() if kind == "InMemory" else memory.Embedded(1, folder)
    words = 2000 if kind == "InMemory" else 200  # the Embedded store writes far more slowly
    for i in range(words):
        store.put(memory.Chunk(hv.Sparkle(1, "w", f"w{i}"), note=f"w{i}"))

    def search(n):
        queries = [memory.Chunk(hv.Sparkle(1, "w", f"w{i * 7 % words}")) for i in range(n)]
        return memory.nns(memory.with_chunks(*queries))

    def answers():
        with store.new_view() as v:
            lazy = [(c.note, e.idx, e.weight) for c, e in memory.lazy_selector_iter(v, search(40))]
        return lazy, [c.note for c in store.mem_get(search(40))]

    before = answers()
    assert {f"w{i * 7 % words}" for i in range(40)} <= set(before[1]), before[1]  # and chance overlaps
    assert [note for note, _, _ in before[0]] == before[1]
    long = search(50_000)  # some seconds even on a fast machine
    with store.new_view() as view:
        if call == "mem_get":
            run = lambda: store.mem_get(long)
        elif call == "first next":
            it = memory.lazy_selector_iter(view, long)
            run = lambda: next(it)
        else:
            it = memory.lazy_selector_iter(view, memory.joiner(search(1), long))
            assert next(it)[0].note == "w0"
            run = lambda: next(it)  # the whole long search in one later step
        print("start", flush=True)
        try:
            run()
            print("done", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
        if call != "mem_get":
            assert repr(it) == "SelectorIterator(exhausted)"
            assert next(it, None) is None
    assert answers() == before
    # Nothing of the interrupted search holds the store: it takes writes again.
    store.put(memory.Chunk(hv.Sparkle(1, "w", "after"), note="after"))
    assert store.get("w", "after").note == "after"
    print("same answers", flush=True)
""")


@pytest.mark.parametrize("call", ["mem_get", "first next", "later next"])
@pytest.mark.parametrize("kind", ["InMemory", "Embedded"])
def test_ctrl_c_ends_a_long_search_soon_and_the_next_answers_alike(kind, call, tmp_path):
    proc = subprocess.Popen([sys.executable, "-c", SEARCH_CHILD, kind, call, str(tmp_path / "store")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert select.select([proc.stdout], [], [], 120)[0], "the child never started its search"
        assert proc.stdout.readline() == "start\n", proc.communicate()[1]
        time.sleep(0.5)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
        proc.wait()
    lines = out.split("\n")
    assert proc.returncode == 0 and lines[0].startswith("interrupted "), out + err
    # Generous for a loaded machine, and still far below what the search would take.
    assert float(lines[0].split()[1]) - sent < 5.0
    assert lines[1] == "same answers", out + err
