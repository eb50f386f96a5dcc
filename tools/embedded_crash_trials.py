"""Kill-9 trials of the embedded store: a child process writes chunks through `Embedded` and
prints each write before it starts and once it is acknowledged (stdout flushed each time); the
parent kills it with SIGKILL at a random moment, reopens the folder and checks that the open
succeeds and that every acknowledged write is there: each pod holds the note of its last
acknowledged put, or of a put or delete the child had started after it (the one in flight when
it died), and an acknowledged delete reads as absent unless a later put was started.

The writes mix new chunks, rewrites of earlier pods and deletes; every few writes a note is
large (tens of KB), so the memtables fill, rotate and flush, the journal is sealed and
retired, and the store's background compaction (every second) and the database's own run while
the child is killed. One folder serves `--reset-every` trials in a row, so later trials reopen a
store that earlier kills left behind; then it starts afresh.

    .venv/bin/python tools/embedded_crash_trials.py [--trials=1000] [--max-run=3.0]
                     [--reset-every=50] [--seed=1] [--big-note-kb=64]

A kill that lands while the child is still creating a new store (before its constructor
returned, so before any write) is counted apart and the folder started afresh: a folder whose
creation was cut before the store's record was written is refused on reopening, by design.

The store's sizes are its defaults (64 MiB memtables, journals sealed at 64 MB), so how often
the kills land across a journal seal, a flush or a compaction depends on the bytes written per
folder: `--big-note-kb` and `--reset-every` raise it; the summary counts the journal seals and
the most tables a folder held.

Prints the trials, the writes acknowledged, the writes checked (pods checked, summed over
trials) and the writes lost (must be 0), and every failed open. Exit status 1 when a write was
lost, an open failed or a child ended other than by the kill."""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

DOMAIN = "crash"
MODEL = 1
# The mean size of the large notes (every 7th), in KB; the children read it from the parent.
BIG_NOTE_KB = int(os.environ.get("CRASH_BIG_NOTE_KB", "64"))


