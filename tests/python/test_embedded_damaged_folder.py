"""Damaged store folders as a user meets them: a store whose version marker went missing, whose
keyspace lost or damaged its "current", whose keyspace folder is gone, or whose small files were
replaced by a FIFO or a device is refused, never created over and never emptied; the folder is
left as it was, and once the damage is mended the store opens with every chunk."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

import pytest

import quorvane_rs
from quorvane_rs import lisp, memory

from memtest import spark

CHUNKS = 100

# Opens the store at argv[1] and prints the refusal's code and message.
OPEN_IN_A_CHILD = """
import sys
import quorvane_rs
from quorvane_rs import memory
try:
    memory.Embedded(1, sys.argv[1])
except quorvane_rs.HvError as e:
    print(e.code, e.message)
"""


def contents(folder):
    """Every folder below `folder` (with a trailing "/") and every file with a digest of its bytes."""
    out = {}
    for root, dirs, files in os.walk(folder):
        rel = os.path.relpath(root, folder)
        for d in dirs:
            out[os.path.normpath(os.path.join(rel, d)) + "/"] = None
        for f in files:
            with open(os.path.join(root, f), "rb") as fh:
                out[os.path.normpath(os.path.join(rel, f))] = hashlib.sha256(fh.read()).hexdigest()
    return out


def changes(before, after):
    """What differs between two `contents`, leaving out the stale version files ("v" and digits)
    that opening a tree may remove."""
    stale = re.compile(r"(^|/)v\d+$")
    out = [f"- {p}" for p in before if p not in after and not stale.search(p)]
    out += [f"~ {p}" for p in before if p in after and before[p] != after[p]]
    out += [f"+ {p}" for p in after if p not in before]
    return out


def refused(call):
    with pytest.raises(quorvane_rs.HvError) as info:
        call()
    return info.value


def fill(path, flushed=False):
    """A store of CHUNKS chunks, and its item count. With `flushed`, large notes that do not
    compress first fill a memtable of "items", which is flushed into a table, and seal the first
    journal, so that a table and two journals hold chunks."""
    store = memory.Embedded(1, path)
    if flushed:
        for i in range(72):
            store.put(memory.Chunk(spark(f"big{i}"), note=os.urandom(1 << 19).hex()))
        tables = os.path.join(path, "keyspaces", "1", "tables")
        deadline = time.monotonic() + 60
        while not os.listdir(tables) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert os.listdir(tables) and os.path.exists(os.path.join(path, "1.jnl"))
    for i in range(CHUNKS):
        store.put(memory.Chunk(spark(f"p{i}"), note=f"n{i}"))
    count = store.item_count()
    del store
    return count


def expect_every_chunk(path, count):
    store = memory.Embedded(1, path)
    assert store.item_count() == count
    assert [store.note("d", f"p{i}") for i in range(CHUNKS)] == [f"n{i}" for i in range(CHUNKS)]


class TestMissingMarker:
    @pytest.mark.parametrize("flushed", [False, True], ids=["journal", "tables"])
    def test_a_store_without_its_marker_is_refused_untouched(self, tmp_path, flushed):
        path = str(tmp_path / "store")
        count = fill(path, flushed)
        marker = os.path.join(path, "version")
        with open(marker, "rb") as f:
            saved = f.read()
        os.remove(marker)
        before = contents(path)
        e = refused(lambda: memory.Embedded(1, path))
        holds = os.path.join(path, "0.jnl")
        assert e.code == 13
        assert e.message.startswith(f'tavek open: TavekError: Io(Os {{ op: "create", path: "{holds}", code: 17')
        assert contents(path) == before
        with open(marker, "wb") as f:
            f.write(saved)
        expect_every_chunk(path, count)

    def test_a_lisp_environment_without_its_marker_is_refused_untouched(self, tmp_path):
        path = str(tmp_path / "lisp")
        env = lisp.LispEnv(1, path)
        assert env.eval("(DEFINE SWAP (LAMBDA (X Y) (CONS Y X)))") == "NIL"
        del env
        marker = os.path.join(path, "version")
        with open(marker, "rb") as f:
            saved = f.read()
        os.remove(marker)
        before = contents(path)
        with pytest.raises(ValueError) as info:
            lisp.LispEnv(1, path)
        assert str(info.value).startswith('Internal: tavek open: TavekError: Io(Os { op: "create", path: "')
        assert contents(path) == before
        with open(marker, "wb") as f:
            f.write(saved)
        assert lisp.LispEnv(1, path).eval("(SWAP A B)") == "(B . A)"


def truncated(b):
    return b[:12]


def id_flipped(b):
    return bytes([b[0] ^ 0x10]) + b[1:]


def checksum_flipped(b):
    return b[:20] + bytes([b[20] ^ 1]) + b[21:]


class TestDamagedCurrent:
    # Keyspace 0 names the others; keyspace 1 is the store's "items".
    @pytest.mark.parametrize("keyspace", ["0", "1"])
    @pytest.mark.parametrize("damage", [None, lambda b: b"", truncated, id_flipped, checksum_flipped],
                             ids=["deleted", "emptied", "truncated", "id flipped", "checksum flipped"])
    def test_refused_with_nothing_deleted(self, tmp_path, keyspace, damage):
        path = str(tmp_path / "store")
        count = fill(path)
        current = os.path.join(path, "keyspaces", keyspace, "current")
        with open(current, "rb") as f:
            good = f.read()
        if damage is None:
            os.remove(current)
        else:
            with open(current, "wb") as f:
                f.write(damage(good))
        before = contents(path)
        e = refused(lambda: memory.Embedded(1, path))
        assert e.code == 13
        assert e.message in ("tavek open: TavekError: Unrecoverable",
                             "tavek open: TavekError: Storage(Unrecoverable)"), e.message
        assert changes(before, contents(path)) == []
        with open(current, "wb") as f:
            f.write(good)
        expect_every_chunk(path, count)


class TestSpecialFiles:
    @pytest.mark.parametrize("name", ["version", "lock", os.path.join("keyspaces", "0", "current"),
                                      os.path.join("keyspaces", "1", "current")])
    @pytest.mark.parametrize("kind", ["fifo", "/dev/zero"])
    def test_refused_at_once(self, tmp_path, name, kind):
        path = str(tmp_path / "store")
        count = fill(path)
        file = os.path.join(path, name)
        with open(file, "rb") as f:
            saved = f.read()
        os.remove(file)
        before = contents(path)
        if kind == "fifo":
            os.mkfifo(file)
        else:
            os.symlink(kind, file)
        # In a child process, so that an open that blocks (holding the interpreter lock) fails the
        # test instead of hanging it.
        child = subprocess.run([sys.executable, "-c", OPEN_IN_A_CHILD, path], capture_output=True, text=True,
                               timeout=60)
        assert child.returncode == 0, child.stderr
        code, message = child.stdout.split(" ", 1)
        assert code == "13"
        assert f'path: "{file}", message: "not a regular file"' in message, message
        os.remove(file)
        assert changes(before, contents(path)) == []
        with open(file, "wb") as f:
            f.write(saved)
        expect_every_chunk(path, count)


def open_with(opener, path):
    """How `opener` ("Embedded" or "LispEnv") at `path` ends: "opened" (and released), or its
    exception as text."""
    try:
        if opener == "Embedded":
            memory.Embedded(1, path)
        else:
            lisp.LispEnv(1, path)
    except quorvane_rs.HvError as e:
        return f"HvError {e.code}: {e.message}"
    except ValueError as e:
        return f"ValueError: {e}"
    return "opened"


class TestMissingKeyspaceFolder:
    # Keyspace 1 is the store's "items"; with `flushed`, a table holds chunks, and a sealed
    # journal (0.jnl) and the active one (1.jnl) hold the rest.
    @pytest.mark.parametrize("flushed", [False, True], ids=["journal", "tables and a sealed journal"])
    @pytest.mark.parametrize("opener", ["Embedded", "LispEnv"])
    def test_refused_untouched_and_whole_once_put_back(self, tmp_path, opener, flushed):
        path = str(tmp_path / "store")
        count = fill(path, flushed)
        journals = sorted(n for n in os.listdir(path) if n.endswith(".jnl"))
        assert journals == (["0.jnl", "1.jnl"] if flushed else ["0.jnl"])
        folder = os.path.join(path, "keyspaces", "1")
        aside = str(tmp_path / "aside")
        os.rename(folder, aside)
        before, aside_before = contents(path), contents(aside)
        expected = {"Embedded": "HvError 13: tavek open: TavekError: Unrecoverable",
                    "LispEnv": "ValueError: Internal: tavek open: TavekError: Unrecoverable"}
        assert open_with(opener, path) == expected[opener]
        assert changes(before, contents(path)) == []
        assert contents(aside) == aside_before
        os.rename(aside, folder)
        expect_every_chunk(path, count)


def wait_for(condition):
    deadline = time.monotonic() + 60
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert condition()


@pytest.fixture(scope="module")
def bootstrap_in_a_table(tmp_path_factory):
    """A store whose bootstrap record lies only in a table of "items", while a sealed journal
    (1.jnl) and the active one (2.jnl) hold writes of both keyspaces; and its item count."""
    path = str(tmp_path_factory.mktemp("template") / "store")
    fill(path, flushed=True)
    store = memory.Embedded(1, path)
    # Reopened, the memtables recovered from 0.jnl are flushed and 0.jnl, which held the
    # bootstrap record, is retired.
    wait_for(lambda: not os.path.exists(os.path.join(path, "0.jnl")))
    for i in range(72):
        store.put(memory.Chunk(spark(f"more{i}"), note=os.urandom(1 << 19).hex()))
    wait_for(lambda: os.path.exists(os.path.join(path, "2.jnl")))
    count = store.item_count()
    del store
    assert sorted(n for n in os.listdir(path) if n.endswith(".jnl")) == ["1.jnl", "2.jnl"]
    return path, count


def swap_keyspace_folders(path):
    keyspaces = os.path.join(path, "keyspaces")
    os.rename(os.path.join(keyspaces, "1"), os.path.join(keyspaces, "swapping"))
    os.rename(os.path.join(keyspaces, "2"), os.path.join(keyspaces, "1"))
    os.rename(os.path.join(keyspaces, "swapping"), os.path.join(keyspaces, "2"))


class TestSwappedKeyspaceFolders:
    # The database opens, and recovery replays the sealed journal into the wrong trees; then
    # "items" has no bootstrap record. Embedded refuses that before any worker flushes those
    # memtables or retires the journal, so the refusal changes nothing and the folders swapped
    # back open whole; LispEnv creates a new store over it. Repeated, as a refusal after the
    # workers started would change the folder only when they win the race.
    @pytest.mark.parametrize("opener", ["Embedded", "LispEnv"])
    def test_refused_untouched_or_opened(self, tmp_path, bootstrap_in_a_table, opener):
        template, count = bootstrap_in_a_table
        outcomes = []
        for trial in range(4):
            path = str(tmp_path / f"store{trial}")
            shutil.copytree(template, path)
            swap_keyspace_folders(path)
            before = contents(path)
            outcomes.append(open_with(opener, path))
            if outcomes[-1] == "opened":
                continue
            assert changes(before, contents(path)) == []
            swap_keyspace_folders(path)
            expect_every_chunk(path, count)
        expected = {"Embedded": "HvError 5: bootstrap MemoryOpt not found", "LispEnv": "opened"}
        assert outcomes == [expected[opener]] * 4
