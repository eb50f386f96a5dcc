"""Learner: construction, bundling, the count/support/weight queries, power, equality,
copies and the borrow conflicts Python code can provoke."""
import threading

import pytest

from hvtest import panics
from quorvane_rs import hv

SEED = (hv.Domain("learn"), hv.Pod("w"))


def sparkle(word, model=1):
    return hv.Sparkle(model, "d", word)


class TestConstruction:
    def test_blank(self):
        l = hv.Learner(1, SEED)
        assert (l.age(), l.blank(), l.has_deferred_data(), l.deferred_data()) == (0, True, False, [])
        assert l.count(sparkle("x")) == 0
        assert str(l) == "\U0001f4ab{,age=0}" and l.string() == str(l)
        assert hv.is_identity(l.core()) and type(l.core()) is hv.SparseSegmented
        assert (l.model(), l.domain().name(), l.pod().word()) == (1, "learn", "w")
        with panics("Support() called for untrained Learner"):
            l.support(sparkle("x"))
        with panics("Weight() called for untrained Learner"):
            l.weight(sparkle("x"))

    def test_initial(self):
        x = sparkle("x")
        l = hv.Learner(1, SEED, x)
        assert (l.age(), l.has_deferred_data(), l.count(x)) == (1, True, 1)
        [entry] = l.deferred_data()
        assert type(entry) is hv.Sparkle and entry.equal(x)
        assert l.stable_hash() == x.stable_hash()
        assert l.core().stable_hash() == x.stable_hash()
        assert l.weight(x) == 1.0 and l.support(x) == 255

    def test_display(self):
        l = hv.Learner(1, SEED, sparkle("x"))
        assert str(l) == "\U0001f4ab{\U0001f4dd0x..%04x,age=1}" % (l.stable_hash() & 0xFFFF)

    def test_rng_hint(self):
        assert hv.Learner(1, SEED, rng_hint=None).equal(hv.Learner(1, SEED))
        for hint in (1, 2, 3, 4):
            hv.Learner(1, SEED, rng_hint=hint)

    @pytest.mark.parametrize("args, kwargs, error, text, note", [
        ((1, SEED), {"rng_hint": 0}, ValueError, "unknown RNG hint 0; use an hv.RNG_* constant", None),
        ((1, SEED), {"rng_hint": 5}, ValueError, "unknown RNG hint 5; use an hv.RNG_* constant", None),
        ((9, SEED), {"rng_hint": 7}, ValueError, "invalid model: 9", None),
        ((1, "bad"), {"rng_hint": 7}, ValueError, "expected a Seed128 or (domain, pod) tuple", None),
        ((1, SEED, 5), {"rng_hint": 7}, ValueError, "expected a HyperBinary type", None),
        ((1, SEED), {"rng_hint": "x"}, TypeError, None, "while processing 'rng_hint'"),
        (("m", SEED), {}, TypeError, None, "while processing 'model'"),
        ((1, SEED, None, 1), {}, TypeError, None, None),  # rng_hint is keyword-only
    ])
    def test_errors(self, args, kwargs, error, text, note):
        with pytest.raises(error) as info:
            hv.Learner(*args, **kwargs)
        if text is not None:
            assert str(info.value) == text
        assert getattr(info.value, "__notes__", [None]) == [note]

    def test_initial_of_another_model_stops(self):
        with panics("model mismatch"):
            hv.Learner(1, SEED, sparkle("x", 2))

    def test_from_seed_keeps_only_numbers(self):
        a = hv.Learner.from_seed(1, ("name", "word"))
        b = hv.Learner(1, ("name", "word"))
        assert a.domain().id() == b.domain().id() and a.pod().seed() == b.pod().seed()
        assert (a.domain().name(), a.pod().word()) == ("", "")
        for l in (a, b):
            for w in "abcdefghijk":
                l.bundle(sparkle(w))
        assert a.stable_hash() == b.stable_hash()

    def test_random_draws_two_numbers(self):
        so = hv.SparseOperation(2, 1, 2)
        reference = hv.SparseOperation(2, 1, 2)
        a, b = hv.Learner.random(so), hv.Learner.random(so)
        assert a.model() == 2
        assert a.domain().id() == reference.uint64() and a.pod().seed() == reference.uint64()
        assert b.domain().id() == reference.uint64() and b.pod().seed() == reference.uint64()
        assert so.uint64() == reference.uint64()

    def test_random_refuses_other_objects(self):
        with pytest.raises(TypeError) as info:
            hv.Learner.random(5)
        assert info.value.__notes__ == ["while processing 'so'"]


