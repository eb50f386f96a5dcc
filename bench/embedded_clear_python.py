"""Embedded.clear from Python on model-1 stores of 10^4 and 10^5 chunks (257 cells each: the item
and its 256 id cells), beside what filling the same store took (one put per chunk) and beside
deleting its chunks one by one (Embedded.delete, which removes only the item cell), and the peak
memory of each. Each store is filled and closed before the clock starts; the clear and the
deletes each run in a child process of their own over a copy of it, opened first, so that the
peak resident size (ru_maxrss) is that of the one operation; the child's size once the store is
open is given beside it. One run; figures only.

    embedded_clear_python.py [--sizes=10000,100000] [--folder=DIR]

--instructions counts instead, under callgrind, the instructions of Embedded.clear() of a store
of --chunks chunks (1,000: 257,000 cells) and of memory.export of an InMemory of as many into a
new Embedded, for this build and for each --before DIR (another build installed there with
pip's --target); they repeat where times move by a fifth. The store is new (its folder checked
before it is opened), and the clear's is filled through export before the count starts. Before
the clear's count the process checks the fill (the source as filled, every cell of it exported),
and after each count the call's work (the store cleared of its items and of what a
search finds; every chunk of the source, as filled, exported); a call that did not do it, or a
count under FLOORS instructions per chunk, fails the run with a message naming the call.

    embedded_clear_python.py --instructions [--chunks=1000] [--before=DIR]..."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

from callgrind_counts import instructions_between_getppid, per_call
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


# One count under callgrind: the instructions between the two os.getppid() calls, the call's answer
# and what it left checked after them.
COUNT_CHILD = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, sys.argv[4])
    from quorvane_rs import hv, memory
    from callgrind_counts import check, check_filled, counted, new_stores, spread
    what, n, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    workload = f"{what}() of {n:,} chunks"
    CELLS = 257  # of a model-1 chunk: its item and its 256 id cells
    source = memory.InMemory()
    filled = [("bench", f"p{i}") for i in range(n)]
    for d, p in filled:
        source.put(memory.Chunk(hv.Sparkle(1, d, p)))
    store, = new_stores(workload, memory, "Embedded", [folder])  # its folder new: an empty store
    if what == "clear":
        # The store filled: the source as filled (an in-process store, read before the export) and
        # every cell of it exported into the new store. Nothing reads the store itself before the
        # count: a walk would read the cells the clear walks, and any read delays the clear while
        # the store's background threads, which this count includes, go on with the export's work.
        check_filled(workload, source, n, spread(filled), "the source")
        check(workload, "cells exported to fill the store", memory.export(source, store), CELLS * n)
    with counted():
        answer = store.clear() if what == "clear" else memory.export(source, store)
    if what == "clear":  # no item left, nor an id index cell a search would find
        check(workload, "the clear's answer", answer, None)
        check(workload, "items left", store.item_count(), 0)
        check(workload, "chunks a search still finds",
              len(store.mem_get(memory.nns(memory.with_code(hv.Sparkle(1, "bench", "p0"))))), 0)
    else:  # from the source as filled (read after the count, which only read it) into the new store
        check_filled(workload, source, n, spread(filled), "the source")
        check(workload, "cells exported", answer, CELLS * n)
        check(workload, "items in the store", store.item_count(), n)
        check(workload, "chunks exported and not stored",
              [i for i in range(n) if not store.exists("bench", f"p{i}")], [])
""")
# The fewest instructions per chunk each call takes: a count under it fails the run.
FLOORS = {"clear": 500_000, "export": 400_000}


def callgrind_count(module_dir, name, what, n, root):
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir
    command = [sys.executable, "-c", COUNT_CHILD, what, str(n),
               os.path.join(root, f"store-{what}"), os.path.dirname(os.path.abspath(__file__))]
    label = f"{what}() of {n:,} chunks ({name})"
    count = instructions_between_getppid(command, os.path.join(root, f"cg-{what}"), env, workload=label)
    per_call(label, count, n, FLOORS[what], unit="chunk")
    return count


def instructions(args):
    builds = [("this", "")] + [(os.path.basename(os.path.normpath(d)), d) for d in args.before]
    print(f"instructions (callgrind) of one call over {args.chunks:,} chunks ({args.chunks * 257:,} cells)")
    print(f"{'call':<12}" + "".join(f"{name:>22}" for name, _ in builds)
          + "".join(f"{'this/' + name:>24}" for name, _ in builds[1:]))
    for what in ("clear", "export"):
        counts = []
        for name, module_dir in builds:
            with tempfile.TemporaryDirectory(prefix="qv-clear-cg-", dir=args.folder) as root:
                counts.append(callgrind_count(module_dir, name, what, args.chunks, root))
        print(f"{what + '()':<12}" + "".join(f"{c:>22,}" for c in counts)
              + "".join(f"{counts[0] / c:>23.3f}x" for c in counts[1:]), flush=True)


def in_child(folder, what, n):
    out = subprocess.run([sys.executable, "-c", CHILD, folder, what, str(n)], capture_output=True, text=True,
                         check=True)
    took, opened, peak = out.stdout.split()
    return float(took), int(opened) / 1024, int(peak) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--folder", help="where the stores go (default: a temporary folder)")
    parser.add_argument("--instructions", action="store_true")
    parser.add_argument("--chunks", type=int, default=1000)
    parser.add_argument("--before", action="append", default=[])
    args = parser.parse_args()
    if args.instructions:
        return instructions(args)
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
