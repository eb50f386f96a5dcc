"""Renderings of the submodule's functions: hv.format_to_yaml, hv.render_svg_overlap and the
Learner's repr."""
import re
import xml.etree.ElementTree as ET

import pytest
import yaml

from quorvane_rs import hv

from hvtest import SEED, panics, word

SVG = "{http://www.w3.org/2000/svg}"


def every_kind():
    a, b = word("a"), word("b")
    return [a, a.core(), hv.bind(a, b), hv.bundle(SEED, a, b), hv.Set(SEED, a, b), hv.Sequence(SEED, a, b),
            hv.Octopus(SEED, ["k"], a), hv.Dart(SEED, a, b), hv.Cyclone(1, SEED, 8), hv.Learner(1, SEED, a)]


def without_ids(svg):
    """The document with its per-rendering pattern id replaced by a fixed one."""
    (pattern_id,) = set(re.findall(r'id="sg(\d+)"', svg))
    return svg.replace(pattern_id, "ID")


class TestFormatToYaml:
    @pytest.mark.parametrize("x", every_kind(), ids=lambda x: type(x).__name__)
    def test_every_kind_reads_back_as_yaml_naming_its_hint(self, x):
        hints = {hv.Sparkle: "SPARKLE", hv.SparseSegmented: "SPARSE_SEGMENTED", hv.Knot: "KNOT",
                 hv.Parcel: "PARCEL", hv.Set: "SET", hv.Sequence: "SEQUENCE", hv.Octopus: "OCTOPUS",
                 hv.Dart: "DART", hv.Cyclone: "CYCLONE", hv.Learner: "LEARNER"}
        doc = yaml.safe_load(hv.format_to_yaml(x.proto_bytes()))
        assert doc["hint"] == hints[type(x)]

    def test_fields_of_a_sparkle(self):
        text = hv.format_to_yaml(hv.Sparkle(1, "animals", "cat").power(3).proto_bytes())
        assert yaml.safe_load(text) == {"hint": "SPARKLE", "model": "MODEL_64K_8BIT", "domain": {"name": "animals"},
                                        "pod": {"word": "cat"}, "exponent": {"numerator": 3}}

    def test_the_empty_message_is_the_hint_alone(self):
        assert hv.format_to_yaml(b"") == "hint: SPARKLE\n"

    def test_a_message_that_makes_no_hypervector_is_rendered(self):
        data = b"\x08\x0c"  # hint 12
        with pytest.raises(ValueError):
            hv.from_proto_bytes(data)
        assert yaml.safe_load(hv.format_to_yaml(data)) == {"hint": "UNKNOWN(12)"}

    @pytest.mark.parametrize("data, error, text", [
        (b"\x0f", ValueError, "invalid proto bytes: "),
        (bytearray(b""), TypeError, "'bytearray' object is not an instance of 'bytes'"),
        ("hint", TypeError, "'str' object is not an instance of 'bytes'"),
    ])
    def test_errors(self, data, error, text):
        with pytest.raises(error) as info:
            hv.format_to_yaml(data)
        assert str(info.value).startswith(text)
        if error is TypeError:
            assert info.value.__notes__ == ["while processing 'proto_bytes'"]


class TestLearnerRepr:
    @pytest.mark.parametrize("learner", [hv.Learner(1, SEED), hv.Learner(1, SEED, word("a"))],
                             ids=["blank", "one-entry"])
    def test_is_the_yaml_of_its_message(self, learner):
        assert repr(learner) == hv.format_to_yaml(learner.proto_bytes())
        doc = yaml.safe_load(repr(learner))
        assert doc["hint"] == "LEARNER" and doc["domain"]["name"] == "s" and doc["pod"]["word"] == "p"
        assert doc.get("learner", {}).get("age", 0) == learner.age()


