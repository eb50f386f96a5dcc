"""Embedded under kill -9: a few bounded trials of tools/embedded_crash_trials.py. A child writes
chunks (new ones, rewrites, deletes) and is killed at a random moment; each reopen must succeed
and hold every acknowledged write. A child killed during a clear leaves a store that opens
without refusal and holds the chunks from some item key on, unchanged and with every index cell,
or no chunk and the index cells from some key on; a clear then empties it."""
import importlib.util
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

from quorvane_rs import memory

from memtest import ID_BAND, ITEMS, spark

TOOL = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "embedded_crash_trials.py")


def load_tool():
    spec = importlib.util.spec_from_file_location("embedded_crash_trials", TOOL)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_every_acknowledged_write_survives_a_kill(tmp_path):
    tool = load_tool()
    # The kills come at most `max_run` seconds after each child started: trials whose children a
    # loaded machine kept from acknowledging writes before their kills, which check nothing, are
    # run again with every kill twice as late.
    max_run = 1.5
    for _ in range(6):
        totals = tool.run_trials(trials=6, max_run=max_run, reset_every=3, seed=47, parent=str(tmp_path))
        assert totals["failures"] == []
        assert (totals["trials"], totals["lost"], totals["failed_opens"], totals["died_early"]) == (6, 0, 0, 0)
        if totals["acked"] > 0 and totals["checked"] > 0:
            break
        max_run *= 2
    assert totals["acked"] > 0
    assert totals["checked"] > 0


def test_the_trial_model_allows_only_the_acknowledged_state_or_the_write_in_flight():
    tool = load_tool()
    model = tool.Model()
    model.started(1, "a")
    assert model.allowed(1) == [None, "a"]
    model.acknowledged(1, "a")
    assert model.allowed(1) == ["a"]
    model.started(1, None)
    assert model.allowed(1) == ["a", None]
    model.acknowledged(1, None)
    model.started(1, "b")
    assert model.allowed(1) == [None, "b"]
    assert model.pods() == {1}


def test_a_folder_of_many_live_pods_goes_to_the_next_child(tmp_path):
    # 40,000 live pods take more than the 128 KiB one environment variable may hold.
    tool = load_tool()
    live = list(range(0, 120_000, 3))
    path = str(tmp_path / "store.live")
    tool.write_live_pods(path, live)
    assert tool.read_live_pods(path) == live
    tool.write_live_pods(path, [])
    assert tool.read_live_pods(path) == []

    # Until a child, killed at most `max_run` seconds after it started, read them and then
    # acknowledged a write: one that a loaded machine kept from that is run again, killed twice as
    # late.
    max_run = 1.0
    for attempt in range(6):
        model = tool.Model()
        for pod in live:
            model.acknowledged(pod, tool.note_of(pod, 1))
        folder = tmp_path / f"attempt{attempt}"
        folder.mkdir()
        acks, next_pod, died_early, _ = tool.run_trial(str(folder / "store"), model, 120_000, max_run,
                                                       tool.random.Random(3), os.path.abspath(TOOL), False)
        assert not died_early
        assert next_pod >= 120_000
        if acks > 0:
            break
        max_run *= 2
    assert acks > 0
    assert os.listdir(folder) == ["store"]


CHILD = textwrap.dedent("""
    import sys, time
    from quorvane_rs import memory
    store = memory.Embedded(1, sys.argv[1], gc_interval_secs=1)
    print("clearing", flush=True)
    store.clear()
    print("cleared", flush=True)
    time.sleep(600)
""")


def killed_during_clear(folder, delay):
    """Runs a child that clears the store in `folder`, kills it `delay` seconds after the clear
    began, and returns whether the clear had finished."""
    proc = subprocess.Popen([sys.executable, "-c", CHILD, folder], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    lines = []
    began = threading.Event()

    def read():
        for line in proc.stdout:
            lines.append(line)
            began.set()

    reader = threading.Thread(target=read)
    reader.start()
    assert began.wait(60), "the child never began its clear"
    time.sleep(delay)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    reader.join()
    assert proc.returncode == -signal.SIGKILL
    return "cleared\n" in lines


def cells(store, prefix):
    with store.new_view() as v:
        return v.scan_prefix(prefix)


def nns_notes(store, pod):
    return [c.note for c in store.mem_get(memory.nns(memory.by_item_key("d", pod)))]


def test_a_kill_during_clear_leaves_a_key_ordered_part_and_a_store_that_opens(tmp_path):
    # About as many item cells as index cells, so that the kills land in both parts of a clear:
    # the items go first, then the index cells.
    original = str(tmp_path / "original")
    s = memory.Embedded(1, original)
    for i in range(20_000):
        s.put(memory.Chunk(spark(f"p{i}"), note=f"note {i}"), disable_id_indexing=i >= 80)
    items = sorted(cells(s, ITEMS))
    index = sorted(cells(s, ID_BAND))
    assert (len(items), len(index)) == (20_000, 80 * 256)
    del s

    # How long a clear of this store takes here, so that the kills land during one.
    shutil.copytree(original, str(tmp_path / "timed"))
    tool = load_tool()
    timed = tool.open_quietly(memory, str(tmp_path / "timed"))
    started = time.monotonic()
    timed.clear()
    took = time.monotonic() - started
    del timed

    def kill_and_check(name, delay):
        """Kills a clear of a copy of the store `delay` seconds after it began; checks what the
        kill left and that a clear then empties it. Returns where the store shows the kill
        landed: "before" the clear deleted a cell, "during" it, or "after" it deleted them all."""
        folder = str(tmp_path / name)
        shutil.copytree(original, folder)
        finished = killed_during_clear(folder, delay)
        s = tool.open_quietly(memory, folder)
        assert (s.name, s.model) == (original, 1)
        left_items = cells(s, ITEMS)
        left_index = cells(s, ID_BAND)
        # Items from some key on, unchanged; while any is left, every index cell is too.
        assert left_items == items[len(items) - len(left_items):]
        if left_items:
            assert left_index == index
        else:
            assert left_index == index[len(index) - len(left_index):]
        if finished:
            assert (left_items, left_index) == ([], [])
        assert s.item_count() == len(left_items)
        s.clear()
        assert (s.item_count(), cells(s, ID_BAND)) == (0, [])
        s.put(memory.Chunk(spark("p0"), note="after"))
        assert nns_notes(s, "p0") == ["after"]
        del s
        if (left_items, left_index) == (items, index):
            return "before"
        return "after" if (left_items, left_index) == ([], []) else "during"

    delays = [took * share for share in (0.1, 0.3, 0.5, 0.7, 0.9)]
    landed = {delay: kill_and_check(f"trial{trial}", delay) for trial, delay in enumerate(delays)}
    # Where none landed during a clear (the store timed on a busier or idler machine than the
    # children ran on, or the child's start slower than its clear), more kills, each halfway
    # between the latest that came before the clear and the earliest that came after it (twice
    # as late, or as early, while one of the two is missing), until one lands during a clear.
    for extra in range(10):
        if "during" in landed.values():
            break
        early = max((d for d, where in landed.items() if where == "before"), default=None)
        late = min((d for d, where in landed.items() if where == "after"), default=None)
        delay = late / 2 if early is None else early * 2 if late is None else (early + late) / 2
        landed[delay] = kill_and_check(f"extra{extra}", delay)
    assert "during" in landed.values(), landed
