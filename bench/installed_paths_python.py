"""Instructions per Python call of the paths users meet most, this build beside others (callgrind
counts repeat where times move by a fifth), to tell what a change of the code or of the build
costs the installed module:

    installed_paths_python.py [--before=DIR]... [--only=TEXT]... [--repeat=N] [--stores=DIR]

DIR holds another build installed with `pip install --no-deps --no-build-isolation --target DIR
<tree>`; "this" is the module the interpreter imports. For each workload and build, one process
under callgrind sets its work up, then makes its calls between two os.getppid() calls, at which
callgrind dumps its counts; the figure is the count of the calling thread between them divided
by the calls (the Python loop that makes them included; a store's background threads left out).
The process keeps each call's answer and checks it after the count (callgrind_counts), and the
state the calls met: the store as filled (its item count and a sample of its chunks), the
trainer's stores new and empty, the Lisp's definition, the hv operands; a wrong answer or state,
or a count under the workload's floor (WORKLOADS), fails the run with a message naming the
workload. With --repeat=N each figure is the median of N processes and the spread of the N
counts is printed after the ratios: an embedded store's memtable draws its skip list's heights
at random, which moves figures of stores filled in the process by a few percent.

The workloads:
- searches: `first_picked(view, nns(with_code(identity)))` over a reopened Embedded(1) of 20,000
  Sparkles of random pod seeds, for 20 of them; `first_picked(view, similar(with_code(word)))` over
  a reopened Embedded(1) of 20,000 bundles of three of 1,000 words put with semantic indexing, for
  20 words. Both stores are filled once by this build (in --stores DIR when given, kept there for
  later runs) and each process opens a fresh copy of them, so every build reads the same files;
- point reads, puts and reads through a mutable view, of long, short and twin addresses in both
  stores: the workloads of bench/item_cells_python.py of those names (stores of 5,000 chunks
  filled in the process);
- the trainer: `_train_parse_response` of 30 generated sentences into a fresh InMemory(1) and a
  fresh Embedded(1) (per call: one call of 30 sentences);
- the Lisp: `LispEnv.eval` of a fixed round of CONS, CAR, CDR, lambda and LABEL expressions, in
  memory and over a folder;
- the hv operations at models 1 and 3: a Sparkle's content, the bind of 2 and the bundle of 3
  cached vectors (each call a fresh result and its content), `overlap` and `equal` of two.
valgrind runs from PATH."""
import argparse
import operator
import os
import shutil
import statistics
import sys
import tempfile
import time

from callgrind_counts import (call_failed, check, check_answers, check_filled, check_training, counted,
                              instructions_between_getppid, new_stores, per_call, spread)
import item_cells_python as item_cells
from nns_instructions import bundle_seed, bundle_words

CHUNKS = 20000
QUERIES = 20


def nns_seeds():
    return [(i + 1) * 0x9E3779B97F4A7C15 % 2**64 for i in range(CHUNKS)]


def fill_stores(module, folder):
    """The two search stores, filled and reopened until they are settled."""
    hv, memory = module.hv, module.memory
    for name in ("nns", "similar"):
        path = os.path.join(folder, name)
        if os.path.exists(os.path.join(path, "filled")):
            continue
        shutil.rmtree(path, ignore_errors=True)
        store = memory.Embedded(1, path, 0)
        if name == "nns":
            for i, s in enumerate(nns_seeds()):
                store.put(memory.Chunk(hv.Sparkle.from_seed(1, "bench", s), note=str(i)))
        else:
            words = [hv.Sparkle(1, "words", f"w{i}") for i in range(1000)]
            for i in range(CHUNKS):
                members = [words[w] for w in bundle_words(i)]
                seed = hv.Seed128(hv.Domain("bundles"), hv.Pod.from_seed(bundle_seed(i)))
                store.put(memory.Chunk(hv.bundle(seed, *members), note=str(i)), enable_semantic_indexing=True)
        del store
        settle(memory, path)
        open(os.path.join(path, "filled"), "w").close()


