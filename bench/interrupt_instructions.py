"""What asking for interrupts costs a near-neighbour search of few query chunks, in instructions
per call from Python (callgrind counts repeat where the clock moves): the search of 1 and of 8
stored words as query chunks through mem_get and through a whole lazy iteration, in an
InMemory store of N words and through mem_get in an Embedded store of M, this build beside
another.

    .venv/bin/python bench/interrupt_instructions.py [--before=DIR] [--words=2000]
        [--embedded-words=200] [--calls=20]

DIR holds the other build (pip --target). All runs are under `valgrind --tool=callgrind` with
PYTHONHASHSEED=0. InMemory: (instructions of setup and 11 x CALLS calls - of setup and CALLS
calls) / (10 x CALLS): the setup's count moves by thousands of instructions per call with the
process's environment and allocations, which both runs share. Embedded: the instructions inside mem_get / CALLS (--toggle-collect), since
its setup does not repeat exactly; they vary by about 0.1% from run to run. A lazy iteration
switches stacks, which --toggle-collect does not follow, so it is counted in InMemory only.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def child(kind, words, work, calls, folder):
    from quorvane_rs import hv, memory
    if kind == "InMemory":
        store = memory.InMemory()
    else:
        store = memory.Embedded(1, folder + "/store", gc_interval_secs=0)
    for i in range(words):
        store.put(memory.Chunk(hv.Sparkle(1, "w", f"w{i}"), note=f"w{i}"))
    how, n = work.split("-")
    queries = [memory.Chunk(hv.Sparkle(1, "w", f"w{i * 7 % words}")) for i in range(int(n))]
    found = 0
    with store.new_view() as view:
        for _ in range(calls):
            search = memory.nns(memory.with_chunks(*queries))
            if how == "mem_get":
                found += len(store.mem_get(search))
            else:
                found += len(list(memory.lazy_selector_iter(view, search)))
    assert found >= calls * int(n)


def instructions(module_dir, kind, words, work, calls, toggle=None):
    env = dict(os.environ, PYTHONHASHSEED="0")
    env.pop("PYTHONPATH", None)
    if module_dir:
        env["PYTHONPATH"] = module_dir
    options = [f"--toggle-collect={toggle}"] if toggle else []
    with tempfile.TemporaryDirectory() as folder:  # the child's store, removed however it ends
        out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *options,
                              sys.executable, __file__, "--child", kind, str(words), work, str(calls), folder],
                             env=env, capture_output=True, text=True, check=True).stderr
    return int(re.search(r"Collected : (\d+)", out).group(1))


def per_call(module_dir, kind, words, work, calls):
    if kind == "InMemory":
        return (instructions(module_dir, kind, words, work, 11 * calls) -
                instructions(module_dir, kind, words, work, calls)) / (10 * calls)
    toggle = f"quorvane_py::memory::StoreMembers<quorvane_py::memory::{kind}Spec>::mem_get*"
    return instructions(module_dir, kind, words, work, calls, toggle) / calls


def main():
    if sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", default="")
    ap.add_argument("--words", type=int, default=2000)
    ap.add_argument("--embedded-words", type=int, default=200)
    ap.add_argument("--calls", type=int, default=20)
    args = ap.parse_args()
    builds = (("before", args.before), ("this", None)) if args.before else (("this", None),)
    print(f"instructions per call; InMemory of {args.words} words, Embedded of {args.embedded_words},"
          f" {args.calls} calls")
    for kind, words, works in (("InMemory", args.words, ("mem_get-1", "mem_get-8", "lazy-1", "lazy-8")),
                               ("Embedded", args.embedded_words, ("mem_get-1", "mem_get-8"))):
        for work in works:
            per = {name: per_call(d, kind, words, work, args.calls) for name, d in builds}
            text = "  ".join(f"{name} {n:12.0f}" for name, n in per.items())
            ratio = f"  this/before {per['this'] / per['before']:.4f}" if args.before else ""
            print(f"{kind:8s} {work:10s} {text}{ratio}", flush=True)


if __name__ == "__main__":
    main()
