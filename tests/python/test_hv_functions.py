"""The hv module functions: operators, similarity and frame measures, model parameters,
messages, hashes and seeds."""
import os
import subprocess
import sys
import textwrap
import time

import pytest

from hvtest import most_negative, panics
from quorvane_rs import hv

SEED = (hv.Domain("fn"), hv.Pod("s"))


def sparkle(word, model=1):
    return hv.Sparkle(model, "d", word)


def constant_core(offset):
    """A model-1 SparseSegmented whose every segment has `offset`."""
    from quorvane_rs.api.v1 import hv_pb2

    message = hv_pb2.HyperBinaryProto(hint=1, model=1, offsets=bytes([offset]) * 256)
    return hv.from_proto_bytes(message.SerializeToString())


class TestOperators:
    def test_bind_and_inverse(self):
        a, b = sparkle("a"), sparkle("b")
        k = hv.bind(a, b)
        assert type(k) is hv.Knot and k.seed128().high() == 0 and k.seed128().low() == 0
        assert hv.equal(hv.bind(a), a)
        assert hv.is_identity(hv.bind(a, hv.inverse(a)))
        assert not hv.is_identity(a)
        assert type(hv.inverse(k)) is hv.Knot and type(hv.inverse(a)) is hv.Sparkle

    def test_bind_direct(self):
        a, b = sparkle("a"), sparkle("b")
        d = hv.bind_direct(a)
        assert type(d) is hv.SparseSegmented
        assert d.stable_hash() == a.stable_hash() and d.exponent() == (1, 1)
        assert (d.seed128().high(), d.seed128().low()) == (0, 0)
        assert hv.bind_direct(a, domain=None, pod=None).stable_hash() == d.stable_hash()
        both = hv.bind_direct(a, b, domain="dd", pod=7)
        assert both.stable_hash() == hv.bind(a, b).stable_hash()
        assert (both.seed128().domain().name(), both.seed128().pod().seed()) == ("dd", 7)
        assert hv.is_identity(hv.bind_direct(a, hv.inverse(a)))

    def test_bind_direct_domain_is_keyword_only(self):
        with pytest.raises(ValueError, match="expected a HyperBinary type"):
            hv.bind_direct(sparkle("a"), hv.Domain("x"))

    def test_bundle(self):
        a, b, c = sparkle("a"), sparkle("b"), sparkle("c")
        p = hv.bundle(SEED, a, b, c)
        assert type(p) is hv.Parcel and p.seed128().domain().name() == "fn"
        for part in (a, b, c):
            assert hv.overlap(p, part) > 50
        assert hv.bundle(SEED, a, b, c).stable_hash() == p.stable_hash()
        assert hv.bundle(("other", 1), a, b, c).stable_hash() != p.stable_hash()

    def test_release(self):
        a, b = sparkle("a"), sparkle("b")
        assert hv.equal(hv.release(hv.bind(a, b), b), a)
        d = hv.release(a, b)
        assert type(d) is hv.Dart and d.tail().equal(b) and d.head().equal(a)
        assert hv.equal(d, hv.bind(a, hv.inverse(b)))

    def test_replace(self):
        t, old, new = sparkle("t"), sparkle("old"), sparkle("new")
        single = hv.replace_single(t, old, new)
        assert type(single) is hv.Knot
        assert hv.equal(single, hv.bind(t, hv.inverse(old), new))
        many = hv.replace(t, SEED, [hv.Replacement(old, new)])
        assert type(many) is hv.Knot
        assert hv.overlap(many, single) > 200  # a one-pair bundle is the pair's Dart

    @pytest.mark.parametrize("call, text", [
        (lambda: hv.bind(), "Knot: no parts"),
        (lambda: hv.bind_direct(), "bind: no operands"),
        (lambda: hv.bundle(SEED), "no members?"),
        (lambda: hv.replace(sparkle("t"), SEED, []), "no members?"),
        (lambda: hv.bundle(SEED, sparkle("a"), sparkle("b", 2)), "inconsistent model"),
        (lambda: hv.replace(sparkle("t"), SEED, [hv.Replacement(sparkle("o"), sparkle("n")),
                                                  hv.Replacement(sparkle("o", 2), sparkle("n", 2))]),
         "inconsistent model"),
    ])
    def test_stops(self, call, text):
        with panics(text):
            call()

    @pytest.mark.parametrize("call, error, text", [
        (lambda: hv.bind(sparkle("a"), 1), ValueError, "expected a HyperBinary type"),
        (lambda: hv.bundle("bad", "x"), ValueError, "expected a Seed128 or (domain, pod) tuple"),
        (lambda: hv.bundle((1.5, "p"), sparkle("a")), ValueError, "expected a Domain"),
        (lambda: hv.release(sparkle("a"), None), ValueError, "expected a HyperBinary type"),
        (lambda: hv.bind_direct(sparkle("a"), pod=1.5), ValueError, "expected a Pod"),
        (lambda: hv.replace(sparkle("t"), SEED, "ab"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda: hv.replace(sparkle("t"), SEED, 5), TypeError, "is not an instance of 'Sequence'"),
        (lambda: hv.replace(sparkle("t"), SEED, [1]), TypeError, "'int' object is not an instance of 'Replacement'"),
        (lambda: hv.replace(5, SEED, [1]), ValueError, "expected a HyperBinary type"),
        (lambda: hv.replace(sparkle("t"), "bad", [1]), ValueError, "expected a Seed128"),
        (lambda: hv.d0(1), TypeError, "d0()"),
        (lambda: hv.is_identity(), TypeError, "is_identity()"),
    ])
    def test_argument_errors(self, call, error, text):
        with pytest.raises(error) as info:
            call()
        assert text in str(info.value)

    def test_reps_note(self):
        with pytest.raises(TypeError) as info:
            hv.replace(sparkle("t"), SEED, "ab")
        assert info.value.__notes__ == ["while processing 'reps'"]

    def test_equal_across_models_is_false(self):
        a = sparkle("a")
        assert hv.equal(a, a) and not hv.equal(a, sparkle("a", 2))

    def test_results_are_new_objects(self):
        a = sparkle("a")
        assert hv.bind(a) is not a and hv.inverse(hv.inverse(a)) is not a

    def test_learner_argument_is_copied(self):
        l = hv.Learner(1, SEED, sparkle("a"))
        k = hv.bind(l, sparkle("b"))
        before = k.stable_hash()
        l.bundle(sparkle("c"))
        k2 = hv.bind(l, sparkle("b"))
        assert hv.bind(l, sparkle("b")).stable_hash() == k2.stable_hash() != before


class TestMostNegativeExponent:
    """A numerator of -2^31 has no negation in 32 bits: what would invert such a value later is
    refused where it is made, with the ValueError of other out-of-range exponents."""

    NUMERATOR = "InvalidArgument: hv::Exponent::new: numerator out of range"
    COMBINED = "InvalidArgument: exponent out of range"

    @pytest.mark.parametrize("call, text", [
        (lambda: sparkle("a").power(-2**31), NUMERATOR),
        (lambda: sparkle("a").power(-2**31, 3), NUMERATOR),
        (lambda: sparkle("a").power(-2**32, 2), NUMERATOR),  # reduces to -2^31
        (lambda: sparkle("a").power(-65536).power(32768), COMBINED),
        (lambda: hv.Set(SEED, sparkle("a")).power(-65536).power(32768), COMBINED),
        (lambda: hv.Knot(SEED, sparkle("a"), sparkle("b")).power(-65536).power(32768), COMBINED),
        (lambda: hv.Dart(SEED, sparkle("a"), sparkle("b")).power(-65536).power(32768), COMBINED),
        (lambda: hv.inverse(most_negative(sparkle("a"))), COMBINED),
        (lambda: hv.Dart(SEED, most_negative(sparkle("a")), sparkle("b")), COMBINED),
        (lambda: hv.Dart(SEED, hv.Knot(SEED, most_negative(sparkle("a")), sparkle("c")), sparkle("b")), COMBINED),
        (lambda: hv.release(sparkle("b"), most_negative(sparkle("a"))), COMBINED),
        (lambda: hv.replace_single(sparkle("t"), most_negative(sparkle("a")), sparkle("b")), COMBINED),
        (lambda: hv.replace(sparkle("t"), SEED, [hv.Replacement(most_negative(sparkle("a")), sparkle("b"))]),
         COMBINED),
    ], ids=["power", "power-over-3", "power-reducing", "sparkle-combined", "set-combined", "knot-combined",
            "dart-combined", "inverse", "dart", "dart-of-knot", "release", "replace_single", "replace"])
    def test_refused_where_made(self, call, text):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text

    def test_values_in_range_still_invert(self):
        a = sparkle("a").power(-(2**31 - 1))
        assert hv.inverse(a).exponent() == (2**31 - 1, 1)
        d = hv.Dart(SEED, a, sparkle("b"))
        assert hv.equal(hv.bind(a, d), sparkle("b"))
        # A message's -2^31 is still read, and serves where nothing inverts it.
        m = most_negative(sparkle("a"))
        assert m.exponent() == (-2**31, 1)
        assert hv.Dart(SEED, sparkle("b"), m).stable_hash() == hv.bind(hv.inverse(sparkle("b")), m).stable_hash()


class TestSimilarity:
    @pytest.mark.parametrize("model", [1, 2, 3, 4, 5])
    def test_identities(self, model):
        a, b = sparkle("a", model), sparkle("b", model)
        m = hv.cardinality(model)
        assert hv.overlap(a, a) == m and hv.hamming(a, a) == 0
        assert hv.jaccard_index(a, a) == 1.0 and hv.jaccard_distance(a, a) == 0.0
        assert 2 * hv.overlap(a, b) + hv.hamming(a, b) == 2 * m
        ov = hv.overlap(a, b)
        h = 2 * m - 2 * ov
        if ov:
            assert hv.jaccard_distance(a, b) == h / ov and hv.jaccard_index(a, b) == 1.0 - h / ov

    def test_overlap_of_every_pair_of_classes_counts_agreeing_segments(self):
        """Node-backed values, bare cores and Learners, computed, pending and compacted, in every
        pairing: the count of segments whose offsets agree."""
        a, b = sparkle("a"), sparkle("b")

        def values():
            learner = hv.Learner(1, SEED, a)
            learner.bundle(b)
            return [
                sparkle("a"), sparkle("b"), hv.bind(a, b), hv.bundle(SEED, a, b), hv.Set(SEED, a, b),
                hv.Dart(SEED, a, b), hv.SparseSegmented.from_offsets(1, a.core().offsets()), learner,
            ]

        offsets = [v.core().offsets() for v in values()]
        expected = [[sum(p == q for p, q in zip(x, y)) for y in offsets] for x in offsets]
        assert expected[0][0] == 256 and expected[0][6] == 256 and expected[0][1] == 0
        for state in ("pending", "computed", "compacted"):
            vs = values()
            if state != "pending":
                for v in vs:
                    v.stable_hash()
            if state == "compacted":
                for v in vs:
                    if hasattr(v, "compact"):
                        v.compact()
            got = [[hv.overlap(x, y) for y in vs] for x in vs]
            assert got == expected, state

    def test_zero_overlap_gives_infinities(self):
        a, b = constant_core(1), constant_core(2)
        assert hv.overlap(a, b) == 0 and hv.hamming(a, b) == 512
        assert hv.jaccard_distance(a, b) == float("inf") and hv.jaccard_index(a, b) == float("-inf")

    @pytest.mark.parametrize("measure", [hv.overlap, hv.hamming, hv.jaccard_index, hv.jaccard_distance])
    def test_model_mismatch(self, measure):
        with panics("model mismatch"):
            measure(sparkle("a", 1), sparkle("a", 2))

    def test_argument_order(self):
        with pytest.raises(ValueError, match="expected a HyperBinary type"):
            hv.overlap(1, "not checked")

    def test_one_part_frames(self):
        p = sparkle("p")
        frame = hv.bundle(SEED, p)
        assert hv.frame_inner_product(frame, frame) == 1.0
        assert hv.frame_cross(frame, frame) == 0.0
        assert hv.frame_correlation(frame, frame) == 1.0
        assert hv.frame_cross_noise(frame, frame) == 0.0
        assert hv.frame_coefficient(frame, p) == 1.0

    def test_frame_values(self):
        a, b, c = sparkle("a"), sparkle("b"), sparkle("c")
        P, Q = hv.bundle(SEED, a, b), hv.bundle(SEED, b, c)
        ov = [[hv.overlap(x, y) for y in (b, c)] for x in (a, b)]
        s = sum(ov[i][j] * 0.5 * 0.5 for i in range(2) for j in range(2))
        assert hv.frame_inner_product(P, Q) == pytest.approx((s - 1) / 255)
        assert hv.frame_cross(P, Q) == pytest.approx((256 - s) / 255)
        assert hv.frame_cross_noise(P, Q) == pytest.approx(4 - (s - 1) / 255)
        coefficient = (hv.overlap(a, b) * 0.5 + hv.overlap(b, b) * 0.5 - 1) / 255
        assert hv.frame_coefficient(P, b) == pytest.approx(coefficient)

    @pytest.mark.parametrize("call, text", [
        (lambda p: hv.frame_inner_product(p, sparkle("s")), "expected a Parcel"),
        (lambda p: hv.frame_cross(hv.bind(sparkle("s")), p), "expected a Parcel"),
        (lambda p: hv.frame_coefficient(p, 3), "expected a HyperBinary type"),
        (lambda p: hv.frame_coefficient(3, 3), "expected a Parcel"),
    ])
    def test_frame_argument_errors(self, call, text):
        with pytest.raises(ValueError) as info:
            call(hv.bundle(SEED, sparkle("a")))
        assert str(info.value) == text

    def test_frame_model_mismatch(self):
        with panics("model mismatch"):
            hv.frame_inner_product(hv.bundle(SEED, sparkle("a")), hv.bundle(SEED, sparkle("a", 2)))
        with panics("model mismatch"):
            hv.frame_coefficient(hv.bundle(SEED, sparkle("a")), sparkle("a", 2))


MODEL_TABLE = {
    "width": [65536, 1048576, 16777216, 268435456, 4294967296],
    "width_bits": [16, 20, 24, 28, 32],
    "cardinality": [256, 1024, 4096, 16384, 65536],
    "sparsity": [0.00390625, 0.0009765625, 0.000244140625, 6.103515625e-05, 1.52587890625e-05],
    "sparsity_bits": [8, 10, 12, 14, 16],
    "segment_size": [256, 1024, 4096, 16384, 65536],
    "segment_mask": [255, 1023, 4095, 16383, 65535],
    "offsets_total_byte": [256, 1280, 6144, 28672, 131072],
    "thres_noise": [8, 8, 8, 8, 8],
    "random_overlap": [1, 1, 1, 1, 1],
}


class TestModelParameters:
    @pytest.mark.parametrize("name", sorted(MODEL_TABLE))
    def test_values(self, name):
        f = getattr(hv, name)
        got = [f(m) for m in range(1, 6)]
        assert got == MODEL_TABLE[name]
        assert all(type(v) is type(MODEL_TABLE[name][0]) for v in got)
        assert f(True) == MODEL_TABLE[name][0]

    @pytest.mark.parametrize("name", sorted(MODEL_TABLE))
    @pytest.mark.parametrize("model", [0, 6, -1, 9])
    def test_invalid(self, name, model):
        with pytest.raises(ValueError) as info:
            getattr(hv, name)(model)
        assert str(info.value) == f"invalid model: {model}"
        assert not hasattr(info.value, "__notes__")

    @pytest.mark.parametrize("value, error", [(2**40, OverflowError), ("1", TypeError), (1.0, TypeError)])
    def test_conversion_errors(self, value, error):
        with pytest.raises(error) as info:
            hv.width(value)
        assert info.value.__notes__ == ["while processing 'model'"]

    def test_sparsity_is_exact(self):
        assert hv.sparsity(1) == 1 / hv.cardinality(1)


class TestMessages:
    def values(self):
        a, b = sparkle("a"), sparkle("b")
        learner = hv.Learner(1, SEED, a)
        learner.bundle(b)
        return [a, a.core(), hv.bind(a, b), hv.bundle(SEED, a, b), hv.Set(SEED, a, b), hv.Sequence(SEED, a, b),
                hv.Octopus(SEED, ["k"], a), hv.Dart(SEED, a, b), hv.Cyclone(1, SEED, 8), learner]

    def test_round_trips_keep_class_and_hash(self):
        for x in self.values():
            back = hv.from_proto_bytes(x.proto_bytes())
            assert type(back) is type(x) and back.stable_hash() == x.stable_hash()
            message = hv.to_message(x)
            assert type(message).__name__ == "HyperBinaryProto"
            assert message.SerializeToString() == x.proto_bytes()
            again = hv.from_message(message)
            assert type(again) is type(x) and hv.equal(again, x)

    def test_bytes_subclass_accepted(self):
        class Raw(bytes):
            pass

        x = sparkle("a")
        assert hv.from_proto_bytes(Raw(x.proto_bytes())).equal(x)

    @pytest.mark.parametrize("data, error, text", [
        (bytearray(b""), TypeError, "'bytearray' object is not an instance of 'bytes'"),
        (b"\x0f", ValueError, "proto decode: failed to decode Protobuf message: "),
        (b"\x08\x0c", ValueError, "FailedPrecondition: unknown hint: 12"),
        (b"\x08\x08\x10\x01", ValueError, "FailedPrecondition: missing cyclone payload"),
        (b"\x08\x08\x10\x01\x92\x01\x00", ValueError, "InvalidArgument: period==0"),
    ])
    def test_from_proto_bytes_errors(self, data, error, text):
        with pytest.raises(error) as info:
            hv.from_proto_bytes(data)
        assert str(info.value).startswith(text)

    def test_from_message_needs_bytes(self):
        class Fake:
            def SerializeToString(self):
                return "text"

        with pytest.raises(TypeError) as info:
            hv.from_message(Fake())
        assert str(info.value) == "'str' object is not an instance of 'bytes'"
        assert not hasattr(info.value, "__notes__")

    def test_to_message_calls_proto_bytes_first(self):
        with pytest.raises(AttributeError):
            hv.to_message(5)

    def test_to_message_parse_errors_propagate(self):
        class Broken:
            def proto_bytes(self):
                return b"\x0f"

        with pytest.raises(Exception) as info:
            hv.to_message(Broken())
        assert type(info.value).__name__ == "DecodeError"

    def test_global_env(self):
        env = hv.global_env()
        assert type(env).__name__ == "GlobalEnv"
        assert env.SerializeToString() == b"\x08" + bytes([hv.global_env().ListFields()[0][1]])

    @pytest.mark.parametrize("value, hint", [(None, 3), ("pcg", 2), ("xoshiro++", 1), ("xoroshiro++", 4), ("PCG", 3)])
    def test_global_env_from_environment(self, value, hint):
        env = dict(os.environ)
        env.pop("QUORVANE_RNG", None)
        if value is not None:
            env["QUORVANE_RNG"] = value
        code = textwrap.dedent("""
            from quorvane_rs import hv
            print(hv.global_env().SerializeToString().hex())
        """)
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
        assert out.stdout.strip() == bytes([0x08, hint]).hex()


class TestSeeds:
    @pytest.mark.parametrize("text, expected", [
        ("", 0xEF46DB3751D8E999),  # XXH64 test vectors, seed 0
        ("a", 0xD24EC4F1A98C6E5B),
        ("abc", 0x44BC2CF5AD770999),
    ])
    def test_hash_known_answers(self, text, expected):
        assert hv.hash64_from_string(text) == expected
        assert hv.hash64_from_bytes(text.encode()) == expected

    @pytest.mark.parametrize("s", ["caf\u00e9", "\U0001f419", "w" * 100])
    def test_hash_of_text_is_hash_of_utf8(self, s):
        assert hv.hash64_from_string(s) == hv.hash64_from_bytes(s.encode("utf-8"))
        assert hv.hash64_from_string(s) == hv.Pod(s).seed()

    @pytest.mark.parametrize("call, error, note", [
        (lambda: hv.hash64_from_string(b"x"), TypeError, "while processing 's'"),
        (lambda: hv.hash64_from_string("\ud800"), UnicodeEncodeError, "while processing 's'"),
        (lambda: hv.hash64_from_bytes("x"), TypeError, "while processing 'raw'"),
        (lambda: hv.hash64_from_bytes(bytearray(b"x")), TypeError, "while processing 'raw'"),
    ])
    def test_hash_argument_errors(self, call, error, note):
        with pytest.raises(error) as info:
            call()
        assert info.value.__notes__ == [note]

    def test_studio_seed(self):
        assert hv.quorvane_studio_seed() == 2544289547260547912 == 0x234F21DCEE345348

    def test_time_seed(self):
        # The wall clock in nanoseconds: between two readings of Python's, taken around the call.
        before = time.time_ns()
        first = hv.curr_time_as_seed()
        after = time.time_ns()
        assert before <= first <= after
        time.sleep(0.05)
        before = time.time_ns()
        later = hv.curr_time_as_seed()
        assert first < before <= later <= time.time_ns()
