"""Overlap of two random vectors of each model with numpy, for comparison with similarity_bench.

numpy is given the offsets already unpacked, one element per segment in the narrowest dtype
that holds them, so it does no unpacking work at all; the count is
np.count_nonzero(a == b), the idiomatic numpy form. Prints nanoseconds per overlap
(`--json`: a JSON object of name -> seconds).
"""
import json
import sys
import timeit

import numpy as np

MODELS = {1: 8, 2: 10, 3: 12, 4: 14, 5: 16}


def main():
    rng = np.random.default_rng(1)
    as_json = "--json" in sys.argv
    rows = {}
    if not as_json:
        print(f"{'model':>5} {'segments':>9} {'numpy ns/overlap':>18}")
    for model, bits in MODELS.items():
        n = 1 << bits
        dtype = np.uint8 if bits == 8 else np.uint16
        a = rng.integers(0, n, size=n, dtype=dtype)
        b = rng.integers(0, n, size=n, dtype=dtype)
        timer = timeit.Timer(lambda: np.count_nonzero(a == b))
        loops, _ = timer.autorange()
        best = min(timer.repeat(repeat=5, number=loops)) / loops
        rows[f"Overlap/{model}"] = best
        if not as_json:
            print(f"{model:>5} {n:>9} {best * 1e9:>18.1f}")
    if as_json:
        print(json.dumps(rows))


if __name__ == "__main__":
    main()
