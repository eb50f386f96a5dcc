"""Embedded.put from Python for models 1 to 3, beside InMemory.put and beside the same cells put
into LMDB and sqlite3 (WAL, synchronous=OFF) from Python, one transaction per chunk: stores
that hand their writes to the operating system without syncing them, as the embedded store
does. Then near-neighbour queries per second over a filled model-1 store: warm (each query run
once before, so the store's posting cache holds its postings) and cold (the store reopened, each
query's first run), beside the same queries on an InMemory store. One run; figures only.

    embedded_python.py [--cells=500000] [--queries=200]

Each model gets about `cells` cells: a chunk is one item cell and 2^b index cells (257, 1025
and 4097 for models 1 to 3), so fewer chunks of the larger models. The chunks, and the cells
the peers write (taken from an InMemory store holding the chunk), are made before the clock
starts; each Embedded.put is one call, so one mutable view and one commit."""
import argparse
import os
import shutil
import sqlite3
import tempfile
import time

import lmdb

from quorvane_rs import hv, memory


def chunks_of(model, n, domain="bench"):
    return [memory.Chunk(hv.Sparkle(model, domain, f"p{i}")) for i in range(n)]


def cells_of(model, chunk):
    scratch = memory.InMemory(model)
    scratch.put(chunk)
    with scratch.new_view() as view:
        return view.scan_prefix(b"")


def timed(run):
    t = time.perf_counter()
    run()
    return time.perf_counter() - t


def put_all(store, chunks):
    for c in chunks:
        store.put(c)


def lmdb_puts(folder, cell_lists):
    env = lmdb.open(folder, map_size=1 << 34, sync=False, metasync=False)
    try:
        def run():
            for cells in cell_lists:
                with env.begin(write=True) as txn:
                    for k, v in cells:
                        txn.put(k, v)
        return timed(run)
    finally:
        env.close()


def sqlite_puts(path, cell_lists):
    conn = sqlite3.connect(path, isolation_level=None)
    try:
        conn.execute("PRAGMA journal_mode=WAL")
        conn.execute("PRAGMA synchronous=OFF")
        conn.execute("CREATE TABLE cells (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID")

        def run():
            for cells in cell_lists:
                conn.execute("BEGIN")
                conn.executemany("INSERT OR REPLACE INTO cells VALUES (?, ?)", cells)
                conn.execute("COMMIT")
        return timed(run)
    finally:
        conn.close()


def puts(root, cells_per_model):
    print(f"{'model':>5} {'chunks':>7} {'cells':>8} {'Embedded/s':>11} {'InMemory/s':>11} {'LMDB/s':>9} "
          f"{'sqlite3/s':>10} {'vs InMem':>9} {'vs LMDB':>8} {'vs sqlite':>10}")
    for model in (1, 2, 3):
        per_chunk = (1 << (8 + 2 * (model - 1))) + 1
        n = max(1, cells_per_model // per_chunk)
        chunks = chunks_of(model, n)
        cell_lists = [cells_of(model, c) for c in chunks]
        folder = os.path.join(root, f"embedded{model}")
        store = memory.Embedded(model, folder)
        embedded = timed(lambda: put_all(store, chunks))
        del store
        in_memory = timed(lambda: put_all(memory.InMemory(model), chunks))
        lmdb_s = lmdb_puts(os.path.join(root, f"lmdb{model}"), cell_lists)
        sqlite_s = sqlite_puts(os.path.join(root, f"sqlite{model}.db"), cell_lists)
        rate = [n / s for s in (embedded, in_memory, lmdb_s, sqlite_s)]
        print(f"{model:>5} {n:>7} {n * per_chunk:>8} {rate[0]:>11.0f} {rate[1]:>11.0f} {rate[2]:>9.0f} "
              f"{rate[3]:>10.0f} {rate[0] / rate[1]:>8.2f}x {rate[0] / rate[2]:>7.2f}x {rate[0] / rate[3]:>9.2f}x")


def queries_per_second(store, queries):
    def run():
        for q in queries:
            store.mem_get(q)
    return len(queries) / timed(run)


def nns(root, n_chunks, n_queries):
    chunks = chunks_of(1, n_chunks, "nns")
    folder = os.path.join(root, "nns")
    store = memory.Embedded(1, folder)
    put_all(store, chunks)
    reference = memory.InMemory(1)
    put_all(reference, chunks)
    step = max(1, n_chunks // n_queries)
    queries = [memory.nns(memory.with_code(chunks[i].code)) for i in range(0, n_chunks, step)][:n_queries]
    assert len(store.mem_get(queries[0])) >= 1
    queries_per_second(store, queries)
    warm = queries_per_second(store, queries)
    del store
    store = memory.Embedded(1, folder)
    cold = queries_per_second(store, queries)
    del store
    in_memory = queries_per_second(reference, queries)
    print(f"{'chunks':>7} {'queries':>8} {'warm/s':>8} {'cold/s':>8} {'InMemory/s':>11} {'warm/InMem':>11} "
          f"{'cold/InMem':>11}")
    print(f"{n_chunks:>7} {len(queries):>8} {warm:>8.0f} {cold:>8.0f} {in_memory:>11.0f} {warm / in_memory:>10.2f}x "
          f"{cold / in_memory:>10.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=500_000)
    parser.add_argument("--queries", type=int, default=200)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="qv-bench-embedded-")
    try:
        puts(root, args.cells)
        nns(root, 2000, args.queries)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
