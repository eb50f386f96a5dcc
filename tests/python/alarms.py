"""SIGALRM timers shared by the tests whose signal handlers run at a long call's asks for an
interrupt. A handler that acts once disarms the timer before it acts: no later alarm reaches the
call's unwinding or the checks after it, however long they take on a loaded machine. A handler
that acts only once `ready()` holds keeps the alarms coming until then, so the call must be under
way when it acts, however fast or slow the machine."""
import contextlib
import signal

import pytest


@contextlib.contextmanager
def ticking(handler, every, first=None):
    """Runs `handler` at a SIGALRM every `every` seconds (the first after `first`) while the block
    runs; the timer is disarmed and the previous handler back once the block ends."""
    previous = signal.signal(signal.SIGALRM, handler)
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
    acted, busy = [], []

    def handler(signum, frame):
        if acted or busy:
            return
        busy.append(True)
        try:
            if ready():
                signal.setitimer(signal.ITIMER_REAL, 0)
                acted.append(True)
                action()
        finally:
            busy.clear()

    with ticking(handler, every, first):
        yield acted


def raiser(exception):
    """An action that raises `exception`."""
    def act():
        raise exception
    return act


def interrupted(call, ready=lambda: True, every=0.001, first=None):
    """Calls `call` over and over until an alarm's handler raises KeyboardInterrupt, at the first
    alarm at which `ready()` holds: a call that ends before an alarm came is made again. The
    timer is off before the pytest.raises block closes; returns its ExceptionInfo."""
    with pytest.raises(KeyboardInterrupt) as info:
        with once(raiser(KeyboardInterrupt), ready, every, first):
            while True:
                call()
    return info


def in_a_call(read):
    """Whether a call is under way, a handler running at one of its asks: `read` (`repr` of an
    iterator whose step runs, a Lisp environment's `model`) is refused while the call holds its
    object, and answers once it returned."""
    try:
        read()
        return False
    except RuntimeError as e:
        assert str(e) == "Already mutably borrowed", str(e)
        return True
