"""Embedded: the persistent store's class: construction over a new, an existing and a foreign
folder, its folder's files, the warning line, the lock between objects, thread binding, the
stored chunks and their reads, names, delete, clear, counts, selectors and producers, expiry
through a view, views outliving the store, export and training into it."""
import gc
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import quorvane_rs
from quorvane_rs import hv, memory
from quorvane_rs.api.v1 import memory_pb2, nlp_pb2

from memtest import ID_BAND, ITEMS, SEMANTIC_BAND, assert_arg_error, assert_stopped, on_other_thread, spark, xxh64

WARNING = "WARNING: Embedded: gc_interval_secs is 0, background compaction disabled\n"
LOCKED = "tavek open: TavekError: Locked"
TYPE_NAME = "quorvane_rs::memory::embedded::PyTavek"


def raises_hv(call):
    with pytest.raises(quorvane_rs.HvError) as info:
        call()
    return info.value


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "store")


class TestConstruction:
    @pytest.mark.parametrize("model", [0, 6, -1])
    def test_invalid_model_touches_nothing(self, path, model):
        with pytest.raises(ValueError) as info:
            memory.Embedded(model, path)
        assert str(info.value) == f"invalid model: {model}"
        assert not os.path.exists(path)

    @pytest.mark.parametrize("args, kwargs, name", [
        ((None, "p"), {}, "model"),
        (("1", "p"), {}, "model"),
        ((2**31, "p"), {}, "model"),
        ((1, b"p"), {}, "path"),
        ((1, 5), {}, "path"),
        ((1, "p"), dict(gc_interval_secs=2**63), "gc_interval_secs"),
        ((1, "p"), dict(gc_interval_secs=None), "gc_interval_secs"),
        ((1, "p"), dict(gc_interval_secs=1.5), "gc_interval_secs"),
    ])
    def test_argument_errors(self, tmp_path, monkeypatch, args, kwargs, name):
        monkeypatch.chdir(tmp_path)
        with pytest.raises((TypeError, OverflowError)) as info:
            memory.Embedded(*args, **kwargs)
        assert_arg_error(info, name)
        assert os.listdir(tmp_path) == []

    def test_a_path_object_is_refused(self, tmp_path):
        with pytest.raises(TypeError) as info:
            memory.Embedded(1, tmp_path / "store")
        assert_arg_error(info, "path")

    def test_required_arguments(self):
        with pytest.raises(TypeError) as info:
            memory.Embedded(1)
        assert str(info.value) == "Embedded.__new__() missing 1 required positional argument: 'path'"

    def test_not_subclassable(self):
        with pytest.raises(TypeError):
            type("Sub", (memory.Embedded,), {})

    def test_new_store_folder(self, path):
        s = memory.Embedded(1, path)
        assert (s.name, s.model, s.store_id) == (path, 1, xxh64(path.encode()))
        assert sorted(os.listdir(path)) == ["0.jnl", "keyspaces", "lock", "version"]
        assert sorted(os.listdir(os.path.join(path, "keyspaces"))) == ["0", "1", "2"]
        with open(os.path.join(path, "version"), "rb") as f:
            assert f.read() == b"TVK\x03"
        assert os.path.getsize(os.path.join(path, "0.jnl")) == 67_108_864
        assert os.path.getsize(os.path.join(path, "lock")) == 0
        assert s.item_count() == 0

    @pytest.mark.parametrize("interval, warned", [(0, True), (-1, True), (-2**63, True), (1, False), (600, False),
                                                  (2**40, False)])
    def test_warning_line(self, path, capfd, interval, warned):
        s = memory.Embedded(1, path, gc_interval_secs=interval)
        del s
        assert capfd.readouterr().err == (WARNING if warned else "")

    def test_existing_empty_folder_is_not_a_store(self, tmp_path):
        e = raises_hv(lambda: memory.Embedded(1, str(tmp_path)))
        assert (e.code, e.reason, e.message) == (5, "NotFound", "bootstrap MemoryOpt not found")
        assert sorted(os.listdir(tmp_path)) == ["0.jnl", "keyspaces", "lock", "version"]
        # Now it holds an empty database, which is still no store.
        e = raises_hv(lambda: memory.Embedded(1, str(tmp_path)))
        assert (e.code, e.message) == (5, "bootstrap MemoryOpt not found")

    @pytest.mark.parametrize("model, name", [(4, "Model256m14bit"), (5, "Model4g16bit")])
    def test_models_without_an_index(self, path, model, name):
        e = raises_hv(lambda: memory.Embedded(model, path))
        assert (e.code, e.reason, e.message) == (9, "FailedPrecondition", f"index does not support model {name}")

    def test_a_file_in_the_way(self, tmp_path):
        f = tmp_path / "file"
        f.write_bytes(b"not a store")
        e = raises_hv(lambda: memory.Embedded(1, str(f)))
        assert e.code == 13 and e.message.startswith("tavek open: TavekError: Io("), e.message
        assert f.read_bytes() == b"not a store"

    @pytest.mark.parametrize("name, message", [
        ("a\0b", 'tavek open: TavekError: Io(InvalidInput { op: "lstat", path: "{cwd}/a\\x00b/version", '
                  'message: "path contains a NUL byte" })'),
        ("", 'tavek open: TavekError: Io(InvalidInput { op: "open", path: "", '
             'message: "the path cannot be made absolute" })'),
    ])
    def test_unusable_paths_are_refused(self, tmp_path, monkeypatch, name, message):
        monkeypatch.chdir(tmp_path)
        e = raises_hv(lambda: memory.Embedded(1, name))
        assert (e.code, e.message) == (13, message.replace("{cwd}", str(tmp_path)))
        assert os.listdir(tmp_path) == []

    @pytest.mark.parametrize("marker, text", [(b"TVK\x02", "InvalidVersion(Some(V2))"),
                                              (b"TVK\x01", "InvalidVersion(Some(V1))"),
                                              (b"TVK\x09", "InvalidVersion(None)"),
                                              (b"XYZ\x03", "InvalidVersion(None)"),
                                              (b"TVK", "InvalidVersion(None)")])
    def test_tampered_version_marker(self, path, marker, text):
        memory.Embedded(1, path)
        with open(os.path.join(path, "version"), "wb") as f:
            f.write(marker)
        e = raises_hv(lambda: memory.Embedded(1, path))
        assert (e.code, e.reason, e.message) == (13, "Internal", f"tavek open: TavekError: {text}")


