"""Brute-force numpy overlap scan of the vectors nns_bench searched, for comparison with it.

For each query: the overlap (segments with equal offsets) with every stored identity, the
candidates reaching the minimum overlap of 8, ranked by overlap descending then candidate id
ascending, top 10. Prints its median time per query beside the search's median from the same
file, their ratio, and whether both top-10 lists agree for every query.

    .venv/bin/python bench/nns_numpy.py <dir>    (reads every nns_<N>.bin in it)
"""
import glob
import os
import struct
import sys
import time

import numpy as np

TOP = 10
MIN_OVERLAP = 8


def load(path):
    data = open(path, "rb").read()
    n, q = struct.unpack_from("<II", data, 0)
    pos = 8
    rows = np.frombuffer(data, np.uint8, n * 256, pos).reshape(n, 256)
    pos += n * 256
    ids = np.frombuffer(data, np.uint64, n, pos)
    pos += n * 8
    queries = np.frombuffer(data, np.uint8, q * 256, pos).reshape(q, 256)
    pos += q * 256
    ours = np.frombuffer(data, np.dtype([("row", "<i4"), ("weight", "<u4")]), q * TOP, pos).reshape(q, TOP)
    pos += q * TOP * 8
    (ours_ns,) = struct.unpack_from("<d", data, pos)
    return rows, ids, queries, ours, ours_ns


def brute_force(rows, ids, query):
    overlap = np.count_nonzero(rows == query, axis=1)
    hits = np.flatnonzero(overlap >= MIN_OVERLAP)
    order = np.lexsort((ids[hits], -overlap[hits].astype(np.int64)))[:TOP]
    return hits[order], overlap[hits[order]]


def main():
    files = sorted(glob.glob(os.path.join(sys.argv[1], "nns_*.bin")),
                   key=lambda p: int(os.path.basename(p)[4:-4]))
    print(f"{'chunks':>9} {'ours ms':>9} {'numpy ms':>9} {'numpy/ours':>10}  same top {TOP}")
    for path in files:
        rows, ids, queries, ours, ours_ns = load(path)
        times, same = [], True
        for k, query in enumerate(queries):
            t = time.perf_counter()
            top_rows, top_weights = brute_force(rows, ids, query)
            times.append(time.perf_counter() - t)
            got = [(int(r), int(w)) for r, w in ours[k] if r >= 0]
            want = list(zip(top_rows.tolist(), top_weights.tolist()))
            same &= got == want
        numpy_ns = float(np.median(times)) * 1e9
        print(f"{len(rows):>9} {ours_ns / 1e6:>9.3f} {numpy_ns / 1e6:>9.3f} {numpy_ns / ours_ns:>10.1f}  "
              f"{'yes' if same else 'NO'}")


if __name__ == "__main__":
    main()
