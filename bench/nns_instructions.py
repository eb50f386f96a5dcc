"""A fixed near-neighbour workload from Python on an InMemory(1) store, counted in instructions
rather than timed (counts repeat exactly; this machine's clock moves by a fifth), this build beside
others:

    .venv/bin/python bench/nns_instructions.py WORKLOAD [N] [--before=DIR]...

DIR holds another build (pip --target). For each build, one process under `valgrind
--tool=callgrind` fills the store, then runs the queries between two os.getppid() calls; the
figure is the instructions of the calling thread between them per query (the Python loop that
makes the queries included). WORKLOAD is one of
- nns-first: N Sparkles with random pod seeds, `first_picked(nns(with_code(identity)))` for 300
  of them;
- similar-first, similar-all: N bundles of three of 1,000 words put with semantic indexing,
  `first_picked(similar(with_code(word)))` or `mem_get` of it, for 100 words;
- shared: N Sparkles of one domain with the pod seeds 1 to N (one index id for all),
  `first_picked(nns(with_code(identity)))` for 5 of them.
N is 20,000 unless given. The process keeps each query's answer and checks it after the count:
the chunk of the identity asked for, a bundle holding the word asked for, or, for similar-all,
every bundle holding it among the answers; and the store as filled (its item count and a sample
of its chunks). A wrong answer or store, or fewer instructions per query than the workload's
floor (WORKLOADS), fails the run with a message naming the workload."""
import argparse
import operator
import os
import sys
import tempfile

from callgrind_counts import (call_failed, check_answers, check_filled, counted, instructions_between_getppid, per_call,
                              spread)

# name -> the fewest instructions one of its queries takes, over the smallest store it is run on
# (1,000 chunks): a count under it fails the run.
WORKLOADS = {"nns-first": 50_000, "similar-first": 50_000, "similar-all": 100_000, "shared": 2_000_000}


def bundle_words(i):
    """The three of the 1,000 words that bundle i holds."""
    return [(i * k * 7919 + k) % 1000 for k in (1, 2, 3)]


def bundle_seed(i):
    """The pod seed of bundle i, of the domain "bundles"."""
    return i * 0x9E3779B97F4A7C15 % 2**64


def child(what, n):
    """Fills the store, then makes the workload's queries between two os.getppid() calls, keeping
    their answers, and checks these after the second."""
    from quorvane_rs import hv, memory
    store = memory.InMemory(1)
    if what.startswith("similar"):
        words = [hv.Sparkle(1, "words", f"w{i}") for i in range(1000)]
        for i in range(n):
            members = [words[w] for w in bundle_words(i)]
            seed = hv.Seed128(hv.Domain("bundles"), hv.Pod.from_seed(bundle_seed(i)))
            store.put(memory.Chunk(hv.bundle(seed, *members), note=str(i)), enable_semantic_indexing=True)
        picked = range(100)
        codes, search = [words[w] for w in picked], memory.similar
        filled = [("bundles", bundle_seed(i)) for i in range(n)]
    else:
        seeds = range(1, n + 1) if what == "shared" else [(i + 1) * 0x9E3779B97F4A7C15 % 2**64 for i in range(n)]
        filled = [("bench", s) for s in seeds]
        sparks = [hv.Sparkle.from_seed(1, "bench", s) for s in seeds]
        for i, s in enumerate(sparks):
            store.put(memory.Chunk(s, note=str(i)))
        picked = range(0, n, n // 5) if what == "shared" else [(i * 7919) % n for i in range(300)]
        codes, search = [sparks[k] for k in picked], memory.nns
    try:
        if what.endswith("all"):
            with counted():
                answers = [store.mem_get(search(memory.with_code(c))) for c in codes]
        else:
            with store.new_view() as v, counted():
                answers = [memory.first_picked(v, search(memory.with_code(c))) for c in codes]
    except Exception as e:  # a search that picked nothing, say
        raise call_failed(what, e) from None
    # The store the queries met, as filled, read after the count, which changed nothing: before
    # it, the reads would warm what the queries meet.
    check_filled(what, store, n, spread(filled))
    if what == "similar-all":
        holders = [set() for _ in range(1000)]  # word -> the notes of the bundles that hold it
        for i in range(n):
            for w in bundle_words(i):
                holders[w].add(str(i))
        check_answers(what, "answers (expected: every bundle of the word among them)",
                      [{c.note for c in a} for a in answers], [holders[w] for w in picked], operator.ge)
    elif what == "similar-first":
        check_answers(what, "picked bundles' words (expected: the word asked for among them)",
                      [[f"w{w}" for w in bundle_words(int(c.note))] for c in answers], [f"w{w}" for w in picked],
                      operator.contains)
    else:
        check_answers(what, "picked chunks' notes", [c.note for c in answers], [str(k) for k in picked])
    return len(codes)


def queries(what, n):
    return 5 if what == "shared" else 100 if what.startswith("similar") else 300


def main():
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], int(sys.argv[3]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("workload", choices=WORKLOADS)
    ap.add_argument("n", type=int, nargs="?", default=20000)
    ap.add_argument("--before", action="append", default=[])
    args = ap.parse_args()
    builds = [("this", "")] + [(os.path.basename(os.path.normpath(d)), d) for d in args.before]
    per = []
    with tempfile.TemporaryDirectory() as root:
        for i, (name, d) in enumerate(builds):
            # "this" is imported as this interpreter imports it, PYTHONPATH included; another build
            # comes before the environment's.
            env = dict(os.environ, PYTHONHASHSEED="0")
            if d:
                env["PYTHONPATH"] = d
            command = [sys.executable, os.path.abspath(__file__), "--child", args.workload, str(args.n)]
            count = instructions_between_getppid(command, os.path.join(root, f"cg{i}"), env, calling_thread=True,
                                                 workload=f"{args.workload} over {args.n:,}, {name}")
            per.append(per_call(f"{args.workload} over {args.n:,}, {name}", count, queries(args.workload, args.n),
                                WORKLOADS[args.workload], unit="query"))
            ratio = f"   this/{name} {per[0] / per[-1]:.4f}" if i else ""
            print(f"{args.workload} over {args.n:,}: {name:<16} {per[-1]:>14,.0f} instructions per query{ratio}",
                  flush=True)


if __name__ == "__main__":
    main()
