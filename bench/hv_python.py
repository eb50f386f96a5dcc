"""The hypervector classes from Python, next to numpy doing the same work on the same arrays.

Per model, in one run, microseconds per operation and the ratio numpy / ours (above 1: ours is
faster):
- Sparkle: `Sparkle(model, domain, pod)` with its content (`stable_hash()` of a fresh pod, so the
  offsets are drawn, packed and hashed); numpy draws the same count of Philox4x64 numbers and
  splits each into four offsets.
- bind of 2 and 8: the content of the bind of operands whose content is cached; numpy adds the
  offset arrays of the same vectors and masks them to b bits.
- bundle of 3: the content of the equal-weight bundle of three cached vectors; numpy shuffles the
  segments and takes each member's share of them.
- equal: `a.equal(b)` of two distinct objects of equal content; numpy compares their arrays.
At model 5, the same four calls from Python next to the same operation in C++ (the Knot and
Parcel contents of bench/algebra_bench, the overlap of two cores of bench/similarity_bench; the
aim is at most 1.2). At model 1, `hv.overlap` of two SparseSegmented and of two computed
Sparkles next to a two-argument builtin call that returns a fresh integer, `pow(k, two)` (the
aim is at most 1.5).
Then a trivial method call (`Sparkle.model()`) next to a builtin method call of the same shape
that also returns a fresh 64-bit integer, `(2**63 + 5).__neg__()` (the aim is at most 1.1).
First of all, in fresh interpreters: the first 200 `hv.bind_direct(a, b)` calls at model 5 with
their page faults, next to the first 200 numpy `a + b` of the same uint16 offsets (the best of
five interpreters by our figure).
"""
import itertools
import json
import os
import subprocess
import sys
import timeit

import numpy as np

from algebra_numpy import sparkle as numpy_sparkle
from quorvane_rs import hv

BITS = {1: 8, 2: 10, 3: 12, 4: 14, 5: 16}
SEED = hv.Seed128(hv.Domain("bench"), hv.Pod("seed"))


def best_of(fn):
    timer = timeit.Timer(fn)
    loops, _ = timer.autorange()
    return min(timer.repeat(repeat=5, number=loops)) / loops


def cached(model, count):
    vs = [hv.Sparkle(model, "bench", f"w{i}") for i in range(count)]
    for v in vs:
        v.stable_hash()
    return vs


def arrays(vs, model):
    dtype = np.uint8 if model == 1 else np.uint16
    return [np.array(v.core().offsets(), dtype=dtype) for v in vs]


def row(name, ours, theirs):
    print(f"  {name:<12} ours {ours * 1e6:9.2f} us   numpy {theirs * 1e6:9.2f} us   numpy/ours {theirs / ours:7.2f}")


def sparkle_pair(model):
    n = 1 << BITS[model]
    counter = itertools.count(1)
    domain = hv.Domain("bench")

    def ours():
        hv.Sparkle(model, domain, next(counter)).stable_hash()

    return ours, numpy_sparkle(n)


def bind_pair(model, count):
    vs = cached(model, count)
    xs = arrays(vs, model)
    mask = (1 << BITS[model]) - 1
    dtype = xs[0].dtype

    def ours():
        hv.bind(*vs).stable_hash()

    def theirs():
        acc = np.zeros(len(xs[0]), dtype=np.uint32)
        for x in xs:
            acc += x
        return (acc & mask).astype(dtype)

    return ours, theirs


