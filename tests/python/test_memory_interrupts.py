"""Long memory calls honour Ctrl-C: a selection run by mem_get or first_picked, a step of a lazy
iteration and the loading of a learner pool end with the KeyboardInterrupt the signal handler
raised, and the store and the view answer in full afterwards; Embedded.clear and memory.export
end with it too, what they deleted or wrote staying so and both stores answering and taking
writes."""
import os
import select
import signal
import subprocess
import sys
import textwrap

import pytest

import quorvane_rs
from quorvane_rs import hv, memory

from alarms import interrupted, selector_read, view_read

ITEMS = 100_000


@pytest.fixture(scope="module")
def filled():
    store = memory.InMemory()
    for i in range(ITEMS):
        store.put(memory.Chunk(hv.Sparkle(1, "fill", f"w{i}")), disable_id_indexing=True)
    return store


def test_mem_get_of_a_long_selection(filled):
    selector = memory.by_item_domain("fill")
    interrupted(lambda: filled.mem_get(selector), ready=lambda: selector_read(selector))
    assert len(filled.mem_get(selector)) == ITEMS


def walk(view, selector):
    """first_picked of a selection that picks nothing."""
    with pytest.raises(quorvane_rs.HvError) as info:
        memory.first_picked(view, selector)
    assert (info.value.code, info.value.message) == (5, "nothing picked")


def test_first_picked_of_a_selection_that_walks_every_item(filled):
    # Every item of "fill" is read and passed over: nothing is picked, after a long walk.
    selector = memory.only_domain("elsewhere", memory.by_item_domain("fill"))
    with filled.new_view() as v:
        interrupted(lambda: walk(v, selector), ready=lambda: selector_read(selector))
        walk(v, selector)
        first = memory.first_picked(v, memory.by_item_domain("fill"))
        assert first.code.stable_hash() in {hv.Sparkle(1, "fill", f"w{i}").stable_hash() for i in range(ITEMS)}


def test_load_learner_pool_of_many_members():
    from quorvane_rs.api.v1 import hv_pb2
    total = 200_000
    meta = hv_pb2.LearnerPoolProto(model=1, rng_hint=1, member_domain=hv_pb2.Domain(name="pool"), total=total)
    store = memory.InMemory()
    store.put(memory.Chunk(hv.Sparkle(1, "pool", hv.p0()), extra=meta), disable_id_indexing=True)
    # A mutable view, whose borrow by the loading a claim of it shows.
    with store.new_mutable_view() as v:
        interrupted(lambda: memory.load_learner_pool(v, "pool"), ready=lambda: view_read(v))
        pool = memory.load_learner_pool(v, "pool")
    assert (pool.model(), pool.total()) == (1, total)


# Ctrl-C from outside the process, as a user's would come, let in at one of a long call's asks for
# an interrupt: the child blocks SIGINT before any thread starts (so that the store's threads keep
# it blocked too), prints a line, and waits until the SIGINT the parent sends then is pending; a
# SIGALRM handler at the call's asks lets SIGINT in (the alarm disarmed first) at the first ask
# where the call shows it is under way, and that ask raises the KeyboardInterrupt. A call that
# ended before is made again, with alarms more often (alarms.interrupted); a call that never lets
# it in, or that returns after it came, fails the child.
LET_IN_CTRL_C = f"""
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # even where the parent ignores it
signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGINT}})
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
from alarms import in_a_call, interrupted, selector_read


def await_ctrl_c():
    while signal.SIGINT not in signal.sigpending():
        time.sleep(0.01)


def let_in_ctrl_c():
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {{signal.SIGINT}})
"""


# A near-neighbour search of some tenths of a second, in a child process that Ctrl-C reaches
# while the search runs (in mem_get, or in a lazy iteration at an ask of the step that runs it).
# The child checks that a search of fewer query chunks answers the same after the interrupt as
# before.
SEARCH_CHILD = LET_IN_CTRL_C + textwrap.dedent("""
    from quorvane_rs import hv, memory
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
    LONG = 5000
    with store.new_view() as view:
        its = []  # the iteration of the try under way alone: a suspended one would hold the view
        if call == "mem_get":
            long = search(LONG)
            run, ready, start = lambda: store.mem_get(long), lambda: selector_read(long), None
        else:
            def start():
                its.clear()
                if call == "first next":
                    its.append(memory.lazy_selector_iter(view, search(LONG)))
                else:  # the whole long search in one later step
                    its.append(memory.lazy_selector_iter(view, memory.joiner(search(1), search(LONG))))
                    assert next(its[0])[0].note == "w0"
            run, ready = lambda: next(its[0]), lambda: in_a_call(lambda: repr(its[0]))
        print("start", flush=True)
        await_ctrl_c()
        interrupted(run, ready, action=let_in_ctrl_c, before=start)
        print("interrupted", flush=True)
        if call != "mem_get":
            assert repr(its[0]) == "SelectorIterator(exhausted)"
            assert next(its[0], None) is None
        its.clear()
    assert answers() == before
    # Nothing of the interrupted search holds the store: it takes writes again.
    store.put(memory.Chunk(hv.Sparkle(1, "w", "after"), note="after"))
    assert store.get("w", "after").note == "after"
    print("same answers", flush=True)
""")


