"""hv.overlap and Learner.bundle called from Python, per model, next to numpy doing the same
work in the same run. Prints nanoseconds per call and the ratio numpy / ours (above 1: ours
ahead).

overlap: two random vectors whose content is computed (SparseSegmented objects); numpy is
given the offsets already unpacked, one element per segment in the narrowest dtype that holds
them, and counts np.count_nonzero(a == b).

Learner.bundle: a Learner that has spilled (buffer mode) takes K distinct observations of
weight 1; the k-th overwrites round(2^b / (age + 1)) segments chosen at random with the
observation's offsets. numpy does the same updates on an unpacked working vector: the same
number of distinct random segments per step (Generator.choice without replacement), then
work[idx] = obs[idx]. Both start each repetition from the same state.
"""
import time
import timeit

import numpy as np

from quorvane_rs import hv

MODELS = {1: 8, 2: 10, 3: 12, 4: 14, 5: 16}
K = 200
REPEAT = 7


def best_per_call(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=REPEAT)) / number


def overlap_rows():
    rng = np.random.default_rng(1)
    rows = []
    for model, bits in MODELS.items():
        n = 1 << bits
        x = hv.Sparkle(model, "bench", "x").core()
        y = hv.Sparkle(model, "bench", "y").core()
        overlap = hv.overlap
        timer = timeit.Timer(lambda: overlap(x, y))
        loops, _ = timer.autorange()
        ours = best_per_call(lambda: overlap(x, y), loops)
        dtype = np.uint8 if bits == 8 else np.uint16
        a = rng.integers(0, n, size=n, dtype=dtype)
        b = rng.integers(0, n, size=n, dtype=dtype)
        timer = timeit.Timer(lambda: np.count_nonzero(a == b))
        loops, _ = timer.autorange()
        ref = best_per_call(lambda: np.count_nonzero(a == b), loops)
        rows.append((model, n, ours, ref))
    return rows


def spilled_learner(model):
    learner = hv.Learner(model, ("bench", "learner"))
    for i in range(hv.offsets_total_byte(model) // 32 + 1):  # one past the list capacity
        learner.bundle(hv.Sparkle(model, "bench", f"fill{i}"))
    assert not learner.has_deferred_data()
    return learner


def bundle_rows():
    rows = []
    for model, bits in MODELS.items():
        n = 1 << bits
        observations = [hv.Sparkle(model, "bench", f"obs{i}").core() for i in range(K)]
        start_age = spilled_learner(model).age()
        best = float("inf")
        for _ in range(REPEAT):
            learner = spilled_learner(model)
            bundle = learner.bundle
            t0 = time.perf_counter()
            for o in observations:
                bundle(o)
            best = min(best, time.perf_counter() - t0)
        ours = best / K

        rng = np.random.default_rng(2)
        dtype = np.uint8 if bits == 8 else np.uint16
        obs = [rng.integers(0, n, size=n, dtype=dtype) for _ in range(K)]
        counts = [int(n / (start_age + k + 1) + 0.5) for k in range(K)]
        best = float("inf")
        for _ in range(REPEAT):
            work = rng.integers(0, n, size=n, dtype=dtype)
            t0 = time.perf_counter()
            for o, count in zip(obs, counts):
                idx = rng.choice(n, size=count, replace=False, shuffle=False)
                work[idx] = o[idx]
            best = min(best, time.perf_counter() - t0)
        rows.append((model, n, ours, best / K))
    return rows


def show(title, rows):
    print(title)
    print(f"{'model':>5} {'segments':>9} {'ours ns':>12} {'numpy ns':>12} {'numpy/ours':>11}")
    for model, n, ours, ref in rows:
        print(f"{model:>5} {n:>9} {ours * 1e9:>12.1f} {ref * 1e9:>12.1f} {ref / ours:>11.2f}")


def main():
    show("hv.overlap(x, y) of two SparseSegmented, vs np.count_nonzero(a == b)", overlap_rows())
    show(f"Learner.bundle(obs) in buffer mode, mean of {K} steps, vs numpy choice + copy", bundle_rows())


if __name__ == "__main__":
    main()