class TestThreads:
    def test_other_threads_are_refused(self, path):
        s = memory.Embedded(1, path)
        for call in (lambda: s.item_count(), lambda: s.name, lambda: s.put(memory.Chunk(spark("x")))):
            assert_stopped(on_other_thread(call), f"{TYPE_NAME} is unsendable, but sent to another thread")
        assert s.item_count() == 0

    def test_released_on_another_thread_stays_open(self, path, monkeypatch):
        reports = []
        monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(str(u.exc_value)))
        holder = [memory.Embedded(1, path)]
        t = threading.Thread(target=holder.clear)
        t.start()
        t.join()
        assert reports == [f"{TYPE_NAME} is unsendable, but is being dropped on another thread"]
        e = raises_hv(lambda: memory.Embedded(1, path))
        assert e.message == LOCKED


class TestLock:
    def test_between_two_objects(self, path):
        first = memory.Embedded(1, path)
        e = raises_hv(lambda: memory.Embedded(1, path))
        assert (e.code, e.message) == (13, LOCKED)


class TestStoredChunks:
    def test_round_trip(self, path):
        s = memory.Embedded(1, path)
        c = memory.Chunk(spark("cat", "animals"), note="meow")
        assert s.put(c) is None
        got = s.get("animals", "cat")
        assert type(got) is memory.Chunk and got.code.equal(c.code) and got.note == "meow"
        assert s.exists("animals", "cat") is True
        assert s.note("animals", "cat") == "meow"
        assert s.item_count() == 1
        assert s.names("animals") == ["cat"]

    def test_missing_and_empty_notes(self, path):
        s = memory.Embedded(1, path)
        s.put(memory.Chunk(spark("quiet")))
        assert s.note("d", "quiet") is None
        assert s.note("d", "missing") is None
        assert s.exists("d", "missing") is False
        with pytest.raises(ValueError) as info:
            s.get("d", "missing")
        assert str(info.value) == "not found"

    def test_cells_of_a_put(self, path):
        s = memory.Embedded(1, path)
        s.put(memory.Chunk(spark("a")), enable_semantic_indexing=True)
        s.put(memory.Chunk(spark("b")), disable_id_indexing=True)
        with s.new_view() as v:
            assert len(v.scan_keys(ITEMS)) == 2
            assert len(v.scan_keys(ID_BAND)) == 256
            assert len(v.scan_keys(SEMANTIC_BAND)) == 256
            # The stored record keeps disable_id_indexing as given, never enable_semantic_indexing.
            records = [memory_pb2.Chunk.FromString(value) for _, value in v.scan_prefix(ITEMS)]
        assert sorted((r.code.domain.name, r.code.pod.word, r.enable_semantic_indexing, r.disable_id_indexing)
                      for r in records) == [("d", "a", False, False), ("d", "b", False, True)]
        assert [c.note for c in s.mem_get(memory.nns(memory.by_item_key("d", "b")))] == []
        assert len(s.mem_get(memory.nns(memory.by_item_key("d", "a")))) == 1

    def test_names_put_twice_delete_and_clear(self, path):
        s = memory.Embedded(1, path)
        s.put(memory.Chunk(spark("b"), note="first"))
        s.put(memory.Chunk(spark("b"), note="second"))
        s.put(memory.Chunk(spark("a")))
        s.put(memory.Chunk(hv.Sparkle(1, "d", 7)))  # a pod given by number has the empty word
        assert s.names("d") == ["", "a", "b"]
        assert s.note("d", "b") == "second"
        assert s.item_count() == 3
        assert s.delete("d", "a") is None
        assert s.names("d") == ["", "b"]
        assert s.exists("d", "a") is False
        with pytest.raises(ValueError):
            s.get("d", "a")
        assert s.delete("d", "a") is None
        assert s.item_count() == 2
        assert s.clear() is None
        assert s.names("d") == [] and s.item_count() == 0
        with pytest.raises(ValueError):
            s.get("d", "b")

    def test_unstorable_code(self, path):
        s = memory.Embedded(1, path)
        with pytest.raises(ValueError) as info:
            s.put(memory.Chunk(spark("a").core()))
        assert str(info.value).startswith("SparseSegmented has no domain/pod")
        with pytest.raises(TypeError) as info:
            s.put(5)
        assert_arg_error(info, "chunk")
        assert s.item_count() == 0

    def test_selectors_and_producers_run_again_and_consumed(self, path):
        s = memory.Embedded(1, path)
        producer = memory.new_terminal("fruits", "apple", note="apple")
        assert s.mem_set(producer).note == "apple"
        assert s.mem_set(producer).note == "apple"
        selector = memory.by_item_domain("fruits")
        assert [c.note for c in s.mem_get(selector)] == ["apple"]
        assert [c.note for c in s.mem_get(selector)] == ["apple"]
        memory.nns(selector)
        with pytest.raises(ValueError) as info:
            s.mem_get(selector)
        assert str(info.value) == "Selector already consumed"
        memory.composite_producers(producer)
        with pytest.raises(ValueError) as info:
            s.mem_set(producer)
        assert str(info.value) == "Producer already consumed"

    def test_mem_get_returns_the_picks_as_yielded(self, path):
        # Unlike InMemory, a pick that is not stored here is returned, not read again.
        s = memory.Embedded(1, path)
        literal = memory.with_chunks(memory.Chunk(spark("elsewhere"), note="literal"))
        assert [c.note for c in s.mem_get(literal)] == ["literal"]