class TestBundle:
    def test_repeats_add_to_one_entry(self):
        x = sparkle("x")
        l = hv.Learner(1, SEED)
        for _ in range(3):
            l.bundle(x)
        assert (l.age(), len(l.deferred_data()), l.count(x)) == (3, 1, 3)
        l.bundle_multiple(x, 0)
        assert l.age() == 3
        l.bundle_multiple(observed=x, weight=4)
        assert (l.age(), l.count(x)) == (7, 7)

    def test_spill_at_capacity(self):
        l = hv.Learner(1, SEED)
        words = [f"w{i}" for i in range(9)]
        for w in words[:8]:
            l.bundle(sparkle(w))
        assert l.has_deferred_data() and len(l.deferred_data()) == 8
        l.bundle(sparkle(words[8]))
        assert (l.has_deferred_data(), l.deferred_data(), l.age()) == (False, [], 9)
        l.bundle(sparkle("w0"))
        assert not l.has_deferred_data()
        probe = l.core()
        assert l.weight(probe) == 1.0 and l.support(probe) == 255

    @pytest.mark.parametrize("weight", [0, 1])
    def test_other_model_refused(self, weight):
        l = hv.Learner(1, SEED, sparkle("x"))
        with pytest.raises(ValueError) as info:
            l.bundle_multiple(sparkle("y", 2), weight)
        assert str(info.value) == "FailedPrecondition: mismatched model"
        assert l.age() == 1

    def test_negative_weight_before_observed(self):
        l = hv.Learner(1, SEED)
        with pytest.raises(OverflowError) as info:
            l.bundle_multiple("not a vector", -1)
        assert info.value.__notes__ == ["while processing 'weight'"]

    def test_self_is_refused_while_held(self):
        l = hv.Learner(1, SEED, sparkle("x"))
        for call in (lambda: l.bundle(l), lambda: l.bundle_multiple(l, 1)):
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == "expected a HyperBinary type"
        assert l.age() == 1
        assert l.count(l) == 0 and l.equal(l) and l.equal_lazy(l)

    def test_reading_from_other_thread(self):
        l = hv.Learner(1, SEED, sparkle("x"))
        out = []
        t = threading.Thread(target=lambda: out.append((l.age(), l.count(sparkle("x")))))
        t.start()
        t.join()
        assert out == [(1, 1)]
        del l  # released on this thread after use on another: objects are not bound


CAPACITY = {1: 8, 2: 40, 3: 192}  # distinct values a list holds; one more spills it


def past_the_freeze(model, a_times, b_times, seed=SEED):
    """A Learner spilled by CAPACITY + 1 distinct values, then A a_times and B b_times."""
    l = hv.Learner(model, seed)
    for i in range(CAPACITY[model] + 1):
        l.bundle(sparkle(f"w{i}", model))
    a, b = sparkle("A", model), sparkle("B", model)
    for _ in range(a_times):
        l.bundle(a)
    for _ in range(b_times):
        l.bundle(b)
    return l


def near_its_share(model, l, probe, times):
    """Whether the count a Learner reads for `probe` is near `times`, the observations of it.

    Each unit observation at age t replaces 2^b / (t + 1) segments in expectation (the rounded
    share, or below one segment one with that share as probability), so a value observed `times`
    times holds about times / age of the buffer and reads a count near `times`. Its segments are
    close to binomial over the 2^b, which gives the count's standard deviation; the allowance adds
    five of them, plus the values before it, whose rounding early on shifts the mean a little."""
    n = hv.segment_size(model)
    f = times / l.age()
    sd = (n * f * (1 - f)) ** 0.5 / (n - 1) * l.age()
    return abs(l.count(probe) - times) <= 5 * sd + CAPACITY[model] + 1


