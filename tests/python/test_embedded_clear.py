"""Embedded.clear: every chunk, index cell and registered name goes, and the store answers as a
new one, also once reopened; its name, model and seeds stay. A child killed during a clear
leaves a store that opens without refusal and holds the chunks from some item key on, unchanged
and with every index cell, or no chunk and some of the index cells; a clear then empties it."""
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from quorvane_rs import memory

from memtest import ID_BAND, ITEMS, SEMANTIC_BAND, spark


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "store")


def nns_notes(store, pod):
    return [c.note for c in store.mem_get(memory.nns(memory.by_item_key("d", pod)))]


def cells(store, prefix):
    with store.new_view() as v:
        return v.scan_prefix(prefix)


def test_put_clear_put_again_answers_as_a_new_store(path):
    s = memory.Embedded(1, path)
    s.put(memory.Chunk(spark("old"), note="old"), enable_semantic_indexing=True)
    s.put(memory.Chunk(spark("other"), note="other"))
    assert s.item_count() == 2
    assert s.clear() is None
    assert s.item_count() == 0
    assert s.names("d") == []
    s.put(memory.Chunk(spark("new"), note="new"))
    assert s.item_count() == 1
    assert s.exists("d", "old") is False
    with pytest.raises(ValueError) as info:
        s.get("d", "old")
    assert str(info.value) == "not found"
    assert s.note("d", "old") is None
    assert nns_notes(s, "old") == []
    assert nns_notes(s, "new") == ["new"]
    assert s.names("d") == ["new"]
    assert [c.note for c in s.mem_get(memory.by_item_domain("d"))] == ["new"]
    assert len(cells(s, ITEMS)) == 1
    assert len(cells(s, ID_BAND)) == 256
    assert cells(s, SEMANTIC_BAND) == []
    assert (s.name, s.model) == (path, 1)


def test_clear_then_reopen_is_empty_and_usable(path):
    s = memory.Embedded(1, path)
    for i in range(40):
        s.put(memory.Chunk(spark(f"p{i}"), note=str(i)))
    s.mem_set(memory.new_terminal("fruits", "apple", note="apple"))
    with s.new_mutable_view() as v:
        v.set(b"raw", b"cell")
    s.clear()
    del s
    s = memory.Embedded(2, path)
    assert (s.name, s.model, s.item_count()) == (path, 1, 0)
    assert cells(s, ITEMS) == [] and cells(s, ID_BAND) == []
    with s.new_view() as v:
        assert v.get(b"raw") is None
    assert s.mem_get(memory.by_item_domain("fruits")) == []
    s.put(memory.Chunk(spark("p3"), note="again"))
    del s
    s = memory.Embedded(1, path)
    assert s.item_count() == 1
    assert s.get("d", "p3").note == "again"
    assert nns_notes(s, "p3") == ["again"]


CHILD = textwrap.dedent("""
    import sys, time
    from quorvane_rs import memory
    store = memory.Embedded(1, sys.argv[1], gc_interval_secs=1)
    print("clearing", flush=True)
    store.clear()
    print("cleared", flush=True)
    time.sleep(600)
""")


def open_quietly(folder):
    """The store in `folder` without background compaction, its warning kept off stderr."""
    sys.stderr.flush()
    saved = os.dup(2)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 2)
            return memory.Embedded(1, folder, gc_interval_secs=0)
    finally:
        os.dup2(saved, 2)
        os.close(saved)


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
    timed = open_quietly(str(tmp_path / "timed"))
    started = time.monotonic()
    timed.clear()
    took = time.monotonic() - started
    del timed

    cut = 0
    for trial, share in enumerate([0.1, 0.3, 0.5, 0.7, 0.9]):
        folder = str(tmp_path / f"trial{trial}")
        shutil.copytree(original, folder)
        finished = killed_during_clear(folder, took * share)
        cut += not finished
        s = open_quietly(folder)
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
    assert cut > 0
