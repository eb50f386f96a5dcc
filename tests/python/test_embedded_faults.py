"""Embedded when the system refuses its writes: a child process whose file size limit stops the
journal from growing (EFBIG, the signal ignored) puts chunks until a put fails. The failure is an
HvError with code 13 and the engine's text, later puts are refused as poisoned, releasing the store
works, and the folder reopens with every acknowledged chunk. A clear refused the same way part way
lists no name, and a clear after the reopen finishes it."""
import json
import os
import subprocess
import sys

import pytest

from quorvane_rs import hv, memory

from memtest import ID_BAND

CHILD = r"""
import json, resource, signal, sys
import quorvane_rs
from quorvane_rs import hv, memory
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
store = memory.Embedded(1, sys.argv[1], gc_interval_secs=0)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.RLIM_INFINITY))
acked, errors = 0, []
try:
    for i in range(100000):
        store.put(memory.Chunk(hv.Sparkle(1, "d", f"p{i}"), "x" * 1000))
        acked += 1
except quorvane_rs.HvError as e:
    errors.append([e.code, e.reason, e.message])
for call in (lambda: store.put(memory.Chunk(hv.Sparkle(1, "d", "again"), "y")),
             lambda: store.delete("d", "p0")):
    try:
        call()
    except quorvane_rs.HvError as e:
        errors.append([e.code, e.reason, e.message])
exists = store.exists("d", "p0")
del store
print(json.dumps({"acked": acked, "errors": errors, "exists": exists}))
"""


def run_child(script, folder, arg):
    """What the child `script` printed, run over the store folder `folder` with `arg`."""
    run = subprocess.run([sys.executable, "-c", script, folder, str(arg)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def refused(op, folder):
    """The HvError of a journal write that the file size limit refused, as [code, reason, message]."""
    journal = os.path.join(folder, "0.jnl")
    return [13, "Internal", f'tavek {op}: TavekError: Io(Os {{ op: "write", path: "{journal}", code: 27, '
                            f'message: "File too large" }})']


POISONED_PUT = [13, "Internal", "tavek insert: TavekError: Poisoned"]
POISONED_DELETE = [13, "Internal", "tavek delete: TavekError: Poisoned"]


def test_a_refused_journal_write_is_an_hv_error_and_loses_no_acknowledged_chunk(tmp_path):
    folder = str(tmp_path / "store")
    result = run_child(CHILD, folder, 2_000_000)
    assert result["errors"] == [refused("insert", folder), POISONED_PUT, POISONED_DELETE]
    assert result["exists"] is True
    acked = result["acked"]
    assert acked > 0
    store = memory.Embedded(1, folder, gc_interval_secs=0)
    assert store.item_count() == acked
    for i in (0, acked // 2, acked - 1):
        assert store.note("d", f"p{i}") == "x" * 1000
    assert not store.exists("d", f"p{acked}")
    assert not store.exists("d", "again")


CLEAR_CHILD = r"""
import json, os, resource, signal, sys
import quorvane_rs
from quorvane_rs import hv, memory
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
folder, count = sys.argv[1], int(sys.argv[2])
journal = os.path.join(folder, "0.jnl")

def written():  # the journal's write position: it is preallocated with zeros
    with open(journal, "rb") as f:
        return len(f.read().rstrip(b"\0"))

store = memory.Embedded(1, folder, gc_interval_secs=0)
for i in range(count):
    store.put(memory.Chunk(hv.Sparkle(1, "d", f"p{i}")))
before = written()
store.delete("d", "p0")
tombstone = written() - before
# Room for five more tombstones and half of a sixth: the clear's sixth deletion is refused.
resource.setrlimit(resource.RLIMIT_FSIZE, (before + tombstone * 6 + tombstone // 2, resource.RLIM_INFINITY))
errors = []
for call in (store.clear, lambda: store.put(memory.Chunk(hv.Sparkle(1, "d", "again"))), store.clear):
    try:
        call()
    except quorvane_rs.HvError as e:
        errors.append([e.code, e.reason, e.message])
result = {"errors": errors, "names": store.names("d"), "items": store.item_count()}
del store
print(json.dumps(result))
"""


def test_a_clear_cut_short_by_a_refused_journal_write_names_nothing_and_finishes_after_a_reopen(tmp_path):
    folder = str(tmp_path / "store")
    result = run_child(CLEAR_CHILD, folder, 60)
    # Every write is refused after it, another clear too.
    assert result["errors"] == [refused("delete", folder), POISONED_PUT, POISONED_DELETE]
    # Five of the 59 chunks went before the refused write; no name of them, or of any, is listed.
    assert result["names"] == []
    assert result["items"] == 54

    store = memory.Embedded(1, folder, gc_interval_secs=0)
    assert (store.item_count(), store.names("d")) == (54, [])
    assert store.clear() is None
    assert (store.item_count(), store.names("d")) == (0, [])
    with store.new_view() as v:
        assert v.scan_prefix(ID_BAND) == []
    assert store.mem_get(memory.by_item_domain("d")) == []
    store.put(memory.Chunk(hv.Sparkle(1, "d", "p7"), note="after"))
    assert (store.item_count(), store.names("d"), store.note("d", "p7")) == (1, ["p7"], "after")
    del store
    store = memory.Embedded(1, folder, gc_interval_secs=0)
    assert (store.item_count(), store.note("d", "p7")) == (1, "after")
