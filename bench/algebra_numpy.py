"""The kernels of algebra_bench with numpy, for comparison: Sparkle materialisation, bind of 2
and 8 operands, bundle of 3 and 16 members, and powers, on every model.

numpy works on its natural form: offsets already unpacked, one uint16 per segment (uint8 for
model 1), so it does no unpacking, packing or hashing (the C++ figures to compare are the
kernel ones: BM_SparkleMaterialise, BM_BindPacked, BM_BundleCore, BM_PowerOffsets). Each
kernel is the idiomatic numpy form of the same computation:
- Sparkle: n/4 raw Philox4x64 draws, each split into four offsets of b bits;
- bind: the sum of the operands masked to b bits;
- bundle: a random permutation of the segments, member k taking its share of it;
- power f/c: (o * f) & mask for c = 1, else trunc(o * (f / c)) & mask.
Prints microseconds per operation (`--json`: a JSON object of name -> seconds).
"""
import json
import sys
import timeit

import numpy as np

MODELS = {1: 8, 2: 10, 3: 12, 4: 14, 5: 16}


def best_of(fn):
    timer = timeit.Timer(fn)
    loops, _ = timer.autorange()
    return min(timer.repeat(repeat=5, number=loops)) / loops


def operands(n, count, dtype):
    rng = np.random.default_rng(1)
    return [rng.integers(0, n, size=n, dtype=dtype) for _ in range(count)]


def sparkle(n):
    seed = [0]

    def run():
        seed[0] += 1
        raw = np.random.Philox(key=seed[0]).random_raw(n // 4)
        mask = np.uint64(n - 1)
        offs = np.empty((n // 4, 4), dtype=np.uint64)
        offs[:, 0] = (raw >> np.uint64(48)) & mask
        offs[:, 1] = (raw >> np.uint64(32)) & mask
        offs[:, 2] = (raw >> np.uint64(16)) & mask
        offs[:, 3] = raw & mask
        return offs.reshape(-1).astype(np.uint16)

    return run


def bind(n, ops):
    mask = n - 1

    def run():
        # Sums wrap in the operands' own width, whose low b bits are the right ones.
        acc = ops[0] + ops[1] if len(ops) > 1 else ops[0].copy()
        for o in ops[2:]:
            acc += o
        acc &= mask
        return acc

    return run


def bundle(n, members):
    gen = np.random.Generator(np.random.Philox(key=7))
    m = len(members)
    bounds = [0] + [min(n, int(np.floor((k + 1) / m * n + 0.5))) for k in range(m)]

    def run():
        perm = gen.permutation(n)
        out = np.zeros(n, dtype=members[0].dtype)
        for k in range(m):
            sel = perm[bounds[k]:bounds[k + 1]]
            out[sel] = members[k][sel]
        return out

    return run


def power(n, o, f, c):
    mask = n - 1
    if c == 1:
        # Products wrap in the offsets' own width, whose low b bits are the right ones.
        factor = o.dtype.type(f % (1 << (8 * o.itemsize)))
        return lambda: (o * factor) & o.dtype.type(mask)
    r = f / c
    return lambda: (np.trunc(o * r).astype(np.int64) & mask).astype(o.dtype)


def main():
    rows = []
    for model, bits in MODELS.items():
        n = 1 << bits
        dtype = np.uint8 if bits == 8 else np.uint16
        ops = operands(n, 16, dtype)
        rows.append((f"Sparkle/{model}", best_of(sparkle(n))))
        for k in (2, 8):
            rows.append((f"Bind/{model}/{k}", best_of(bind(n, ops[:k]))))
        for k in (3, 16):
            rows.append((f"Bundle/{model}/{k}", best_of(bundle(n, ops[:k]))))
        for f, c in ((3, 1), (-3, 4), (5, 7), (7, 10)):
            rows.append((f"Power/{model}/{f}/{c}", best_of(power(n, ops[0], f, c))))
    if "--json" in sys.argv:
        print(json.dumps(dict(rows)))
        return
    print(f"{'numpy kernel':<22} {'us/op':>10}")
    for name, secs in rows:
        print(f"{name:<22} {secs * 1e6:>10.2f}")


if __name__ == "__main__":
    main()
