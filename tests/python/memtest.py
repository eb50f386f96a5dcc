"""Helpers shared by the memory test files."""
import contextlib
import gc
import sys
import threading

from quorvane_rs import hv

from alarms import TRIES, intervals, once

ITEMS, ID_BAND, SEMANTIC_BAND = b"8m", b"8i", b"8I"  # key prefixes of model 1


def spark(pod, domain="d", model=1):
    return hv.Sparkle(model, domain, pod)


def on_other_thread(call):
    """Runs `call` on a new thread; returns what it raised (None when it raised nothing).
    Garbage of earlier work is collected first, here: a collection that the new thread set off
    would drop thread-bound objects of this one there."""
    out = []
    gc.collect()

    def run():
        try:
            call()
            out.append(None)
        except BaseException as e:  # noqa: B036 - a stop is a BaseException
            out.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return out[0]


@contextlib.contextmanager
def unraisable_reports():
    """The reports of the interpreter's unraisable-error hook while the block runs."""
    reports = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda u: reports.append(f"{type(u.exc_value).__name__}: {u.exc_value}")
    try:
        yield reports
    finally:
        sys.unraisablehook = previous


def assert_stopped(err, text):
    """`err` is the module's exception for a stopped operation, carrying `text`."""
    assert type(err).__name__ == "PanicException", repr(err)
    assert not isinstance(err, Exception)
    assert text in str(err), str(err)


def clear_acting_once(store, refill, watch, action, every=0.001):
    """Clears the embedded `store` with a SIGALRM every `every` seconds whose handler runs
    `action(probe)` once, the alarm disarmed first, at the first ask of the clear at which
    `watch(probe)()` holds: `probe` is a read view opened before the clear, which shows it part
    way, and `watch` makes the check from it before the clear starts. A clear that went through
    the moment between two alarms (on a fast machine) is run again after `refill()`, the alarms
    twice as frequent, TRIES clears at most. Returns the KeyboardInterrupt that ended the clear,
    or None."""
    for attempt, interval in enumerate(intervals(every)):
        if attempt:
            refill()
        probe = store.new_view()
        interrupt = None
        try:
            with once(lambda: action(probe), ready=watch(probe), every=interval) as acted:
                try:
                    store.clear()
                except KeyboardInterrupt as e:
                    interrupt = e.with_traceback(None)  # whose frames would hold the store
        finally:
            probe.discard()
        if acted:
            return interrupt
    raise AssertionError(f"the handler never acted during the clear in {TRIES} clears")


def xxh64(data, seed=0):
    """XXH64, written from the published algorithm: the independent check of store_id."""
    p1, p2, p3, p4, p5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9,
                          0x85EBCA77C2B2AE63, 0x27D4EB2F165667C5)
    m = (1 << 64) - 1

    def rotl(x, r):
        return ((x << r) | (x >> (64 - r))) & m

    def rnd(acc, lane):
        return (rotl((acc + lane * p2) & m, 31) * p1) & m

    def le(i, n):
        return int.from_bytes(data[i:i + n], "little")

    n, i = len(data), 0
    if n >= 32:
        v = [(seed + p1 + p2) & m, (seed + p2) & m, seed, (seed - p1) & m]
        while i + 32 <= n:
            v = [rnd(v[k], le(i + 8 * k, 8)) for k in range(4)]
            i += 32
        h = (rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18)) & m
        for x in v:
            h = ((h ^ rnd(0, x)) * p1 + p4) & m
    else:
        h = (seed + p5) & m
    h = (h + n) & m
    while i + 8 <= n:
        h = (rotl(h ^ rnd(0, le(i, 8)), 27) * p1 + p4) & m
        i += 8
    if i + 4 <= n:
        h = (rotl(h ^ (le(i, 4) * p1 & m), 23) * p2 + p3) & m
        i += 4
    while i < n:
        h = (rotl(h ^ (data[i] * p5 & m), 11) * p1) & m
        i += 1
    h = ((h ^ (h >> 33)) * p2) & m
    h = ((h ^ (h >> 29)) * p3) & m
    return h ^ (h >> 32)


def assert_arg_error(info, name):
    """The frame's argument error: the converter's exception noting the parameter's name."""
    assert getattr(info.value, "__notes__", None) == [f"while processing '{name}'"], repr(info.value)


TAKEN = "Selector already consumed (passed to nns or similar)"
DOMAIN_ERROR = "expected a Domain, (DomainPrefix, str) tuple, int, or str for domain argument"
POD_ERROR = "expected a Pod, Prewired enum, int, or str for pod argument"


def sel():
    """A fresh selector to hand to a factory."""
    from quorvane_rs import memory
    return memory.by_item_domain("d")


def usable(s):
    """Whether selector `s` can still be taken (finding out takes it)."""
    from quorvane_rs import memory
    try:
        memory.nns(s)
        return True
    except ValueError as e:
        assert str(e) == TAKEN
        return False