def ctrl_c_child(script, *args, ready):
    """Runs `script` in a child process with `args` and sends it SIGINT once it printed the line
    `ready`. Returns the child's return code, what it printed after that line and on its error
    output."""
    proc = subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert select.select([proc.stdout], [], [], 120)[0], f"the child never printed {ready!r}"
        assert proc.stdout.readline() == ready + "\n", proc.communicate()[1]
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=600)  # a child that hangs fails the test
    finally:
        proc.kill()
        proc.wait()
    return proc.returncode, out, err


@pytest.mark.parametrize("call", ["mem_get", "first next", "later next"])
@pytest.mark.parametrize("kind", ["InMemory", "Embedded"])
def test_ctrl_c_ends_a_long_search_and_the_next_answers_alike(kind, call, tmp_path):
    returncode, out, err = ctrl_c_child(SEARCH_CHILD, kind, call, str(tmp_path / "store"), ready="start")
    assert returncode == 0 and out.split("\n")[:2] == ["interrupted", "same answers"], out + err


# Ctrl-C sent from outside the process during Embedded.clear or memory.export, let in at the
# first of the call's asks for an interrupt (a batch of 1,024 cells apart) where a view opened
# before the call shows it part way through the phase `where`: through the items, or through the
# index cells. Whatever batch that is, the checks hold: each chunk is gone or reads and is found
# exactly as before, `names` lists none that is gone, and both stores take writes.
WRITE_CHILD = LET_IN_CTRL_C + textwrap.dedent("""
    from quorvane_rs import hv, memory
    call, where, folder = sys.argv[1], sys.argv[2], sys.argv[3]
    INDEXED, PLAIN = 40, 12_000
    pods = [f"p{i}" for i in range(INDEXED + PLAIN)]

    def chunk(pod):
        return memory.Chunk(hv.Sparkle(1, "d", pod), note="note " + pod)

    source = memory.InMemory()
    for i, pod in enumerate(pods):
        source.put(chunk(pod), disable_id_indexing=i >= INDEXED)
    store = memory.Embedded(1, folder, gc_interval_secs=0)
    probe = []  # a view opened before the call, which shows it part way

    def prepare():
        # The store as the call finds it, also after a try whose call went through: "own", and
        # for a clear every chunk of the source, the indexed ones' names registered.
        if probe:
            probe.pop().discard()
        if call == "clear":
            store.put(chunk("own"))
            memory.export(source, store)
            for pod in pods[:INDEXED]:
                store.put(chunk(pod))  # registers their names
        else:
            store.clear()
            store.put(chunk("own"))
        probe.append(store.new_view())

    run = store.clear if call == "clear" else lambda: memory.export(source, store)

    # A clear deletes the items, then the index cells; an export writes the index cells, then the
    # items. Part way: a pod's item gone (or written) and another's not, or an index cell beyond
    # those of "own" gone (or written) and another not, every item gone (or only "own" there).
    ALL_ITEMS, ALL_ID_CELLS = len(pods) + 1, (INDEXED + 1) * 256

    def cells(prefix):
        return len(probe[0].scan_keys(prefix))

    part_way = {
        ("clear", "items"): lambda: 1 < cells(b"8m") < ALL_ITEMS - 1,
        ("clear", "index cells"): lambda: cells(b"8m") == 0 and 256 < cells(b"8i") < ALL_ID_CELLS,
        ("export", "index cells"): lambda: cells(b"8m") == 1 and 256 < cells(b"8i") < ALL_ID_CELLS,
        ("export", "items"): lambda: cells(b"8i") == ALL_ID_CELLS and 1 < cells(b"8m") < ALL_ITEMS - 1,
    }[call, where]

    print("ready", flush=True)
    await_ctrl_c()
    interrupted(run, part_way, action=let_in_ctrl_c, before=prepare)
    probe.pop().discard()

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


# A clear deletes the 12,041 items in 12 batches, then the 10,496 id cells in 11; an export
# writes the 10,240 id cells in 10, then the 12,040 items.
@pytest.mark.parametrize("call,where", [
    ("clear", "items"),
    ("clear", "index cells"),
    ("export", "index cells"),
    ("export", "items"),
])
def test_ctrl_c_ends_clear_and_export_part_way_and_the_stores_answer(call, where, tmp_path):
    returncode, out, err = ctrl_c_child(WRITE_CHILD, call, where, str(tmp_path / "store"), ready="ready")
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