class TestPastTheFreezeAge:
    """From age 2^(b+1) (512 in model 1) a unit observation's rounded share of the segments is 0;
    the Learner still learns. A Learner that stopped changing there would read, in model 1 after
    9 distinct values, count(B) 0 after 600 x A then 600 x B, and count(A) 6,505 and count(B) 0
    after A then 6,000 x B; both must read near their share, in every model (the streams scaled
    with the segments)."""

    @pytest.mark.parametrize("model", [1, 2, 3])
    @pytest.mark.parametrize("b_per_a", [1, 10])
    def test_counts_near_their_share(self, model, b_per_a):
        k = 600 * hv.segment_size(model) // 256  # 600 in model 1
        l = past_the_freeze(model, k, b_per_a * k)
        assert l.age() > 2 * hv.segment_size(model)
        for w, times in (("A", k), ("B", b_per_a * k)):
            assert near_its_share(model, l, sparkle(w, model), times), (w, l.count(sparkle(w, model)))
        again = past_the_freeze(model, k, b_per_a * k)
        assert again.stable_hash() == l.stable_hash()
        assert again.proto_bytes() == l.proto_bytes()  # buffer, age and generator state alike


class TestQueries:
    def test_other_model_probe(self):
        listed = hv.Learner(1, SEED, sparkle("x"))
        assert listed.count(sparkle("x", 2)) == 0
        with panics("model mismatch"):
            listed.support(sparkle("x", 2))
        spilled = hv.Learner(1, SEED)
        for i in range(9):
            spilled.bundle(sparkle(f"s{i}"))
        for query in (spilled.count, spilled.support, spilled.weight):
            with panics("model mismatch"):
                query(sparkle("x", 2))

    def test_power(self):
        l = hv.Learner(1, SEED, sparkle("x"))
        l.bundle(sparkle("y"))
        one = l.power(1)
        assert type(one) is hv.SparseSegmented and hv.equal(one, l.core())
        assert l.power(2).stable_hash() == l.core().power(2).stable_hash()
        assert l.power(1, 5, 1).stable_hash() == l.core().power(1, 2).stable_hash()
        assert l.power(1, denominator_ls=3).stable_hash() == l.core().power(1, 8).stable_hash()
        assert type(hv.inverse(l)) is hv.SparseSegmented
        with panics("hv::Exponent::new: zero denominator"):
            l.power(1, 0)
        with pytest.raises(ValueError) as info:
            l.power(1, denominator_ls=31)
        assert str(info.value) == "denominator_ls (31) too large, expects (0, 30]"

    def test_equal_and_compact(self):
        x, y = sparkle("x"), sparkle("y")
        l = hv.Learner(1, SEED, x)
        l.bundle(y)
        before = (l.stable_hash(), l.proto_bytes())
        assert l.compact() is None
        assert (l.stable_hash(), l.proto_bytes()) == before
        assert l.equal(l.core()) and not l.equal(x)
        with pytest.raises(ValueError, match="expected a HyperBinary type"):
            l.equal(5)

    def test_copies_are_independent(self):
        x = sparkle("x")
        l = hv.Learner(1, SEED, x)
        holder = hv.Learner(1, SEED, l)
        [copy] = holder.deferred_data()
        assert type(copy) is hv.Learner
        l.bundle(sparkle("y"))
        assert copy.age() == 1 and holder.deferred_data()[0].age() == 1
        copy.bundle(sparkle("z"))
        assert l.age() == 2 and holder.deferred_data()[0].age() == 1

    def test_message_round_trip(self):
        l = hv.Learner(1, SEED)
        for i in range(12):
            l.bundle(sparkle(f"m{i}"))
        back = hv.from_proto_bytes(l.proto_bytes())
        assert type(back) is hv.Learner
        assert (back.age(), back.stable_hash()) == (l.age(), l.stable_hash())
        back.bundle(sparkle("next"))
        l.bundle(sparkle("next"))
        assert back.stable_hash() == l.stable_hash()
