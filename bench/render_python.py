"""Python timings for the renderings of render_bench.cc, for comparison.

Renders the SVG of the same model-5 vector (65536 segments) and a two-vector overlap with plain
string joins, and the YAML mirror of its message through PyYAML's dumper (its libyaml C dumper
when present), and prints milliseconds per rendering.

    .venv/bin/python bench/render_python.py
"""
import timeit

import yaml

H = 8
N = 1 << 16


def offsets(shift_odd=False):
    return [(i * 40503 + 7 + (1 if shift_odd and i % 2 else 0)) & 0xFFFF for i in range(N)]


def cell(i, e):
    return 2 * ((i & 255) * 256 + (e & 255)), 2 * ((i & ~255) + (e >> 8))


def header(pid):
    side, tile = 131073, 512
    return (f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {side} {side}" width="{side}" height="{side}">\n'
            f'<defs>\n<pattern id="sg{pid}" width="2" height="2" patternUnits="userSpaceOnUse">\n'
            '<path d="M 2 0 L 0 0 0 2" stroke="grey" stroke-width="0.5" fill="none"/>\n</pattern>\n'
            f'<pattern id="grid{pid}" width="{tile}" height="{tile}" patternUnits="userSpaceOnUse">\n'
            f'<rect width="{tile}" height="{tile}" fill="url(#sg{pid})"/>\n'
            f'<path d="M {tile} 0 L 0 0 0 {tile}" stroke="grey" stroke-width="1" fill="none"/>\n</pattern>\n</defs>\n'
            f'<rect x="0" y="0" width="{side}" height="{side}" fill="url(#grid{pid})"/>\n')


def group(offs, colour):
    rects = "".join('<rect x="%d" y="%d" width="2" height="2"/>\n' % cell(i, e) for i, e in enumerate(offs))
    return f'<g fill="{colour}">\n{rects}</g>\n'


def svg(offs):
    return header(12345) + group(offs, "red") + "</svg>\n"


def overlap(a, b):
    circles = "".join('<circle cx="%d" cy="%d" r="2" fill="#aaa"/>\n' % cell(i, e)
                      for i, (e, f) in enumerate(zip(a, b)) if e == f)
    return header(12345) + group(a, "red") + group(b, "blue") + circles + "</svg>\n"


def mirror(offs):
    packed = b"".join(o.to_bytes(2, "big") for o in offs)
    return {"hint": "SPARSE_SEGMENTED", "model": "MODEL_4G_16BIT", "stable_hash": 0x5EED5EED5EED5EED,
            "offsets": f"{packed[:32].hex()}... ({len(packed)} bytes)"}


def best_ms(fn):
    timer = timeit.Timer(fn)
    loops, _ = timer.autorange()
    return min(timer.repeat(repeat=5, number=loops)) / loops * 1e3


def main():
    a, b = offsets(), offsets(True)
    dumper = getattr(yaml, "CSafeDumper", yaml.SafeDumper)
    m = mirror(a)
    print(f"svg model 5: {len(svg(a))} bytes")
    print(f"{'rendering':>28} {'ms':>9}")
    print(f"{'svg model 5':>28} {best_ms(lambda: svg(a)):9.3f}")
    print(f"{'svg overlap of 2, model 5':>28} {best_ms(lambda: overlap(a, b)):9.3f}")
    print(f"{'yaml model 5 (' + dumper.__name__ + ')':>28} "
          f"{best_ms(lambda: yaml.dump(m, Dumper=dumper, sort_keys=False, allow_unicode=True)):9.3f}")


if __name__ == "__main__":
    main()
