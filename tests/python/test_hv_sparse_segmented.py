"""SparseSegmented: reading a vector bit by bit, comparing segments, building from offsets."""
import random

import pytest

from quorvane_rs import hv

from hvtest import panics, word


def offsets_for(model, seed=1):
    rng = random.Random(seed)
    b = [8, 10, 12, 14, 16][model - 1]
    return [rng.randrange(1 << b) for _ in range(1 << b)]


class TestIdentity:
    def test_identity(self):
        i = hv.SparseSegmented.identity(1)
        assert i.offsets() == [0] * 256 and i.is_identity()
        assert [i.on(0), i.on(256), i.on(65280), i.on(1)] == [True, True, True, False]
        assert i.offset(10**6) == 0 and i.offset(2**64 - 1) == 0
        assert str(i) == "\U0001f361IDENT" and i.exponent() == (1, 1)

    @pytest.mark.parametrize("model, exc, text", [(0, ValueError, "invalid model: 0"), (6, ValueError, "invalid model: 6"),
                                                  (-3, ValueError, "invalid model: -3"), ("1", TypeError, None),
                                                  (2**31, OverflowError, None)])
    def test_bad_model(self, model, exc, text):
        with pytest.raises(exc) as info:
            hv.SparseSegmented.identity(model)
        if text:
            assert str(info.value) == text
        else:
            assert info.value.__notes__ == ["while processing 'model'"]

    def test_cannot_be_instantiated(self):
        with pytest.raises(TypeError):
            hv.SparseSegmented()


class TestFromOffsets:
    @pytest.mark.parametrize("model", [1, 2, 3, 4, 5])
    def test_offsets_and_bits_round_trip(self, model):
        offs = offsets_for(model)
        x = hv.SparseSegmented.from_offsets(model, offs)
        assert x.offsets() == offs
        b = [8, 10, 12, 14, 16][model - 1]
        for s in (0, 1, len(offs) // 2, len(offs) - 1):
            assert x.on((s << b) + offs[s]) and x.offset(s) == offs[s]
            assert not x.on((s << b) + (offs[s] + 1) % (1 << b))
        assert x.exponent() == (1, 1)
        seed = x.seed128()
        assert seed.high() == 0 and seed.low() == 0 and seed.domain().name() == "" and seed.pod().word() == ""
        assert x.proto_bytes() == hv.SparseSegmented.from_offsets(model, tuple(offs)).proto_bytes()

    def test_identity_forms(self):
        assert hv.SparseSegmented.from_offsets(1, [0] * 256).is_identity()
        assert hv.SparseSegmented.from_offsets(1, [256] * 256).is_identity()
        assert (hv.SparseSegmented.from_offsets(1, [0] * 256).stable_hash()
                == hv.SparseSegmented.identity(1).stable_hash())
        assert hv.SparseSegmented.from_offsets(1, [257] + [0] * 255).offset(0) == 1

    def test_wrong_count_stops(self):
        with panics("expected 256 offsets, got 3"):
            hv.SparseSegmented.from_offsets(1, [1, 2, 3])

    @pytest.mark.parametrize("offsets, exc", [("abc", TypeError), (iter([0] * 256), TypeError), ({0}, TypeError),
                                              (5, TypeError), ([-1] * 256, OverflowError), ([2**32] * 256, OverflowError),
                                              ([0.5] * 256, TypeError)])
    def test_bad_offsets(self, offsets, exc):
        with pytest.raises(exc) as info:
            hv.SparseSegmented.from_offsets(1, offsets)
        assert info.value.__notes__ == ["while processing 'offsets'"]

    def test_offsets_reported_before_model(self):
        with pytest.raises(TypeError):
            hv.SparseSegmented.from_offsets(7, "abc")
        with pytest.raises(ValueError, match="^invalid model: 7$"):
            hv.SparseSegmented.from_offsets(7, [0] * 256)


class TestBits:
    def test_out_of_range(self):
        x = hv.SparseSegmented.from_offsets(1, offsets_for(1))
        with panics("index (65536) out of range, expects (0, 65536)"):
            x.on(65536)
        with panics("index (70000) out of range, expects (0, 65536)"):
            x.on(70000)
        with pytest.raises(OverflowError):
            x.on(-1)
        with panics("segment index out of range: segment 256 of model 1 with a buffer of 256 bytes"):
            x.offset(256)
        with panics("segment 4294967296 of model 1"):
            x.offset(2**32)

    def test_overlap_and_hamming(self):
        offs = offsets_for(1)
        x = hv.SparseSegmented.from_offsets(1, offs)
        assert x.overlap(x) == 256 and x.hamming(x) == 0
        other = list(offs)
        other[7] = (other[7] + 1) % 256
        y = hv.SparseSegmented.from_offsets(1, other)
        assert x.overlap(y) == 255 and x.hamming(y) == 2
        disjoint = hv.SparseSegmented.from_offsets(1, [(o + 1) % 256 for o in offs])
        assert x.overlap(disjoint) == 0 and x.hamming(disjoint) == 512
        s = word("w")
        expected = sum(a == b for a, b in zip(offs, s.core().offsets()))
        assert x.overlap(s) == expected and x.hamming(s) == 2 * (256 - expected)

    def test_model_mismatch_and_bad_other(self):
        x = hv.SparseSegmented.identity(1)
        with panics("model mismatch"):
            x.overlap(hv.SparseSegmented.identity(2))
        with pytest.raises(ValueError, match="^expected a HyperBinary type$"):
            x.overlap(5)

    def test_display(self):
        x = hv.SparseSegmented.from_offsets(1, offsets_for(1))
        assert str(x) == "\U0001f361H0x..%04x" % (x.stable_hash() & 0xFFFF)

    def test_power_permutes_the_offsets(self):
        offs = offsets_for(1)
        x = hv.SparseSegmented.from_offsets(1, offs)
        assert x.power(3).offsets() == [(3 * o) % 256 for o in offs]
        assert x.power(3).exponent() == (1, 1)
        assert x.power(3).power(2).offsets() == x.power(6).offsets()
        assert x.power(-1).offsets() == [(-o) % 256 for o in offs]
        assert x.power(0).is_identity()
