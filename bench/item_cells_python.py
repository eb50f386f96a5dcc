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
call (the Python loop that makes the calls included), each build's beside the first's ratio. The
process keeps each call's answer and checks it after the count (the chunk read, the note, what
exists, the count, the domain's chunks, the puts and commits readable), and the store the calls
met: its item count and a sample of the addresses filled (what an absent address's answer cannot
show), a view's staged item, and for the overlapped commits each item and its twin readable, each
in a cell of its own; a wrong answer or state, or a count under the workload's floor (WORKLOADS),
fails the run with a message naming the workload. With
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
import struct
import sys
import tempfile
import time

from callgrind_counts import (WorkFailed, call_failed, check, check_answers, check_filled, counted,
                              instructions_between_getppid, per_call, spread)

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


# The instruction workloads: name -> (store, what it holds, the call, calls divisor, floor). Each store
# holds 5,000 chunks: "long" of a named domain, "short" of the default domain with word pods (each
# its own 10-byte key), "twins" of the default domain with integer pods (all one 10-byte key),
# "domains" 250 named domains of 20 word pods. A workload makes `calls` calls, or `calls` divided
# by its divisor for calls that walk the whole store. The floor is the fewest instructions one
# call takes: a count under it fails the run.
CHUNKS = 5000
WORKLOADS = {
    "get, long address": ("InMemory", "long", "get", 1, 5_000),
    "note, long address": ("InMemory", "long", "note", 1, 2_000),
    "by_item_domain, long addresses": ("InMemory", "domains", "domain query", 1, 80_000),
    "get, short address": ("InMemory", "short", "get", 1, 5_000),
    "get, twin address": ("InMemory", "twins", "get", 1, 5_000),
    "exists, short address": ("InMemory", "short", "exists", 1, 1_000),
    "exists, twin address": ("InMemory", "twins", "exists", 1, 1_000),
    "item_count": ("InMemory", "short", "item_count", 100, 500_000),
    "item_count, long addresses": ("InMemory", "long", "item_count", 100, 500_000),
    "by_item_domain, default domain": ("InMemory", "short", "default-domain query", 100, 20_000_000),
    "Embedded get, long address": ("Embedded", "long", "get", 1, 4_000),
    "Embedded get, short address": ("Embedded", "short", "get", 1, 4_000),
    "Embedded get, twin address": ("Embedded", "twins", "get", 1, 4_000),
    "Embedded exists, short address": ("Embedded", "short", "exists", 1, 2_000),
    "Embedded exists, absent short": ("Embedded", "short", "exists absent", 1, 2_000),
    "Embedded exists, twin address": ("Embedded", "twins", "exists", 1, 2_000),
    "Embedded item_count": ("Embedded", "short", "item_count", 100, 2_000_000),
    "Embedded item_count, long": ("Embedded", "long", "item_count", 100, 2_000_000),
    "Embedded by_item_domain, default": ("Embedded", "short", "default-domain query", 100, 15_000_000),
    # An in-process store's put of one new chunk (no index cells).
    "put, long address": ("InMemory", "long", "put", 1, 3_000),
    "put, short address": ("InMemory", "short", "put", 1, 3_000),
    "put, twin address": ("InMemory", "twins", "put", 1, 3_000),
    # Commits: an Embedded store's put of one new item cell (no index cells), which its commit
    # places by the item-cell rule.
    "Embedded put, long address": ("Embedded", "long", "put", 1, 4_000),
    "Embedded put, short address": ("Embedded", "short", "put", 1, 5_000),
    "Embedded put, twin address": ("Embedded", "twins", "put", 1, 5_000),
    # The commit of a view that staged 100 new short items with their index cells, each in its
    # free 10-byte cell, after another writer committed a twin of each item (the same domain, a
    # pod seed of the same high half) into that cell: so the commit places each item again, at
    # its full key.
    "Embedded overlapped commit, 100": ("Embedded", "short", "overlapped commit", 50, 50_000_000),
    # Reads through a mutable view of short addresses the view did not stage, with nothing
    # staged in it and with one short item staged.
    "view read_chunk, nothing staged": ("Embedded", "short", "view read_chunk", 1, 4_000),
    "view read_chunk, one staged": ("Embedded", "short", "view read_chunk staged", 1, 4_000),
    "view chunk_exists absent, none": ("Embedded", "short", "view exists absent", 1, 2_000),
    "view chunk_exists absent, staged": ("Embedded", "short", "view exists absent staged", 1, 2_000),
    "view by_item_domain, none": ("Embedded", "domains", "view domain query", 1, 80_000),
    "view by_item_domain, staged": ("Embedded", "domains", "view domain query staged", 1, 80_000),
    # The default domain through the view, whose staged item is of that domain.
    "view default domain, none": ("Embedded", "short", "view default-domain query", 100, 15_000_000),
    "view default domain, staged": ("Embedded", "short", "view default-domain query staged", 100, 15_000_000),
}


