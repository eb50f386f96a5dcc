"""Learner.bundle from Python past the age where an observation's rounded share of the segments
is 0 (2^(b+1) for weight 1), where each update costs one more draw of the Learner's generator
(and, with the share as probability, one changed segment), next to the same loop at a young age
(a rounded share of 2 or more segments, no extra draw).

With --before DIR (a folder holding another build of quorvane_rs, for example made by
`pip install --no-deps --no-build-isolation --target DIR <tree>`) the same loops also run on that
build, in turns with this one, and each row shows the ratio this / before (above 1: this one
slower). Prints nanoseconds per call, best of REPEAT calls in each of --rounds processes.
"""
import argparse
import json
import os
import subprocess
import sys
import timeit

CALLS = 20000
REPEAT = 7


def measure():
    from quorvane_rs import hv

    rows = {}
    for model in (1, 2, 3):
        n = hv.segment_size(model)
        for label, age in (("young", n // 4), ("past 2^(b+1)", 4 * n)):
            def run():
                learner = hv.Learner(model, ("bench", "learner"))
                for i in range(hv.offsets_total_byte(model) // 32 + 1):  # spills the list
                    learner.bundle(hv.Sparkle(model, "bench", f"fill{i}"))
                learner.bundle_multiple(hv.Sparkle(model, "bench", "old"), age - learner.age())
                b = hv.Sparkle(model, "bench", "b")
                b.stable_hash()  # computed once, outside the loop
                bundle = learner.bundle
                t = timeit.timeit(lambda: bundle(b), number=CALLS if age > n else 16)
                return t / (CALLS if age > n else 16)
            # A young Learner ages quickly: time only a few calls per fresh Learner, more often.
            rows[f"{model}/{label}"] = min(run() for _ in range(REPEAT if age > n else 10 * REPEAT)) * 1e9
    return rows


def child(pythonpath):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    out = subprocess.run([sys.executable, __file__, "--json"], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    if args.json:
        print(json.dumps(measure()))
        return
    # The two builds run in turns, each in a fresh process, and keep their best figure per row,
    # so that a change in the machine's load during the run weighs on both alike.
    this, before = {}, {} if args.before else None
    for _ in range(args.rounds):
        for rows, path in ((this, None), (before, args.before)):
            if rows is None:
                continue
            for key, ns in child(path).items():
                rows[key] = min(ns, rows.get(key, ns))
    print(f"{'model/age':<18}{'this ns':>10}" + (f"{'before ns':>11}{'this/before':>13}" if before else ""))
    for key, ns in this.items():
        line = f"{key:<18}{ns:>10.0f}"
        if before:
            line += f"{before[key]:>11.0f}{ns / before[key]:>13.2f}"
        print(line)


if __name__ == "__main__":
    main()
