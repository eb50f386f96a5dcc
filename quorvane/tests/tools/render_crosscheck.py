#!/usr/bin/env python3
"""Cross-check of the YAML and SVG renderings against independent parsers.

YAML: random hypervector messages (built with the generated classes, texts chosen to look like
numbers, booleans, nulls and dates) go through render_tool; the text must load with PyYAML
(YAML 1.1) and with ruamel.yaml (YAML 1.2) to exactly the display mirror computed here from the
message, with the keys in their fixed order and every scalar of its own type.
SVG: random cores of every model go through render_tool alone and in overlaps, with palettes
that hold markup and control characters; the document must parse as XML, keep its line
layout, and put every square and circle where the offsets unpacked here say.
Exit status 0 when every check passes.
"""
import argparse
import math
import os
import random
import subprocess
import sys
import xml.etree.ElementTree as ET

import yaml
from ruamel.yaml import YAML

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proto_crosscheck import Gen, import_generated  # noqa: E402

HINTS = ["SPARKLE", "SPARSE_SEGMENTED", "LEARNER", "SET", "SEQUENCE", "OCTOPUS", "KNOT", "PARCEL", "CYCLONE", "DART"]
MODELS = {1: "MODEL_64K_8BIT", 2: "MODEL_1M_10BIT", 3: "MODEL_16M_12BIT", 4: "MODEL_256M_14BIT", 5: "MODEL_4G_16BIT"}
PREWIRED = {1: "NIL", 2: "FALSE", 3: "TRUE", 4: "BEGIN", 5: "END", 6: "LEFT", 7: "RIGHT", 8: "UP", 9: "DOWN",
            10: "MIDDLE", 11: "STEP", 16: "SET_MARKER", 17: "SEQUENCE_MARKER"}
# Texts that a careless emitter would leave plain and a reader would take for something else.
TRICKY = ["", "yes", "No", "ON", "off", "y", "n", "true", "False", "null", "~", "NULL", "0", "12", "-3", "+4",
          "0123", "0x1f", "0o17", "0b101", "1_000", "1e5", "1.5", ".5", "1.", "-.inf", ".NaN", "12:30:45",
          "2001-12-14", "2001-12-14 21:59:43.10 -5", "<<", "=", "-", "a: b", "#x", " lead", "trail ", "[x]",
          "{y}", "'q'", '"d"', "\t", "line\nbreak", "\u00e9t\u00e9", "\U0001F331", "\u2b05\ufe0f", "\x07bell",
          "0000000000000001", "12e4", "IDENT"]

W = "{http://www.w3.org/2000/svg}"


class TrickyGen(Gen):
    def text(self):
        if self.rng.random() < 0.4:
            return self.rng.choice(TRICKY)
        return super().text()


def hex_of(seed):
    return "%016x" % seed


def key_text(pod):
    if pod.word:
        return "\U0001F331" + pod.word
    if pod.prewired:
        return "\U0001F340" + str(pod.prewired)
    if pod.seed == 0:
        return "IDENT"
    return "\U0001FADB" + hex_of(pod.seed)


