"""Octopus and Dart: construction, readers, power, equality and their failures."""
import pytest

from hvtest import panics
from quorvane_rs import hv

SEED = (hv.Domain("oct"), hv.Pod("seed"))


def sparkle(word, model=1):
    return hv.Sparkle(model, "d", word)


class TestOctopus:
    def test_keys_count_and_values(self):
        x, y = sparkle("x"), sparkle("y")
        o = hv.Octopus(SEED, ["a", hv.Pod.from_seed(7)], x, y)
        assert [(k.word(), k.seed()) for k in o.keys()] == [("a", hv.hash64_from_string("a")), ("", 7)]
        assert o.count() == 2
        assert o.value_by_key("a").equal(x) and o.value_by_key(7).equal(y)
        assert type(o.value_by_key(hv.Pod("a"))) is hv.Sparkle
        assert o.model() == 1 and o.exponent() == (1, 1)
        assert o.seed128().domain().name() == "oct"
        assert o.pod().word() == "seed" and o.domain().name() == "oct"

    def test_keys_from_any_iterable(self):
        x, y = sparkle("x"), sparkle("y")
        from_str = hv.Octopus(SEED, "ab", x, y)
        assert [k.word() for k in from_str.keys()] == ["a", "b"]
        from_generator = hv.Octopus(SEED, (w for w in ["a", "b"]), x, y)
        assert from_generator.equal(from_str)
        assert from_generator.stable_hash() == from_str.stable_hash()

    def test_keys_are_compared_by_seed_only(self):
        x, y = sparkle("x"), sparkle("y")
        o = hv.Octopus(SEED, ["", "w", "w"], x, y, sparkle("z"))
        assert o.value_by_key(0).equal(x)  # the empty word and 0 both have seed 0
        assert o.value_by_key(hv.hash64_from_string("w")).equal(y)  # the first of two equal keys

    @pytest.mark.parametrize("key, text", [
        ("absent", "key not found: \U0001f331absent"),
        (0x1234ABCD, "key not found: \U0001fadb0x..abcd"),
        (hv.Pod.from_prewired(hv.PREWIRED_STEP), "key not found: \U0001f340"),
        ("", "key not found: (p0)"),
    ])
    def test_missing_key(self, key, text):
        o = hv.Octopus(SEED, ["a"], sparkle("x"))
        with pytest.raises(ValueError) as info:
            o.value_by_key(key)
        assert str(info.value).startswith(text)

    def test_readers_return_new_objects(self):
        x = sparkle("x")
        o = hv.Octopus(SEED, ["a"], x)
        assert o.keys()[0] is not o.keys()[0]
        assert o.value_by_key("a") is not o.value_by_key("a")

    def test_learner_value_is_copied(self):
        learner = hv.Learner(1, ("l", "l"))
        learner.bundle(sparkle("x"))
        o = hv.Octopus(SEED, ["a"], learner)
        before = o.stable_hash()
        learner.bundle(sparkle("y"))
        assert o.stable_hash() == before
        copy = o.value_by_key("a")
        assert type(copy) is hv.Learner and copy.age() == 1
        copy.bundle(sparkle("z"))
        assert o.value_by_key("a").age() == 1

    @pytest.mark.parametrize("keys, values, text", [
        ([], [], "Octopus: no values"),
        (["a"], [], "Octopus: no values"),
        (["a", "b"], ["v"], "Octopus: mismatched keys-values"),
        (["a"], ["v", "w"], "Octopus: mismatched keys-values"),
    ])
    def test_refused_shapes(self, keys, values, text):
        with panics(text) as info:
            hv.Octopus(SEED, keys, *[sparkle(v) for v in values])
        if len(keys) == 2:
            assert "2" in str(info.value) and "1" in str(info.value)

    @pytest.mark.parametrize("call, error, text", [
        (lambda: hv.Octopus(SEED, 5, sparkle("x")), TypeError, "not iterable"),
        (lambda: hv.Octopus(SEED, ["a", 1.5], sparkle("x"), sparkle("y")), ValueError,
         "expected a Pod, Prewired enum, int, or str for pod argument"),
        (lambda: hv.Octopus(SEED, ["a"], 3), ValueError, "expected a HyperBinary type"),
        (lambda: hv.Octopus([1, 2], ["a"], sparkle("x")), ValueError, "expected a Seed128 or (domain, pod) tuple"),
        (lambda: hv.Octopus(SEED), TypeError, "Octopus.__new__()"),
        (lambda: hv.Octopus(SEED, ["a"], sparkle("x")).value_by_key(), TypeError, "Octopus.value_by_key()"),
        (lambda: hv.Octopus(SEED, ["a"], sparkle("x")).power(), TypeError, "Octopus.power()"),
    ])
    def test_argument_errors(self, call, error, text):
        with pytest.raises(error) as info:
            call()
        assert text in str(info.value)

    def test_iteration_error_passes_unchanged(self):
        def keys():
            yield "a"
            raise KeyError("boom")

        with pytest.raises(KeyError):
            hv.Octopus(SEED, keys(), sparkle("x"))

    def test_power(self):
        o = hv.Octopus(SEED, ["a", "b"], sparkle("x"), sparkle("y"))
        assert o.power(2).exponent() == (2, 1)
        assert o.power(2).count() == 2
        assert o.power(1).equal(o)
        assert o.power(2).power(1, 2).exponent() == (1, 1)
        assert hv.equal(o.power(2).power(1, 2), o)
        assert not hv.equal(o.power(2), o)
        zero = o.power(0)
        assert type(zero) is hv.Octopus
        assert (zero.count(), zero.keys()) == (0, [])
        assert hv.is_identity(zero)
        with pytest.raises(ValueError, match="key not found"):
            zero.value_by_key("a")

    def test_equal_lazy_depends_on_seed(self):
        x, y = sparkle("x"), sparkle("y")
        a = hv.Octopus(SEED, ["a", "b"], x, y)
        b = hv.Octopus(SEED, ["a", "b"], x, y)
        c = hv.Octopus(("other", "seed"), ["a", "b"], x, y)
        assert a.equal_lazy(b) and not a.equal_lazy(c)
        assert not a.equal(c)

    def test_message_round_trip(self):
        o = hv.Octopus(SEED, ["a", 9], sparkle("x"), hv.Cyclone(1, SEED, 4))
        back = hv.from_proto_bytes(o.proto_bytes())
        assert type(back) is hv.Octopus
        assert back.stable_hash() == o.stable_hash()
        assert [k.seed() for k in back.keys()] == [k.seed() for k in o.keys()]
        assert type(back.value_by_key(9)) is hv.Cyclone


