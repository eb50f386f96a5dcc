"""A fixed near-neighbour workload from Python on an InMemory(1) store, to be counted in
instructions rather than timed (counts repeat exactly; this machine's clock moves by a fifth):

    valgrind --tool=callgrind --toggle-collect='quorvane::memory::NearNeighborSearch::select*' \\
        --toggle-collect='quorvane::memory::Similar::select*' \\
        .venv/bin/python bench/nns_instructions.py WORKLOAD [N]

Run it against another build (PYTHONPATH) to compare the two. WORKLOAD is one of
- nns-first: N Sparkles with random pod seeds, `first_picked(nns(with_code(identity)))` for 300
  of them;
- similar-first, similar-all: N bundles of three of 1,000 words put with semantic indexing,
  `first_picked(similar(with_code(word)))` or `mem_get` of it, for 100 words;
- shared: N Sparkles of one domain with the pod seeds 1 to N (one index id for all),
  `first_picked(nns(with_code(identity)))` for 5 of them.
N is 20,000 unless given."""
import sys

from quorvane_rs import hv, memory


def main():
    what = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    store = memory.InMemory(1)
    if what.startswith("similar"):
        words = [hv.Sparkle(1, "words", f"w{i}") for i in range(1000)]
        for i in range(n):
            members = [words[(i * k * 7919 + k) % len(words)] for k in (1, 2, 3)]
            seed = hv.Seed128(hv.Domain("bundles"), hv.Pod.from_seed(i * 0x9E3779B97F4A7C15 % 2**64))
            store.put(memory.Chunk(hv.bundle(seed, *members), note=str(i)), enable_semantic_indexing=True)
        codes, search = words[:100], memory.similar
    else:
        seeds = range(1, n + 1) if what == "shared" else ((i + 1) * 0x9E3779B97F4A7C15 % 2**64 for i in range(n))
        sparks = [hv.Sparkle.from_seed(1, "bench", s) for s in seeds]
        for i, s in enumerate(sparks):
            store.put(memory.Chunk(s, note=str(i)))
        picked = range(0, n, n // 5) if what == "shared" else ((i * 7919) % n for i in range(300))
        codes, search = [sparks[k] for k in picked], memory.nns
    if what.endswith("all"):
        for c in codes:
            store.mem_get(search(memory.with_code(c)))
    else:
        with store.new_view() as v:
            for c in codes:
                memory.first_picked(v, search(memory.with_code(c)))
    print(what, len(codes), "queries")


if __name__ == "__main__":
    main()