def mirror(m):
    """The display mirror of a HyperBinaryProto, from the rules of the YAML rendering."""
    out = {"hint": HINTS[m.hint] if 0 <= m.hint < len(HINTS) else f"UNKNOWN({m.hint})"}
    if m.model in MODELS:
        out["model"] = MODELS[m.model]
    if m.stable_hash:
        out["stable_hash"] = m.stable_hash
    if m.HasField("domain"):
        d = {}
        if m.domain.name: d["name"] = m.domain.name
        if m.domain.id: d["id"] = m.domain.id
        out["domain"] = d
    if m.HasField("pod"):
        p = {}
        if m.pod.word: p["word"] = m.pod.word
        if m.pod.prewired in PREWIRED: p["prewired"] = PREWIRED[m.pod.prewired]
        if m.pod.seed: p["seed"] = m.pod.seed
        out["pod"] = p
    if m.HasField("exponent"):
        e = {}
        for f in ("numerator", "denominator_ls", "denominator"):
            if getattr(m.exponent, f): e[f] = getattr(m.exponent, f)
        out["exponent"] = e
    if m.offsets:
        out["offsets"] = f"{m.offsets[:32].hex()}... ({len(m.offsets)} bytes)"
    if m.HasField("learner"):
        l = m.learner
        ml = {"age": l.age, "rng_state": l.rng_state.hex(), "buffer_len": len(l.buffer)}
        if len(l.deferred_data):
            ml["deferred_data"] = ["pod:0x" + hex_of(e.pod.seed if e.HasField("pod") else 0) for e in l.deferred_data]
        if len(l.deferred_weights):
            ml["deferred_weights"] = list(l.deferred_weights)
        out["learner"] = ml
    if m.HasField("set"):
        out["set"] = {"members": [mirror(x) for x in m.set.members]}
    if m.HasField("sequence"):
        out["sequence"] = {"members": [mirror(x) for x in m.sequence.members], "start": m.sequence.start}
    if m.HasField("octopus"):
        out["octopus"] = {"keys": [key_text(k) for k in m.octopus.keys], "values": [mirror(x) for x in m.octopus.values]}
    if m.HasField("knot"):
        out["knot"] = [mirror(x) for x in m.knot.parts]
    if m.HasField("parcel"):
        p = {"parts": [mirror(x) for x in m.parcel.parts]}
        if len(m.parcel.weights):
            p["weights"] = list(m.parcel.weights)
        out["parcel"] = p
    if m.HasField("cyclone"):
        out["cyclone"] = {"period": m.cyclone.period}
    return out


def same(got, want, path="$"):
    """The first difference between a loaded document and the mirror (types, order, NaN), or None."""
    if isinstance(want, dict):
        if not isinstance(got, dict):
            return f"{path}: {got!r} is not a mapping"
        if list(got) != list(want):
            return f"{path}: keys {list(got)} != {list(want)}"
        for k in want:
            d = same(got[k], want[k], f"{path}.{k}")
            if d:
                return d
        return None
    if isinstance(want, list):
        if not isinstance(got, list) or len(got) != len(want):
            return f"{path}: {got!r} != {want!r}"
        for i, (g, w) in enumerate(zip(got, want)):
            d = same(g, w, f"{path}[{i}]")
            if d:
                return d
        return None
    if type(got) is not type(want):
        return f"{path}: {got!r} ({type(got).__name__}) != {want!r} ({type(want).__name__})"
    if isinstance(want, float):
        if math.isnan(want):
            return None if math.isnan(got) else f"{path}: {got!r} != nan"
        if got != want or math.copysign(1, got) != math.copysign(1, want):
            return f"{path}: {got!r} != {want!r}"
        return None
    return None if got == want else f"{path}: {got!r} != {want!r}"


def plain_types(x):
    """ruamel's safe loader gives its own int and float subclasses; compare as the builtins."""
    if isinstance(x, dict):
        return {str(k): plain_types(v) for k, v in x.items()}
    if isinstance(x, list):
        return [plain_types(v) for v in x]
    if isinstance(x, bool) or x is None:
        return x
    if isinstance(x, int):
        return int(x)
    if isinstance(x, float):
        return float(x)
    if isinstance(x, str):
        return str(x)
    return x


def run_tool(tool, lines):
    res = subprocess.run([tool], input="".join(line + "\n" for line in lines).encode(), capture_output=True,
                         check=True)
    out, i, answers = res.stdout, 0, []
    while i < len(out):
        nl = out.index(b"\n", i)
        head = out[i:nl].decode()
        i = nl + 1
        if head.startswith("OK "):
            n = int(head[3:])
            answers.append((True, out[i:i + n].decode("utf-8")))
            i += n
        else:
            answers.append((False, head[4:]))
    assert len(answers) == len(lines), (len(answers), len(lines))
    return answers


# ---- SVG ----

