"""The learner pool's index query beside its reference, a scan of every member identity, as a
ratio per model (below 1: the index is faster), both measured in this run.
    pool_ratios.py BUILD_DIR"""
import json
import os
import subprocess
import sys


def main():
    exe = os.path.join(sys.argv[1], "bench", "learner_pool_bench")
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_filter=BM_(Index|Scan)Query/",
                          "--benchmark_repetitions=3"], check=True, capture_output=True, text=True).stdout
    best = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        t = b["real_time"]  # microseconds, as the benchmark's unit says
        best[b["run_name"]] = min(t, best.get(b["run_name"], t))
    print(f"{'model':>5} {'index us':>10} {'scan us':>10} {'index/scan':>11}")
    for m in range(1, 6):
        index, scan = best[f"BM_IndexQuery/{m}"], best[f"BM_ScanQuery/{m}"]
        print(f"{m:>5} {index:>10.1f} {scan:>10.1f} {index / scan:>11.2f}")


if __name__ == "__main__":
    main()
