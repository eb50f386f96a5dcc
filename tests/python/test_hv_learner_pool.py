"""LearnerPool: construction, init and hydrate, bundle and the circle reads, messages, the
loader's failures and re-entrant calls from the loader."""
import math

import pytest

from hvtest import panics
from quorvane_rs import hv


def sparkle(word, model=1):
    return hv.Sparkle(model, "d", word)


def poisson_tail():
    """P(X >= k) for X ~ Poisson(1), k = 0..32, by the same double-precision recurrence."""
    tail, q = [1.0], math.exp(-1)
    for k in range(32):
        tail.append(tail[-1] - q)
        q /= k + 1
    return tail


def reference_base_tau(total):
    tail = poisson_tail()
    return next((k for k in range(1, 33) if tail[k] * total <= 1), 33)


def pool(total=8, model=1):
    return hv.LearnerPool(model, "pool", total)


class TestConstruction:
    def test_new_pool_is_uninitialised(self):
        p = pool()
        assert (p.initialized(), p.member_iter(), p.model(), p.total()) == (False, [], 1, 8)
        assert p.member_domain().name() == "pool"
        assert repr(p) == str(p) == "LearnerPool{\U0001f517pool,total=8}"
        for call in (p.load, lambda: p.count(sparkle("a"), sparkle("b")), lambda: p.support(sparkle("a"), sparkle("b")),
                     lambda: p.read_members(sparkle("a")), lambda: p.bundle(sparkle("a"), sparkle("b"))):
            with panics("LearnerPool not initialized?"):
                call()

    @pytest.mark.parametrize("args, error, text, note", [
        ((9, "pool", 4), ValueError, "invalid model: 9", None),
        ((1, "pool", 2**32), OverflowError, "out of range integral type conversion attempted", "while processing 'total'"),
        ((1, "pool", -1), OverflowError, None, "while processing 'total'"),
        (("1", "pool", 4), TypeError, None, "while processing 'model'"),
        ((9, 1.5, 2**32), OverflowError, None, "while processing 'total'"),  # total before the model check
        ((1, 1.5, 4), ValueError, "expected a Domain, (DomainPrefix, str) tuple, int, or str for domain argument", None),
    ])
    def test_errors(self, args, error, text, note):
        with pytest.raises(error) as info:
            hv.LearnerPool(*args)
        if text is not None:
            assert str(info.value) == text
        assert getattr(info.value, "__notes__", [None]) == [note]

    def test_zero_members_stops(self):
        with panics("zero-member pool?"):
            hv.LearnerPool(1, "pool", 0)

    @pytest.mark.parametrize("total", [1, 8, 1000, 2**32 - 1])
    def test_base_tau(self, total):
        assert pool(total).base_tau() == reference_base_tau(total)
        assert [reference_base_tau(t) for t in (1, 8, 1000, 2**32 - 1)] == [1, 3, 6, 13]


class TestInit:
    def test_init_is_idempotent(self):
        a, b = pool(), pool()
        a.init()
        b.init()
        b.init()
        assert a.initialized() and a.load() == 0
        assert [(i, l.pod().seed()) for i, l in a.member_iter()] == [(i, l.pod().seed()) for i, l in b.member_iter()]
        assert [i for i, _ in a.member_iter()] == list(range(8))
        assert all(type(l) is hv.Learner and l.blank() for _, l in a.member_iter())

    def test_hydrate_with_none_equals_init(self):
        a, b = pool(), pool()
        a.init()
        asked = []
        assert b.hydrate(lambda d, p: asked.append((d.name(), p.word(), p.seed())) or None) is None
        assert asked == [("pool", "", l.pod().seed()) for _, l in a.member_iter()]
        for p in (a, b):
            p.bundle(sparkle("data"), sparkle("addr"))
        assert a.count(sparkle("addr"), sparkle("data")) == b.count(sparkle("addr"), sparkle("data")) == 1

    def test_hydrate_after_init_does_not_call_loader(self):
        p = pool()
        p.init()
        p.hydrate(lambda d, q: pytest.fail("loader called"))

    def test_hydrate_restores_trained_members(self):
        source = pool()
        source.init()
        source.bundle(sparkle("data"), sparkle("addr"), 3)
        stored = {l.pod().seed(): l for _, l in source.member_iter() if not l.blank()}
        restored = hv.LearnerPool.from_proto_bytes(source.to_proto_bytes())
        restored.hydrate(lambda d, p: stored.get(p.seed()))
        assert restored.load() == source.load() == 3
        assert restored.count(sparkle("addr"), sparkle("data")) == 3


def member_zero():
    p = pool()
    p.init()
    return p.member_iter()[0][1]


def second_call(result):
    """A loader that leaves member 0 blank and returns `result()` for member 1."""
    calls = []

    def loader(domain, pod):
        calls.append(pod.seed())
        return None if len(calls) == 1 else result()

    return loader


class TestHydrateFailures:
    @pytest.mark.parametrize("loader, error, text", [
        (second_call(lambda: 5), TypeError, "'int' object is not an instance of 'Learner'"),
        (second_call(member_zero), ValueError, "FailedPrecondition: pod mismatch"),
        (second_call(lambda: hv.Learner(2, ("x", "y"))), ValueError, "FailedPrecondition: model mismatch"),
        (second_call(lambda: {}[1]), KeyError, "1"),
        (5, TypeError, "'int' object is not callable"),
    ])
    def test_failure_resets_the_pool(self, loader, error, text):
        p = pool()
        with pytest.raises(error) as info:
            p.hydrate(loader)
        assert text in str(info.value)
        assert not p.initialized() and p.member_iter() == []
        p.init()
        assert p.initialized()

    def test_loader_sees_the_pool_held(self):
        p = pool()
        seen = []

        def loader(d, q):
            try:
                p.model()
            except RuntimeError as e:
                seen.append(str(e))
            return None

        p.hydrate(loader)
        assert seen == ["Already mutably borrowed"] * 8
        assert p.initialized()

    def test_loader_reentering_a_mutating_method(self):
        p = pool()

        def loader(d, q):
            p.init()

        with pytest.raises(RuntimeError) as info:
            p.hydrate(loader)
        assert str(info.value) == "Already borrowed"
        assert not p.initialized()


