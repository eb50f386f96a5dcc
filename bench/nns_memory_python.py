"""The memory a near-neighbour search takes, from Python, each case in a fresh interpreter so that
one case's peak does not hide another's (resident set sizes in MiB):

- note: one `first_picked(nns(...))` over an InMemory(1) holding one chunk with a 200 MiB note;
  the resident set before the store was filled, and after the search, the chunk and the store
  are released.
- lazy: eight lazy iterations of that search over one view, each suspended after its first
  chunk (the chunks themselves dropped); the resident set while they are suspended, and after
  they, the view and the store are released.
- chunks-M: `nns(with_chunks(...))` with 20,001 query chunks of model M (the identities of 2,001
  stored chunks and 18,000 others) over an InMemory(M) of 2,001 chunks; how far the search's peak
  rose above the resident set before it, and how many chunks it delivered.

    nns_memory_python.py [case...]      (all cases by default)

Run it against another build (PYTHONPATH) to compare the two."""
import gc
import json
import os
import resource
import subprocess
import sys

MIB = 1 << 20


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / MIB


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def note_store():
    from quorvane_rs import hv, memory

    store = memory.InMemory(1)
    code = hv.Sparkle(1, "notes", "big")
    store.put(memory.Chunk(code, note="n" * (200 * MIB)))
    return store, code


def case_note():
    from quorvane_rs import memory

    before = rss_mib()
    store, code = note_store()
    with store.new_view() as v:
        found = memory.first_picked(v, memory.nns(memory.with_code(code)))
    assert found is not None
    del found, store
    gc.collect()
    return {"before": before, "after release": rss_mib()}


def case_lazy():
    from quorvane_rs import memory

    before = rss_mib()
    store, code = note_store()
    view = store.new_view()
    iterations = [memory.lazy_selector_iter(view, memory.nns(memory.with_code(code))) for _ in range(8)]
    for it in iterations:
        next(it)  # suspended inside the search's delivery; the chunk it gave is dropped at once
    del it
    gc.collect()
    suspended = rss_mib()
    del iterations
    view.discard()
    del view, store
    gc.collect()
    return {"before": before, "8 suspended": suspended, "after release": rss_mib()}


def case_chunks(model):
    from quorvane_rs import hv, memory

    store = memory.InMemory(model)
    stored = [hv.Sparkle(model, "stored", i * 0x9E3779B97F4A7C15 % 2**64) for i in range(1, 2002)]
    for k, s in enumerate(stored):
        store.put(memory.Chunk(s, note=str(k)))
    others = [hv.Sparkle(model, "others", f"q{i}") for i in range(18000)]
    chunks = [memory.Chunk(s) for s in stored + others]
    query = memory.nns(memory.with_chunks(*chunks))
    gc.collect()
    before = rss_mib()
    with store.new_view() as v:
        delivered = sum(1 for _ in memory.lazy_selector_iter(v, query))
    return {"rise of the peak": peak_mib() - before, "delivered": delivered}


CASES = {"note": case_note, "lazy": case_lazy, "chunks-1": lambda: case_chunks(1),
         "chunks-3": lambda: case_chunks(3)}


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        print(json.dumps(CASES[sys.argv[2]]()))
        return
    for name in sys.argv[1:] or CASES:
        out = subprocess.run([sys.executable, __file__, "--child", name], capture_output=True, text=True)
        if out.returncode != 0:
            print(f"  {name:9s} failed: {out.stderr.strip().splitlines()[-1:]}")
            continue
        figures = json.loads(out.stdout)
        print(f"  {name:9s} " + ", ".join(f"{k} {v:.0f}" if isinstance(v, float) else f"{k} {v}"
                                           for k, v in figures.items()))


if __name__ == "__main__":
    main()
