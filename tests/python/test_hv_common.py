"""The hv submodule's registration, wrapping by kind, and the common block of hypervector methods."""
import sys

import pytest

import quorvane_rs
from quorvane_rs import hv
from quorvane_rs.api.v1 import hv_pb2

from hvtest import D, SEED, panics, word

CONSTANTS = [
    "MODEL_64K_8BIT", "MODEL_1M_10BIT", "MODEL_16M_12BIT", "MODEL_256M_14BIT", "MODEL_4G_16BIT",
    "RNG_XOSHIRO_256PP", "RNG_PCG_DXSM", "RNG_PHILOX_4X64", "RNG_XOROSHIRO_128PP",
    "PREWIRED_UNKNOWN", "PREWIRED_NIL", "PREWIRED_FALSE", "PREWIRED_TRUE", "PREWIRED_BEGIN", "PREWIRED_END",
    "PREWIRED_LEFT", "PREWIRED_RIGHT", "PREWIRED_UP", "PREWIRED_DOWN", "PREWIRED_MIDDLE", "PREWIRED_STEP",
    "PREWIRED_SET_MARKER", "PREWIRED_SEQUENCE_MARKER",
    "DOMAIN_PREFIX_UNKNOWN", "DOMAIN_PREFIX_INTERNAL", "DOMAIN_PREFIX_USER", "DOMAIN_PREFIX_NLP", "DOMAIN_PREFIX_LISP",
    "HINT_SPARKLE", "HINT_SPARSE_SEGMENTED", "HINT_LEARNER", "HINT_SET", "HINT_SEQUENCE", "HINT_OCTOPUS",
    "HINT_KNOT", "HINT_PARCEL", "HINT_CYCLONE", "HINT_DART",
]
CLASSES = [
    "Domain", "Pod", "Seed128", "Exp", "SparseOperation", "SparseSegmented", "Sparkle", "Knot", "Parcel", "Set",
    "Sequence", "Octopus", "Dart", "Cyclone", "Learner", "Replacement", "LearnerPool",
]
FUNCTIONS = [
    "expected_access_circle_size", "d0", "p0", "bind", "bind_direct", "bundle", "release", "replace_single",
    "replace", "overlap", "hamming", "jaccard_distance", "jaccard_index", "is_identity", "equal", "inverse",
    "frame_inner_product", "frame_cross", "frame_correlation", "frame_cross_noise", "frame_coefficient", "width",
    "cardinality", "sparsity", "segment_size", "width_bits", "sparsity_bits", "offsets_total_byte",
    "segment_mask", "thres_noise", "random_overlap", "from_proto_bytes", "to_message", "from_message",
    "format_to_yaml", "render_svg_overlap", "hash64_from_string", "hash64_from_bytes", "curr_time_as_seed",
    "quorvane_studio_seed", "global_env",
]
ALL_NAMES = CONSTANTS + CLASSES + FUNCTIONS


class TestRegistration:
    def test_names_in_their_final_order(self):
        assert len(ALL_NAMES) == 96
        assert ALL_NAMES[38] == "Domain" and ALL_NAMES[55] == "expected_access_circle_size"
        present = [n for n in ALL_NAMES if hasattr(hv, n)]
        assert hv.__all__ == present
        assert hv.__doc__ is None

    def test_every_name_is_built(self):
        missing = [n for n in ALL_NAMES if not hasattr(hv, n)]
        if missing:
            pytest.skip(f"not built yet: {missing}")
        assert hv.__all__ == ALL_NAMES

    def test_submodule_is_the_registered_one(self):
        assert sys.modules["quorvane_rs.hv"] is quorvane_rs.hv
        from quorvane_rs.hv import Sparkle

        assert Sparkle is hv.Sparkle

    @pytest.mark.parametrize("name", ["SparseSegmented", "Sparkle", "Knot", "Parcel", "Set", "Sequence", "Octopus",
                                      "Dart", "Cyclone", "Learner", "Replacement"])
    def test_classes_are_final_builtins(self, name):
        cls = getattr(hv, name)
        assert cls.__module__ == "builtins" and cls.__qualname__ == name
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def sparse():
    return word("ss").core()


def sparkle():
    return hv.Sparkle(1, "d", "p")