def note_of(pod, version):
    """The note of `pod` at `version`: its name and version, then a filler whose length the pair
    decides (every 7th a large one)."""
    rng = random.Random(pod * 1_000_003 + version)
    big = BIG_NOTE_KB * 1024
    size = rng.randrange(big // 3, big * 5 // 3) if rng.randrange(7) == 0 else rng.randrange(0, 200)
    return f"{pod}:{version}:" + rng.randbytes(size // 2).hex()


def child(folder, seed):
    """Writes until killed. Lines: "try put POD VER", "try del POD", then "ack" once the call
    returned. Learns the pods already in the store from the parent (argument seed only varies the
    mix)."""
    from quorvane_rs import hv, memory
    store = memory.Embedded(MODEL, folder, gc_interval_secs=1)
    rng = random.Random(seed)
    out = sys.stdout
    out.write("opened\n")
    out.flush()
    next_pod = int(os.environ.get("CRASH_NEXT_POD", "0"))
    live = read_live_pods(os.environ["CRASH_LIVE_FILE"])
    versions = {}
    while True:
        r = rng.random()
        if live and r < 0.1:
            pod = live.pop(rng.randrange(len(live)))
            out.write(f"try del {pod}\n")
            out.flush()
            store.delete(DOMAIN, f"p{pod}")
        else:
            if live and r < 0.3:
                pod = rng.choice(live)
            else:
                pod = next_pod
                next_pod += 1
                live.append(pod)
            version = versions.get(pod, rng.randrange(1 << 20)) + 1
            versions[pod] = version
            out.write(f"try put {pod} {version}\n")
            out.flush()
            store.put(memory.Chunk(hv.Sparkle(MODEL, DOMAIN, f"p{pod}"), note_of(pod, version)))
        out.write("ack\n")
        out.flush()


class Model:
    """What the store may hold per pod: the acknowledged state, and the states started after it."""

    def __init__(self):
        self.acked = {}      # pod -> note (None: deleted)
        self.pending = {}    # pod -> notes started but not acknowledged since the last ack

    def started(self, pod, note):
        self.pending.setdefault(pod, []).append(note)

    def acknowledged(self, pod, note):
        self.acked[pod] = note
        self.pending.pop(pod, None)

    def allowed(self, pod):
        return [self.acked[pod]] + self.pending.get(pod, []) if pod in self.acked else [None] + self.pending.get(pod, [])

    def pods(self):
        return set(self.acked) | set(self.pending)


def write_live_pods(path, live):
    """Hands the live pods to a child through a file: a folder that has lived through many trials
    holds tens of thousands of them, more than one environment variable or argument may carry."""
    with open(path, "w") as f:
        f.write(",".join(map(str, live)))


def read_live_pods(path):
    with open(path) as f:
        return [int(p) for p in f.read().split(",") if p]


def read_lines(stream, sink):
    for line in stream:
        sink.append(line)


def run_trial(folder, model, next_pod, max_run, rng, script, verbose):
    """One child run killed at a random moment; applies its complete lines to `model`. Returns
    (acknowledged writes, next pod number)."""
    live = [p for p in model.acked if model.acked[p] is not None]
    live_file = folder.rstrip(os.sep) + ".live"
    write_live_pods(live_file, live)
    env = dict(os.environ, CRASH_NEXT_POD=str(next_pod), CRASH_LIVE_FILE=live_file)
    proc = subprocess.Popen([sys.executable, script, "--child", folder, str(rng.randrange(1 << 30))],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    lines, errors = [], []
    readers = [threading.Thread(target=read_lines, args=(proc.stdout, lines)),
               threading.Thread(target=read_lines, args=(proc.stderr, errors))]
    for t in readers:
        t.start()
    deadline = time.monotonic() + rng.uniform(0.0, max_run)
    while time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.005)
    if proc.poll() is None:
        proc.send_signal(signal.SIGKILL)
    proc.wait()
    os.remove(live_file)
    for t in readers:
        t.join()
    acks = 0
    current = None
    opened = False
    for line in lines:
        if not line.endswith("\n"):
            break  # cut by the kill
        words = line.split()
        if words[0] == "opened":
            opened = True
        elif words[0] == "try":
            if words[1] == "put":
                pod, note = int(words[2]), note_of(int(words[2]), int(words[3]))
                next_pod = max(next_pod, pod + 1)
            else:
                pod, note = int(words[2]), None
            model.started(pod, note)
            current = (pod, note)
        elif words[0] == "ack":
            model.acknowledged(*current)
            acks += 1
            current = None
    died_early = proc.returncode != -signal.SIGKILL
    if died_early and verbose:
        print(f"child ended on its own (status {proc.returncode}): {''.join(errors)[-2000:]}", flush=True)
    return acks, next_pod, died_early, opened


def open_quietly(memory, folder):
    """The store in `folder` without background compaction, its warning line about that kept
    off standard error."""
    sys.stderr.flush()
    saved = os.dup(2)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 2)
            return memory.Embedded(MODEL, folder, gc_interval_secs=0)
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def engine_files(folder):
    """(highest journal number, table files) in the store's folder: how many times its journal
    was sealed, and how many tables its flushes and compactions have left."""
    journals = [int(f[:-4]) for f in os.listdir(folder) if f.endswith(".jnl") and f[:-4].isdigit()]
    tables = 0
    for keyspace in os.listdir(os.path.join(folder, "keyspaces")):
        tables_dir = os.path.join(folder, "keyspaces", keyspace, "tables")
        if os.path.isdir(tables_dir):
            tables += len(os.listdir(tables_dir))
    return max(journals, default=0), tables


def check(folder, model):
    """Reopens the store and compares each pod with the model; returns (pods checked, lost writes
    as texts) or raises the open's error. What was read becomes the model's acknowledged state,
    so the next trial starts from it."""
    from quorvane_rs import memory
    store = open_quietly(memory, folder)
    lost = []
    checked = 0
    for pod in sorted(model.pods()):
        note = store.note(DOMAIN, f"p{pod}")
        if note is None and store.exists(DOMAIN, f"p{pod}"):
            note = ""  # no note written here is empty: a chunk that lost its note
        if pod in model.acked:
            checked += 1
        if note not in model.allowed(pod):
            acked = model.acked.get(pod) or "absent"
            lost.append(f"p{pod}: found {(note or 'absent')[:40]!r}, acknowledged {acked[:40]!r}")
        model.acknowledged(pod, note)
    del store
    return checked, lost


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--trials", type=int, default=1000)
    parser.add_argument("--max-run", type=float, default=3.0, help="longest child run before its kill, seconds")
    parser.add_argument("--reset-every", type=int, default=50)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--folder", help="parent of the trial folders (default: a temporary folder)")
    parser.add_argument("--big-note-kb", type=int, default=BIG_NOTE_KB,
                        help="mean size of every 7th note: larger notes fill memtables and journals sooner")
    args = parser.parse_args()
    set_big_note_kb(args.big_note_kb)
    totals = run_trials(args.trials, args.max_run, args.reset_every, args.seed, args.folder, verbose=True)
    print(f"trials {totals['trials']}  writes acknowledged {totals['acked']}  writes checked {totals['checked']}  "
          f"writes lost {totals['lost']}  failed opens {totals['failed_opens']}  children ended on their own "
          f"{totals['died_early']}  kills during a store's creation {totals['creations_cut']}  journal seals "
          f"{totals['journal_seals']}  largest table count {totals['most_tables']}")
    return 1 if totals["lost"] or totals["failed_opens"] or totals["died_early"] else 0


def set_big_note_kb(kb):
    global BIG_NOTE_KB
    BIG_NOTE_KB = kb
    os.environ["CRASH_BIG_NOTE_KB"] = str(kb)


def run_trials(trials, max_run, reset_every, seed, parent=None, verbose=False):
    """Runs the trials; returns their totals (trials, acked, checked, lost, failed_opens,
    died_early, creations_cut) and, under "failures", the texts of the lost writes and failed opens."""
    rng = random.Random(seed)
    root = tempfile.mkdtemp(prefix="qv-crash-", dir=parent)
    script = os.path.abspath(__file__)
    totals = dict(trials=0, acked=0, checked=0, lost=0, failed_opens=0, died_early=0, creations_cut=0,
                  journal_seals=0, most_tables=0, failures=[])
    seals_before = 0  # the journal seals of the folders already left behind
    folder, model, next_pod = None, None, 0
    started = time.monotonic()
    try:
        for trial in range(trials):
            if trial % reset_every == 0:
                seals_before = totals["journal_seals"]
                if folder:
                    shutil.rmtree(folder, ignore_errors=True)
                folder = os.path.join(root, f"store{trial // reset_every}")
                model, next_pod = Model(), 0
            fresh = not os.path.exists(folder)
            acks, next_pod, died_early, opened = run_trial(folder, model, next_pod, max_run, rng, script, verbose)
            totals["trials"] += 1
            totals["acked"] += acks
            totals["died_early"] += died_early
            if fresh and not opened:
                # Killed while creating the store: nothing was acknowledged, and a folder whose
                # creation was cut before its bootstrap record is refused by design; start again.
                totals["creations_cut"] += 1
                shutil.rmtree(folder, ignore_errors=True)
                continue
            try:
                checked, lost = check(folder, model)
            except Exception as e:  # the open failed: counted, and the next trial starts afresh
                totals["failed_opens"] += 1
                totals["failures"].append(f"trial {trial}: open failed: {e!r}")
                if verbose:
                    print(totals["failures"][-1], flush=True)
                saved = folder + f"-failed-{trial}"
                shutil.move(folder, saved)
                folder = os.path.join(root, f"store-after-{trial}")
                model, next_pod = Model(), 0
                continue
            totals["checked"] += checked
            totals["lost"] += len(lost)
            seals, tables = engine_files(folder)
            totals["journal_seals"] = max(totals["journal_seals"], seals_before + seals)
            totals["most_tables"] = max(totals["most_tables"], tables)
            for text in lost:
                totals["failures"].append(f"trial {trial}: lost {text}")
                if verbose:
                    print(totals["failures"][-1], flush=True)
            if verbose and (trial + 1) % 50 == 0:
                print(f"  {trial + 1} trials, {totals['acked']} acknowledged, {totals['checked']} checked, "
                      f"{totals['lost']} lost, {totals['journal_seals']} journal seals, {tables} tables now, "
                      f"{time.monotonic() - started:.0f} s", flush=True)
    finally:
        if parent is None and not totals["failures"]:
            shutil.rmtree(root, ignore_errors=True)
        elif totals["failures"] and verbose:
            print(f"folders kept in {root}")
    return totals


if __name__ == "__main__":
    sys.exit(main())
