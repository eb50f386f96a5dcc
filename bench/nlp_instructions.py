"""Instructions per sentence of `_train_parse_response` from Python, into an InMemory(1) and an
Embedded(1, path, 0) store, for this build and for each --before DIR (another build installed
there with pip's --target; install every build alike, for example all with
--config-settings=cmake.define.QUORVANE_UNITY=OFF, since the batched build moves the counts).

For each build and store kind one process under callgrind trains, into fresh stores, one call of
2N generated English sentences and then one call of N others (item_cells_python's corpus: 5 to 12
words from a vocabulary of 3,000, so a sentence meets both new and stored chunks), each between
two os.getppid() marks. Per sentence is the difference of the two counts divided by N: what one
more sentence costs, the call's fixed work (the pools' set-up and the store's creation) left
out. The count of the call of N over N, which includes it, is given beside. Before the counts the
process checks that each store is new and empty, and after them that each call trained every
sentence it was given (its answer and the sentences' words in the store); a call that did not,
or a count under FLOOR instructions per sentence, fails the run with a message naming the store
and the call. With --repeat=R each figure is the median of R processes, their range beside it
(the embedded store's memtable draws its skip list's heights at random, which moves its counts).
Each ratio is to the first build listed: the first --before, else this one.

    nlp_instructions.py [--sentences=N] [--repeat=R] [--before=DIR]... [--store=KIND]... [--jobs=J]

--store keeps the figures of one store kind (InMemory or Embedded); --jobs runs that many
processes under callgrind at once.

valgrind runs from PATH."""
import argparse
import concurrent.futures
import os
import statistics
import sys
import tempfile
import textwrap

from callgrind_counts import instructions_between_marks, per_call

CHILD = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, sys.argv[4])
    import quorvane_rs
    from quorvane_rs import memory
    from quorvane_rs.api.v1 import nlp_pb2
    from item_cells_python import corpus
    from callgrind_counts import check_training, counted, new_stores
    kind, n, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    data = nlp_pb2.ParseResponse.FromString(corpus(nlp_pb2, 3 * n))

    def part(sentences):
        return nlp_pb2.ParseResponse(sentences=sentences).SerializeToString()
    long, short = part(data.sentences[:2 * n]), part(data.sentences[2 * n:])
    # A new, empty store for each call, checked before the count without reading an Embedded one.
    stores = new_stores(f"{kind} training", memory, kind, [os.path.join(folder, f"s{i}") for i in range(2)])
    with counted():
        a = quorvane_rs._train_parse_response(stores[0], long)
        os.getppid()
        b = quorvane_rs._train_parse_response(stores[1], short)
    check_training(f"{kind}, call of {2 * n} sentences", stores[0], data.sentences[:2 * n], a)
    check_training(f"{kind}, call of {n} sentences", stores[1], data.sentences[2 * n:], b)
""")
# The fewest instructions one sentence takes: a count under it fails the run.
FLOOR = 5_000_000


def counts(module_dir, name, kind, n, out):
    """(instructions per sentence, per sentence of the call of n) of one process."""
    env = dict(os.environ, PYTHONHASHSEED="0")
    if module_dir:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")]))
    label = f"{kind} training ({name})"
    with tempfile.TemporaryDirectory() as folder:  # the child's stores, removed however it ends
        long, short = instructions_between_marks(
            [sys.executable, "-c", CHILD, kind, str(n), folder, os.path.dirname(os.path.abspath(__file__))],
            out, 3, env, workload=label)
    per_call(f"{label}, call of {2 * n} sentences", long, 2 * n, FLOOR, unit="sentence")
    per_call(f"{label}, call of {n} sentences", short, n, FLOOR, unit="sentence")
    return per_call(f"{label}, sentences beyond the call of {n}", long - short, n, FLOOR, unit="sentence"), short / n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sentences", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--before", action="append", default=[])
    ap.add_argument("--store", choices=["InMemory", "Embedded"], action="append")
    ap.add_argument("--jobs", type=int, default=1)
    args = ap.parse_args()
    builds = [(d, d) for d in args.before] + [("this", None)]
    kinds = args.store or ["InMemory", "Embedded"]
    print(f"instructions per sentence of _train_parse_response, calls of {2 * args.sentences} and "
          f"{args.sentences} sentences into fresh stores, median of {args.repeat} [range]")
    with tempfile.TemporaryDirectory() as root, concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        # Every process at once, up to --jobs of them: each counts its own instructions.
        runs = {(kind, i, r): pool.submit(counts, d, name, kind, args.sentences,
                                          os.path.join(root, f"cg-{kind}-{i}-{r}"))
                for kind in kinds for i, (name, d) in enumerate(builds) for r in range(args.repeat)}
        for kind in kinds:
            first = None
            for i, (name, _) in enumerate(builds):
                got = [runs[kind, i, r].result() for r in range(args.repeat)]
                per = statistics.median(g[0] for g in got)
                whole = statistics.median(g[1] for g in got)
                first = first or per
                spread = f"[{min(g[0] for g in got):.0f}-{max(g[0] for g in got):.0f}]"
                print(f"{kind:8s} {per:12.0f} {spread} per sentence ({whole:12.0f} with the call's fixed work)  "
                      f"x{per / first:.4f}  {name}", flush=True)


if __name__ == "__main__":
    main()
