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
Then a trivial method call (`Sparkle.model()`) next to a builtin method call of the same shape
that also returns a fresh 64-bit integer, `(2**63 + 5).__neg__()` (the aim is at most 1.1).
First of all, while the process is fresh: the first 200 `hv.bind_direct(a, b)` calls at model 5
with their page faults, next to the first 200 numpy `a + b` of the same uint16 offsets.
"""
import itertools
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


def fresh_process_calls():
    print("== model 5, the first 200 calls of a fresh interpreter")
    sys.stdout.flush()
    subprocess.run([sys.executable, "-c", FRESH], check=True)


def main():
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


if __name__ == "__main__":
    main()