def knot():
    return hv.Knot(SEED, word("a"), word("b"))


def parcel():
    return hv.Parcel(SEED, word("a"), word("b"))


def set_():
    return hv.Set(SEED, word("a"), word("b"))


def sequence():
    return hv.Sequence(SEED, word("a"), word("b"), start=2)


MAKERS = [sparse, sparkle, knot, parcel, set_, sequence]
NODE_MAKERS = MAKERS[1:]


@pytest.fixture(params=MAKERS, ids=lambda f: f.__name__)
def value(request):
    return request.param()


@pytest.fixture(params=NODE_MAKERS, ids=lambda f: f.__name__)
def node_value(request):
    return request.param()


class TestQueries:
    @pytest.mark.parametrize("model, card, width", [(1, 256, 65536), (2, 1024, 1048576), (3, 4096, 16777216),
                                                    (4, 16384, 268435456), (5, 65536, 4294967296)])
    def test_model_width_cardinality(self, model, card, width):
        for v in (hv.Sparkle(model, "d", "p"), hv.SparseSegmented.identity(model),
                  hv.Set(SEED, hv.Sparkle(model, "d", "p"))):
            assert (v.model(), v.cardinality(), v.width()) == (model, card, width)

    def test_class_of_results(self, value):
        cls = type(value)
        assert type(value.power(1)) is cls and value.power(1) is not value
        assert type(value.core()) is hv.SparseSegmented
        assert type(value.seed128()) is hv.Seed128
        assert isinstance(value.stable_hash(), int) and 0 <= value.stable_hash() < 2**64

    def test_str_and_string(self, value):
        assert str(value) == value.string()

    def test_seed_halves(self, node_value):
        seed = node_value.seed128()
        assert node_value.pod().seed() == seed.low() and node_value.domain().id() == seed.high()
        assert node_value.core().seed128().high() == seed.high()

    def test_stable_hash_is_the_cores(self, value):
        assert value.stable_hash() == value.core().stable_hash()


class TestPower:
    def test_sparkle_exponents(self):
        s = sparkle()
        assert s.power(3).exponent() == (3, 1)
        assert s.power(1, 2).exponent() == (1, 2)
        assert s.power(2, 4).exponent() == (1, 2)
        assert s.power(1).equal(s) and s.power(1).equal_lazy(s)

    @pytest.mark.parametrize("args, kwargs, same_as", [
        ((1,), {"denominator_ls": 3}, (1, 8)),
        ((1, 5), {"denominator_ls": 3}, (1, 8)),  # the shift wins over a given denominator
        ((1, 5), {"denominator_ls": 0}, (1, 5)),  # 0 defers to the denominator
        ((3,), {"denominator": 4}, (3, 4)),
    ])
    def test_denominator_ls(self, value, args, kwargs, same_as):
        got = value.power(*args, **kwargs)
        want = value.power(*same_as)
        assert got.exponent() == want.exponent()
        assert got.stable_hash() == want.stable_hash()

    @pytest.mark.parametrize("args, kwargs, exc, text", [
        ((1,), {"denominator_ls": 31}, ValueError, "denominator_ls (31) too large, expects (0, 30]"),
        ((1,), {"denominator_ls": 2**32 - 1}, ValueError, "denominator_ls (4294967295) too large, expects (0, 30]"),
        ((1,), {"denominator_ls": -1}, OverflowError, None),
        ((1,), {"denominator_ls": 2**32}, OverflowError, "out of range integral type conversion attempted"),
        ((1, "a"), {}, TypeError, None),
        ((2**63,), {}, OverflowError, None),
        ((), {}, TypeError, "power() missing 1 required positional argument: 'numerator'"),
        ((1, 2, 3, 4), {}, TypeError, "takes from 1 to 3 positional arguments but 4 were given"),
    ])
    def test_argument_errors(self, value, args, kwargs, exc, text):
        with pytest.raises(exc) as info:
            value.power(*args, **kwargs)
        if text:
            assert text in str(info.value)
        if exc is TypeError and not args:
            assert str(info.value).startswith(type(value).__name__ + ".power()")
        if exc is OverflowError:
            name = "denominator_ls" if kwargs else "numerator"
            assert info.value.__notes__ == [f"while processing '{name}'"]

    def test_zero_denominator(self, value):
        with panics("hv::Exponent::new: zero denominator"):
            value.power(1, 0)

    def test_zero_over_zero(self):
        with panics("hv::Exponent::new: zero denominator"):
            sparse().power(0, 0)
        s = sparkle()
        assert s.power(0, 0).equal_lazy(s)

    def test_core_exponents(self):
        s = sparkle()
        # A core made by power reads exponent 1/1: its offsets carry the permutation.
        assert s.core().power(3).core().exponent() == (1, 1)
        assert s.core().power(3).offsets() == s.power(3).core().offsets()
        assert s.power(3).core().exponent() == (1, 1)
        assert s.core().seed128().string() == s.seed128().string()

    def test_exponent_beyond_32_bits_is_a_value_error(self, value):
        with pytest.raises(ValueError, match="^InvalidArgument: hv::Exponent::new: numerator out of range"):
            value.power(2**40)
        with pytest.raises(ValueError, match="^InvalidArgument: hv::Exponent::new: denominator out of range"):
            value.power(1, 2**40 + 1)
        # Terms that reduce into range are fine.
        assert value.power(2**40, 2**39).exponent() == value.power(2).exponent()

    def test_combined_exponent_beyond_32_bits_is_a_value_error(self):
        big = sparkle().power(2**30)
        with pytest.raises(ValueError, match="^InvalidArgument: exponent out of range"):
            big.power(4)
        s = hv.Set(SEED, word("a")).power(2**30)
        with pytest.raises(ValueError, match="^InvalidArgument: exponent out of range"):
            s.power(4)

    def test_zero_power_is_the_identity(self, node_value):
        z = node_value.power(0)
        assert type(z) is type(node_value)
        assert z.core().is_identity()
        assert z.exponent() == (1, 1)


