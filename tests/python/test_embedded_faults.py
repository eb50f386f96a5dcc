"""Embedded when the system refuses its writes: a child process whose file size limit stops the
journal from growing (EFBIG, the signal ignored) puts chunks until a put fails. The failure is an
HvError with code 13 and the engine's text, later puts are refused as poisoned, releasing the store
works, and the folder reopens with every acknowledged chunk."""
import json
import os
import subprocess
import sys

import pytest

from quorvane_rs import memory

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


def test_a_refused_journal_write_is_an_hv_error_and_loses_no_acknowledged_chunk(tmp_path):
    folder = str(tmp_path / "store")
    run = subprocess.run([sys.executable, "-c", CHILD, folder, str(2_000_000)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    journal = os.path.join(folder, "0.jnl")
    assert result["errors"] == [
        [13, "Internal", f'tavek insert: TavekError: Io(Os {{ op: "write", path: "{journal}", code: 27, '
                         f'message: "File too large" }})'],
        [13, "Internal", "tavek insert: TavekError: Poisoned"],
        [13, "Internal", "tavek delete: TavekError: Poisoned"],
    ]
    assert result["exists"] is True
    acked = result["acked"]
    assert acked > 0
    store = memory.Embedded(1, folder, gc_interval_secs=0)
    assert store.item_count() == acked
    for i in (0, acked // 2, acked - 1):
        assert store.note("d", f"p{i}") == "x" * 1000
    assert not store.exists("d", f"p{acked}")
    assert not store.exists("d", "again")
