"""Soak of the embedded store: for `--minutes`, one process puts, rewrites and deletes chunks
through `Embedded`, scans them (item counts, prefix scans through views, near-neighbour
queries) and releases and reopens the store every `--reopen-every` seconds, over a bounded set
of pods so that the data stays the same size. Every `--report-every` seconds it prints the
process's resident memory (RSS), open files and threads, which must stay flat once the store
has warmed up, and the store's journal bytes on disk and the longest reopen since the last
report. Ends with the first and last report after the warm-up and the largest of each.

    .venv/bin/python tools/embedded_soak.py [--minutes=60] [--pods=5000] [--reopen-every=30]
                     [--report-every=30]

The background compaction runs every 5 seconds. Exit status 1 when a read disagrees with
what was written or a reopen fails."""
import argparse
import os
import random
import shutil
import sys
import tempfile
import time

from quorvane_rs import hv, memory

DOMAIN = "soak"


def process_figures():
    """(RSS in MB, open files, threads) of this process."""
    rss = threads = 0
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir("/proc/self/fd")), threads


def journal_bytes(folder):
    """The bytes the store's journal files take on disk (allocated blocks)."""
    return sum(os.stat(os.path.join(folder, f)).st_blocks * 512 for f in os.listdir(folder) if f.endswith(".jnl"))


def note_of(pod, version):
    return f"{pod}:{version}:" + "x" * ((pod * 31 + version * 17) % 3000)


def soak(minutes, pods, reopen_every, report_every, folder, out=sys.stdout):
    rng = random.Random(7)
    model = {}  # pod -> version (absent: deleted or never written)
    store = memory.Embedded(1, folder, gc_interval_secs=5)
    started = last_reopen = last_report = time.monotonic()
    ops = dict(puts=0, deletes=0, scans=0, queries=0, reopens=0)
    reports = []
    slowest_reopen = [0.0]
    end = started + minutes * 60

    def report(now):
        rss, files, threads = process_figures()
        reports.append((now - started, rss, files, threads))
        print(f"{now - started:7.0f} s  puts {ops['puts']:>8}  deletes {ops['deletes']:>7}  scans {ops['scans']:>6}  "
              f"queries {ops['queries']:>6}  reopens {ops['reopens']:>4}  items {len(model):>6}  RSS {rss:7.1f} MB  "
              f"open files {files:>4}  threads {threads:>3}  journals {journal_bytes(folder) / 1e6:6.1f} MB  "
              f"slowest reopen {slowest_reopen[0]:5.2f} s", file=out, flush=True)
        slowest_reopen[0] = 0.0

    report(started)
    while time.monotonic() < end:
        for _ in range(200):
            pod = rng.randrange(pods)
            if pod in model and rng.random() < 0.2:
                store.delete(DOMAIN, f"p{pod}")
                del model[pod]
                ops["deletes"] += 1
            else:
                version = model.get(pod, 0) + 1
                store.put(memory.Chunk(hv.Sparkle(1, DOMAIN, f"p{pod}"), note_of(pod, version)))
                model[pod] = version
                ops["puts"] += 1
        # Reads check what was written.
        for pod in rng.sample(range(pods), 20):
            want = note_of(pod, model[pod]) if pod in model else None
            got = store.note(DOMAIN, f"p{pod}")
            if got != want:
                print(f"p{pod}: read {got!r:.40}, wrote {want!r:.40}", file=out, flush=True)
                return reports, False
        if store.item_count() != len(model):
            print(f"item_count {store.item_count()}, wrote {len(model)}", file=out, flush=True)
            return reports, False
        with store.new_view() as view:
            view.scan_prefix(b"8m" + bytes([rng.randrange(256)]))
        ops["scans"] += 2
        if model:
            pod = rng.choice(list(model))
            found = store.mem_get(memory.nns(memory.with_code(hv.Sparkle(1, DOMAIN, f"p{pod}"))))
            ops["queries"] += 1
            if not found or found[0].note != note_of(pod, model[pod]):
                print(f"nns of p{pod} did not find it first", file=out, flush=True)
                return reports, False
        now = time.monotonic()
        if reopen_every and now - last_reopen >= reopen_every:
            del store
            t = time.monotonic()
            try:
                store = memory.Embedded(1, folder, gc_interval_secs=5)
            except Exception as e:
                print(f"reopen failed: {e!r}", file=out, flush=True)
                return reports, False
            slowest_reopen[0] = max(slowest_reopen[0], time.monotonic() - t)
            ops["reopens"] += 1
            last_reopen = now
        if now - last_report >= report_every:
            report(now)
            last_report = now
    report(time.monotonic())
    del store
    return reports, True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--pods", type=int, default=5000)
    parser.add_argument("--reopen-every", type=float, default=30, help="seconds; 0: never")
    parser.add_argument("--report-every", type=float, default=30)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="qv-soak-")
    try:
        reports, ok = soak(args.minutes, args.pods, args.reopen_every, args.report_every, os.path.join(root, "store"))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    # The first fifth warms up (the store fills, caches and memtables grow to their size).
    settled = [r for r in reports if r[0] >= reports[-1][0] / 5] or reports
    first, last = settled[0], settled[-1]
    print(f"after warm-up: RSS {first[1]:.1f} -> {last[1]:.1f} MB (largest {max(r[1] for r in settled):.1f}), "
          f"open files {first[2]} -> {last[2]} (largest {max(r[2] for r in settled)}), "
          f"threads {first[3]} -> {last[3]} (largest {max(r[3] for r in settled)})")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
