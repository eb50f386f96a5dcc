"""How long Ctrl-C takes to reach Python during a long call, from outside the process: a child
builds a store of N words, starts a search of Q query chunks (each a stored word) and reports
when KeyboardInterrupt reached it; the parent sends SIGINT D seconds after the start. Printed per
store and call: the call's own duration (uninterrupted, once) and the latency from the signal to
the exception, for each delay, in milliseconds.

  mem_get   store.mem_get(nns(with_chunks(*queries)))
  first     the first next() of lazy_selector_iter(view, that search)
  later     the second next() of lazy_selector_iter(view, joiner(search, search)): a whole
            second search in one later step
  clear     Embedded.clear() of C chunks (257 cells each: the item and its id cells), written
            into the store by memory.export from an InMemory
  export    memory.export of an InMemory of C chunks into a new Embedded
  lisp-eval LispEnv.eval of a recursion without end whose every level writes the environment's
            store (in memory, and over a folder): only an interrupt ends it
  lisp-parse LispEnv.parse_display of a list of L names

    .venv/bin/python bench/interrupt_latency_python.py [--before=DIR] [--words=20000]
        [--embedded-words=2000] [--queries=10000] [--chunks=3000] [--names=20000] [--calls=mem_get,...]

With --before the same figures are taken of the module installed in DIR (pip --target), in
turns with this one.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import signal, sys, time
from quorvane_rs import hv, memory
signal.signal(signal.SIGINT, signal.default_int_handler)  # even where the parent ignores it
kind, call, n, q, folder = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]


def chunk(i):
    return memory.Chunk(hv.Sparkle(1, "w", f"w{i}"), note=f"w{i}")


def new_embedded():
    return memory.Embedded(1, folder + "/store", gc_interval_secs=0)


def writing_call():
    source = memory.InMemory()
    for i in range(n):
        source.put(chunk(i))
    dest = new_embedded()
    if call == "export":
        return lambda: memory.export(source, dest)
    memory.export(source, dest)
    return dest.clear


def search_call():
    store = memory.InMemory() if kind == "InMemory" else new_embedded()
    for i in range(n):
        store.put(chunk(i))
    queries = [memory.Chunk(hv.Sparkle(1, "w", f"w{i % n}")) for i in range(q)]
    search = lambda: memory.nns(memory.with_chunks(*queries))
    if call == "mem_get":
        return lambda: store.mem_get(search())
    view = store.new_view()
    if call == "first":
        it = memory.lazy_selector_iter(view, search())
    else:
        it = memory.lazy_selector_iter(view, memory.joiner(search(), search()))
        next(it)
    return lambda: next(it)


def lisp_call():
    from quorvane_rs.lisp import LispEnv
    env = LispEnv() if kind == "InMemory" else LispEnv(1, folder + "/lisp")
    if call == "lisp-eval":
        return lambda: env.eval("((LABEL L (LAMBDA (X) (L (CONS X X)))) A)")
    text = "(" + " ".join(f"A{i}" for i in range(n)) + ")"
    return lambda: env.parse_display(text)


if call.startswith("lisp"):
    run = lisp_call()
elif call in ("clear", "export"):
    run = writing_call()
else:
    run = search_call()
print("start", time.monotonic(), flush=True)
try:
    run()
    print("done", time.monotonic(), flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


def run_child(module_dir, kind, call, n, q, delay):
    """Seconds from the start of the call to its end (delay None) or from SIGINT to the
    KeyboardInterrupt; None when the call ended before the signal."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if module_dir:
        env["PYTHONPATH"] = module_dir
    with tempfile.TemporaryDirectory() as folder:  # the child's store, removed however it ends
        return timed_child(env, [kind, call, str(n), str(q), folder], delay)


def timed_child(env, args, delay):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, *args], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    word, start = proc.stdout.readline().split()
    assert word == "start"
    sent = None
    if delay is not None:
        time.sleep(max(0.0, float(start) + delay - time.monotonic()))
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
    word, end = proc.stdout.readline().split()
    proc.wait()
    if delay is None:
        return float(end) - float(start)
    return float(end) - sent if word == "interrupted" else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", default="")
    ap.add_argument("--words", type=int, default=20000)
    ap.add_argument("--embedded-words", type=int, default=2000)
    ap.add_argument("--queries", type=int, default=10000)
    ap.add_argument("--chunks", type=int, default=3000)
    ap.add_argument("--names", type=int, default=20000)
    ap.add_argument("--calls", default="mem_get,first,later,clear,export,lisp-eval,lisp-parse",
                    help="the calls measured")
    args = ap.parse_args()
    n_mem, n_emb, q = args.words, args.embedded_words, args.queries
    builds = [("this", None)]
    if args.before:
        builds.insert(0, ("before", args.before))
    delays = (0.3, 1.0, 2.5)
    print(f"Q = {q} query chunks; InMemory of {n_mem} words, Embedded of {n_emb}; clear and export of"
          f" {args.chunks} chunks; the Lisp's parse of {args.names} names; latency from SIGINT to"
          f" KeyboardInterrupt in ms at {delays} s into the call")
    calls = [("InMemory", n_mem, c) for c in ("mem_get", "first", "later")]
    calls += [("Embedded", n_emb, c) for c in ("mem_get", "first", "later")]
    calls += [("Embedded", args.chunks, "clear"), ("Embedded", args.chunks, "export")]
    calls += [("InMemory", 0, "lisp-eval"), ("Embedded", 0, "lisp-eval"), ("InMemory", args.names, "lisp-parse")]
    for kind, n, call in calls:
        if call not in args.calls.split(","):
            continue
        for name, module_dir in builds:
            # The recursion without end has no uninterrupted duration.
            whole = None if call == "lisp-eval" else run_child(module_dir, kind, call, n, q, None)
            lat = [run_child(module_dir, kind, call, n, q, d) for d in delays]
            text = "  ".join("ended first" if x is None else f"{x * 1000:8.1f}" for x in lat)
            took = "never ends" if whole is None else f"{whole:6.2f} s"
            print(f"{kind:8s} {call:10s} {name:6s} uninterrupted {took:>10s}   {text}", flush=True)


if __name__ == "__main__":
    main()
