"""Domain, Pod, Seed128, Exp, SparseOperation, d0/p0 and the class machinery they share."""
import enum
import sys
import threading
import weakref

import pytest

from quorvane_rs import hv


class Prewired(enum.IntEnum):
    STEP = 11
    TWELVE = 12


class DomainPrefix(enum.IntEnum):
    NLP = 3
    FIVE = 5
    SIX = 6


class TestDomain:
    def test_constructors_agree(self):
        d = hv.Domain("animals")
        assert d.id() == hv.Domain.from_name("animals").id()
        assert d.name() == "animals"
        assert d.domain_prefix() == 0
        assert hv.Domain.from_prefix_and_name(hv.DOMAIN_PREFIX_UNKNOWN, "x").id() == hv.Domain("x").id()
        raw = hv.Domain.from_id(255)
        assert (raw.id(), raw.name(), raw.domain_prefix()) == (255, "", 0)

    def test_empty_name_is_default(self):
        d = hv.Domain("")
        assert d.id() == 0 and d.is_default()
        assert repr(d) == "Domain(id=0x0000000000000000)"
        assert str(d) == "(d0)"
        assert not hv.Domain("x").is_default()

    @pytest.mark.parametrize(
        "domain, text",
        [
            (hv.Domain("foo"), 'Domain(name="foo")'),
            (hv.Domain.from_id(255), "Domain(id=0x00000000000000ff)"),
            (hv.Domain('a"b\\c\td\n\0'), 'Domain(name="a\\"b\\\\c\\td\\n\\0")'),
            (hv.Domain("caf\u00e9 it's"), 'Domain(name="caf\u00e9 it\'s")'),
            (hv.Domain("\x07"), 'Domain(name="\\u{7}")'),
        ],
    )
    def test_repr(self, domain, text):
        assert repr(domain) == text
        assert domain.string() == text

    @pytest.mark.parametrize(
        "domain, text",
        [
            (hv.Domain.from_prefix_and_name(hv.DOMAIN_PREFIX_LISP, "sym"), "\U0001f517\u03bb.sym"),
            (hv.Domain.from_prefix_and_name(hv.DOMAIN_PREFIX_LISP, ""), "\U0001f517\u03bb"),
            (hv.Domain.from_id(0xABCD), "\U0001f3100x..abcd"),
            (hv.Domain("animals"), "\U0001f517animals"),
            (hv.d0(), "(d0)"),
        ],
    )
    def test_display(self, domain, text):
        assert str(domain) == text

    def test_prefix_range(self):
        assert hv.Domain.from_prefix_and_name(5, "x").domain_prefix() == 5
        for bad in (6, -1):
            with pytest.raises(ValueError, match=f"^invalid domain prefix: {bad}$"):
                hv.Domain.from_prefix_and_name(bad, "x")
        # The name's type is checked before the prefix's range.
        with pytest.raises(TypeError) as info:
            hv.Domain.from_prefix_and_name(9, 3)
        assert info.value.__notes__ == ["while processing 'name'"]

    def test_argument_errors(self):
        with pytest.raises(TypeError) as info:
            hv.Domain(3)
        assert str(info.value) == "'int' object is not an instance of 'str'"
        assert info.value.__notes__ == ["while processing 'name'"]
        with pytest.raises(OverflowError) as info:
            hv.Domain.from_id(-1)
        assert info.value.__notes__ == ["while processing 'id'"]
        with pytest.raises(TypeError, match=r"^Domain.__new__\(\) missing 1 required positional argument: 'name'$"):
            hv.Domain()
        with pytest.raises(TypeError, match=r"^Domain.from_id\(\) got an unexpected keyword argument 'x'$"):
            hv.Domain.from_id(x=1)


class TestPod:
    def test_constructors(self):
        p = hv.Pod("cat")
        assert (p.word(), p.seed(), p.prewired()) == ("cat", hv.Pod.from_word("cat").seed(), 0)
        s = hv.Pod.from_seed(2**64 - 1)
        assert (s.word(), s.seed()) == ("", 2**64 - 1)
        step = hv.Pod.from_prewired(hv.PREWIRED_STEP)
        assert step.prewired() == 11 and step.word() == "" and step.seed() != 0

    def test_prewired_range(self):
        unknown = hv.Pod.from_prewired(hv.PREWIRED_UNKNOWN)
        assert unknown.seed() == 0 and unknown.is_default()
        assert hv.Pod.from_prewired(16).prewired() == 16
        for bad in (12, 15, 18, -1):
            with pytest.raises(ValueError, match=f"^invalid prewired: {bad}$"):
                hv.Pod.from_prewired(bad)

    @pytest.mark.parametrize(
        "pod, rep, text",
        [
            (hv.Pod("foo"), 'Pod(word="foo")', "\U0001f331foo"),
            (hv.Pod(""), "Pod(seed=0x0000000000000000)", "(p0)"),
            (hv.Pod.from_seed(0x10000), "Pod(seed=0x0000000000010000)", "\U0001fadb0x..0000"),
            (hv.Pod.from_prewired(hv.PREWIRED_SET_MARKER), None, "\U0001f340\U0001fae7"),
        ],
    )
    def test_texts(self, pod, rep, text):
        if rep is not None:
            assert repr(pod) == rep == pod.string()
        else:
            assert repr(pod).startswith("Pod(seed=0x")
        assert str(pod) == text


