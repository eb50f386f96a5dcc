"""The lazy selector iterator against its eager counterpart, from Python.

Stores N terminal chunks in one domain of an InMemory store and reads them all back three
ways, printing microseconds per chunk and the ratios:
  lazy   list(memory.lazy_selector_iter(view, by_item_domain)): one coroutine switch pair per pick
  eager  store.mem_get(by_item_domain): the whole selection first, each pick re-read by key
  first  memory.first_picked(view, by_item_key) once per chunk: a fresh selection per chunk

    .venv/bin/python bench/lazy_iter_python.py [N]
"""
import sys
import timeit

from quorvane_rs import hv, memory


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    store = memory.InMemory()
    words = [f"w{i}" for i in range(n)]
    for w in words:
        store.put(memory.Chunk(hv.Sparkle(1, "bench", w)))

    def lazy():
        with store.new_view() as v:
            return len(list(memory.lazy_selector_iter(v, memory.by_item_domain("bench"))))

    def eager():
        return len(store.mem_get(memory.by_item_domain("bench")))

    selectors = [memory.by_item_key("bench", w) for w in words]

    def first():
        with store.new_view() as v:
            return sum(1 for s in selectors if memory.first_picked(v, s))

    assert lazy() == eager() == first() == n
    per = {}
    for name, f in (("lazy", lazy), ("eager", eager), ("first", first)):
        per[name] = min(timeit.repeat(f, number=3, repeat=5)) / 3 / n * 1e6
    print(f"{n} chunks, microseconds per chunk")
    for name in ("lazy", "eager", "first"):
        print(f"  {name:6s} {per[name]:7.3f} us   lazy/{name} = {per['lazy'] / per[name]:.2f}x")


if __name__ == "__main__":
    main()