class TestWrites:
    def test_bundle_count_support_and_members(self):
        p = pool()
        p.init()
        addr, data = sparkle("addr"), sparkle("data")
        p.bundle(data, addr)
        p.bundle(data=data, addr=addr, multiple=2)
        assert p.load() == 3
        assert p.count(addr, data) == 3
        assert p.support(addr, data) > 0
        members = p.read_members(addr)
        assert members and all(type(m) is hv.Knot for m in members)

    def test_member_iter_returns_copies(self):
        p = pool()
        p.init()
        before = [l.age() for _, l in p.member_iter()]
        kept = p.member_iter()
        p.bundle(sparkle("data"), sparkle("addr"))
        assert [l.age() for _, l in kept] == before
        assert sum(l.age() for _, l in p.member_iter()) == 1

    @pytest.mark.parametrize("call, error, text, note", [
        (lambda p: p.bundle(1, sparkle("a")), ValueError, "expected a HyperBinary type", None),
        (lambda p: p.bundle(sparkle("a"), None), ValueError, "expected a HyperBinary type", None),
        (lambda p: p.bundle(1, 1, -1), OverflowError, None, "while processing 'multiple'"),
        (lambda p: p.count(sparkle("a"), 1), ValueError, "expected a HyperBinary type", None),
        (lambda p: p.read_members("a"), ValueError, "expected a HyperBinary type", None),
    ])
    def test_argument_errors(self, call, error, text, note):
        p = pool()
        p.init()
        with pytest.raises(error) as info:
            call(p)
        if text is not None:
            assert str(info.value) == text
        assert getattr(info.value, "__notes__", [None]) == [note]

    def test_model_mismatch(self):
        p = pool()
        p.init()
        with panics("model mismatch"):
            p.bundle(sparkle("d"), sparkle("a", 2))

    def test_saturation(self):
        p = pool(total=1)
        p.init()
        with pytest.raises(ValueError) as info:
            for i in range(1000):
                p.bundle(sparkle(f"d{i}"), sparkle(f"a{i}"))
        assert str(info.value) == "ResourceExhausted: LearnerPool saturated: all 1 members full"
        load = p.load()
        with pytest.raises(ValueError):
            p.bundle(sparkle("again"), sparkle("again"))
        assert p.load() == load


class TestMessages:
    def test_round_trip(self):
        a = hv.LearnerPool(2, hv.Domain.from_id(77), 5)
        b = hv.LearnerPool.from_proto_bytes(a.to_proto_bytes())
        assert (b.initialized(), b.model(), b.total(), b.member_domain().id()) == (False, 2, 5, 77)
        assert b.to_proto_bytes() == a.to_proto_bytes()
        a.init()
        b.init()
        assert [l.stable_hash() for _, l in a.member_iter()] == [l.stable_hash() for _, l in b.member_iter()]
        assert [l.pod().seed() for _, l in a.member_iter()] == [l.pod().seed() for _, l in b.member_iter()]

    def test_bytes_match_the_generated_class(self):
        from quorvane_rs.api.v1 import hv_pb2

        message = hv_pb2.LearnerPoolProto.FromString(pool(3).to_proto_bytes())
        assert (message.model, message.total, message.member_domain.name) == (1, 3, "pool")

    @pytest.mark.parametrize("data, error, text", [
        (bytearray(b""), TypeError, "'bytearray' object is not an instance of 'bytes'"),
        (b"\x0f", ValueError, "proto decode: "),
    ])
    def test_errors(self, data, error, text):
        with pytest.raises(error) as info:
            hv.LearnerPool.from_proto_bytes(data)
        assert str(info.value).startswith(text)

    @pytest.mark.parametrize("fields, text", [
        ({"model": 9, "rng_hint": 3, "total": 4}, "unknown model"),
        ({"model": 1, "rng_hint": 7, "total": 4}, "unknown RNG hint"),
        ({"model": 1, "rng_hint": 3, "total": 0}, "zero-member pool?"),
    ])
    def test_bad_metadata_stops(self, fields, text):
        from quorvane_rs.api.v1 import hv_pb2

        with panics(text):
            hv.LearnerPool.from_proto_bytes(hv_pb2.LearnerPoolProto(**fields).SerializeToString())


@pytest.mark.parametrize("total, tau, expected", [
    (1000, 0, 1000), (1000, 1, 632), (1000, 2, 264), (10**18, 19, 0), (1000, 33, 0), (2**64 - 1, 0, 2**64 - 1),
])
def test_expected_access_circle_size(total, tau, expected):
    assert hv.expected_access_circle_size(total, tau) == expected
    if tau <= 32 and total < 2**53:
        assert expected == max(0, int(total * poisson_tail()[tau]))


@pytest.mark.parametrize("args, note", [((-1, 0), "while processing 'total'"), ((1, 2**32), "while processing 'tau'")])
def test_expected_access_circle_size_errors(args, note):
    with pytest.raises(OverflowError) as info:
        hv.expected_access_circle_size(*args)
    assert info.value.__notes__ == [note]