def settle(memory, path):
    """Reopens the store, each time for a few seconds, until a reopen changes none of its
    journals and tables: a reopen hands its journals' writes to background flushes that closing
    the store does not wait for, and a search during a flush or a compaction reads tables that
    depend on how far these got."""
    def files():
        return sorted((os.path.relpath(os.path.join(d, f), path), os.path.getsize(os.path.join(d, f)))
                      for d, _, names in os.walk(path) for f in names
                      if f.endswith(".jnl") or os.path.basename(d) == "tables")
    before = None
    for _ in range(20):
        store = memory.Embedded(1, path, 0)
        time.sleep(3)
        del store
        now = files()
        if now == before:
            return
        before = now
    raise RuntimeError(f"{path}: every reopen changes the store")


def search_setup(module, name, calls, stores, folder):
    hv, memory = module.hv, module.memory
    path = os.path.join(folder, name)
    shutil.copytree(os.path.join(stores, name), path)
    store = memory.Embedded(1, path, 0)
    if name == "nns":
        seeds = nns_seeds()
        picked = [(i * 7919) % CHUNKS for i in range(calls)]
        codes = [hv.Sparkle.from_seed(1, "bench", seeds[k]) for k in picked]
        search = memory.nns
    else:
        picked = [(i * 37) % 1000 for i in range(calls)]
        codes = [hv.Sparkle(1, "words", f"w{w}") for w in picked]
        search = memory.similar
    view = store.new_view()

    def run():
        return [memory.first_picked(view, search(memory.with_code(c))) for c in codes]

    def verify(workload, answers):
        # The store the searches met, as filled: its item count and some of its chunks, read after
        # the count, which changed nothing (before, they would warm the blocks the searches read).
        if name == "nns":
            filled = [("bench", s) for s in seeds]
        else:
            filled = [("bundles", bundle_seed(i)) for i in range(CHUNKS)]
        check_filled(workload, store, CHUNKS, spread(filled))
        if name == "nns":  # the chunk of the identity asked for
            check_answers(workload, "picked chunks' notes", [c.note for c in answers], [str(k) for k in picked])
        else:
            check_answers(workload, "picked bundles' words (expected: the word asked for among them)",
                          [[f"w{w}" for w in bundle_words(int(c.note))] for c in answers],
                          [f"w{w}" for w in picked], operator.contains)
    return run, verify, (store, view)


def trainer_setup(module, name, kind, calls, folder):
    from quorvane_rs.api.v1 import nlp_pb2
    memory = module.memory
    data = item_cells.corpus(nlp_pb2, item_cells.SENTENCES)
    # A new, empty store for each call (checked before the count without reading an Embedded one).
    stores = new_stores(name, memory, kind, [os.path.join(folder, f"t{i}") for i in range(calls)])

    def run():
        return [module._train_parse_response(s, data) for s in stores]

    def verify(workload, answers):
        check(workload, "trainings", len(answers), len(stores))
        sentences = nlp_pb2.ParseResponse.FromString(data).sentences
        for store, answer in zip(stores, answers):
            check_training(workload, store, sentences, answer)
    return run, verify, stores


# One round of expressions and what each evaluates to: pairs written, read back through the
# near-neighbour search, applied lambdas and a recursive walk.
LISP_ROUND = [
    ("(CONS A B)", "(A . B)"),
    ("(CAR (QUOTE (A B C)))", "A"),
    ("(CDR (QUOTE (A B C)))", "(B C)"),
    ("((LAMBDA (X Y) (CONS X Y)) A B)", "(A . B)"),
    ("((LABEL F (LAMBDA (X) (COND ((ATOM X) X) (T (F (CDR X)))))) (QUOTE (A B)))", "NIL"),
]


def lisp_setup(module, where, calls, folder):
    env = module.lisp.LispEnv() if where == "memory" else module.lisp.LispEnv(1, os.path.join(folder, "lisp"))
    env.eval("(DEFINE G (LAMBDA (X) (CONS X X)))")
    exprs = [LISP_ROUND[i % len(LISP_ROUND)][0] for i in range(calls)]

    def run():
        return [env.eval(e) for e in exprs]

    def verify(workload, answers):
        # The environment the calls met: the one set up, its definition there (evaluated after the
        # count, which defines nothing).
        check(workload, "(G A) in the environment after the count", env.eval("(G A)"), "(A . A)")
        check_answers(workload, "values", answers, [LISP_ROUND[i % len(LISP_ROUND)][1] for i in range(calls)])
    return run, verify, env