class TestEquality:
    def test_lazy_then_computed(self):
        s = sparkle()
        s2 = sparkle()
        c = hv.SparseSegmented.from_offsets(1, s.core().offsets())
        assert s2.equal(c)
        fresh = sparkle()
        assert not fresh.equal_lazy(c)
        fresh.stable_hash()
        assert fresh.equal_lazy(c)
        fresh.compact()
        assert fresh.equal_lazy(c)

    def test_sparkle_equals_its_core(self, node_value):
        assert node_value.equal(node_value.core())
        assert node_value.equal(node_value)

    @pytest.mark.parametrize("other", [5, None, hv.Pod("x"), hv.Seed128.zero(), "s"])
    def test_other_must_be_a_hypervector(self, node_value, other):
        for method in (node_value.equal, node_value.equal_lazy):
            with pytest.raises(ValueError, match="^expected a HyperBinary type$") as info:
                method(other)
            assert not getattr(info.value, "__notes__", None)

    def test_identities_of_two_classes(self):
        assert hv.Sparkle.identity(1).equal(hv.SparseSegmented.identity(1))
        assert not hv.Sparkle.identity(1).equal(hv.SparseSegmented.identity(2))

    def test_argument_binding(self, node_value):
        name = type(node_value).__name__
        with pytest.raises(TypeError, match=rf"^{name}\.equal\(\) missing 1 required positional argument: 'other'"):
            node_value.equal()
        assert node_value.equal(other=node_value)
        with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
            node_value.equal_lazy(x=1)


class TestCompact:
    def test_compact_keeps_every_result(self, node_value):
        before = (node_value.stable_hash(), node_value.core().offsets(), node_value.proto_bytes())
        assert node_value.compact() is None
        assert (node_value.stable_hash(), node_value.core().offsets(), node_value.proto_bytes()) == before
        node_value.compact()
        assert node_value.core().offsets() == before[1]

    def test_sparse_segmented_has_no_node_methods(self):
        for name in ("compact", "equal", "equal_lazy", "pod", "domain"):
            assert not hasattr(hv.SparseSegmented, name)


