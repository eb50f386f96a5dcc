"""Embedded.put from Python for models 1 to 3, beside InMemory.put and beside the same cells put
into LMDB and sqlite3 (WAL, synchronous=OFF) from Python, one transaction per chunk: stores
that hand their writes to the operating system without syncing them, as the embedded store
does. Then near-neighbour queries per second over a filled model-1 store: warm (each query run
once before, so the store's posting cache holds its postings) and cold (the store reopened, each
query's first run), beside the same queries on an InMemory store. Last, one set of model-1
chunks (`chunks` of them) through Embedded and the same cells through LMDB and sqlite3: puts,
point reads of chunks, prefix scans of item cells and near-neighbour queries per second, the
disk footprint (allocated bytes), the write amplification (bytes the process handed to write
calls / key and value bytes of the cells) and the time to reopen. The peers answer a query as
the store does: the query's 256 postings range-read from the index cells, candidates with at
least 8 hits ranked by hits, then fetched by their item-key prefix. One run; figures only.

    embedded_python.py [--cells=500000] [--queries=200] [--chunks=20000]

Each model gets about `cells` cells: a chunk is one item cell and 2^b index cells (257, 1025
and 4097 for models 1 to 3), so fewer chunks of the larger models. The chunks, and the cells
the peers write (taken from an InMemory store holding the chunk), are made before the clock
starts; each Embedded.put is one call, so one mutable view and one commit."""
import argparse
import collections
import os
import shutil
import sqlite3
import tempfile
import time

import lmdb

import quorvane_rs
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


def written_bytes():
    """Bytes this process has handed to write calls so far (the kernel's wchar count)."""
    with open("/proc/self/io") as io:
        for line in io:
            name, value = line.split()
            if name == "wchar:":
                return int(value)
    return 0


def footprint(path):
    """The disk space the files under `path` take, in allocated blocks (as du counts them)."""
    if os.path.isfile(path):
        return os.stat(path).st_blocks * 512
    total = 0
    for folder, _, files in os.walk(path):
        for f in files:
            total += os.stat(os.path.join(folder, f)).st_blocks * 512
    return total


def prefix_end(prefix):
    """The first key after every key that starts with `prefix` ("8m" leads every prefix here, so
    one byte below 0xff is always there to raise)."""
    head = prefix.rstrip(b"\xff")
    return head[:-1] + bytes([head[-1] + 1])


class LmdbPeer:
    name = "LMDB"

    def __init__(self, folder):
        self.folder = folder
        self.open()

    def open(self):
        self.env = lmdb.open(self.folder, map_size=1 << 36, sync=False, metasync=False)

    def close(self):
        self.env.close()

    def put_cells(self, cells):
        with self.env.begin(write=True) as txn:
            for k, v in cells:
                txn.put(k, v)

    def get(self, key):
        with self.env.begin() as txn:
            return txn.get(key)

    def scan(self, prefix):
        with self.env.begin() as txn:
            cursor = txn.cursor()
            out = []
            if cursor.set_range(prefix):
                for k, v in cursor:
                    if not k.startswith(prefix):
                        break
                    out.append((k, v))
            return out

    def keys(self, prefix):
        return [k for k, _ in self.scan(prefix)]


class SqlitePeer:
    name = "sqlite3"

    def __init__(self, path):
        self.path = path
        self.open()
        self.conn.execute("CREATE TABLE cells (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID")

    def open(self):
        self.conn = sqlite3.connect(self.path, isolation_level=None)
        self.conn.execute("PRAGMA journal_mode=WAL")
        self.conn.execute("PRAGMA synchronous=OFF")

    def close(self):
        self.conn.close()

    def put_cells(self, cells):
        self.conn.execute("BEGIN")
        self.conn.executemany("INSERT OR REPLACE INTO cells VALUES (?, ?)", cells)
        self.conn.execute("COMMIT")

    def get(self, key):
        row = self.conn.execute("SELECT v FROM cells WHERE k = ?", (key,)).fetchone()
        return row[0] if row else None

    def scan(self, prefix):
        return self.conn.execute("SELECT k, v FROM cells WHERE k >= ? AND k < ? ORDER BY k",
                                 (prefix, prefix_end(prefix))).fetchall()

    def keys(self, prefix):
        return [r[0] for r in self.conn.execute("SELECT k FROM cells WHERE k >= ? AND k < ? ORDER BY k",
                                                (prefix, prefix_end(prefix)))]


def peer_nns(peer, postings, min_hits=8):
    """The store's near-neighbour search over a peer: hits per item id over the query's posting
    prefixes, candidates with at least `min_hits` ranked by hits (ties by id), fetched by their
    item-key prefix."""
    hits = collections.Counter()
    for prefix in postings:
        for k in peer.keys(prefix):
            hits[k[6:14]] += 1
    ranked = sorted((item for item in hits.items() if item[1] >= min_hits), key=lambda item: (-item[1], item[0]))
    return [peer.scan(b"8m" + item_id) for item_id, _ in ranked]


