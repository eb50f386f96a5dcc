"""Set and Knot: construction, members, unmasking, expansion and their powers."""
import pytest

from quorvane_rs import hv

from hvtest import SEED, panics, word

A, B, C = word("a"), word("b"), word("c")


class TestSet:
    def test_members_in_order(self):
        s = hv.Set(SEED, A, B)
        assert s.count() == 2
        m0, m1 = s.member(0), s.member(idx=1)
        assert type(m0) is hv.Sparkle and m0.equal(A) and m1.equal(B) and m0 is not A
        assert hv.Set(SEED, B, A).member(0).equal(B)

    @pytest.mark.parametrize("idx, exc, text", [(2, IndexError, "idx (2) out of range"),
                                                (2**64 - 1, IndexError, "idx (18446744073709551615) out of range"),
                                                (-1, OverflowError, None), (2**64, OverflowError, None),
                                                ("0", TypeError, None)])
    def test_member_errors(self, idx, exc, text):
        with pytest.raises(exc) as info:
            hv.Set(SEED, A, B).member(idx)
        if text:
            assert str(info.value) == text
        else:
            assert info.value.__notes__ == ["while processing 'idx'"]

    def test_construction_errors(self):
        with panics("Set: no members"):
            hv.Set(SEED)
        with pytest.raises(TypeError, match=r"^Set.__new__\(\) missing 1 required positional argument: 'seed'"):
            hv.Set()
        with pytest.raises(ValueError, match="^expected a HyperBinary type$"):
            hv.Set(SEED, A, 5)
        with pytest.raises(ValueError, match=r"^expected a Seed128 or \(domain, pod\) tuple$"):
            hv.Set([1, 2], A)
        with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
            hv.Set(SEED, A, x=1)

    def test_model_and_seed(self):
        s = hv.Set(("dom", "pod"), word("a", model=2), A)
        assert s.model() == 2
        assert s.pod().word() == "pod" and s.domain().name() == "dom"

    def test_unmasked_one_member(self):
        s = hv.Set(SEED, A)
        u = s.unmasked()
        assert type(u) is hv.SparseSegmented
        assert u.stable_hash() == A.stable_hash()
        assert u.seed128().string() == SEED.string()

    def test_powers(self):
        s = hv.Set(SEED, A, B)
        p = s.power(2)
        assert type(p) is hv.Set and p.exponent() == (2, 1) and p.count() == 2
        z = s.power(0)
        assert z.count() == 0
        with pytest.raises(IndexError, match=r"^idx \(0\) out of range$"):
            z.member(0)
        assert z.power(5).equal(z)

    def test_nesting_kinds_come_back(self):
        s = hv.Set(SEED, hv.Knot(("x", "y"), A, B), hv.Set(SEED, C))
        assert type(s.member(0)) is hv.Knot and type(s.member(1)) is hv.Set
        assert s.member(0).equal(hv.Knot(("x", "y"), A, B))

    def test_display(self):
        assert str(hv.Set(SEED, A, B)).startswith("\U0001fae7{" + str(A) + ", " + str(B) + "}")


class TestKnot:
    def test_expand(self):
        k = hv.Knot(SEED, A, B)
        same = k.expand()
        assert same is not k and same.equal(k) and same.exponent() == k.exponent()
        assert k.expand(C).stable_hash() == hv.Knot(SEED, A, B, C).stable_hash()
        with pytest.raises(ValueError, match="^expected a HyperBinary type$"):
            k.expand(5)
        with pytest.raises(TypeError, match="unexpected keyword argument 'more'"):
            k.expand(more=C)
        assert hv.bind(A, B).expand(C).stable_hash() == hv.bind(A, B, C).stable_hash()

    def test_content_is_the_bind(self):
        k = hv.Knot(SEED, A, B)
        expected = [(x + y) % 256 for x, y in zip(A.core().offsets(), B.core().offsets())]
        assert k.core().offsets() == expected

    def test_errors(self):
        with panics("Knot: no parts"):
            hv.Knot(SEED)
        with pytest.raises(TypeError, match=r"^Knot.__new__\(\)"):
            hv.Knot()

    def test_powers(self):
        k = hv.Knot(SEED, A, B)
        p = k.power(2)
        assert type(p) is hv.Knot and p.exponent() == (1, 1)
        assert p.core().offsets() == [(2 * o) % 256 for o in k.core().offsets()]
        assert k.power(0).core().is_identity()
        assert str(k) == "\U0001faa2{" + str(A) + " x " + str(B) + "}"