class TestSeed128:
    def test_halves(self):
        s = hv.Seed128(7, 9)
        assert (s.high(), s.low()) == (7, 9)
        s = hv.Seed128("d", "p")
        assert s.domain().name() == "d" and s.pod().word() == "p"
        assert s.high() == hv.Domain("d").id() and s.low() == hv.Pod("p").seed()

    def test_zero_text(self):
        z = hv.Seed128.zero()
        assert str(z) == repr(z) == z.string() == "Seed{(d0), (p0)}"

    def test_random_draws_two_numbers(self):
        so, twin = hv.SparseOperation(1, 4, 5), hv.SparseOperation(1, 4, 5)
        a, b = hv.Seed128.random(so), hv.Seed128.random(so)
        assert (a.high(), a.low()) != (b.high(), b.low())
        assert a.high() == twin.uint64() and a.low() == twin.uint64()
        assert a.domain().name() == "" and a.pod().word() == ""

    def test_random_argument_errors(self):
        with pytest.raises(TypeError) as info:
            hv.Seed128.random(3)
        assert str(info.value) == "'int' object is not an instance of 'SparseOperation'"
        assert info.value.__notes__ == ["while processing 'so'"]

    @pytest.mark.parametrize(
        "domain, pod, text",
        [
            ((hv.DOMAIN_PREFIX_NLP, "a"), 1,
             "expected a Domain, (DomainPrefix, str) tuple, int, or str for domain argument"),
            (1.5, "w", "expected a Domain, (DomainPrefix, str) tuple, int, or str for domain argument"),
            (-1, 1, "expected a Domain, (DomainPrefix, str) tuple, int, or str for domain argument"),
            (1, -1, "expected a Pod, Prewired enum, int, or str for pod argument"),
            (1, 2**64, "expected a Pod, Prewired enum, int, or str for pod argument"),
            (1, b"w", "expected a Pod, Prewired enum, int, or str for pod argument"),
            ((DomainPrefix.SIX, "x"), 1, "invalid DomainPrefix value: 6"),
            (1, Prewired.TWELVE, "invalid Prewired value: 12"),
        ],
    )
    def test_converter_errors(self, domain, pod, text):
        with pytest.raises(ValueError) as info:
            hv.Seed128(domain, pod)
        assert str(info.value) == text
        assert not getattr(info.value, "__notes__", None)

    def test_converter_forms(self):
        nlp = hv.Seed128((DomainPrefix.NLP, "a"), Prewired.STEP)
        assert nlp.domain().id() == hv.Domain.from_prefix_and_name(3, "a").id()
        assert nlp.domain().domain_prefix() == 3
        assert nlp.pod().seed() == hv.Pod.from_prewired(11).seed()
        assert hv.Seed128((DomainPrefix.FIVE, "x"), 0).domain().domain_prefix() == 5
        assert hv.Seed128(0, True).low() == 1
        assert hv.Seed128(0, "").pod().seed() == 0
        # A Domain object is copied, never converted.
        d = hv.Domain.from_prefix_and_name(4, "q")
        assert hv.Seed128(d, 0).domain().domain_prefix() == 4

    def test_names_numbers_and_index_objects(self):
        class Name(str):
            pass

        class Number:
            def __index__(self):
                return 42

        expect = (hv.Domain("fill").id(), hv.Pod("p1").seed())
        for domain, pod in (("fill", "p1"), (Name("fill"), Name("p1"))):
            seed = hv.Seed128(domain, pod)
            assert (seed.domain().id(), seed.pod().seed()) == expect
            assert hv.Sparkle(1, domain, pod).equal(hv.Sparkle(1, hv.Domain("fill"), hv.Pod("p1")))
            op = hv.SparseOperation(1, domain, pod)
            assert (op.seed().high(), op.seed().low()) == expect
        seed = hv.Seed128(Number(), Number())
        assert (seed.domain().id(), seed.pod().seed()) == (42, 42)
        op = hv.SparseOperation(1, Number(), 7)
        assert (op.seed().high(), op.seed().low()) == (42, 7)

    def test_plain_enum_named_prewired_is_refused_by_int_conversion(self):
        plain = enum.Enum("Prewired", {"A": "a"})
        assert plain.__qualname__ == "Prewired"
        with pytest.raises(TypeError):
            hv.Seed128(0, plain.A)


