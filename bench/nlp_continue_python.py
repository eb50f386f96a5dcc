"""Training in several calls from Python: the time of one `_train_parse_response` call of a short
English sentence into a store that an earlier call trained (its English pool of 65,536 members
stored) against the same call into a fresh store, in InMemory(1) and Embedded(1, path, 0), as
the median of ROUNDS calls; and the time of `memory.load_learner_pool` of that stored pool.
With --before DIR (a folder holding another build of quorvane_rs, for example made by
`pip install --no-deps --no-build-isolation --target DIR <tree>`), the same figures of that
build, run in a process of its own, beside these (a build whose calls all start with a fresh pool shows what
continuing the stored pool costs); the two alternate PAIRS times, and each figure is the median
of its PAIRS medians, so that a change of the machine's load weighs on both alike.

    nlp_continue_python.py [--before DIR] [--rounds ROUNDS] [--pairs PAIRS]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import quorvane_rs
from quorvane_rs import hv, memory
from quorvane_rs.api.v1 import nlp_pb2

EN_POOL = hv.Domain.from_prefix_and_name(hv.DOMAIN_PREFIX_NLP, "en/pool")


def the(noun):
    s = nlp_pb2.SentenceProto(lang=nlp_pb2.Language.EN)
    for idx, head, deprel, text, upos in ((1, 2, 1, "the", 7), (2, 0, 36, noun, 1)):
        t = s.tokens.add(this_idx=idx, head_idx=head, deprel=deprel, text=text, lemma=text)
        t.feats.upos = upos
        t.feats.deprel = deprel
    return nlp_pb2.ParseResponse(sentences=[s]).SerializeToString()


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def measure(rounds):
    out = {}
    with tempfile.TemporaryDirectory() as folder:
        makers = {
            "InMemory": lambda i: memory.InMemory(1),
            "Embedded": lambda i: memory.Embedded(1, os.path.join(folder, f"s{i}"), 0),
        }
        for kind, make in makers.items():
            fresh = [timed(lambda: quorvane_rs._train_parse_response(make(i), the("cat")))
                     for i in range(rounds)]
            store = make(rounds)
            quorvane_rs._train_parse_response(store, the("cat"))
            nouns = ["dog", "cat", "bird"]
            later = [timed(lambda: quorvane_rs._train_parse_response(store, the(nouns[i % 3])))
                     for i in range(rounds)]

            def load():
                with store.new_view() as v:
                    memory.load_learner_pool(v, EN_POOL)
            loads = [timed(load) for _ in range(rounds)]
            out[kind] = {"fresh": statistics.median(fresh), "later": statistics.median(later),
                         "load": statistics.median(loads)}
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args()
    if args.json or not args.before:
        ours = measure(args.rounds)
        if args.json:
            print(json.dumps(ours))
            return
        before = None
    else:
        runs, before_runs = [], []
        for _ in range(args.pairs):
            runs.append(measure(args.rounds))
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [args.before, os.environ.get("PYTHONPATH")])))
            before_runs.append(json.loads(subprocess.run(
                [sys.executable, __file__, "--json", "--rounds", str(args.rounds)],
                check=True, capture_output=True, text=True, env=env).stdout))

        def medians(rs):
            return {kind: {k: statistics.median(r[kind][k] for r in rs) for k in rs[0][kind]} for kind in rs[0]}
        ours, before = medians(runs), medians(before_runs)
    pairs = f", median of {args.pairs} such runs each" if before else ""
    print(f"one training call of one sentence, median of {args.rounds} calls{pairs} (seconds)")
    for kind, f in ours.items():
        print(f"{kind}:")
        print(f"  into a new store:          {f['fresh']:.4f}  (its creation included)")
        print(f"  into a trained store:      {f['later']:.4f}  (the stored pool continued)")
        if before:
            b = before[kind]
            print(f"  before, new store:         {b['fresh']:.4f}")
            print(f"  before, trained store:     {b['later']:.4f}  (a fresh pool)")
            print(f"  continuing costs:          {f['later'] - b['later']:+.4f} per call "
                  f"(x{f['later'] / b['later']:.2f})")
        print(f"  load_learner_pool alone:   {f['load']:.4f}")


if __name__ == "__main__":
    main()