class TestRenderSvgOverlap:
    def test_one_group_per_vector_in_order_and_colour(self):
        a, b, c = word("a"), word("b"), word("c")
        root = ET.fromstring(hv.render_svg_overlap(a, b, c))
        groups = [g for g in root.iter(SVG + "g") if g.get("fill") in ("red", "blue", "green")]
        assert [g.get("fill") for g in groups] == ["red", "blue", "green"]
        assert all(len(list(g)) == hv.cardinality(1) for g in groups)

    def test_circles_mark_shared_segments_in_palette_colours(self):
        a = word("a")
        # The same vector twice: every segment is shared by two vectors, palette entry 0.
        root = ET.fromstring(hv.render_svg_overlap(a, a, palette=["red", "darkred"]))
        fills = [c.get("fill") for c in root.iter(SVG + "circle")]
        assert fills == ["red"] * hv.cardinality(1)
        root = ET.fromstring(hv.render_svg_overlap(a, a, a, palette=["red", "darkred"]))
        assert {c.get("fill") for c in root.iter(SVG + "circle")} == {"darkred"}
        default = ET.fromstring(hv.render_svg_overlap(a, a))
        assert {c.get("fill") for c in default.iter(SVG + "circle")} == {"#aaa"}

    def test_no_palette_and_none_draw_alike(self):
        a, b = word("a"), word("b")
        assert without_ids(hv.render_svg_overlap(a, b)) == without_ids(hv.render_svg_overlap(a, b, palette=None))

    def test_every_kind_is_drawn(self):
        root = ET.fromstring(hv.render_svg_overlap(*every_kind()))
        assert len([g for g in root.iter(SVG + "g") if g.get("fill")]) == len(every_kind())

    def test_palette_text_is_escaped(self):
        svg = hv.render_svg_overlap(word("a"), word("a"), palette=['"><script>'])
        root = ET.fromstring(svg)
        assert "<script>" not in svg
        assert {c.get("fill") for c in root.iter(SVG + "circle")} == {'"><script>'}

    @pytest.mark.parametrize("args, palette, error, text", [
        ((word("a"),), "red", TypeError, "Can't extract `str` to `Vec`"),
        ((1,), "red", TypeError, "Can't extract `str` to `Vec`"),  # the palette is converted first
        ((word("a"),), 5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ((word("a"),), ["red", 1], TypeError, "'int' object is not an instance of 'str'"),
        ((word("a"), 1), None, ValueError, "expected a HyperBinary type"),
        ((word("a"), word("a")), [], ValueError, "InvalidArgument: palette is empty: give at least one colour"),
    ])
    def test_errors(self, args, palette, error, text):
        with pytest.raises(error) as info:
            hv.render_svg_overlap(*args, palette=palette)
        assert str(info.value) == text
        if error is TypeError:
            assert info.value.__notes__ == ["while processing 'palette'"]

    @pytest.mark.parametrize("args, text", [
        ((), "need at least one vector"),
        ((word("a"), word("a", model=2)), "model mismatch"),
    ])
    def test_stops(self, args, text):
        with panics(text):
            hv.render_svg_overlap(*args)


class TestCommonBlockRenderings:
    @pytest.mark.parametrize("x", every_kind()[:-1], ids=lambda x: type(x).__name__)
    def test_repr_and_to_yaml_are_the_yaml_of_the_message(self, x):
        assert repr(x) == x.to_yaml() == hv.format_to_yaml(x.proto_bytes())

    @pytest.mark.parametrize("model", [1, 2])
    def test_render_svg_draws_one_red_cell_per_segment(self, model):
        x = word("a", model)
        root = ET.fromstring(x.render_svg())
        (group,) = [g for g in root.iter(SVG + "g") if g.get("fill")]
        assert group.get("fill") == "red" and len(list(group)) == hv.cardinality(model)
        assert without_ids(x.render_svg()) == without_ids(hv.render_svg_overlap(x))

    def test_learner_has_neither(self):
        assert not hasattr(hv.Learner, "to_yaml") and not hasattr(hv.Learner, "render_svg")