def hv_setup(module, op, model, calls):
    hv = module.hv
    vs = [hv.Sparkle(model, "bench", f"w{i}") for i in range(8)]
    for v in vs:
        v.stable_hash()
    seed = hv.Seed128(hv.Domain("bench"), hv.Pod("seed"))
    domain = hv.Domain("bench")
    a, b = vs[0], hv.Sparkle(model, "bench", "w0")
    b.stable_hash()

    def run():
        if op == "sparkle":
            return [hv.Sparkle(model, domain, i + 1).stable_hash() for i in range(calls)]
        if op == "bind":
            return [hv.bind(vs[i % 8], vs[(i + 1) % 8]).stable_hash() for i in range(calls)]
        if op == "bundle":
            return [hv.bundle(seed, vs[i % 8], vs[(i + 1) % 8], vs[(i + 2) % 8]).stable_hash() for i in range(calls)]
        if op == "overlap":
            return [hv.overlap(vs[i % 8], vs[(i + 3) % 8]) for i in range(calls)]
        return [a.equal(b) for _ in range(calls)]

    def verify(workload, answers):
        # What each call answers, worked out again after the count: the Sparkles named by their
        # domain's name rather than the Domain, the other operations of fresh copies of the vectors.
        ws = [hv.Sparkle(model, "bench", f"w{i}") for i in range(8)]
        # The operands the calls met (no store): the workload's vectors, of its model.
        check_answers(workload, "operands (expected: equal to fresh copies)", [v.equal(w) for v, w in zip(vs, ws)],
                      [True] * 8)
        check(workload, "the equal operands", b.equal(ws[0]), True)
        if op == "sparkle":
            wanted = [hv.Sparkle(model, "bench", i + 1).stable_hash() for i in range(calls)]
        elif op == "bind":
            wanted = [hv.bind(ws[i % 8], ws[(i + 1) % 8]).stable_hash() for i in range(calls)]
        elif op == "bundle":
            wanted = [hv.bundle(seed, ws[i % 8], ws[(i + 1) % 8], ws[(i + 2) % 8]).stable_hash() for i in range(calls)]
        elif op == "overlap":
            wanted = [hv.overlap(ws[i % 8], ws[(i + 3) % 8]) for i in range(calls)]
        else:
            wanted = [True] * calls
        check_answers(workload, f"answers of {op}", answers, wanted)
    return run, verify, vs


# name -> (kind of workload, its argument, calls, floor: the fewest instructions one call takes,
# under which the count fails the run). The item-cell workloads are those of
# bench/item_cells_python.py (their calls and floors as there).
WORKLOADS = {
    "Embedded first_picked(nns), 20,000": ("search", "nns", QUERIES, 20_000_000),
    "Embedded first_picked(similar)": ("search", "similar", QUERIES, 30_000_000),
}
for name in ("get, long address", "get, short address", "get, twin address", "exists, short address",
             "exists, twin address", "put, long address", "put, short address", "put, twin address",
             "Embedded get, long address", "Embedded get, short address", "Embedded get, twin address",
             "Embedded exists, short address", "Embedded exists, absent short", "Embedded exists, twin address",
             "Embedded put, long address", "Embedded put, short address", "Embedded put, twin address",
             "view read_chunk, nothing staged", "view read_chunk, one staged", "view chunk_exists absent, none",
             "view by_item_domain, none"):
    WORKLOADS[name] = ("item cells", name, 1000, item_cells.WORKLOADS[name][4])