class TestDart:
    def test_tail_head_and_content(self):
        t, h = sparkle("t"), sparkle("h")
        d = hv.Dart(SEED, t, h)
        assert d.tail().equal(t) and d.head().equal(h)
        assert type(d.tail()) is hv.Sparkle
        assert d.model() == 1 and d.exponent() == (1, 1)
        assert hv.equal(d, hv.bind(h, hv.inverse(t)))
        assert hv.equal(hv.bind(t, d), h)
        assert (d.pod().word(), d.domain().name()) == ("seed", "oct")

    def test_models_of_ends_are_not_compared(self):
        d = hv.Dart(SEED, sparkle("t", 1), sparkle("h", 2))
        assert d.model() == 1

    def test_power(self):
        t, h = sparkle("t"), sparkle("h")
        d = hv.Dart(SEED, t, h)
        assert d.power(1).equal(d)
        assert d.power(-1).tail().equal(h) and d.power(-1).head().equal(t)
        two = d.power(2)
        assert two.exponent() == (1, 1)
        assert two.tail().equal(t.power(2)) and two.head().equal(h.power(2))
        zero = d.power(0)
        assert type(zero.tail()) is hv.Sparkle and type(zero.head()) is hv.Sparkle
        assert hv.is_identity(zero.tail()) and hv.is_identity(zero.head()) and hv.is_identity(zero)

    def test_equal_lazy_ignores_seed(self):
        t, h = sparkle("t"), sparkle("h")
        assert hv.Dart(SEED, t, h).equal_lazy(hv.Dart(("x", "y"), t, h))
        assert not hv.Dart(SEED, t, h).equal_lazy(hv.Dart(SEED, h, t))

    @pytest.mark.parametrize("args, error, text", [
        ((SEED, 1, sparkle("h")), ValueError, "expected a HyperBinary type"),
        ((SEED, sparkle("t"), None), ValueError, "expected a HyperBinary type"),
        (("seed", sparkle("t"), sparkle("h")), ValueError, "expected a Seed128 or (domain, pod) tuple"),
        ((SEED, sparkle("t")), TypeError, "Dart.__new__()"),
        ((SEED, sparkle("t"), sparkle("h"), sparkle("x")), TypeError, "Dart.__new__()"),
    ])
    def test_argument_errors(self, args, error, text):
        with pytest.raises(error) as info:
            hv.Dart(*args)
        assert text in str(info.value)

    def test_keywords(self):
        t, h = sparkle("t"), sparkle("h")
        assert hv.Dart(head=h, tail=t, seed=SEED).equal(hv.Dart(SEED, t, h))


def test_message_with_unpaired_keys_is_refused():
    from quorvane_rs.api.v1 import hv_pb2

    o = hv_pb2.HyperBinaryProto.FromString(hv.Octopus(SEED, ["a"], sparkle("x")).proto_bytes())
    o.octopus.keys.add().word = "b"
    with pytest.raises(ValueError) as info:
        hv.from_proto_bytes(o.SerializeToString())
    assert str(info.value) == "FailedPrecondition: octopus keys and values mismatch: 2 keys, 1 values"
