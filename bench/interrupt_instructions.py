"""What asking for interrupts costs a near-neighbour search of few query chunks, in instructions
per call from Python (callgrind counts repeat where the clock moves): the search of 1 and of 8
stored words as query chunks through mem_get and through a whole lazy iteration, in an
InMemory store of N words and in an Embedded store of M, this build beside another.

    .venv/bin/python bench/interrupt_instructions.py [--before=DIR] [--words=2000]
        [--embedded-words=200] [--calls=20]

DIR holds the other build (pip --target). Each figure is one process under `valgrind
--tool=callgrind` with PYTHONHASHSEED=0, which fills its store and then makes CALLS calls between
two os.getppid() calls: the instructions of the calling thread between them / CALLS. The
Embedded figures vary by about 0.1% from run to run (the memtable's skip list draws its heights
at random). The process keeps each call's answer and checks after the count that it holds the
words asked for, and that the store holds every word it was filled with (its item count and a
sample of them); a wrong answer, or fewer instructions per call than FLOOR per query chunk, fails
the run with a message naming the search.
"""
import argparse
import operator
import os
import sys
import tempfile

from callgrind_counts import check_answers, check_filled, counted, instructions_between_getppid, per_call, spread


# The fewest instructions a search takes per query chunk: a count under it fails the run.
FLOOR = 50_000


def child(kind, words, work, calls, folder):
    from quorvane_rs import hv, memory
    if kind == "InMemory":
        store = memory.InMemory()
    else:
        store = memory.Embedded(1, folder + "/store", gc_interval_secs=0)
    for i in range(words):
        store.put(memory.Chunk(hv.Sparkle(1, "w", f"w{i}"), note=f"w{i}"))
    how, n = work.split("-")
    asked = [f"w{i * 7 % words}" for i in range(int(n))]
    queries = [memory.Chunk(hv.Sparkle(1, "w", w)) for w in asked]
    with store.new_view() as view, counted():
        if how == "mem_get":
            answers = [store.mem_get(memory.nns(memory.with_chunks(*queries))) for _ in range(calls)]
        else:
            answers = [list(memory.lazy_selector_iter(view, memory.nns(memory.with_chunks(*queries))))
                       for _ in range(calls)]
    # The store the searches met, as filled, read after the count, which changed nothing: before
    # it, the reads would warm the blocks the searches read.
    check_filled(f"{kind} {work}", store, words, spread([("w", f"w{i}") for i in range(words)]))
    found = [{(c[0] if isinstance(c, tuple) else c).note for c in a} for a in answers]
    check_answers(f"{kind} {work}", "answers (expected: the words asked for among them)", found, [set(asked)] * calls,
                  operator.ge)


def count_per_call(module_dir, name, kind, words, work, calls):
    # "this" is imported as this interpreter imports it, PYTHONPATH included; another build
    # comes before the environment's.
    env = dict(os.environ, PYTHONHASHSEED="0")
    if module_dir:
        env["PYTHONPATH"] = module_dir
    label = f"{kind} {work} ({name})"
    with tempfile.TemporaryDirectory() as folder:  # the child's store, removed however it ends
        command = [sys.executable, __file__, "--child", kind, str(words), work, str(calls), folder]
        count = instructions_between_getppid(command, os.path.join(folder, "cg"), env, calling_thread=True,
                                             workload=label)
    return per_call(label, count, calls, FLOOR * int(work.split("-")[1]))


def main():
    if sys.argv[1:2] == ["--child"]:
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
    for kind, words in (("InMemory", args.words), ("Embedded", args.embedded_words)):
        for work in ("mem_get-1", "mem_get-8", "lazy-1", "lazy-8"):
            per = {name: count_per_call(d, name, kind, words, work, args.calls) for name, d in builds}
            text = "  ".join(f"{name} {n:12.0f}" for name, n in per.items())
            ratio = f"  this/before {per['this'] / per['before']:.4f}" if args.before else ""
            print(f"{kind:8s} {work:10s} {text}{ratio}", flush=True)


if __name__ == "__main__":
    main()