def bundle_pair(model):
    vs = cached(model, 3)
    xs = arrays(vs, model)
    n = len(xs[0])
    rng = np.random.default_rng(1)

    def ours():
        hv.bundle(SEED, *vs).stable_hash()

    def theirs():
        perm = rng.permutation(n)
        out = np.empty_like(xs[0])
        for k, x in enumerate(xs):
            share = perm[k * n // 3:(k + 1) * n // 3]
            out[share] = x[share]
        return out

    return ours, theirs


def equal_pair(model):
    a = hv.Sparkle(model, "bench", "same")
    b = hv.SparseSegmented.from_offsets(model, a.core().offsets())
    xa, xb = arrays([a, b], model)

    def ours():
        a.equal(b)

    def theirs():
        np.array_equal(xa, xb)

    return ours, theirs


# Run in a fresh interpreter that has imported nothing else yet (numpy's import alone changes
# how the allocator serves later buffers): ours first, then numpy imported and timed the same way.
FRESH = """
import resource, time
from quorvane_rs import hv

def first_calls(fn, calls=200):
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    t = time.perf_counter()
    for _ in range(calls):
        fn()
    took = (time.perf_counter() - t) / calls
    return took, (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults) / calls

a, b = hv.Sparkle(5, "bench", "w0"), hv.Sparkle(5, "bench", "w1")
a.stable_hash(), b.stable_hash()
ours, our_faults = first_calls(lambda: hv.bind_direct(a, b))
import numpy as np
xa = np.array(a.core().offsets(), dtype=np.uint16)
xb = np.array(b.core().offsets(), dtype=np.uint16)
theirs, their_faults = first_calls(lambda: xa + xb)
print(f"  bind_direct  ours {ours * 1e6:9.2f} us ({our_faults:5.1f} faults)   numpy a + b {theirs * 1e6:9.2f} us "
      f"({their_faults:5.1f} faults)   numpy/ours {theirs / ours:7.2f}")
"""


def fresh_process_calls(runs=5):
    # One preemption of a busy machine costs more than the 200 calls together: each fresh
    # interpreter is one sample, and the best of a few is shown.
    print(f"== model 5, the first 200 calls of a fresh interpreter (best of {runs} interpreters)")
    lines = [subprocess.run([sys.executable, "-c", FRESH], check=True, capture_output=True, text=True).stdout
             for _ in range(runs)]
    print(min(lines, key=lambda line: float(line.split()[2])), end="")


def cpp_figures(build):
    """Seconds per call of the C++ counterparts, by benchmark name (wall time, as timeit's)."""
    figures = {}
    for exe, filt in (("algebra_bench", "BM_(KnotContent/5/(2|8)|BundleContent/5/3)$"),
                      ("similarity_bench", "BM_OverlapCores/5$")):
        out = subprocess.run([os.path.join(build, "bench", exe), "--benchmark_format=json",
                              f"--benchmark_filter={filt}", "--benchmark_repetitions=5"],
                             check=True, capture_output=True, text=True).stdout
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") == "aggregate":
                continue
            t = b["real_time"] * scale[b["time_unit"]]
            figures[b["run_name"]] = min(t, figures.get(b["run_name"], t))
    return figures


def python_beside_cpp(build):
    print("== model 5: from Python next to the same operation in C++ (aim: python/C++ at most 1.2)")
    cpp = cpp_figures(build)
    vs = cached(5, 8)
    x, y = (hv.SparseSegmented.from_offsets(5, v.core().offsets()) for v in vs[:2])
    overlap = hv.overlap
    calls = [
        ("bind of 2", lambda: hv.bind(*vs[:2]).stable_hash(), "BM_KnotContent/5/2"),
        ("bind of 8", lambda: hv.bind(*vs).stable_hash(), "BM_KnotContent/5/8"),
        ("bundle of 3", lambda: hv.bundle(SEED, *vs[:3]).stable_hash(), "BM_BundleContent/5/3"),
        ("overlap", lambda: overlap(x, y), "BM_OverlapCores/5"),
    ]
    for name, fn, ref in calls:
        ours = best_of(fn)
        print(f"  {name:<12} python {ours * 1e6:9.2f} us   C++ {cpp[ref] * 1e6:9.2f} us   python/C++ {ours / cpp[ref]:6.2f}")


def overlap_beside_builtin():
    print("== model 1: hv.overlap next to a two-argument builtin call (aim: ours/builtin at most 1.5)")
    a, b = cached(1, 2)
    x, y = (hv.SparseSegmented.from_offsets(1, v.core().offsets()) for v in (a, b))
    number = 2_000_000
    g = {"overlap": hv.overlap, "a": a, "b": b, "x": x, "y": y, "k": 1000, "two": 2}

    def per_call(stmt):
        return min(timeit.repeat(stmt, globals=g, number=number, repeat=7)) / number

    ref = per_call("pow(k, two)")
    for name, stmt in (("overlap of two SparseSegmented", "overlap(x, y)"),
                       ("overlap of two computed Sparkles", "overlap(a, b)")):
        ours = per_call(stmt)
        print(f"  {name:<34} {ours * 1e9:6.1f} ns   pow(k, two) {ref * 1e9:6.1f} ns   ours/builtin {ours / ref:5.2f}")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else None
    fresh_process_calls()
    for model in range(1, 6):
        print(f"== model {model} (b = {BITS[model]})")
        row("Sparkle", *map(best_of, sparkle_pair(model)))
        row("bind of 2", *map(best_of, bind_pair(model, 2)))
        row("bind of 8", *map(best_of, bind_pair(model, 8)))
        row("bundle of 3", *map(best_of, bundle_pair(model)))
        row("equal", *map(best_of, equal_pair(model)))

    s = hv.Sparkle(1, "bench", "call")
    model = s.model
    neg = (2**63 + 5).__neg__
    number = 2_000_000
    ours = min(timeit.repeat("model()", globals={"model": model}, number=number, repeat=7)) / number
    ref = min(timeit.repeat("neg()", globals={"neg": neg}, number=number, repeat=7)) / number
    print("== trivial method call")
    print(f"  Sparkle.model():       {ours * 1e9:6.1f} ns/call")
    print(f"  (2**63 + 5).__neg__(): {ref * 1e9:6.1f} ns/call")
    print(f"  ratio ours / builtin:  {ours / ref:6.2f}")
    overlap_beside_builtin()
    if build:
        python_beside_cpp(build)


if __name__ == "__main__":
    main()