WORKLOADS.update({
    "trainer, InMemory (30 sentences)": ("trainer", "InMemory", 4, 300_000_000),
    "trainer, Embedded (30 sentences)": ("trainer", "Embedded", 2, 1_000_000_000),
    "Lisp eval, in memory": ("lisp", "memory", 10, 5_000_000),
    "Lisp eval, over a folder": ("lisp", "folder", 10, 30_000_000),
})
for model, floors in ((1, (3_000, 2_000, 8_000, 400, 200)), (3, (30_000, 15_000, 90_000, 1_500, 200))):
    for op, floor in zip(("sparkle", "bind", "bundle", "overlap", "equal"), floors):
        WORKLOADS[f"hv {op}, model {model}"] = ("hv", (op, model), 1000, floor)


def count(module, name, stores):
    """Sets the workload up, then makes its calls between two os.getppid() calls, keeping their
    answers, and checks these after the second."""
    kind, arg, calls, _ = WORKLOADS[name]
    if kind == "item cells":
        item_cells.count_workload(module, arg, calls)
        return
    with tempfile.TemporaryDirectory() as folder:
        if kind == "search":
            run, verify, keep = search_setup(module, arg, calls, stores, folder)
        elif kind == "trainer":
            run, verify, keep = trainer_setup(module, name, arg, calls, folder)
        elif kind == "lisp":
            run, verify, keep = lisp_setup(module, arg, calls, folder)
        else:
            run, verify, keep = hv_setup(module, *arg, calls)
        try:
            with counted():
                answers = run()
        except Exception as e:  # a search that picked nothing, say
            raise call_failed(name, e) from None
        verify(name, answers)
        del keep


def calls_of(name):
    kind, arg, calls, _ = WORKLOADS[name]
    return max(1, calls // item_cells.WORKLOADS[arg][3]) if kind == "item cells" else calls


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", action="append", default=[], help="a folder holding another build")
    ap.add_argument("--only", action="append", default=[], help="the workloads whose names hold this text")
    ap.add_argument("--repeat", type=int, default=1, help="processes per figure, whose median is shown")
    ap.add_argument("--stores", default="", help="a folder for the search stores, kept for later runs")
    ap.add_argument("--count", default="", help=argparse.SUPPRESS)  # one workload, under callgrind
    args = ap.parse_args()
    if args.count:
        import quorvane_rs
        count(quorvane_rs, args.count, args.stores)
        return 0
    names = [w for w in WORKLOADS if not args.only or any(o in w for o in args.only)]
    builds = [("this", "")] + [(os.path.basename(os.path.normpath(d)), d) for d in args.before]
    with tempfile.TemporaryDirectory() as root:
        stores = args.stores or os.path.join(root, "stores")
        if any(WORKLOADS[n][0] == "search" for n in names):
            os.makedirs(stores, exist_ok=True)
            import quorvane_rs
            fill_stores(quorvane_rs, stores)
        print(f"instructions per Python call (callgrind, calling thread), median of {args.repeat} process(es)")
        print(f"{'workload':<36}" + "".join(f"{name:>16}" for name, _ in builds)
              + "".join(f"{'this/' + name:>20}" for name, _ in builds[1:]) + "   spread")
        for name in names:
            medians, spreads = [], []
            for i, (build, d) in enumerate(builds):
                command = [sys.executable, os.path.abspath(__file__), f"--count={name}", f"--stores={stores}"]
                # The build in d (its module and its message classes) comes before the environment's;
                # "this" is imported as this interpreter imports it, PYTHONPATH included.
                env = dict(os.environ, PYTHONHASHSEED="0")
                if d:
                    env["PYTHONPATH"] = d
                label = f"{name} ({build})"
                counts = [per_call(label, instructions_between_getppid(command, os.path.join(root, f"cg{i}-{r}"), env,
                                                                       calling_thread=True, workload=label),
                                   calls_of(name), WORKLOADS[name][3]) for r in range(args.repeat)]
                medians.append(statistics.median(counts))
                spreads.append((max(counts) - min(counts)) / statistics.median(counts))
            print(f"{name:<36}" + "".join(f"{c:>16,.0f}" for c in medians)
                  + "".join(f"{medians[0] / c:>19.4f}x" for c in medians[1:])
                  + "   " + " ".join(f"{s:.2%}" for s in spreads), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