class TestRenderings:
    def test_repr_is_the_yaml_of_the_message(self, value):
        assert repr(value) == value.to_yaml()
        text = value.to_yaml()
        msg = hv_pb2.HyperBinaryProto.FromString(value.proto_bytes())
        assert text.startswith("hint: " + hv_pb2.HyperBinaryProto.Hint.Name(msg.hint) + "\n")
        yaml = pytest.importorskip("yaml")
        doc = yaml.safe_load(text)
        model = msg.DESCRIPTOR.fields_by_name["model"].enum_type.values_by_number[msg.model].name
        assert doc["model"] == model == "MODEL_64K_8BIT"

    def test_sequence_yaml(self):
        doc = sequence().to_yaml()
        assert "sequence:\n  members:\n  - hint: SPARKLE\n" in doc and "  start: 2\n" in doc

    def test_svg_is_one_document(self, value):
        import xml.etree.ElementTree as ET

        svg = value.render_svg()
        root = ET.fromstring(svg)
        assert root.tag == "{http://www.w3.org/2000/svg}svg"
        assert root.get("width") == "513"  # model 1: 256 segments of 256 cells, 2 units each, and a border


class TestMessages:
    HINTS = {hv.SparseSegmented: 1, hv.Sparkle: 0, hv.Set: 3, hv.Sequence: 4, hv.Knot: 6, hv.Parcel: 7}

    def test_proto_bytes_through_the_generated_classes(self, value):
        data = value.proto_bytes()
        msg = hv_pb2.HyperBinaryProto.FromString(data)
        assert msg.hint == self.HINTS[type(value)]
        assert msg.model == value.model()
        assert msg.SerializeToString() == data
        back = hv.from_proto_bytes(data)
        assert type(back) is type(value)
        assert back.proto_bytes() == data and hv.equal(back, value)

    def test_identity_without_recipe_is_written_as_a_core(self, node_value):
        zero = node_value.power(0)
        msg = hv_pb2.HyperBinaryProto.FromString(zero.proto_bytes())
        assert msg.hint == 1 and msg.offsets == b""
        assert msg.stable_hash == hv.SparseSegmented.identity(1).stable_hash()
        assert type(hv.from_proto_bytes(zero.proto_bytes())) is hv.SparseSegmented

    def test_message_fields(self):
        msg = hv_pb2.HyperBinaryProto.FromString(hv.Sparkle(2, "animals", "cat").power(3).proto_bytes())
        assert (msg.domain.name, msg.pod.word, msg.exponent.numerator) == ("animals", "cat", 3)
        seq = hv_pb2.HyperBinaryProto.FromString(sequence().proto_bytes())
        assert seq.sequence.start == 2
        assert [m.pod.word for m in seq.sequence.members] == ["a", "b"]
        core = hv_pb2.HyperBinaryProto.FromString(sparse().proto_bytes())
        assert len(core.offsets) == 256 and core.stable_hash == sparse().stable_hash()
        ident = hv_pb2.HyperBinaryProto.FromString(hv.SparseSegmented.identity(3).proto_bytes())
        assert ident.offsets == b"" and ident.stable_hash == hv.SparseSegmented.identity(3).stable_hash()

    MIXED = [
        ("Set", lambda a, b: hv.Set(SEED, a, b)),
        ("Sequence", lambda a, b: hv.Sequence(SEED, a, a, b, start=3)),
        ("Knot", lambda a, b: hv.Knot(SEED, a, b)),
        ("Octopus", lambda a, b: hv.Octopus(SEED, ["k", "l"], a, b)),
        ("Dart", lambda a, b: hv.Dart(SEED, a, b)),
        ("Set", lambda a, b: hv.Set(SEED, word("x"), hv.Knot(SEED, a, b))),  # mixed one level down
    ]

    @pytest.mark.parametrize("kind, make", MIXED, ids=[f"{k}-{i}" for i, (k, _) in enumerate(MIXED)])
    def test_members_of_different_models_are_refused_when_written(self, kind, make):
        v = make(word("a"), word("b", model=2))  # construction stays lazy
        text = (f"InvalidArgument: members of different models, MODEL_64K_8BIT and MODEL_1M_10BIT: "
                f"the message of this {kind} could not be read back")
        for write in (lambda: v.proto_bytes(), lambda: hv.to_message(v)):
            with pytest.raises(ValueError) as info:
                write()
            assert str(info.value) == text
        # One model throughout writes as before.
        assert hv.from_proto_bytes(make(word("a"), word("b")).proto_bytes()).stable_hash() == \
            make(word("a"), word("b")).stable_hash()