class TestExp:
    def test_values(self):
        assert hv.Exp(-3).exponent() == -3
        assert repr(hv.Exp(-3)) == str(hv.Exp(-3)) == "Exp(-3)"
        assert hv.Exp(2**63 - 1).exponent() == 2**63 - 1

    def test_overflow_names_parameter(self):
        with pytest.raises(OverflowError) as info:
            hv.Exp(2**63)
        assert info.value.__notes__ == ["while processing 'exp'"]


class TestSparseOperation:
    def test_sizes_and_text(self):
        so = hv.SparseOperation(5, 1, 2)
        assert repr(so) == str(so) == so.string() == "SparseOperation(model=5)"
        assert so.width() == 4294967296 and so.cardinality() == 65536
        assert so.sparsity() == 0.0000152587890625
        assert hv.SparseOperation(1, 0, 0).sparsity() == 0.00390625
        assert so.model() == 5

    def test_seed_is_fixed(self):
        so = hv.SparseOperation(1, 0, 0)
        assert so.seed().high() == 0 and so.seed().low() == 0
        so2 = hv.SparseOperation(1, hv.Domain("x"), hv.Pod("y"))
        before = so2.seed()
        so2.uint64()
        assert so2.seed().domain().name() == ""
        assert so2.seed().high() == before.high() == hv.Domain("x").id()
        assert so2.seed().low() == hv.Pod("y").seed()

    def test_same_arguments_same_sequence(self):
        for hint in (1, 2, 3, 4):
            a = hv.SparseOperation(1, "x", "y", rng_hint=hint)
            b = hv.SparseOperation(1, hv.Domain("x"), hv.Pod("y"), rng_hint=hint)
            assert [a.uint64() for _ in range(8)] == [b.uint64() for _ in range(8)]
            assert a.rng_hint() == hint

    def test_default_hint_is_philox(self):
        assert hv.SparseOperation(1, 0, 0).rng_hint() == hv.RNG_PHILOX_4X64
        assert hv.SparseOperation(1, 0, 0, rng_hint=None).rng_hint() == hv.RNG_PHILOX_4X64

    @pytest.mark.parametrize(
        "args, kwargs, exc, text",
        [
            ((1, -1, 0), {}, ValueError, "seed_high must be Domain, int, or str"),
            ((1, hv.Pod("p"), 0), {}, ValueError, "seed_high must be Domain, int, or str"),
            ((1, 0, hv.Domain("x")), {}, ValueError, "seed_low must be Pod, int, or str"),
            ((1, 0, (1, 2)), {}, ValueError, "seed_low must be Pod, int, or str"),
            ((1, 0, 0), {"rng_hint": 0}, ValueError, "unknown RNG hint 0; use an hv.RNG_* constant"),
            ((1, 0, 0), {"rng_hint": 5}, ValueError, "unknown RNG hint 5; use an hv.RNG_* constant"),
            ((0, 0, 0), {}, ValueError, "invalid model: 0"),
            ((6, 0, 0), {}, ValueError, "invalid model: 6"),
            ((-3, 0, 0), {}, ValueError, "invalid model: -3"),
            # The model's range is checked before the seeds, the seeds before the hint's value.
            ((0, -1, 0), {"rng_hint": 0}, ValueError, "invalid model: 0"),
            ((1, -1, 0), {"rng_hint": 0}, ValueError, "seed_high must be Domain, int, or str"),
            ((1, 0, 0, 3), {}, TypeError,
             "SparseOperation.__new__() takes 3 positional arguments but 4 were given"),
        ],
    )
    def test_errors(self, args, kwargs, exc, text):
        with pytest.raises(exc) as info:
            hv.SparseOperation(*args, **kwargs)
        assert str(info.value) == text

    def test_hint_type_checked_before_model_range(self):
        with pytest.raises(TypeError) as info:
            hv.SparseOperation(0, 0, 0, rng_hint="x")
        assert info.value.__notes__ == ["while processing 'rng_hint'"]
        with pytest.raises(OverflowError) as info:
            hv.SparseOperation(2**31, 0, 0)
        assert info.value.__notes__ == ["while processing 'model'"]


