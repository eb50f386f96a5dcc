"""Item cells by address, from Python: put, get, exists and note per second for three kinds of
address, in Embedded and InMemory stores; domain queries per second; and the trainer's
sentences per second over a generated corpus. With --before DIR the same figures are taken, in
the same process, of the module in DIR (a folder holding another build's quorvane_rs*.so, for
example today's main), the two builds taking turns batch by batch; each figure is printed beside
it with the median of the batches' ratios and their range. Times are CPU seconds of the calling
thread, so that the time a busy machine keeps the thread waiting does not count.

    item_cells_python.py [--rounds=9] [--batch=2000] [--before=DIR]
    item_cells_python.py --instructions [--calls=1000] [--before=DIR]... [--only=TEXT]... [--store=KIND]
                         [--repeat=1]

Each round, each build puts `batch` new chunks of each kind of address into its InMemory store
(batch / 8 into its Embedded store), then gets, tests and reads the notes of those; runs
by_item_domain over 40 domains of a store of 200 named domains of 40 items each and 4,000
default-domain items, and once over the default domain; and trains a corpus of 30 generated
sentences into a fresh InMemory and a fresh Embedded store.
The addresses:
  long    a named domain and word pods: both low halves set, one 18-byte key each;
  short   the default domain and word pods: a zero low half, each its own 10-byte key;
  twins   the default domain and integer pods: all share one 10-byte key (a build that keeps one
          cell per short key keeps one item of them, so its figures are of other work).

--instructions counts instructions instead, which repeat exactly where times move by a fifth: for
each workload below (WORKLOADS; --only keeps those whose names hold one of its texts, --store those
of one store) and each build (this one, then each --before DIR), one process under callgrind fills
an InMemory(1) or Embedded(1) store with 5,000 chunks and makes `calls` calls (a hundredth of them
for calls that walk the whole store, a fiftieth of the commits of 100 items) between two
os.getppid() calls, at which callgrind dumps its counts; the figure is the count between them per
call (the Python loop that makes the calls included), each build's beside the first's ratio. With
--repeat=N each figure is the median of N such processes: the embedded store's memtable draws its
skip list's heights at random, which moves its figures by a few percent from one process to the
next.
valgrind runs from PATH."""
import argparse
import glob
import importlib.util
import os
import random
import statistics
import sys
import tempfile
import time

from callgrind_counts import instructions_between_getppid

SENTENCES = 30


def timed(run):
    t = time.thread_time()
    run()
    return max(time.thread_time() - t, 1e-9)


