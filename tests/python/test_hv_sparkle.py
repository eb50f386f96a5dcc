"""Sparkle: the constructor and the static constructors."""
import enum

import pytest

from quorvane_rs import hv

from hvtest import D, panics


class Prewired(enum.IntEnum):
    STEP = 11


class TestConstructors:
    def test_forms_agree(self):
        a = hv.Sparkle(1, "d", "w")
        b = hv.Sparkle.from_domain_pod(1, "d", "w")
        c = hv.Sparkle.from_word(1, "d", "w")
        assert a.equal_lazy(b) and a.equal_lazy(c)
        assert a.stable_hash() == b.stable_hash() == c.stable_hash()
        assert hv.Sparkle.from_seed(1, "d", 5).equal_lazy(hv.Sparkle(1, "d", 5))
        assert hv.Sparkle.from_seed(1, "d", 2**64 - 1).pod().seed() == 2**64 - 1
        assert hv.Sparkle(1, D, Prewired.STEP).equal_lazy(hv.Sparkle.from_prewired(1, D, 11))

    def test_content_is_deterministic(self):
        a = hv.Sparkle(1, "d", "p").core().offsets()
        assert len(a) == 256 and a == hv.Sparkle(1, "d", "p").core().offsets()
        assert a != hv.Sparkle(1, "d", "q").core().offsets()

    @pytest.mark.parametrize("call, exc, text", [
        (lambda: hv.Sparkle(0, "d", "p"), ValueError, "invalid model: 0"),
        (lambda: hv.Sparkle.identity(6), ValueError, "invalid model: 6"),
        (lambda: hv.Sparkle(1, 2.5, "p"), ValueError,
         "expected a Domain, (DomainPrefix, str) tuple, int, or str for domain argument"),
        (lambda: hv.Sparkle(1, "d", 2.5), ValueError, "expected a Pod, Prewired enum, int, or str for pod argument"),
        (lambda: hv.Sparkle.from_seed(1, "d", -1), OverflowError, None),
        (lambda: hv.Sparkle.from_seed(0, 2.5, -1), OverflowError, None),
        (lambda: hv.Sparkle.from_seed(0, 2.5, 1), ValueError, "invalid model: 0"),
        (lambda: hv.Sparkle.from_seed(1, 2.5, 1), ValueError, "expected a Domain"),
        (lambda: hv.Sparkle.from_word(1, "d", 5), TypeError, "'int' object is not an instance of 'str'"),
        (lambda: hv.Sparkle.from_prewired(1, "d", 12), ValueError, "invalid prewired: 12"),
        (lambda: hv.Sparkle.from_prewired(1, "d", -1), ValueError, "invalid prewired: -1"),
        (lambda: hv.Sparkle.from_prewired(0, "d", 12), ValueError, "invalid model: 0"),
        (lambda: hv.Sparkle(1, "d"), TypeError, "Sparkle.__new__() missing 1 required positional argument: 'pod'"),
        (lambda: hv.Sparkle.from_seed(1, "d"), TypeError, "Sparkle.from_seed() missing"),
    ])
    def test_errors(self, call, exc, text):
        with pytest.raises(exc) as info:
            call()
        if text:
            assert str(info.value).startswith(text)

    @pytest.mark.parametrize("pw", [0, 11, 16, 17])
    def test_valid_prewired(self, pw):
        assert hv.Sparkle.from_prewired(1, "d", pw).pod().prewired() == pw

    def test_identity(self):
        for m in range(1, 6):
            i = hv.Sparkle.identity(m)
            assert i.core().is_identity() and i.pod().seed() == 0 and i.exponent() == (1, 1)
        assert str(hv.Sparkle.identity(1)) == "\u2728:IDENT"
        assert hv.Sparkle.identity(1).equal(hv.SparseSegmented.identity(1))


class TestRandom:
    def test_draws_one_step_per_call(self):
        so = hv.SparseOperation(2, 7, 9)
        ref = hv.SparseOperation(2, 7, 9)
        a = hv.Sparkle.random(D, so)
        b = hv.Sparkle.random(D, so)
        assert a.pod().seed() == ref.uint64() and b.pod().seed() == ref.uint64()
        assert a.model() == 2
        assert a.equal_lazy(hv.Sparkle.from_seed(2, D, a.pod().seed()))

    def test_failures_leave_the_generator(self):
        so = hv.SparseOperation(1, 7, 9)
        ref = hv.SparseOperation(1, 7, 9)
        with pytest.raises(ValueError):
            hv.Sparkle.random(2.5, so)
        with pytest.raises(TypeError) as info:
            hv.Sparkle.random(D, 5)
        assert info.value.__notes__ == ["while processing 'so'"]
        assert so.uint64() == ref.uint64()


class TestDisplay:
    @pytest.mark.parametrize("value, text", [
        (hv.Sparkle(1, "", "cat"), "\u2728:\U0001f331cat"),
        (hv.Sparkle(1, "animals", "cat"), "\u2728:\U0001f517animals,\U0001f331cat"),
        (hv.Sparkle(1, "", "cat").power(3), "\u2728:\U0001f331cat\U0001f4aa3"),
        (hv.Sparkle(1, "animals", "cat").power(1, 2), "\u2728:\U0001f517animals,\U0001f331cat,\U0001f4aa1/2"),
        (hv.Sparkle(1, "", 0), "\u2728:IDENT"),
    ])
    def test_display(self, value, text):
        assert str(value) == text and value.string() == text