def count_workload(module, workload, calls):
    """Fills the workload's store, then makes its calls between two os.getppid() calls, keeping
    each call's answer, and checks after the second the store they met, their answers and what
    they wrote (check_work)."""
    hv, memory = module.hv, module.memory
    kind, fill, call, per, _ = WORKLOADS[workload]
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
        placed = [(d, p + CHUNKS if fill == "twins" else f"new{p}") for d, p in picked]
        fresh = [memory.Chunk(hv.Sparkle(1, d, p), note="n") for d, p in placed]
    domains = [f"dom{(i * 7) % (CHUNKS // 20)}" for i in range(calls)]
    queries = [memory.by_item_domain(d) for d in domains]
    view = None
    if call.startswith("view"):
        view = store.new_mutable_view()
        if call.endswith("staged"):
            memory.new_terminal("", "staged here", note="s").produce(view)
    items, twins = [], []
    if call == "overlapped commit":
        views = []
        for c in range(calls):
            views.append(store.new_mutable_view())
            for i in range(100):
                memory.new_terminal("", f"c{c}i{i}", note="n").produce(views[-1])
                items.append(("", f"c{c}i{i}"))
        twins = [("", twin_seed(hv.Pod(p).seed())) for _, p in items]
        if len({s >> 32 for _, s in twins}) != len(twins):
            raise WorkFailed(workload, "two of the items share a 10-byte key")
        for d, s in twins:
            store.put(memory.Chunk(hv.Sparkle(1, d, s), note="t"), disable_id_indexing=True)
    try:
        with counted():
            if call == "put":
                answers = [store.put(chunk, disable_id_indexing=True) for chunk in fresh]
            elif call == "overlapped commit":
                answers = [v.commit() for v in views]
            elif call == "domain query":
                answers = [store.mem_get(q) for q in queries]
            elif call == "default-domain query":
                answers = [len(store.mem_get(memory.by_item_domain(""))) for _ in range(calls)]
            elif call == "item_count":
                answers = [store.item_count() for _ in range(calls)]
            elif call == "get":
                answers = [store.get(d, p) for d, p in picked]
            elif call == "note":
                answers = [store.note(d, p) for d, p in picked]
            elif call == "exists":
                answers = [store.exists(d, p) for d, p in picked]
            elif call == "exists absent":
                answers = [store.exists(d, p) for d, p in absent]
            elif call.startswith("view read_chunk"):
                answers = [view.read_chunk(d, p) for d, p in picked]
            elif call.startswith("view exists absent"):
                answers = [view.chunk_exists(d, p) for d, p in absent]
            elif call.startswith("view domain query"):
                answers = [list(memory.lazy_selector_iter(view, q)) for q in queries]
            elif call.startswith("view default-domain query"):
                answers = []
                for _ in range(calls):
                    found = None
                    for found in memory.lazy_selector_iter(view, memory.by_item_domain("")):
                        pass
                    answers.append(found)
    except Exception as e:  # a read of an address the store does not hold, say
        raise call_failed(workload, e) from None
    check_work(module, workload, store, view, answers, where, picked, domains, placed if call == "put" else None,
               items, twins)
    return calls


def twin_seed(seed):
    """A pod seed of the same high half as `seed` and another low half: of the default domain,
    the two addresses share one 10-byte key."""
    return seed ^ 1


def short_keys(seed):
    """The 10-byte item key of model 1 of the default domain and the pod seed `seed`, and the
    address's full 18-byte key: the model's letter, 'm', then the domain's and the pod's high
    halves interleaved 16 bits at a time (big-endian), then their low halves so."""
    def interleave(d, p):
        return struct.pack(">Q", (d >> 16) << 48 | (p >> 16) << 32 | (d & 0xFFFF) << 16 | p & 0xFFFF)
    short = b"8m" + interleave(0, seed >> 32)
    return short, short + interleave(0, seed & 0xFFFFFFFF)


