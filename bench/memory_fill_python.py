"""InMemory.put from Python as a store fills: microseconds per model-1 chunk put around 10^4, 10^5
and 10^6 stored chunks, and resident memory per stored chunk, beside the same chunks put into a
Python dict by their pod names (the reference) in the same run.

    memory_fill_python.py [--sizes=10000,100000,1000000]

Chunks are Sparkles of distinct pods, made before the clock starts; each put is one call, so one
mutable view and one commit, with the chunk's 256 index cells and its item cell."""
import argparse
import time

from quorvane_rs import hv, memory


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10000,100000,1000000")
    sizes = [int(s) for s in parser.parse_args().sizes.split(",")]
    window = 2000  # puts timed just below each size
    print(f"{'chunks':>9} {'put us':>8} {'dict us':>8} {'put/dict':>9} {'bytes/chunk':>12}")
    store = memory.InMemory()
    reference = {}
    stored = 0
    base_rss = rss_bytes()
    for size in sizes:
        while stored < size - window:
            batch = [memory.Chunk(hv.Sparkle(1, "fill", f"p{stored + i}"))
                     for i in range(min(10000, size - window - stored))]
            for c in batch:
                store.put(c)
            stored += len(batch)
        chunks = [memory.Chunk(hv.Sparkle(1, "fill", f"p{stored + i}")) for i in range(window)]
        items = [(f"p{stored + i}", c) for i, c in enumerate(chunks)]
        t = time.perf_counter()
        for c in chunks:
            store.put(c)
        put = (time.perf_counter() - t) / window
        t = time.perf_counter()
        for k, v in items:
            reference[k] = v
        ref = (time.perf_counter() - t) / window
        stored += window
        per_chunk = (rss_bytes() - base_rss) / stored
        print(f"{stored:>9} {put * 1e6:>8.1f} {ref * 1e6:>8.2f} {put / ref:>8.0f}x {per_chunk:>12.0f}")


if __name__ == "__main__":
    main()