class TestViews:
    def test_expiry_through_a_mutable_view(self, path):
        s = memory.Embedded(1, path)
        with s.new_mutable_view() as v:
            v.set(b"8mexpired", b"gone", 1)
            v.set(b"8mlater", b"here", 2**62)
            v.set(b"8mnever", b"here", -1)
            v.set(b"8mplain", b"here")
        with s.new_view() as v:
            assert v.scan_keys(b"8m") == [b"8mlater", b"8mnever", b"8mplain"]
            assert v.get(b"8mexpired") is None
            assert v.get(b"8mlater") == b"here"
        assert s.item_count() == 3

    def test_views_outlive_the_store(self, path):
        s = memory.Embedded(1, path)
        s.put(memory.Chunk(spark("a"), note="kept"))
        view = s.new_view()
        del s
        gc.collect()
        assert view.read_chunk("d", "a").note == "kept"
        view.discard()


class TestModuleOperations:
    def test_export_into_an_embedded_store(self, path):
        source = memory.InMemory()
        source.put(memory.Chunk(spark("a"), note="a"), enable_semantic_indexing=True)
        source.put(memory.Chunk(spark("b"), note="b"))
        dest = memory.Embedded(1, path)
        assert memory.export(memory.InMemory(), dest) == 0
        assert memory.export(source, dest) == 2 + 256 * 3
        assert dest.get("d", "a").note == "a" and dest.get("d", "b").note == "b"
        assert dest.names("d") == []
        with pytest.raises(TypeError) as info:
            memory.export(dest, dest)
        assert_arg_error(info, "source")

    def test_training_into_an_embedded_store(self, path):
        parsed = nlp_pb2.ParseResponse()
        sent = parsed.sentences.add(lang=nlp_pb2.Language.EN)
        for idx, head, deprel, text, lemma, upos in [(1, 2, 1, "Dogs", "dog", 1), (2, 0, 36, "bark", "bark", 3)]:
            tok = sent.tokens.add(this_idx=idx, head_idx=head, deprel=deprel, text=text, lemma=lemma)
            tok.feats.upos, tok.feats.deprel = upos, deprel
        s = memory.Embedded(1, path)
        assert quorvane_rs._train_parse_response(s, parsed.SerializeToString()) == (1, 0)
        reference = memory.InMemory()
        quorvane_rs._train_parse_response(reference, parsed.SerializeToString())
        assert s.item_count() == reference.item_count() > 0
        with s.new_view() as a, reference.new_view() as b:
            for prefix in (ITEMS, ID_BAND, SEMANTIC_BAND):
                assert a.scan_prefix(prefix) == b.scan_prefix(prefix)

