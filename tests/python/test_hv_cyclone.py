"""Cyclone: periods, powers, display texts, equality and messages."""
import pytest

from hvtest import panics
from quorvane_rs import hv

ZERO = (hv.d0(), hv.p0())
SEED = (hv.Domain("cyc"), hv.Pod("p"))


@pytest.mark.parametrize("model, period", [(1, 1), (1, 2), (1, 4), (1, 256), (2, 512), (5, 65536)])
def test_accepted_periods_return_to_identity(model, period):
    c = hv.Cyclone(model, SEED, period)
    assert c.period() == period and c.model() == model
    assert hv.is_identity(c.power(period))
    assert hv.is_identity(c) == (period == 1)
    assert c.power(1).equal(c) and c.power(1).period() == period


def test_half_period_squares_to_identity():
    c = hv.Cyclone(1, SEED, 4)
    assert not hv.is_identity(c.power(2))
    assert hv.is_identity(hv.bind(c.power(2), c.power(2)))


@pytest.mark.parametrize("model, period, text", [
    (1, 0, "InvalidArgument: period==0"),
    (1, 3, "InvalidArgument: impossible periodic vector"),
    (1, 6, "InvalidArgument: impossible periodic vector"),
    (1, 512, "InvalidArgument: impossible periodic vector"),
    (2, 2048, "InvalidArgument: impossible periodic vector"),
])
def test_refused_periods(model, period, text):
    with pytest.raises(ValueError) as info:
        hv.Cyclone(model, SEED, period)
    assert str(info.value) == text


@pytest.mark.parametrize("args, error, text, note", [
    ((1, SEED, -1), OverflowError, None, "while processing 'period'"),
    ((1, SEED, 2**64), OverflowError, None, "while processing 'period'"),
    ((1, SEED, "4"), TypeError, None, "while processing 'period'"),
    (("1", SEED, 4), TypeError, None, "while processing 'model'"),
    ((2**31, SEED, 4), OverflowError, None, "while processing 'model'"),
    ((0, SEED, 4), ValueError, "invalid model: 0", None),
    ((6, SEED, -1), OverflowError, None, "while processing 'period'"),  # period before the model check
    ((0, "bad", 4), ValueError, "invalid model: 0", None),  # model before the seed
    ((1, "bad", 4), ValueError, "expected a Seed128 or (domain, pod) tuple", None),
])
def test_argument_errors(args, error, text, note):
    with pytest.raises(error) as info:
        hv.Cyclone(*args)
    if text is not None:
        assert str(info.value) == text
    assert getattr(info.value, "__notes__", [None]) == [note]


def test_power_zero_is_identity_with_period_zero():
    z = hv.Cyclone(1, SEED, 8).power(0)
    assert type(z) is hv.Cyclone and z.period() == 0 and hv.is_identity(z)
    assert (z.pod().word(), z.domain().name()) == ("p", "cyc")


def test_zero_denominator_stops():
    with panics("hv::Exponent::new: zero denominator"):
        hv.Cyclone(1, SEED, 4).power(1, 0)


@pytest.mark.parametrize("seed, exponent, text", [
    (ZERO, 1, "\U0001f300(p=4, sawtooth)"),
    (ZERO, 3, "\U0001f300(p=4, sawtooth, exp=3)"),
    (SEED, 1, "\U0001f300(p=4)"),
    (SEED, 3, "\U0001f300(p=4, exp=3)"),
])
def test_display(seed, exponent, text):
    c = hv.Cyclone(1, seed, 4).power(exponent)
    assert c.string() == text and str(c) == text


def test_display_of_fraction():
    assert str(hv.Cyclone(1, SEED, 4).power(1, 2)) == "\U0001f300(p=4, exp=1/2)"


def test_equal_lazy():
    a, b = hv.Cyclone(1, SEED, 4), hv.Cyclone(1, SEED, 4)
    assert a.equal_lazy(b)
    assert not a.equal_lazy(hv.Cyclone(1, SEED, 8))
    assert a.equal(b) and a.stable_hash() == b.stable_hash()


def test_message_round_trip():
    c = hv.Cyclone(2, SEED, 16).power(3)
    back = hv.from_proto_bytes(c.proto_bytes())
    assert type(back) is hv.Cyclone
    assert (back.period(), back.exponent()) == (16, (3, 1))
    assert back.equal(c)


def test_message_of_zero_power_is_the_bare_identity():
    z = hv.Cyclone(1, SEED, 8).power(0)
    back = hv.from_proto_bytes(z.proto_bytes())
    assert type(back) is hv.SparseSegmented
    assert hv.is_identity(back)
