"""Embedded: the persistent store's class: construction over a new, an existing and a foreign
folder, its folder's files, the warning line, the lock between objects, thread binding."""
import os
import sys
import threading

import pytest

import quorvane_rs
from quorvane_rs import memory

from memtest import assert_arg_error, assert_stopped, on_other_thread, spark, xxh64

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