def unpack(b, packed):
    """Segment offsets of a big-endian stream of b-bit values; zeros for no bytes."""
    n = 1 << b
    if not packed:
        return [0] * n
    out = []
    for i in range(n):
        bit = i * b
        chunk = int.from_bytes(packed[bit // 8: bit // 8 + 3].ljust(3, b"\0"), "big")
        out.append((chunk >> (24 - b - bit % 8)) & (n - 1))
    return out


def pack(b, offsets):
    acc = 0
    for o in offsets:
        acc = (acc << b) | o
    return acc.to_bytes(len(offsets) * b // 8, "big")


def cell(h, i, e):
    n = 1 << h
    return 2 * ((i % n) * n + e % n), 2 * ((i // n) * n + e // n)


def as_attribute(text):
    """What an XML parser reads back from our escaping of `text`."""
    return "".join("\ufffd" if (ord(c) < 0x20 and c not in "\t\n\r") or c in "\ufffe\uffff" else c for c in text)


def check_svg(doc, b, offsets_list, palette):
    """The first problem of an SVG document against the layout rules, or None."""
    h = b // 2
    side, tile = (1 << (b + 1)) + 1, 1 << (h + 1)
    if not doc.endswith("</svg>\n") or any(line[:1] in (" ", "\t") for line in doc.split("\n")):
        return "layout: not one unindented element per line"
    try:
        root = ET.fromstring(doc)
    except ET.ParseError as e:
        return f"not XML: {e}"
    if root.tag != W + "svg" or root.get("viewBox") != f"0 0 {side} {side}" or root.get("width") != str(side):
        return f"root {root.tag} {root.attrib}"
    patterns = root.findall(f"{W}defs/{W}pattern")
    ids = [p.get("id") for p in patterns]
    if len(ids) != 2 or not ids[0].startswith("sg") or not ids[0][2:].isdigit() or ids[1] != "grid" + ids[0][2:]:
        return f"pattern ids {ids}"
    if patterns[1].get("width") != str(tile) or patterns[1].find(f"{W}path").get("d") != f"M {tile} 0 L 0 0 0 {tile}":
        return "tile pattern"
    background = root.find(f"{W}rect")
    if background.get("fill") != f"url(#{ids[1]})" or background.get("width") != str(side):
        return "background"
    groups = root.findall(f"{W}g")
    colours = ["red", "blue", "green", "orange", "purple", "cyan", "magenta", "brown"]
    if len(groups) != len(offsets_list):
        return f"{len(groups)} groups for {len(offsets_list)} values"
    for k, (g, offsets) in enumerate(zip(groups, offsets_list)):
        if g.get("fill") != colours[k % 8]:
            return f"group {k} fill {g.get('fill')}"
        got = [(int(r.get("x")), int(r.get("y"))) for r in g.findall(f"{W}rect")]
        want = [cell(h, i, e) for i, e in enumerate(offsets)]
        if got != want:
            first = next(i for i, (a, c) in enumerate(zip(got + [None] * len(want), want)) if a != c)
            return f"group {k} square {first}: {got[first] if first < len(got) else None} != {want[first]}"
    fills = palette if palette is not None else ["#aaa", "#888", "#666", "#444", "#333", "#222", "#000"]
    want_circles = []
    if len(offsets_list) >= 2:
        for i in range(1 << b):
            column = [o[i] for o in offsets_list]
            best, best_count = None, 0
            for e in column:
                c = column.count(e)
                if c > best_count:
                    best, best_count = e, c
            if best_count >= 2:
                want_circles.append(cell(h, i, best) + ("2", as_attribute(fills[min(len(fills) - 1, best_count - 2)])))
    got_circles = [(int(c.get("cx")), int(c.get("cy")), c.get("r"), c.get("fill")) for c in root.findall(f"{W}circle")]
    if got_circles != want_circles:
        return f"circles: {got_circles[:3]} ... != {want_circles[:3]} ... ({len(got_circles)} vs {len(want_circles)})"
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--pb-dir", required=True)
    ap.add_argument("--count", type=int, default=500)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    hv_pb2, memory_pb2, any_pb2, nlp_pb2 = import_generated(args.pb_dir)

    rng = random.Random(args.seed)
    gen = TrickyGen(rng, (hv_pb2, memory_pb2, any_pb2, nlp_pb2))
    failures = 0

    def fail(what):
        nonlocal failures
        failures += 1
        if failures <= 10:
            print("FAIL " + what[:1500], file=sys.stderr)

    # YAML: every message, both YAML versions.
    messages = [gen.make("HyperBinaryProto") for _ in range(args.count)]
    answers = run_tool(args.tool, ["yaml " + m.SerializeToString().hex() for m in messages])
    y12 = YAML(typ="safe", pure=True)
    # PyYAML's resolver reads the types either way; its C scanner only makes the run shorter.
    loader11 = getattr(yaml, "CSafeLoader", yaml.SafeLoader)

    def load11(text):
        return yaml.load(text, Loader=loader11)

    for m, (ok, text) in zip(messages, answers):
        if not ok:
            fail(f"yaml refused: {text}")
            continue
        want = mirror(m)
        for version, load in (("1.1", load11), ("1.2", lambda t: plain_types(y12.load(t)))):
            try:
                got = load(text)
            except Exception as e:  # noqa: BLE001 - any parser failure is a finding
                fail(f"YAML {version} does not parse: {e}\n{text}")
                continue
            d = same(got, want)
            if d:
                fail(f"YAML {version}: {d}\n{text}")

    # SVG: single values of every model, overlaps with shared offsets and hostile palettes.
    lines, expect = [], []
    for model in (1, 2, 3, 4, 5):
        b = 6 + 2 * model
        for _ in range(2 if model >= 4 else 6):
            packed = bytes(rng.getrandbits(8) for _ in range((1 << b) * b // 8)) if rng.random() < 0.9 else b""
            msg = hv_pb2.HyperBinaryProto(hint=1, model=model, offsets=packed)
            lines.append("svg " + msg.SerializeToString().hex())
            expect.append((b, [unpack(b, packed)], "single"))
    palettes = [None, ["gold"], ["#1", "#2", "#3"], ['a"b<c>&\'d', "tab\tnl\ncr\r", "\x01\x1f\ufffe\U0001F331"]]
    for _ in range(max(8, args.count // 25)):
        model = rng.choice([1, 1, 2, 3])
        b = 6 + 2 * model
        k = rng.choice([2, 2, 3, 4, 5, 9])
        offsets_list = [[rng.choice([0, 1, 2, rng.randrange(1 << b)]) for _ in range(1 << b)] for _ in range(k)]
        palette = rng.choice(palettes)
        hexes = [hv_pb2.HyperBinaryProto(hint=1, model=model, offsets=pack(b, o)).SerializeToString().hex()
                 for o in offsets_list]
        arg = "-" if palette is None else ",".join(c.encode().hex() for c in palette)
        lines.append(f"overlap {arg} " + " ".join(hexes))
        expect.append((b, offsets_list, palette))
    answers = run_tool(args.tool, lines)
    for (b, offsets_list, palette), (ok, doc) in zip(expect, answers):
        if not ok:
            fail(f"svg refused: {doc}")
            continue
        problem = check_svg(doc, b, offsets_list, None if palette in (None, "single") else palette)
        if problem:
            fail(f"SVG model b={b}, {len(offsets_list)} values: {problem}")
    # Refusals.
    one = hv_pb2.HyperBinaryProto(hint=1, model=1).SerializeToString().hex()
    two = hv_pb2.HyperBinaryProto(hint=1, model=2).SerializeToString().hex()
    refusals = run_tool(args.tool, [f"overlap , {one} {one}", f"overlap - {one} {two}", "overlap -"])
    wanted = ["InvalidArgument: palette is empty: give at least one colour", "stop: model mismatch",
              "stop: need at least one vector"]
    for (ok, text), want in zip(refusals, wanted):
        if ok or text != want:
            fail(f"refusal: {text!r} != {want!r}")

    print(f"{len(messages)} YAML documents in YAML 1.1 and 1.2, {len(lines)} SVG documents, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