class TestClassMachinery:
    CLASSES = ["Domain", "Pod", "Seed128", "Exp", "SparseOperation"]

    @pytest.mark.parametrize("name", CLASSES)
    def test_type_properties(self, name):
        cls = getattr(hv, name)
        assert cls.__module__ == "builtins"
        assert cls.__name__ == cls.__qualname__ == name
        assert cls.__bases__ == (object,)
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})

    def test_objects_have_no_dict_no_weakref_identity_equality(self):
        a, b = hv.Domain("x"), hv.Domain("x")
        with pytest.raises(AttributeError):
            a.foo = 1
        with pytest.raises(TypeError):
            weakref.ref(a)
        assert a != b and a == a
        assert a.id() == b.id()

    def test_class_attributes_may_be_set(self):
        hv.Exp.extra = 1
        try:
            assert hv.Exp(1).extra == 1
        finally:
            del hv.Exp.extra

    @pytest.mark.parametrize(
        "cls, sig, first_line",
        [
            ("Domain", "(name)", "A logical namespace that groups related hypervectors."),
            ("Pod", "(word)", "A slot within a Domain, acting as the secondary identifier for a hypervector."),
            ("Seed128", "(domain, pod)", "A 128-bit seed used as a parameter for bundle operations."),
            ("Exp", "(exp)", "An integer exponent for permutation operations."),
            ("SparseOperation", "(model, seed_high, seed_low, *, rng_hint=None)",
             "Sparse operation parameters and pseudo-random number generator for a given model."),
        ],
    )
    def test_documentation(self, cls, sig, first_line):
        c = getattr(hv, cls)
        assert c.__text_signature__ == sig
        assert c.__doc__.splitlines()[0] == first_line

    def test_method_signatures(self):
        assert hv.Domain.id.__text_signature__ == "($self)"
        assert hv.Domain.from_prefix_and_name.__text_signature__ == "(prefix, name)"
        assert hv.Seed128.zero.__text_signature__ == "()"
        assert hv.d0.__text_signature__ == "()"
        assert hv.d0.__module__ == "quorvane_rs.hv"
        with pytest.raises(TypeError):
            hv.d0(1)

    def test_objects_usable_from_other_threads(self):
        # Several threads use one object and make their own at the same time; every answer
        # matches the one this thread got first.
        d = hv.Domain("shared")
        want = d.id()
        start = threading.Barrier(4)
        out = [[] for _ in range(4)]

        def work(i):
            start.wait(timeout=30)
            for _ in range(2000):
                out[i].append((d.id(), hv.Domain("shared").id()))

        threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-5)  # hand the interpreter lock over often
        try:
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=60)
        finally:
            sys.setswitchinterval(interval)
        assert not any(t.is_alive() for t in threads)
        assert out == [[(want, want)] * 2000] * 4


class TestProtoLabel:
    def test_enum_label(self):
        from quorvane_rs import proto_label

        assert proto_label.enum_label("quorvane.api.v1.Prewired.E", 1) == ("Prewired", "\u2205")
        assert proto_label.enum_label("quorvane.api.v1.HyperBinaryProto.Hint", 0) == ("Hint", "\u2728")
        assert proto_label.enum_label(enum_full_name="quorvane.api.v1.Prewired.E", value_number=6) == (
            "Prewired", "\u2b05\ufe0f")
        assert proto_label.enum_label("quorvane.api.v1.Nope.E", 1) is None
        assert proto_label.enum_label("quorvane.api.v1.Prewired.E", 12) is None
        assert proto_label.enum_label("quorvane.api.v1.Prewired.E", 0) is None
        with pytest.raises(OverflowError) as info:
            proto_label.enum_label("quorvane.api.v1.Prewired.E", 2**31)
        assert info.value.__notes__ == ["while processing 'value_number'"]
        with pytest.raises(TypeError) as info:
            proto_label.enum_label(1, 1)
        assert info.value.__notes__ == ["while processing 'enum_full_name'"]

    def test_enum_labels(self):
        from quorvane_rs import proto_label

        assert proto_label.enum_labels(enum_full_name="quorvane.api.v1.DomainPrefix.E") == [
            (1, "\u2699\ufe0f"), (2, "\U0001f3ad"), (3, "\U0001f4ac"), (4, "\u03bb"), (5, "\U0001f3ac")]
        assert proto_label.enum_labels("nope") is None
        assert proto_label.enum_label.__module__ == "proto_label"
        assert proto_label.__all__ == ["enum_label", "enum_labels"]


@pytest.mark.parametrize(
    "value, hint",
    [("xoshiro++", 1), ("pcg", 2), ("xoroshiro++", 4), ("philox", 3), ("PCG", 3), ("", 3), (None, 3)],
)
def test_default_hint_from_environment(value, hint):
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k != "QUORVANE_RNG"}
    if value is not None:
        env["QUORVANE_RNG"] = value
    script = "from quorvane_rs import hv; print(hv.SparseOperation(1, 0, 0).rng_hint())"
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert int(out.stdout) == hint
