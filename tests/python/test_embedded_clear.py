"""Embedded.clear: every chunk, index cell and registered name goes, and the store answers as a
new one, also once reopened; its name, model and seeds stay. A write that meets a clear from a signal handler is refused before it writes anything, and a
view's refused commit lands whole after the clear. (A kill during a clear:
test_embedded_crash.py.)"""
import pytest

import quorvane_rs
from quorvane_rs import memory
from quorvane_rs.lisp import LispEnv

from memtest import ID_BAND, ITEMS, SEMANTIC_BAND, clear_acting_once, spark


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "store")


def nns_notes(store, pod, domain="d"):
    return [c.note for c in store.mem_get(memory.nns(memory.by_item_key(domain, pod)))]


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


# Writes that meet a clear: a SIGALRM handler runs at the clear's asks for an interrupt (a batch
# of 1,024 cells apart) and acts once, at the first ask where a read view opened before the
# clear shows the clear part way through the chunks, or through their index cells (every chunk
# gone, some id cells left). The store is filled by an export of INDEXED + PLAIN chunks, some
# 3,000 items and 3,000 id cells: three batches of each.
INDEXED, PLAIN = 12, 3000
NEW = ("new", "chunk")


@pytest.fixture(scope="module")
def source():
    s = memory.InMemory()
    for i in range(INDEXED + PLAIN):
        s.put(memory.Chunk(spark(f"p{i}"), note=f"p{i}"), disable_id_indexing=i >= INDEXED)
    return s


def filled(source, path):
    store = memory.Embedded(1, path, gc_interval_secs=0)
    memory.export(source, store)
    return store


def every_cell(view):
    return [view.scan_prefix(prefix) for prefix in (ITEMS, ID_BAND, SEMANTIC_BAND)]


def part_way(probe, keys):
    return not probe.key_exists(keys[0]) and probe.key_exists(keys[-1])


PHASES = {
    "chunks": lambda probe, items, ids: part_way(probe, items),
    "index cells": lambda probe, items, ids: not probe.key_exists(items[-1]) and part_way(probe, ids),
}


def in_phase(phase):
    """What clear_acting_once watches: the clear part way in `phase`, as `probe` shows it."""
    def watch(probe):
        items, ids = [k for k, _ in probe.scan_prefix(ITEMS)], [k for k, _ in probe.scan_prefix(ID_BAND)]
        assert len(items) > 2048 and len(ids) > 2048
        return lambda: PHASES[phase](probe, items, ids)
    return watch


def clear_with_handler(store, source, phase, action):
    """Clears `store` with a SIGALRM every millisecond whose handler runs `action` once, in
    `phase` (a clear that went through it between two alarms is run again over the store filled
    again from `source`); returns what `action` returned or raised (an exception is kept, not
    raised there), and checks that it changed no cell."""
    seen = []

    def act(probe):
        before = every_cell(probe)
        try:
            got = action()
        except Exception as e:  # kept for the test; raised here it would end the clear
            got = e.with_traceback(None)  # whose frames would hold the store
        seen.extend([got, every_cell(probe) == before])

    assert clear_acting_once(store, lambda: memory.export(source, store), in_phase(phase), act) is None
    assert seen[1], "a refused write changed cells"
    return seen[0]


def assert_cleared_refusal(got):
    assert isinstance(got, quorvane_rs.HvError), repr(got)
    assert (got.code, got.message) == (9, "store is being cleared")


def assert_new_chunk_whole(store):
    assert store.get(*NEW).note == "new"
    assert nns_notes(store, "chunk", domain="new") == ["new"]
    with store.new_view() as v:
        assert [len(cells) for cells in every_cell(v)] == [1, 256, 0]


# A commit through a view opened before the clear, of a chunk staged before it or in the handler,
# is refused before it writes anything, in either phase; the clear empties the store, and the
# view, which kept what it staged, commits it whole after the clear, also across a reopen.
@pytest.mark.parametrize("phase", PHASES)
@pytest.mark.parametrize("staged", ["before the clear", "in the handler"])
def test_a_commit_during_clear_is_refused_and_lands_whole_after_it(source, tmp_path, phase, staged):
    path = str(tmp_path / "store")
    store = filled(source, path)
    view = store.new_mutable_view()
    producer = memory.new_terminal(*NEW, note="new")
    if staged == "before the clear":
        producer.produce(view)
        got = clear_with_handler(store, source, phase, view.commit)
    else:
        got = clear_with_handler(store, source, phase, lambda: (producer.produce(view), view.commit()))
    assert_cleared_refusal(got)
    assert store.item_count() == 0
    assert store.exists(*NEW) is False
    with store.new_view() as v:
        assert every_cell(v) == [[], [], []]
    view.commit()
    view.discard()
    assert_new_chunk_whole(store)
    del store
    store = memory.Embedded(1, path)
    assert store.item_count() == 1
    assert_new_chunk_whole(store)


