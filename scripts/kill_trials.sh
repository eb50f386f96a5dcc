#!/usr/bin/env bash
# Runs many more kill trials than CI does: the test KillTrials.EveryAcknowledgedWriteSurvivesAKill
# of the tavek suite (a forked child writing to a database, killed with SIGKILL at a random
# moment, the folder reopened and checked against every acknowledged write), over fresh seeds,
# in batches, several at once. Not part of ./test.
#   scripts/kill_trials.sh [trials=2000]   KILL_BATCH (trials per run, default 50),
#                                          KILL_JOBS (runs at once, default 4), KILL_BUILD_DIR
#                                          (default build/kill, a RelWithDebInfo build),
#                                          KILL_FIRST_SEED (default 1000)
# Exit status non-zero when a trial fails; its seed is printed, and rerunning it alone is
#   QUORVANE_KILL_TRIALS=1 QUORVANE_KILL_SEED=<seed> <build>/tavek/tavek_tests --gtest_filter='KillTrials.Every*'
set -euo pipefail
cd "$(dirname "$0")/.."
trials=${1:-2000}
batch=${KILL_BATCH:-50}
jobs=${KILL_JOBS:-4}
build=${KILL_BUILD_DIR:-build/kill}
first=${KILL_FIRST_SEED:-1000}
export CC=${CC:-gcc} CXX=${CXX:-g++} CCACHE_NOHASHDIR=true CCACHE_BASEDIR="$PWD"
cmake -S . -B "$build" -G Ninja -DQUORVANE_PYTHON=OFF -DQUORVANE_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs" --target tavek_tests >/dev/null
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
seeds=()
for ((s = first; s < first + trials; s += batch)); do seeds+=("$s"); done
run_batch() {
  local seed=$1 n=$2 build=$3 logs=$4
  if ! QUORVANE_KILL_TRIALS=$n QUORVANE_KILL_SEED=$seed "$build/tavek/tavek_tests" \
      --gtest_filter='KillTrials.EveryAcknowledgedWriteSurvivesAKill' >"$logs/$seed.log" 2>&1; then
    echo "FAILED: seeds $seed .. $((seed + n - 1)) (log below)"
    grep -E "Failure|seed [0-9]+" "$logs/$seed.log" | head -20
    return 1
  fi
}
export -f run_batch
status=0
printf '%s\n' "${seeds[@]}" | xargs -P "$jobs" -I{} bash -c "run_batch {} $batch $build $logs" || status=1
if ((status == 0)); then
  echo "kill trials: $trials trials (seeds $first .. $((first + trials - 1))), every acknowledged write survived"
fi
exit $status