class TestReopening:
    def test_reopen_keeps_the_stored_model_and_name(self, path):
        s = memory.Embedded(1, path)
        s.put(memory.Chunk(spark("cat", "animals")))
        del s
        again = memory.Embedded(2, path, gc_interval_secs=0)
        assert (again.name, again.model, again.store_id) == (path, 1, xxh64(path.encode()))
        assert again.get("animals", "cat").code.equal(spark("cat", "animals"))
        assert again.names("animals") == []  # the registry lives only in its object

    def test_reopened_by_another_path_keeps_the_name_it_was_created_with(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        memory.Embedded(1, "store")
        s = memory.Embedded(1, str(tmp_path / "store"))
        assert s.name == "store"

    def test_store_of_the_lisp_environment_takes_the_path_as_its_name(self, path):
        quorvane_rs.lisp.LispEnv(1, path)
        s = memory.Embedded(3, path)
        assert (s.name, s.model) == (path, 1)
        assert s.item_count() == 13  # the environment's named constants

    @pytest.mark.parametrize("model, name", [(4, "Model256m14bit"), (5, "Model4g16bit")])
    def test_a_store_of_a_model_without_an_index_fails_again(self, path, model, name):
        raises_hv(lambda: memory.Embedded(model, path))
        e = raises_hv(lambda: memory.Embedded(1, path))
        assert (e.code, e.message) == (9, f"index does not support model {name}")

    def test_the_lock_goes_with_the_object(self, path):
        first = memory.Embedded(1, path)
        first.put(memory.Chunk(spark("a")))
        del first
        assert memory.Embedded(1, path).exists("d", "a")

    def test_index_kept_across_reopening(self, path):
        s = memory.Embedded(1, path)
        fruit = [spark(w, "fruits") for w in ("apple", "banana", "cherry")]
        for f in fruit:
            s.put(memory.Chunk(f, note=f.pod().word()))
        del s
        s = memory.Embedded(1, path)
        for f in fruit:
            assert [c.note for c in s.mem_get(memory.nns(memory.with_code(f)))] == [f.pod().word()]

    @pytest.mark.parametrize("ending", ["released", "killed"])
    def test_the_lock_between_processes(self, path, ending):
        child = textwrap.dedent("""
            import sys
            from quorvane_rs import hv, memory
            s = memory.Embedded(1, sys.argv[1])
            s.put(memory.Chunk(hv.Sparkle(1, "d", "from the child")))
            print("ready", flush=True)
            sys.stdin.readline()
            del s
        """)
        p = subprocess.Popen([sys.executable, "-c", child, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
        try:
            assert p.stdout.readline() == "ready\n"
            e = raises_hv(lambda: memory.Embedded(1, path))
            assert (e.code, e.message) == (13, LOCKED)
        finally:
            if ending == "killed":
                p.kill()
            else:
                p.communicate("\n", timeout=60)
            p.wait(timeout=60)
        s = memory.Embedded(1, path)
        assert s.exists("d", "from the child")


def open_files_and_threads():
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))


def test_fifty_cycles_leave_no_open_file_or_thread(tmp_path):
    def cycle(i):
        p = str(tmp_path / f"s{i % 5}")
        s = memory.Embedded(1, p, gc_interval_secs=600)
        s.put(memory.Chunk(spark(f"p{i}")))
        del s
        s = memory.Embedded(1, p, gc_interval_secs=600)
        assert s.exists("d", f"p{i}")
        del s

    cycle(-1)
    gc.collect()
    before = open_files_and_threads()
    for i in range(50):
        cycle(i)
    gc.collect()
    assert open_files_and_threads() == before
