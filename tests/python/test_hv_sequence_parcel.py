"""Sequence and Parcel: members and positions, builders, weights, templates and powers."""
import pytest

from quorvane_rs import hv
from quorvane_rs.api.v1 import hv_pb2

from hvtest import SEED, panics, word

A, B, C, D_, X, Y = (word(w) for w in "abcdxy")


class TestSequence:
    def test_members_and_start(self):
        s = hv.Sequence(SEED, A, B, C, start=-1)
        assert (s.count(), s.start()) == (3, -1)
        assert s.member(0).equal(A) and type(s.member(0)) is hv.Sparkle
        with pytest.raises(IndexError, match=r"^idx \(3\) out of range$"):
            s.member(3)
        with pytest.raises(OverflowError):
            s.member(-1)

    def test_builders(self):
        s = hv.Sequence(SEED, A, B, C, start=-1)
        p = s.prepend(X, Y)
        assert (p.count(), p.start()) == (5, -3)
        assert [p.member(i).equal(v) for i, v in enumerate([X, Y, A])] == [True] * 3
        assert s.count() == 3 and s.start() == -1
        a = s.append(D_)
        assert a.start() == -1 and a.member(3).equal(D_)
        same = s.append()
        assert same.count() == 3 and same is not s and same.equal(s)
        with pytest.raises(TypeError, match="unexpected keyword argument"):
            s.append(more=D_)

    def test_start_range(self):
        assert hv.Sequence(SEED, A, start=2**31 - 1).start() == 2**31 - 1
        with pytest.raises(OverflowError) as info:
            hv.Sequence(SEED, A, start=2**31)
        assert info.value.__notes__ == ["while processing 'start'"]
        low = hv.Sequence(SEED, A, start=-(2**31))
        assert low.prepend(B).start() == 2**31 - 1
        with pytest.raises(TypeError):
            hv.Sequence(SEED, A, start=None)

    def test_start_reported_before_seed(self):
        with pytest.raises(TypeError) as info:
            hv.Sequence("bad", A, start="x")
        assert info.value.__notes__ == ["while processing 'start'"]

    def test_reset(self):
        s = hv.Sequence(SEED, A, B, C)
        assert s.reset(s.start()).equal(s)
        r = s.reset(5)
        assert r.start() == 5 and all(r.member(i).equal(s.member(i)) for i in range(3))
        assert r.stable_hash() == hv.Sequence(SEED, A, B, C, start=5).stable_hash()
        assert s.reset(start=0).equal(s)

    def test_powers(self):
        s = hv.Sequence(SEED, A, B, start=1)
        p = s.power(2)
        assert type(p) is hv.Sequence and p.exponent() == (2, 1) and (p.count(), p.start()) == (2, 1)
        z = s.power(0)
        assert (z.count(), z.start()) == (0, 0)
        assert p.append(C).exponent() == (1, 1)

    REBASED = ("InvalidArgument: a Sequence raised to a power and then reset to another start holds content "
               "that its members, start and exponent do not describe: the message of this {} would read back as "
               "another vector")

    @pytest.mark.parametrize("model", [1, 2, 3])
    def test_powered_then_reset_is_not_written(self, model):
        members = [word(w, model=model) for w in "abc"]
        s = hv.Sequence(SEED, *members, start=2)
        for e in (2, -1, 3):
            x = s.power(e).reset(7)
            assert x.exponent() == (1, 1) and x.start() == 7
            with pytest.raises(ValueError) as info:
                x.proto_bytes()
            assert str(info.value) == self.REBASED.format("Sequence")
            with pytest.raises(ValueError):
                hv.to_message(x)
            with pytest.raises(ValueError) as info:
                hv.Set(SEED, members[0], hv.Knot(SEED, x)).proto_bytes()
            assert str(info.value) == self.REBASED.format("Set")
            with pytest.raises(ValueError) as info:
                hv.Learner(model, SEED, x).proto_bytes()
            assert str(info.value) == self.REBASED.format("Learner")
        # Exponent 1, or a rebased power rebased once more (rebuilt from its members at exponent 1):
        # the message reads back as the same vector.
        for ok in (s.reset(7), s.reset(-3), s.power(2), s.power(2).reset(7).reset(9), s.power(2).reset(7).power(2)):
            back = hv.from_proto_bytes(ok.proto_bytes())
            assert type(back) is hv.Sequence and back.start() == ok.start()
            assert back.stable_hash() == ok.stable_hash() and back.exponent() == ok.exponent()

    def test_a_rebased_power_is_not_taken_for_the_sequence_built_at_its_start(self):
        s = hv.Sequence(SEED, A, B, C, start=2)
        x, y = s.power(2).reset(7), s.reset(7)
        assert not x.equal_lazy(y) and not y.equal_lazy(x) and not hv.equal(x, y)
        l = hv.Learner(1, SEED)
        l.bundle(y)
        l.bundle(x)
        assert (l.age(), len(l.deferred_data()), l.count(y), l.count(x)) == (2, 2, 1, 1)

    def test_unmasked(self):
        s = hv.Sequence(SEED, A, B)
        u = s.unmasked()
        assert type(u) is hv.SparseSegmented and u.seed128().string() == SEED.string()

    def test_display(self):
        assert str(hv.Sequence(SEED, A, B)) == "\U0001f4ff[" + str(A) + ", " + str(B) + "]" + str(SEED.domain())
        anon = (hv.d0(), hv.Pod("p"))
        assert str(hv.Sequence(anon, A, B)) == "\U0001f4ff[" + str(A) + ", " + str(B) + "]"
        assert str(hv.Sequence(anon, A, start=3)).endswith("]\U0001f3c13")

    def test_errors(self):
        with panics("Sequence: no members"):
            hv.Sequence(SEED)
        with pytest.raises(ValueError, match="^expected a HyperBinary type$"):
            hv.Sequence(SEED, A, 5)

    def test_members_of_other_models(self):
        s = hv.Sequence(SEED, A, word("b", model=2))
        assert s.model() == 1