def check_work(module, workload, store, view, answers, where, picked, domains, placed, items, twins):
    """Fails the workload unless the store held what the workload filled it with, its calls
    answered what they were asked, and its writes are there to read: see count_workload. It
    runs after the count, which changed nothing it reads but by the puts and commits it expects:
    before the count its reads would warm what the calls meet (the pods' words, the store's
    blocks)."""
    hv = module.hv
    call = WORKLOADS[workload][2]
    calls = len(picked)

    def is_chunk_of(chunk, address):
        return chunk is not None and chunk.note == "n" and chunk.id.equal(hv.Sparkle(1, *address))

    def read(d, p):
        try:
            return store.get(d, p)
        except ValueError:  # not found
            return None

    def addresses(found):  # of chunks, or of the (chunk, extra) pairs of a lazy iteration
        return sorted(str(c[0].id if isinstance(c, tuple) else c.id) for c in found)

    # The state the calls met. An overlapped commit's: each item's twin committed before it
    # into the 10-byte cell the item was staged in, so that the commit placed the item again.
    # Both read back, and under each 10-byte key two cells, the 10-byte one and the item's full
    # key: then the twin lives in the 10-byte cell (its full key holds nothing) and the item at
    # its full key, each address in one cell (a commit that placed nothing again would have
    # written the item over its twin).
    if call == "overlapped commit":
        check_answers(workload, "twins the other writer committed, read back", [read(*t) for t in twins], twins,
                      lambda chunk, t: chunk is not None and chunk.note == "t" and chunk.id.equal(hv.Sparkle(1, *t)))
        check_answers(workload, "committed items read back", [read(*a) for a in items], items, is_chunk_of)
        with store.new_view() as v:
            found = [sorted(v.scan_keys(short_keys(s)[0])) for _, s in twins]
        check_answers(workload, "cells under the items' 10-byte keys (expected: that cell, the twin's, and the"
                                " item's full key)", [[k.hex() for k in f] for f in found],
                      [[k.hex() for k in short_keys(hv.Pod(p).seed())] for _, p in items])
    # A mutable view's staging: one item of the default domain, or none.
    if view is not None:
        staged = view.read_chunk("", "staged here") if view.chunk_exists("", "staged here") else None
        check(workload, "the item staged in the view (its note)", staged and staged.note,
              "s" if call.endswith("staged") else None)
        check(workload, "the item staged in the view committed", store.exists("", "staged here"), False)
    # The fill, with what the calls added to it.
    check_filled(workload, store, CHUNKS + (calls if call == "put" else 0) + 2 * len(items), spread(where))
    if call == "put":
        check_answers(workload, "answers of the puts", answers, [None] * calls)
        check_answers(workload, "chunks put read back", [read(d, p) for d, p in placed], placed, is_chunk_of)
    elif call == "overlapped commit":
        check_answers(workload, "answers of the commits", answers, [None] * calls)
    elif call in ("get", "view read_chunk", "view read_chunk staged"):
        check_answers(workload, "chunks read", answers, picked, is_chunk_of)
    elif call == "note":
        check_answers(workload, "notes read", answers, ["n"] * calls)
    elif call == "exists":
        check_answers(workload, "answers of exists for stored chunks", answers, [True] * calls)
    elif call in ("exists absent", "view exists absent", "view exists absent staged"):
        check_answers(workload, "answers of exists for absent chunks", answers, [False] * calls)
    elif call == "item_count":
        check_answers(workload, "item counts", answers, [CHUNKS] * calls)
    elif call in ("domain query", "view domain query", "view domain query staged"):
        check_answers(workload, "domains' chunks found", [addresses(a) for a in answers],
                      [sorted(str(hv.Sparkle(1, d, f"p{j}")) for j in range(20)) for d in domains])
    elif call == "default-domain query":  # every chunk of the store
        check_answers(workload, "counts of the default domain's chunks found", answers, [CHUNKS] * calls)
    else:  # a walk of the default domain through the view: every chunk of the store and the staged one
        walk = list(module.memory.lazy_selector_iter(view, module.memory.by_item_domain("")))
        check(workload, "chunks of a walk of the default domain after the count", len(walk),
              CHUNKS + call.endswith("staged"))
        check_answers(workload, "last chunks of the walks (expected: the last of every walk)",
                      [a and str(a[0].id) for a in answers], [str(walk[-1][0].id)] * calls)


def per_call_count(workload, name, module_dir, calls, out):
    """The instructions per call between the two os.getppid() calls of one workload's process
    for the build `name` (in `module_dir`), checked against the workload's floor."""
    command = [sys.executable, os.path.abspath(__file__), f"--count={workload}", f"--calls={calls}"]
    if module_dir:
        command.append(f"--module={module_dir}")
    label = f"{workload} ({name})"
    return per_call(label, instructions_between_getppid(command, out, workload=label),
                    max(1, calls // WORKLOADS[workload][3]), WORKLOADS[workload][4])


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
            counts = [statistics.median(per_call_count(workload, name, d, args.calls, os.path.join(root, f"cg{i}-{r}"))
                                        for r in range(args.repeat)) for i, (name, d) in enumerate(builds)]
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
