"""Near-neighbour queries from Python on an InMemory(1) store: the median time of one query, as a
user meets it, over two stores made before the clock starts.

    nns_python.py [--chunks=100000] [--semantic=100000] [--shared=100000] [--rounds=3]

- `--chunks` Sparkles with random pod seeds, so that nearly every candidate id belongs to one
  chunk: `first_picked` and a lazy iteration of `nns(with_code(identity))`, for 300 stored
  identities.
- `--semantic` bundles (0: none) of three of 1,000 words, put with semantic indexing: `first_picked` and a
  lazy iteration of `similar(with_code(word))`, for 100 words (each in about 300 bundles).
- `--shared` Sparkles of one domain with the pod seeds 1 to N, whose high halves are all 0, so
  that every chunk shares one candidate id and the search weighs each of them: `first_picked`
  for 20 of them, how many of those picks are the chunk asked for, and beside it a numpy scan
  of the same codes (the overlap of every stored identity with the query, then the best).

Each figure is the best over the rounds of the median over the queries. Run it against another
build (PYTHONPATH) to compare the two."""
import argparse
import statistics
import time

import numpy as np

from quorvane_rs import hv, memory


def filled(seeds):
    store = memory.InMemory(1)
    sparks = [hv.Sparkle.from_seed(1, "bench", seed) for seed in seeds]
    for i, s in enumerate(sparks):
        store.put(memory.Chunk(s, note=str(i)))
    return store, sparks


def median_us(view, codes, run, search=memory.nns):
    times = []
    for code in codes:
        query = search(memory.with_code(code))
        started = time.perf_counter()
        run(view, query)
        times.append(time.perf_counter() - started)
    return statistics.median(times) * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--chunks", type=int, default=100000)
    parser.add_argument("--semantic", type=int, default=100000)
    parser.add_argument("--shared", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    store, sparks = filled((i + 1) * 0x9E3779B97F4A7C15 % 2**64 for i in range(args.chunks))
    codes = [sparks[(i * 7919) % len(sparks)] for i in range(300)]
    runs = {"first_picked": lambda v, q: memory.first_picked(v, q),
            "lazy iteration": lambda v, q: list(memory.lazy_selector_iter(v, q))}
    best = {}
    with store.new_view() as v:
        for _ in range(args.rounds):
            for name, run in runs.items():
                best[name] = min(best.get(name, float("inf")), median_us(v, codes, run))
    for name, us in best.items():
        print(f"  {args.chunks} chunks, ids of their own: {name:14s} {us:9.1f} us per query")

    if args.semantic:
        words = [hv.Sparkle(1, "words", f"w{i}") for i in range(1000)]
        store = memory.InMemory(1)
        for i in range(args.semantic):
            members = [words[(i * k * 7919 + k) % len(words)] for k in (1, 2, 3)]
            store.put(memory.Chunk(hv.bundle(hv.Seed128(hv.Domain("bundles"), hv.Pod.from_seed(i * 0x9E3779B97F4A7C15 % 2**64)),
                                             *members), note=str(i)), enable_semantic_indexing=True)
        best = {}
        with store.new_view() as v:
            for _ in range(args.rounds):
                for name, run in runs.items():
                    us = median_us(v, words[:100], run, memory.similar)
                    best[name] = min(best.get(name, float("inf")), us)
        for name, us in best.items():
            print(f"  {args.semantic} bundles, similar(word):   {name:14s} {us:9.1f} us per query")
        del store

    store, sparks = filled(range(1, args.shared + 1))
    asked = list(range(0, args.shared, max(1, args.shared // 20)))
    with store.new_view() as v:
        right = sum(memory.first_picked(v, memory.nns(memory.with_code(sparks[k]))).note == str(k) for k in asked)
        us = min(median_us(v, [sparks[k] for k in asked], lambda v, q: memory.first_picked(v, q))
                 for _ in range(args.rounds))
    print(f"  {args.shared} chunks, one id shared: first_picked     {us:9.1f} us per query, "
          f"{right} of {len(asked)} picks the chunk asked for")
    rows = np.stack([np.frombuffer(hv.to_message(s.core()).offsets, np.uint8) for s in sparks])
    times = []
    for _ in range(args.rounds):
        for k in asked:
            query = np.frombuffer(hv.to_message(sparks[k].core()).offsets, np.uint8)
            started = time.perf_counter()
            best_row = int(np.argmax(np.count_nonzero(rows == query, axis=1)))
            times.append(time.perf_counter() - started)
            assert best_row == k
    print(f"  the same {args.shared} codes, numpy scan:    best row   {statistics.median(times) * 1e6:9.1f} us per query")

if __name__ == "__main__":
    main()
