"""SIGALRM timers shared by the tests whose signal handlers run at a long call's asks for an
interrupt. A handler that acts once disarms the timer before it acts: no later alarm reaches the
call's unwinding or the checks after it, however long they take on a loaded machine. A handler
that acts only while the call is under way tells so by what the module refuses meanwhile, never
by time; a call that ended before an alarm met it is made again with alarms more often, a bounded
number of times, so that the test fails, and says why, on a call that never asks or that drops
what the handler raised, instead of running on."""
import contextlib
import signal

from quorvane_rs import memory

# Calls at most of one test's call, each with alarms twice as frequent as the one before.
TRIES = 6


def intervals(every):
    """The alarm intervals of the tries of a call: `every` seconds, then twice as frequent each
    time, TRIES in all."""
    return [every / 2 ** k for k in range(TRIES)]


def alone(handler):
    """`handler`, doing nothing when it runs within a run of its own: at an ask of a call that run
    makes, or at a step of its Python code, where an alarm that came during a run longer than the
    alarms' interval would otherwise start it again, one run within the other without end."""
    def run(signum, frame):
        outer = frame
        while outer is not None:
            if outer.f_code is run.__code__:
                return
            outer = outer.f_back
        handler(signum, frame)
    return run


@contextlib.contextmanager
def ticking(handler, every, first=None):
    """Runs `handler` at a SIGALRM every `every` seconds (the first after `first`) while the block
    runs, but not within a run of its own (alone); the timer is disarmed and the previous handler
    back once the block ends."""
    previous = signal.signal(signal.SIGALRM, alone(handler))
    try:
        signal.setitimer(signal.ITIMER_REAL, first or every, every)
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@contextlib.contextmanager
def once(action, ready=lambda: True, every=0.001, first=None):
    """While the block runs, a SIGALRM every `every` seconds (the first after `first`) whose
    handler runs `action` once, at the first alarm at which `ready()` holds, with the timer
    disarmed first. An alarm that comes while `ready` or `action` runs (at an ask of a call they
    make) does nothing. Yields a list that holds True once `action` began."""
    acted = []

    def handler(signum, frame):
        if not acted and ready():
            signal.setitimer(signal.ITIMER_REAL, 0)
            acted.append(True)
            action()

    with ticking(handler, every, first):
        yield acted


def raiser(exception):
    """An action that raises `exception` (a class, or an instance)."""
    def act():
        raise exception
    return act


def interrupted(call, ready, raises=KeyboardInterrupt, action=None, every=0.001, first=None, before=None):
    """Makes `call` with a SIGALRM every `every` seconds (the first after `first`) whose handler
    acts once, the timer disarmed first, at the first alarm at which `ready()` tells that the call
    is under way (see in_a_call): it raises `raises`, or runs `action`, which makes it come (lets
    in a pending Ctrl-C, say). A call that ended before that is made again with alarms twice as
    frequent, TRIES calls at most, each after `before()`. Returns the exception that ended the
    call, without its traceback (whose frames would hold what the call used). Fails, saying which,
    when the call returned after the handler acted (an ask dropped what it raised), or when no
    alarm met the call at one of its asks in any try (a call that never asks)."""
    action = action or raiser(raises)
    for interval in intervals(every):
        if before:
            before()
        with once(action, ready, interval, first) as acted:
            try:
                call()
            except raises as e:
                if not acted:
                    raise  # the call's own
                return e.with_traceback(None)
        assert not acted, f"the call returned after the handler acted at one of its asks ({interval * 1e3:.3g} ms alarms)"
    raise AssertionError(f"no alarm met the call at one of its asks in {TRIES} calls, "
                         f"alarms every {every * 1e3:.3g} ms down to {interval * 1e3:.3g} ms")


BORROWED = ("Already borrowed", "Already mutably borrowed")


def in_a_call(claim, free=()):
    """Whether a call is under way, a handler running at one of its asks: `claim` uses an object
    the call holds in a way the module refuses while the call holds it, and that changes nothing
    once the call returned. A read of an object the call holds for itself (`repr` of an iterator
    whose step runs, a Lisp environment's `model`) is refused with "Already mutably borrowed" and
    answers once the call returned; a call that would hold for itself an object the call reads is
    refused with "Already borrowed", and once the call returned fails with one of `free` on an
    argument it checks after the borrow, before it changes anything (the claims below)."""
    try:
        claim()
    except RuntimeError as e:
        assert str(e) in BORROWED, str(e)
        return True
    except free:
        pass
    return False


def selector_read(selector):
    """Whether a call under way reads `selector` (mem_get, first_picked): a factory that would
    take it checks its other arguments after the selector's borrow, before it takes anything."""
    return in_a_call(lambda: memory.range_sel(selector, None, 0), free=TypeError)


def store_read(store):
    """Whether a call under way reads `store` (a training): `put` borrows the store before it
    looks at the chunk."""
    return in_a_call(lambda: store.put(None), free=TypeError)


def view_read(view):
    """Whether a call under way reads the mutable `view` (a scan, the loading of a learner pool):
    `delete` borrows the view before it looks at the key."""
    return in_a_call(lambda: view.delete(None), free=TypeError)