class TestParcel:
    def test_weights(self):
        p = hv.Parcel(SEED, A, B, weights=[1, 3])
        msg = hv_pb2.HyperBinaryProto.FromString(p.proto_bytes())
        assert list(msg.parcel.weights) == [0.25, 0.75]
        assert (hv.Parcel(SEED, A, B, weights=(2, 2)).stable_hash()
                == hv.Parcel(SEED, A, B, weights=[0.5, 0.5]).stable_hash())
        assert hv.Parcel(SEED, A, B, weights=None).equal(hv.Parcel(SEED, A, B))

    @pytest.mark.parametrize("kwargs, exc, text", [
        ({"weights": [1]}, ValueError, "Parcel: weights length (1) must equal pearls length (2)"),
        ({"weights": "ab"}, TypeError, None),
        ({"weights": {1: 2, 0: 1}}, TypeError, "'dict' object is not an instance of 'Sequence'"),
        ({"weights": [1, "x"]}, TypeError, None),
        ({"weights": [-1, 2]}, ValueError, "FailedPrecondition: parcel weights must be finite and not negative"),
        ({"weights": [0, 0]}, ValueError, "FailedPrecondition: parcel weights must have a finite sum above zero"),
        ({"weights": [float("nan"), 1]}, ValueError, "FailedPrecondition: parcel weights must be finite"),
    ])
    def test_weight_errors(self, kwargs, exc, text):
        with pytest.raises(exc) as info:
            hv.Parcel(SEED, A, B, **kwargs)
        if text:
            assert str(info.value).startswith(text)
        if exc is TypeError:
            assert info.value.__notes__ == ["while processing 'weights'"]

    def test_weights_reported_before_seed(self):
        with pytest.raises(TypeError):
            hv.Parcel("bad", A, weights="ab")

    def test_stops(self):
        for call in (lambda: hv.Parcel(SEED), lambda: hv.Parcel(SEED, weights=[]), lambda: hv.Parcel.template(SEED)):
            with panics("no members?"):
                call()
        with panics("inconsistent model"):
            hv.Parcel(SEED, A, word("b", model=2))

    def test_one_pearl_has_its_content(self):
        p = hv.Parcel(SEED, A)
        assert p.stable_hash() == A.stable_hash()
        assert p.seed128().string() == SEED.string()

    def test_members_and_template(self):
        p = hv.Parcel(SEED, A, hv.Set(SEED, B))
        ms = p.members()
        assert [type(m) for m in ms] == [hv.Sparkle, hv.Set] and ms[0].equal(A)
        assert p.members()[0] is not ms[0]
        t = hv.Parcel.template(SEED, A, B)
        assert t.count() == 2 and [type(m) for m in t.members()] == [hv.Knot, hv.Knot]
        assert t.members()[0].core().offsets() == [(2 * o) % 256 for o in A.core().offsets()]

    def test_powers(self):
        p = hv.Parcel(SEED, A, B)
        q = p.power(2)
        assert type(q) is hv.Parcel and q.exponent() == (1, 1)
        assert [m.stable_hash() for m in q.members()] == [A.power(2).stable_hash(), B.power(2).stable_hash()]
        assert p.power(0).count() == 0 and p.power(0).members() == []

    def test_display(self):
        assert str(hv.Parcel(SEED, A, B)) == "\U0001f381:" + str(A) + " + " + str(B)

    def test_weights_survive_a_round_trip(self):
        p = hv.Parcel(SEED, A, B, C, weights=[0.1, 0.1, 0.6])
        data = p.proto_bytes()
        assert hv_pb2.HyperBinaryProto.FromString(data).SerializeToString() == data
        again = hv.from_proto_bytes(data)
        assert again.proto_bytes() == data
        assert hv.from_proto_bytes(again.proto_bytes()).proto_bytes() == data