# The same commit followed by Ctrl-C in the same handler: the clear ends with KeyboardInterrupt
# after the batch under way, every chunk left reads and is found as before, and the view's
# commit after it writes its chunk whole.
def test_a_refused_commit_then_ctrl_c_leaves_an_interrupted_clear_and_the_view_commits_after(source, tmp_path):
    store = filled(source, str(tmp_path / "store"))
    view = store.new_mutable_view()
    memory.new_terminal(*NEW, note="new").produce(view)
    refusals = []

    def commit_then_interrupt(probe):
        try:
            view.commit()
        except quorvane_rs.HvError as e:
            refusals.append(e)
        raise KeyboardInterrupt

    interrupt = clear_acting_once(store, lambda: memory.export(source, store), in_phase("chunks"),
                                  commit_then_interrupt)
    assert isinstance(interrupt, KeyboardInterrupt), repr(interrupt)
    assert len(refusals) == 1
    assert_cleared_refusal(refusals[0])
    left = [i for i in range(INDEXED + PLAIN) if store.exists("d", f"p{i}")]
    assert 0 < len(left) < INDEXED + PLAIN
    assert store.item_count() == len(left) and store.exists(*NEW) is False
    for i in left:
        assert store.get("d", f"p{i}").note == f"p{i}"
        if i < INDEXED:
            assert nns_notes(store, f"p{i}") == [f"p{i}"]
    view.commit()
    view.discard()
    assert store.get(*NEW).note == "new"
    assert nns_notes(store, "chunk", domain="new") == ["new"]
    assert store.item_count() == len(left) + 1


def parse_response():
    from quorvane_rs.api.v1 import nlp_pb2
    tokens = []
    for idx, head, deprel, text, upos in [(1, 2, 1, "Dogs", 1), (2, 0, 36, "bark", 3)]:
        t = nlp_pb2.TokenProto(this_idx=idx, head_idx=head, deprel=deprel, text=text, lemma=text.lower())
        t.feats.upos, t.feats.deprel = upos, deprel
        tokens.append(t)
    return nlp_pb2.ParseResponse(sentences=[nlp_pb2.SentenceProto(lang=nlp_pb2.Language.EN, tokens=tokens)])


# The other writers a handler could reach are refused before they write anything: the store's
# own members, and training, by the object being in use; a Lisp environment over the folder by
# its lock; the clear then empties the store.
def test_other_writers_in_a_handler_during_clear_are_refused(source, tmp_path):
    path = str(tmp_path / "store")
    store = filled(source, path)
    chunk = memory.Chunk(spark("x"), note="x")
    trained = parse_response().SerializeToString()
    writers = {
        "put": lambda: store.put(chunk),
        "delete": lambda: store.delete("d", "p0"),
        "mem_set": lambda: store.mem_set(memory.new_terminal(*NEW)),
        "new_mutable_view": store.new_mutable_view,
        "export": lambda: memory.export(source, store),
        "training": lambda: quorvane_rs._train_parse_response(store, trained),
        "Lisp": lambda: LispEnv(1, path).eval("(CONS (QUOTE A) (QUOTE B))"),
    }

    def every_writer():
        out = {}
        for name, write in writers.items():
            try:
                write()
                out[name] = "written"
            except Exception as e:
                out[name] = (type(e).__name__, str(e))
        return out

    got = clear_with_handler(store, source, "chunks", every_writer)
    assert got == {
        "put": ("RuntimeError", "Already borrowed"),
        "delete": ("RuntimeError", "Already borrowed"),
        "mem_set": ("RuntimeError", "Already mutably borrowed"),
        "new_mutable_view": ("RuntimeError", "Already mutably borrowed"),
        "export": ("RuntimeError", "Already mutably borrowed"),
        "training": ("RuntimeError", "Already mutably borrowed"),
        "Lisp": ("ValueError", "Internal: tavek open: TavekError: Locked"),
    }
    assert store.item_count() == 0
    with store.new_view() as v:
        assert every_cell(v) == [[], [], []]
