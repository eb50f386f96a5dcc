"""Long memory calls honour Ctrl-C: a selection run by mem_get or first_picked, a step of a lazy
iteration and the loading of a learner pool end with the KeyboardInterrupt the signal handler
raised, and the store and the view answer in full afterwards; Embedded.clear and memory.export
end with it too, what they deleted or wrote staying so and both stores answering and taking
writes."""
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


def ctrl_c_child(script, *args, ready, delay=0.0):
    """Runs `script` in a child process with `args` and sends it SIGINT `delay` seconds after it
    printed the line `ready`. Returns the child's return code, what it printed after that line
    and on its error output, and the time.monotonic() at which the signal was sent."""
    proc = subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert select.select([proc.stdout], [], [], 120)[0], f"the child never printed {ready!r}"
        assert proc.stdout.readline() == ready + "\n", proc.communicate()[1]
        time.sleep(delay)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
        proc.wait()
    return proc.returncode, out, err, sent


@pytest.mark.parametrize("call", ["mem_get", "first next", "later next"])
@pytest.mark.parametrize("kind", ["InMemory", "Embedded"])
def test_ctrl_c_ends_a_long_search_soon_and_the_next_answers_alike(kind, call, tmp_path):
    returncode, out, err, sent = ctrl_c_child(SEARCH_CHILD, kind, call, str(tmp_path / "store"), ready="start",
                                              delay=0.5)
    lines = out.split("\n")
    assert returncode == 0 and lines[0].startswith("interrupted "), out + err
    # Generous for a loaded machine, and still far below what the search would take.
    assert float(lines[0].split()[1]) - sent < 5.0
    assert lines[1] == "same answers", out + err


# Ctrl-C sent from outside the process during Embedded.clear or memory.export, let in by a
# trigger once the call has written enough that it lands part way: the child blocks SIGINT
# and waits until the parent's is pending; a SIGALRM every millisecond runs its handler at the
# call's asks for an interrupt (a batch of 1,024 cells apart), and the handler lets
# SIGINT in once it has seen the bytes its thread wrote (/proc/thread-self/io) grow by a batch at
# `gate` asks; that ask raises the KeyboardInterrupt. Whatever batch that is, the checks hold: each
# chunk is gone or reads and is found exactly as before, `names` lists none that is gone, and
# both stores take writes.
WRITE_CHILD = textwrap.dedent("""
    import signal, sys, time
    from quorvane_rs import hv, memory
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even where the parent ignores it
    # Blocked before any thread starts, so that the store's threads keep it blocked too.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    call, gate, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    INDEXED, PLAIN = 40, 12_000
    pods = [f"p{i}" for i in range(INDEXED + PLAIN)]

    def chunk(pod):
        return memory.Chunk(hv.Sparkle(1, "d", pod), note="note " + pod)

    source = memory.InMemory()
    for i, pod in enumerate(pods):
        source.put(chunk(pod), disable_id_indexing=i >= INDEXED)
    store = memory.Embedded(1, folder, gc_interval_secs=0)
    store.put(chunk("own"))
    if call == "clear":
        memory.export(source, store)
        for pod in pods[:INDEXED]:
            store.put(chunk(pod))  # registers their names
        run = store.clear
    else:
        run = lambda: memory.export(source, store)

    def written():
        with open("/proc/thread-self/io") as io:  # this thread, which makes the call
            return next(int(line.split()[1]) for line in io if line.startswith("wchar:"))

    seen = [0, 0]  # the bytes written at the last ask, and the asks that saw a batch written

    def trigger(signum, frame):
        now = written()
        # A batch's journal records are some 60 kB; the sanitizers' checks write a few bytes.
        seen[1] += now - seen[0] >= 16384
        seen[0] = now
        if seen[1] >= gate:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})

    print("ready", flush=True)
    while signal.SIGINT not in signal.sigpending():
        time.sleep(0.01)
    signal.signal(signal.SIGALRM, trigger)
    seen[0] = written()
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        run()
        print("the call ended before the interrupt", flush=True)
        sys.exit(1)
    except KeyboardInterrupt:
        pass
    signal.setitimer(signal.ITIMER_REAL, 0)

    def found(s, pod):
        return [c.note for c in s.mem_get(memory.nns(memory.with_chunks(chunk(pod))))]

    # What searches for the indexed chunks answer in the full store: each itself, and now and
    # then another whose identity happens to share enough bits.
    searches = {pod: found(source, pod) for pod in pods[:INDEXED]}
    assert all("note " + pod in notes for pod, notes in searches.items())

    def assert_as_before(s, pod):
        got = s.get("d", pod)
        assert (got.note, got.code.stable_hash()) == ("note " + pod, hv.Sparkle(1, "d", pod).stable_hash()), pod

    # The pods whose chunk s holds, each checked to read as before, the others to be gone; a
    # search answers what it answers in the full store less the chunks gone.
    def left_in(s):
        left = []
        for pod in pods:
            if s.exists("d", pod):
                assert_as_before(s, pod)
                left.append(pod)
            else:
                try:
                    s.get("d", pod)
                    raise AssertionError(pod)
                except ValueError as e:
                    assert str(e) == "not found"
        there = {"note " + pod for pod in left}
        for pod, notes in searches.items():
            assert found(s, pod) == [n for n in notes if n in there], pod
        assert s.item_count() == len(left) + s.exists("d", "own") + s.exists("d", "after")
        return left

    def id_cells(s):
        with s.new_view() as v:
            return len(v.scan_prefix(b"8i"))

    if call == "clear":
        left = left_in(store)
        print("left", len(left), id_cells(store), flush=True)
        assert len(left) < len(pods)
        assert store.names("d") == []  # an interrupted clear forgets every name
        if left:
            assert id_cells(store) == (INDEXED + 1) * 256  # every index cell while an item is left
    else:
        written_pods = left_in(store)
        print("written", len(written_pods), id_cells(store), flush=True)
        assert id_cells(store) > 256
        assert_as_before(store, "own")
        assert store.names("d") == ["own"]
        assert left_in(source) == pods  # the source as it was
        source.put(chunk("after"))
        assert_as_before(source, "after")
        assert memory.export(source, store) == len(pods) + INDEXED * 256 + 1 + 256
        assert left_in(store) == pods
        assert_as_before(store, "after")
    store.put(chunk("after"))
    assert_as_before(store, "after")
    assert found(store, "after") == ["note after"]
    assert "after" in store.names("d")
    store.clear()
    assert store.item_count() == 0
    print("checked", flush=True)
""")


# The gate counts batches written, 1,024 cells each: a clear deletes the 12,041 items in 12, then
# the 10,496 id cells in 11; an export writes the 10,240 id cells in 10, then the 12,040 items.
@pytest.mark.parametrize("call,gate,where", [
    ("clear", 1, "items"),
    ("clear", 16, "index cells"),
    ("export", 1, "index cells"),
    ("export", 14, "items"),
])
def test_ctrl_c_ends_clear_and_export_part_way_and_the_stores_answer(call, gate, where, tmp_path):
    returncode, out, err, _ = ctrl_c_child(WRITE_CHILD, call, str(gate), str(tmp_path / "store"), ready="ready")
    lines = out.split("\n")
    assert returncode == 0 and lines[-2] == "checked", out + err
    word, pods, id_cells = lines[0].split()
    pods, id_cells = int(pods), int(id_cells)
    # Where it landed: part way through the items, or through the index cells.
    total_pods, total_id_cells = 12_040, 41 * 256
    if where == "items":
        assert 0 < pods < total_pods and id_cells == total_id_cells, out
    else:
        assert pods == 0 and 256 < id_cells < total_id_cells, out
