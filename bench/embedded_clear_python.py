"""Embedded.clear from Python on model-1 stores of 10^4 and 10^5 chunks (257 cells each: the item
and its 256 id cells), beside what filling the same store took (one put per chunk) and beside
deleting its chunks one by one (Embedded.delete, which removes only the item cell), and the peak
memory of each. Each store is filled and closed before the clock starts; the clear and the
deletes each run in a child process of their own over a copy of it, opened first, so that the
peak resident size (ru_maxrss) is that of the one operation; the child's size once the store is
open is given beside it. One run; figures only.

    embedded_clear_python.py [--sizes=10000,100000] [--folder=DIR]"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

from quorvane_rs import hv, memory

CHILD = textwrap.dedent("""
    import resource, sys, time
    from quorvane_rs import memory
    folder, what, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    store = memory.Embedded(1, folder, gc_interval_secs=0)
    opened = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    started = time.perf_counter()
    if what == "clear":
        store.clear()
    else:
        for i in range(n):
            store.delete("bench", f"p{i}")
    took = time.perf_counter() - started
    assert store.item_count() == 0
    print(took, opened, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
""")


def in_child(folder, what, n):
    out = subprocess.run([sys.executable, "-c", CHILD, folder, what, str(n)], capture_output=True, text=True,
                         check=True)
    took, opened, peak = out.stdout.split()
    return float(took), int(opened) / 1024, int(peak) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--folder", help="where the stores go (default: a temporary folder)")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="qv-clear-", dir=args.folder)
    try:
        for n in (int(s) for s in args.sizes.split(",")):
            filled = os.path.join(root, f"filled{n}")
            chunks = [memory.Chunk(hv.Sparkle(1, "bench", f"p{i}")) for i in range(n)]
            store = memory.Embedded(1, filled)  # its compaction's first pass is 600 s away
            started = time.perf_counter()
            for chunk in chunks:
                store.put(chunk)
            put = time.perf_counter() - started
            del store
            print(f"  {n} chunks ({n * 257} cells): put one by one {put:8.2f} s")
            for what, label in (("clear", "clear()"), ("delete", "delete() each chunk")):
                copy = os.path.join(root, f"{what}{n}")
                shutil.copytree(filled, copy)
                took, opened, peak = in_child(copy, what, n)
                print(f"    {label:20s} {took:8.2f} s  ({took / put:5.2f} x the puts)   peak RSS {peak:7.1f} MiB "
                      f"(open store {opened:6.1f} MiB)")
                shutil.rmtree(copy)
            shutil.rmtree(filled)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