def records(root, n_chunks, n_queries):
    chunks = [memory.Chunk(hv.Sparkle(1, "rec", f"p{i}")) for i in range(n_chunks)]
    cell_lists = [cells_of(1, c) for c in chunks]
    item_keys = [next(k for k, _ in cells if k[1:2] == b"m") for cells in cell_lists]
    user_bytes = sum(len(k) + len(v) for cells in cell_lists for k, v in cells)
    step = max(1, n_chunks // n_queries)
    picked = list(range(0, n_chunks, step))[:n_queries]
    queries = [memory.nns(memory.with_code(chunks[i].code)) for i in picked]
    postings = [[k[:6] for k, _ in cell_lists[i] if k[1:2] == b"i"] for i in picked]
    # "8m" and one byte of the item id: about 1/256 of the items each.
    scan_prefixes = [b"8m" + bytes([b]) for b in range(256)]
    n_reads = min(n_chunks, 20000)
    read_order = [(i * 7919) % n_chunks for i in range(n_reads)]
    print(f"{n_chunks} model-1 chunks ({n_chunks * 257} cells), {n_reads} point reads, {len(scan_prefixes)} prefix "
          f"scans of about {n_chunks // 256} items, {len(queries)} near-neighbour queries")
    print(f"{'store':>9} {'puts/s':>9} {'gets/s':>9} {'scans/s':>9} {'queries/s':>10} {'disk MB':>8} {'w-amp':>6} "
          f"{'reopen s':>9}")
    rows = []

    folder = os.path.join(root, "records")
    written = written_bytes()
    store = memory.Embedded(1, folder)
    puts_s = timed(lambda: put_all(store, chunks))
    amp = (written_bytes() - written) / user_bytes
    disk = footprint(folder)
    gets_s = timed(lambda: [store.get("rec", f"p{i}") for i in read_order])

    def embedded_scans():
        with store.new_view() as view:
            for p in scan_prefixes:
                view.scan_prefix(p)
    scans_s = timed(embedded_scans)
    got = store.mem_get(queries[0])
    assert len(got) >= 1
    store.mem_get(queries[0])
    queries_s = timed(lambda: [store.mem_get(q) for q in queries])
    del store, got
    try:
        t = time.perf_counter()
        store = memory.Embedded(1, folder)
        reopen = f"{time.perf_counter() - t:.3f}"
        assert store.exists("rec", "p0")
        del store
    except quorvane_rs.HvError as e:
        reopen = f"refused ({e.message})"
    rows.append(("Embedded", n_chunks / puts_s, n_reads / gets_s, len(scan_prefixes) / scans_s,
                 len(queries) / queries_s, disk, amp, reopen))

    for make in (lambda: LmdbPeer(os.path.join(root, "records-lmdb")),
                 lambda: SqlitePeer(os.path.join(root, "records.sqlite"))):
        written = written_bytes()
        peer = make()
        puts_s = timed(lambda: [peer.put_cells(cells) for cells in cell_lists])
        peer.close()
        amp = (written_bytes() - written) / user_bytes
        path = peer.folder if isinstance(peer, LmdbPeer) else peer.path
        disk = footprint(path) + (footprint(path + "-wal") if os.path.exists(path + "-wal") else 0)
        t = time.perf_counter()
        peer.open()
        peer.get(item_keys[0])
        reopen = f"{time.perf_counter() - t:.3f}"
        gets_s = timed(lambda: [peer.get(item_keys[i]) for i in read_order])
        scans_s = timed(lambda: [peer.scan(p) for p in scan_prefixes])
        assert len(peer_nns(peer, postings[0])) >= 1
        queries_s = timed(lambda: [peer_nns(peer, p) for p in postings])
        peer.close()
        rows.append((peer.name, n_chunks / puts_s, n_reads / gets_s, len(scan_prefixes) / scans_s,
                     len(queries) / queries_s, disk, amp, reopen))

    for name, puts, gets, scans, qs, disk, amp, reopen in rows:
        print(f"{name:>9} {puts:>9.0f} {gets:>9.0f} {scans:>9.1f} {qs:>10.1f} {disk / 1e6:>8.1f} {amp:>6.2f} {reopen:>9}")
    ours = rows[0]
    for peer in rows[1:]:
        print(f"Embedded / {peer[0]}: puts {ours[1] / peer[1]:.2f}x  gets {ours[2] / peer[2]:.2f}x  scans "
              f"{ours[3] / peer[3]:.2f}x  queries {ours[4] / peer[4]:.2f}x  disk {ours[5] / peer[5]:.2f}x  "
              f"write amplification {ours[6] / peer[6]:.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=500_000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--chunks", type=int, default=20000)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="qv-bench-embedded-")
    try:
        puts(root, args.cells)
        nns(root, 2000, args.queries)
        records(root, args.chunks, min(args.queries, 100))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
