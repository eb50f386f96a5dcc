"""Prints every algebra kernel as a ratio to its floor and to numpy, all measured in this run.

    kernels.py BUILD_DIR [--before OTHER_BUILD_DIR] [--filter TEXT]

BUILD_DIR holds bench/floor_bench, bench/algebra_bench and bench/similarity_bench. With
--before, the algebra and similarity benchmarks of OTHER_BUILD_DIR (built the same way from
another tree, e.g. an older commit) run in the same invocation and are shown beside them,
against the same floors and numpy figures.

Columns: us = microseconds per call (CPU time); xfloor = us / floor (1.0 is the floor itself);
numpy = numpy's microseconds for the same computation on unpacked offsets; xnumpy = numpy /
ours (above 1: we are faster). Kernel rows (bind_packed, overlap_offsets, power_offsets) only
move offsets; full rows (bind_direct, overlap, apply_exponent, bundle_core, sparkle) build or
read whole cores as callers do.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = [1, 2, 3, 4, 5]
POWERS = [(3, 1), (-3, 4), (5, 7), (7, 10)]


def run_bench(exe, filt=None):
    args = [exe, "--benchmark_format=json"]
    if filt:
        args.append(f"--benchmark_filter={filt}")
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    return {b["name"]: b["cpu_time"] * scale[b["time_unit"]] for b in json.loads(out)["benchmarks"]}


def run_numpy(script):
    out = subprocess.run([sys.executable, os.path.join(HERE, script), "--json"], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out)


def rows():
    """(label, our benchmark name, floor names summed, numpy name or None)."""
    for m in MODELS:
        for k in (2, 8):
            yield f"bind_packed/{k}", m, f"BM_BindPacked/{m}/{k}", [f"Floor_ReadWrite/{m}/{k}"], None
            yield f"bind_direct/{k}", m, f"BM_BindDirect/{m}/{k}", [f"Floor_ReadWrite/{m}/{k}"], f"Bind/{m}/{k}"
        yield "overlap_offsets", m, f"BM_OverlapOffsets/{m}", [f"Floor_Read/{m}/2"], None
        yield "overlap", m, f"BM_OverlapCores/{m}", [f"Floor_Read/{m}/2"], f"Overlap/{m}"
        for f, c in POWERS:
            yield f"power_offsets {f}/{c}", m, f"BM_PowerOffsets/{m}/{f}/{c}", [f"Floor_InPlace/{m}"], None
            yield (f"apply_exponent {f}/{c}", m, f"BM_Power/{m}/{f}/{c}", [f"Floor_ReadWrite/{m}/1"],
                   f"Power/{m}/{f}/{c}")
        for k in (3, 16):
            yield (f"bundle_core/{k}", m, f"BM_BundleCore/{m}/{k}", [f"Floor_Draws/{m}", f"Floor_ReadWrite/{m}/1"],
                   f"Bundle/{m}/{k}")
        yield ("sparkle", m, f"BM_SparkleMaterialise/{m}",
               [f"Floor_Draws/{m}", f"Floor_ReadWrite/{m}/1", f"Floor_Hash/{m}"], f"Sparkle/{m}")


def main():
    args = sys.argv[1:]
    build = args[0]
    before = args[args.index("--before") + 1] if "--before" in args else None
    filt = args[args.index("--filter") + 1] if "--filter" in args else None

    def ours(build_dir):
        figures = {}
        for name in ("algebra_bench", "similarity_bench"):
            figures.update(run_bench(os.path.join(build_dir, "bench", name), "BM_(Bind|Overlap|Power|Bundle|Sparkle)"))
        return figures

    floors = run_bench(os.path.join(build, "bench", "floor_bench"))
    now = ours(build)
    old = ours(before) if before else {}
    numpy = run_numpy("algebra_numpy.py")
    numpy.update(run_numpy("similarity_numpy.py"))

    head = f"{'kernel':<22}{'model':>6}{'us':>10}{'xfloor':>8}{'floor us':>10}{'numpy us':>10}{'xnumpy':>8}"
    if before:
        head += f"{'before us':>11}{'xfloor':>8}{'xnumpy':>8}"
    print(head)
    for label, m, name, floor_names, numpy_name in rows():
        if filt and filt not in label:
            continue
        floor = sum(floors[f] for f in floor_names)
        np_t = numpy.get(numpy_name) if numpy_name else None

        def cols(t):
            if t is None:
                return f"{'-':>10}{'-':>8}"
            return f"{t * 1e6:>10.3f}{t / floor:>8.2f}"

        line = f"{label:<22}{m:>6}" + cols(now.get(name)) + f"{floor * 1e6:>10.3f}"
        line += f"{np_t * 1e6:>10.3f}{np_t / now[name]:>8.2f}" if np_t and name in now else f"{'-':>10}{'-':>8}"
        if before:
            t = old.get(name)
            line += f"{t * 1e6:>11.3f}{t / floor:>8.2f}" if t else f"{'-':>11}{'-':>8}"
            line += f"{np_t / t:>8.2f}" if (t and np_t) else f"{'-':>8}"
        print(line)


if __name__ == "__main__":
    main()