def load(folder):
    """The quorvane_rs module of the build in `folder`, beside any other already loaded."""
    path = glob.glob(os.path.join(folder, "quorvane_rs*.so"))[0]
    spec = importlib.util.spec_from_file_location("quorvane_rs", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def corpus(nlp_pb2, sentences, vocabulary=3000, seed=7):
    rng = random.Random(seed)
    words = [f"word{i}" for i in range(vocabulary)]
    response = nlp_pb2.ParseResponse()
    for _ in range(sentences):
        s = response.sentences.add(lang=nlp_pb2.Language.EN)
        n = rng.randint(5, 12)
        root = rng.randint(1, n)
        for i in range(1, n + 1):
            head = 0 if i == root else rng.choice([root] + [j for j in range(1, i)])
            deprel = 36 if head == 0 else rng.randint(1, 30)
            w = rng.choice(words)
            t = s.tokens.add(this_idx=i, head_idx=head, deprel=deprel, text=w, lemma=w)
            t.feats.upos, t.feats.deprel = rng.randint(1, 17), deprel
    return response.SerializeToString()


class Build:
    """One build's module, its stores and its figures, one list of samples per figure."""

    def __init__(self, module, folder, data):
        self.q, self.hv, self.memory = module, module.hv, module.memory
        self.folder, self.data = folder, data
        self.stores = {"Embedded": self.memory.Embedded(1, os.path.join(folder, "items"), 0),
                       "InMemory": self.memory.InMemory(1)}
        self.domains = self.memory.InMemory(1)
        names = [f"dom{i}" for i in range(200)]
        for name in names:
            for j in range(40):
                self.domains.put(self.memory.Chunk(self.hv.Sparkle(1, name, f"p{j}")), disable_id_indexing=True)
        for j in range(4000):
            self.domains.put(self.memory.Chunk(self.hv.Sparkle(1, "", f"w{j}")), disable_id_indexing=True)
        self.queried = names[::5]
        self.samples = {}
        self.trainings = 0

    def note(self, figure, value):
        self.samples.setdefault(figure, []).append(value)

    def round(self, r, batch):
        memory, hv = self.memory, self.hv
        for tag, store in self.stores.items():
            n = batch if tag == "InMemory" else max(1, batch // 8)
            for kind in ("long", "short", "twins"):
                if kind == "long":
                    where = [("bench", f"r{r}p{i}") for i in range(n)]
                elif kind == "short":
                    where = [("", f"r{r}p{i}") for i in range(n)]
                else:
                    where = [("", r * n + i + 1) for i in range(n)]
                chunks = [memory.Chunk(hv.Sparkle(1, d, p), note="n") for d, p in where]
                self.note(f"{tag} {kind} put/s", n / timed(lambda: [store.put(c) for c in chunks]))
                self.note(f"{tag} {kind} get/s", n / timed(lambda: [store.get(d, p) for d, p in where]))
                self.note(f"{tag} {kind} exists/s", n / timed(lambda: [store.exists(d, p) for d, p in where]))
                self.note(f"{tag} {kind} note/s", n / timed(lambda: [store.note(d, p) for d, p in where]))
        found = []
        self.note("domain queries/s", len(self.queried) / timed(
            lambda: found.extend(len(self.domains.mem_get(memory.by_item_domain(d))) for d in self.queried)))
        self.note("domain items found", sum(found))
        self.note("default-domain queries/s", 1 / timed(lambda: self.domains.mem_get(memory.by_item_domain(""))))
        self.note("trainer InMemory sentences/s",
                  SENTENCES / timed(lambda: self.q._train_parse_response(memory.InMemory(1), self.data)))
        self.trainings += 1
        trained = memory.Embedded(1, os.path.join(self.folder, f"trained{self.trainings}"), 0)
        self.note("trainer Embedded sentences/s",
                  SENTENCES / timed(lambda: self.q._train_parse_response(trained, self.data)))


# The instruction workloads: name -> (store, what it holds, the call, calls divisor). Each store
# holds 5,000 chunks: "long" of a named domain, "short" of the default domain with word pods (each
# its own 10-byte key), "twins" of the default domain with integer pods (all one 10-byte key),
# "domains" 250 named domains of 20 word pods. A workload makes `calls` calls, or `calls` divided
# by its divisor for calls that walk the whole store.
CHUNKS = 5000
WORKLOADS = {
    "get, long address": ("InMemory", "long", "get", 1),
    "note, long address": ("InMemory", "long", "note", 1),
    "by_item_domain, long addresses": ("InMemory", "domains", "domain query", 1),
    "get, short address": ("InMemory", "short", "get", 1),
    "get, twin address": ("InMemory", "twins", "get", 1),
    "exists, short address": ("InMemory", "short", "exists", 1),
    "exists, twin address": ("InMemory", "twins", "exists", 1),
    "item_count": ("InMemory", "short", "item_count", 100),
    "item_count, long addresses": ("InMemory", "long", "item_count", 100),
    "by_item_domain, default domain": ("InMemory", "short", "default-domain query", 100),
    "Embedded get, long address": ("Embedded", "long", "get", 1),
    "Embedded get, short address": ("Embedded", "short", "get", 1),
    "Embedded get, twin address": ("Embedded", "twins", "get", 1),
    "Embedded exists, short address": ("Embedded", "short", "exists", 1),
    "Embedded exists, absent short": ("Embedded", "short", "exists absent", 1),
    "Embedded exists, twin address": ("Embedded", "twins", "exists", 1),
    "Embedded item_count": ("Embedded", "short", "item_count", 100),
    "Embedded item_count, long": ("Embedded", "long", "item_count", 100),
    "Embedded by_item_domain, default": ("Embedded", "short", "default-domain query", 100),
    # An in-process store's put of one new chunk (no index cells).
    "put, long address": ("InMemory", "long", "put", 1),
    "put, short address": ("InMemory", "short", "put", 1),
    "put, twin address": ("InMemory", "twins", "put", 1),
    # Commits: an Embedded store's put of one new item cell (no index cells), which its commit
    # places by the item-cell rule.
    "Embedded put, long address": ("Embedded", "long", "put", 1),
    "Embedded put, short address": ("Embedded", "short", "put", 1),
    "Embedded put, twin address": ("Embedded", "twins", "put", 1),
    # The commit of a view that staged 100 new short items with their index cells, after another
    # commit of the store (so it places its items again).
    "Embedded overlapped commit, 100": ("Embedded", "short", "overlapped commit", 50),
    # Reads through a mutable view of short addresses the view did not stage, with nothing
    # staged in it and with one short item staged.
    "view read_chunk, nothing staged": ("Embedded", "short", "view read_chunk", 1),
    "view read_chunk, one staged": ("Embedded", "short", "view read_chunk staged", 1),
    "view chunk_exists absent, none": ("Embedded", "short", "view exists absent", 1),
    "view chunk_exists absent, staged": ("Embedded", "short", "view exists absent staged", 1),
    "view by_item_domain, none": ("Embedded", "domains", "view domain query", 1),
    "view by_item_domain, staged": ("Embedded", "domains", "view domain query staged", 1),
    # The default domain through the view, whose staged item is of that domain.
    "view default domain, none": ("Embedded", "short", "view default-domain query", 100),
    "view default domain, staged": ("Embedded", "short", "view default-domain query staged", 100),
}


def count_workload(module, workload, calls):
    """Fills the workload's store, then makes its calls between two os.getppid() calls."""
    hv, memory = module.hv, module.memory
    kind, fill, call, per = WORKLOADS[workload]
    calls = max(1, calls // per)
    if fill == "domains":  # 250 named domains of 20 word pods
        where = [(f"dom{i // 20}", f"p{i % 20}") for i in range(CHUNKS)]
    else:
        where = [("bench" if fill == "long" else "", i + 1 if fill == "twins" else f"p{i}") for i in range(CHUNKS)]
    folder = tempfile.TemporaryDirectory() if kind == "Embedded" else None
    store = memory.Embedded(1, os.path.join(folder.name, "s"), 0) if folder else memory.InMemory(1)
    for d, p in where:
        store.put(memory.Chunk(hv.Sparkle(1, d, p), note="n"), disable_id_indexing=True)
    picked = [where[(i * 7919) % CHUNKS] for i in range(calls)]
    absent = [(d, f"absent{i}") for i, (d, _) in enumerate(picked)]
    if call == "put":  # addresses of the same kind that the store does not hold yet
        fresh = [memory.Chunk(hv.Sparkle(1, d, p + CHUNKS if fill == "twins" else f"new{p}"), note="n")
                 for d, p in picked]
    queries = [memory.by_item_domain(f"dom{(i * 7) % (CHUNKS // 20)}") for i in range(calls)]
    view = None
    if call.startswith("view"):
        view = store.new_mutable_view()
        if call.endswith("staged"):
            memory.new_terminal("", "staged here", note="s").produce(view)
    if call == "overlapped commit":
        views = []
        for c in range(calls):
            views.append(store.new_mutable_view())
            for i in range(100):
                memory.new_terminal("", f"c{c}i{i}", note="n").produce(views[-1])
        store.put(memory.Chunk(hv.Sparkle(1, "", "overlapping"), note="n"))
    os.getppid()
    if call == "put":
        for chunk in fresh:
            store.put(chunk, disable_id_indexing=True)
    elif call == "overlapped commit":
        for v in views:
            v.commit()
    elif call == "domain query":
        for q in queries:
            store.mem_get(q)
    elif call == "default-domain query":
        for _ in range(calls):
            store.mem_get(memory.by_item_domain(""))
    elif call == "item_count":
        for _ in range(calls):
            store.item_count()
    elif call == "get":
        for d, p in picked:
            store.get(d, p)
    elif call == "note":
        for d, p in picked:
            store.note(d, p)
    elif call == "exists":
        for d, p in picked:
            store.exists(d, p)
    elif call == "exists absent":
        for d, p in absent:
            store.exists(d, p)
    elif call.startswith("view read_chunk"):
        for d, p in picked:
            view.read_chunk(d, p)
    elif call.startswith("view exists absent"):
        for d, p in absent:
            view.chunk_exists(d, p)
    elif call.startswith("view domain query"):
        for q in queries:
            for _ in memory.lazy_selector_iter(view, q):
                pass
    elif call.startswith("view default-domain query"):
        for _ in range(calls):
            for _ in memory.lazy_selector_iter(view, memory.by_item_domain("")):
                pass
    os.getppid()
    return calls


def callgrind_counts(workload, module_dir, calls, out):
    """The instructions between the two os.getppid() calls of one workload's process."""
    command = [sys.executable, os.path.abspath(__file__), f"--count={workload}", f"--calls={calls}"]
    if module_dir:
        command.append(f"--module={module_dir}")
    return instructions_between_getppid(command, out)


def instructions(args):
    builds = [("this", "")] + [(os.path.basename(os.path.normpath(d)), d) for d in args.before]
    print(f"instructions per Python call (callgrind), stores of {CHUNKS:,} chunks, {args.calls} calls "
          f"(those that walk the store: fewer)")
    header = f"{'workload':<32}" + "".join(f"{name:>18}" for name, _ in builds)
    header += "".join(f"{'this/' + name:>22}" for name, _ in builds[1:])
    print(header)
    with tempfile.TemporaryDirectory() as root:
        for workload in (w for w in WORKLOADS if (not args.only or any(o in w for o in args.only))
                         and (not args.store or WORKLOADS[w][0] == args.store)):
            calls = max(1, args.calls // WORKLOADS[workload][3])
            counts = [statistics.median(callgrind_counts(workload, d, args.calls, os.path.join(root, f"cg{i}-{r}"))
                                        for r in range(args.repeat)) / calls for i, (_, d) in enumerate(builds)]
            print(f"{workload:<32}" + "".join(f"{c:>18,.0f}" for c in counts)
                  + "".join(f"{counts[0] / c:>21.3f}x" for c in counts[1:]), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--batch", type=int, default=2000)
    ap.add_argument("--before", action="append", default=[])
    ap.add_argument("--instructions", action="store_true")
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--only", action="append", default=[], help="the workloads whose names hold this text")
    ap.add_argument("--repeat", type=int, default=1, help="processes per figure, whose median is shown")
    ap.add_argument("--store", choices=["InMemory", "Embedded"], help="the workloads of one store")
    ap.add_argument("--count", default="", help=argparse.SUPPRESS)  # one workload, under callgrind
    ap.add_argument("--module", default="", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.count:
        if args.module:
            module = load(args.module)
        else:
            import quorvane_rs as module
        count_workload(module, args.count, args.calls)
        return 0
    if args.instructions:
        return instructions(args)
    if len(args.before) > 1:
        ap.error("the timed figures take one --before")
    args.before = args.before[0] if args.before else ""
    import quorvane_rs
    from quorvane_rs.api.v1 import nlp_pb2
    data = corpus(nlp_pb2, SENTENCES)
    with tempfile.TemporaryDirectory() as root:
        builds = {"this": Build(quorvane_rs, os.path.join(root, "this"), data)}
        if args.before:
            builds["before"] = Build(load(args.before), os.path.join(root, "before"), data)
        order = list(builds.values())
        for r in range(args.rounds):
            for b in (order if r % 2 == 0 else order[::-1]):
                b.round(r, args.batch)
        this = builds["this"].samples
        print(f"batches of {args.batch} addresses of each kind (Embedded: {max(1, args.batch // 8)}), "
              f"{args.rounds} rounds, CPU time of the calling thread")
        if not args.before:
            for k, v in this.items():
                print(f"{k:<34} {statistics.median(v):>12.1f}")
            return
        before = builds["before"].samples
        print(f"{'figure':<34} {'this':>12} {'before':>12} {'this/before':>12} {'rounds (min-max)':>18}")
        for k in this:
            ratios = [a / b for a, b in zip(this[k], before[k]) if b]
            print(f"{k:<34} {statistics.median(this[k]):>12.1f} {statistics.median(before[k]):>12.1f} "
                  f"{statistics.median(ratios):>11.2f}x {min(ratios):>8.2f}-{max(ratios):<8.2f}")


if __name__ == "__main__":
    sys.exit(main())
