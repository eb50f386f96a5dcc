"""A signal handler may search (a progress or watchdog handler, say) while the search it
interrupted waits at one of its asks for an interrupt, on the same thread. During mem_get,
first_picked and a lazy step, in both stores, the interrupted search and every search the handler
runs (over the same store and a larger one, eagerly, through first_picked, lazily, and in a Lisp
environment) answer exactly what they answer alone."""
import contextlib

import pytest

from quorvane_rs import hv, memory
from quorvane_rs.lisp import LispEnv

from alarms import in_a_call, selector_read, ticking
from memtest import on_other_thread

# Words of the store searched and of the larger one. The embedded store writes far more slowly.
WORDS = {"InMemory": (1000, 2000), "Embedded": (60, 120)}
QUERY_CHUNKS = 100  # some 400 asks for an interrupt in one search
ALARM_EVERY = 0.0002  # seconds
ENOUGH_RUNS = 20  # nested searches after which no more outer rounds are needed
MOST_RUNS = 60  # nested searches in one test at most, however fast the alarms come
MOST_ROUNDS = 1000  # outer rounds at most, however few alarms a round meets on a fast machine


def fill(store, words):
    for i in range(words):
        store.put(memory.Chunk(hv.Sparkle(1, "w", f"w{i}"), note=f"w{i}"))
    return store


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """The store searched and a larger one, of each kind, and a Lisp environment holding a list."""
    made = {"InMemory": tuple(fill(memory.InMemory(), n) for n in WORDS["InMemory"])}
    folder = tmp_path_factory.mktemp("handler_searches")
    made["Embedded"] = tuple(fill(memory.Embedded(1, str(folder / f"{n}"), 0), n) for n in WORDS["Embedded"])
    env = LispEnv()
    assert env.eval("(DEFINE KEPT (QUOTE (A B C)))") == "NIL"
    return made, env


def nns(words, query_chunks, step):
    return memory.nns(memory.with_chunks(
        *[memory.Chunk(hv.Sparkle(1, "w", f"w{i * step % words}")) for i in range(query_chunks)]))


@contextlib.contextmanager
def under_way(handler, probe):
    """Tells `handler` (if any) for the length of the block how to see that the call is under way."""
    if handler is None:
        yield
        return
    handler.probe = probe
    try:
        yield
    finally:
        handler.probe = None


# The three calls, each with what it answers; `handler`, which runs at the alarms, is told how to
# see each under way.
def by_mem_get(store, selector, handler=None):
    with under_way(handler, lambda: selector_read(selector)):
        return [c.note for c in store.mem_get(selector)]


def by_first_picked(store, selector, handler=None):
    with store.new_view() as v, under_way(handler, lambda: selector_read(selector)):
        return memory.first_picked(v, selector).note


def by_lazy_steps(store, selector, handler=None):
    with store.new_view() as v:
        it = memory.lazy_selector_iter(v, selector)
        with under_way(handler, lambda: in_a_call(lambda: repr(it))):
            return [(c.note, e.idx, e.weight) for c, e in it]


CALLS = {"mem_get": by_mem_get, "first_picked": by_first_picked, "lazy step": by_lazy_steps}


class Handler:
    """Runs the nested searches in turn, one per alarm that comes at an ask of the outer call (none
    from the asks of its own searches, see alarms.ticking, nor between two calls); keeps every
    answer that is not the one given alone."""

    def __init__(self, nested, alone):
        self.nested, self.alone = nested, alone
        self.runs, self.wrong, self.probe = 0, [], None

    def __call__(self, signum, frame):
        if self.probe is None or self.runs >= MOST_RUNS or not self.probe():
            return
        k = self.runs % len(self.nested)
        got = self.nested[k][1]()
        if got != self.alone[k]:
            self.wrong.append((self.nested[k][0], got, self.alone[k]))
        self.runs += 1


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("kind", ["InMemory", "Embedded"])
def test_searches_of_a_signal_handler_answer_as_alone(stores, kind, call):
    (store, larger), env = stores[0][kind], stores[1]
    words, more = WORDS[kind]
    nested = [
        ("same store", lambda: by_mem_get(store, nns(words, 2, 11))),
        ("larger store", lambda: by_mem_get(larger, nns(more, 2, 13))),
        ("larger store, first_picked", lambda: by_first_picked(larger, nns(more, 3, 17))),
        ("larger store, lazy steps", lambda: by_lazy_steps(larger, nns(more, 2, 19))),
        ("Lisp", lambda: env.eval("(CAR (KEPT))")),
    ]
    run = CALLS[call]
    outer = lambda handler=None: run(store, nns(words, QUERY_CHUNKS, 7), handler)  # noqa: E731
    # An in-process store is answered alone on another thread, whose kept counts are its own:
    # this thread's then have only the room of an earlier count, which a count of the larger
    # store nested in one of the store must grow.
    answers = []
    alone = lambda: answers.extend([outer()] + [search() for _, search in nested])  # noqa: E731
    if kind == "InMemory":
        assert on_other_thread(alone) is None
    else:
        alone()
    want, nested_alone = answers[0], answers[1:]
    assert len(want) >= 60 if call != "first_picked" else want
    assert all(nested_alone) and nested_alone[-1] == "A"

    # Rounds until the handler ran enough, however many alarms one round meets: the alarms go on
    # across the rounds, so that some come during a call however short the calls are.
    handler = Handler(nested, nested_alone)
    with ticking(handler, ALARM_EVERY):
        for _ in range(MOST_ROUNDS):
            got = outer(handler)
            if got != want or handler.runs >= ENOUGH_RUNS:
                break
    assert got == want
    assert handler.wrong == []
    assert handler.runs >= ENOUGH_RUNS
