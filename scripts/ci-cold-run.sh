#!/usr/bin/env bash
# Measures a cold CI run as a new CI machine sees it: a fresh clone of HEAD in a
# temporary folder, an empty compiler cache and only the cores given (two by
# default), then `.ci/run`. Prints the seconds of each phase and the total.
#   bash scripts/ci-cold-run.sh [CORES [REV]]   # CORES as for taskset -c, default 0,1;
#                                               # REV a commit to measure, default HEAD
# Uncommitted changes are not measured. Run it on an otherwise idle machine:
# the wall time of a loaded one says little. The log is kept and its path printed.
set -euo pipefail
cores=${1:-0,1}
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
head=$(git -C "$repo" rev-parse --short "${2:-HEAD}")
work=$(mktemp -d /tmp/ci-cold.XXXXXX)
git clone -q --no-hardlinks "$repo" "$work/src"
git -C "$work/src" checkout -q "$head"
mkdir "$work/ccache"
log="$work/run.log"
echo "ci-cold-run: $head on cores $cores in $work (log $log)"

start=$SECONDS
status=0
(cd "$work/src" && CCACHE_DIR="$work/ccache" CI=true taskset -c "$cores" bash .ci/run) \
  >"$log" 2>&1 </dev/null || status=$?
total=$((SECONDS - start))
# CPU seconds of every process of the run (user and system): a figure that a
# busy machine inflates far less than the wall time.
times >"$work/times"
cpu=$(tail -n 1 "$work/times" | awk '{ split($1, u, "m"); split($2, s, "m");
  printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }')

grep -E '^== .*: [0-9]+ s' "$log" || true
grep -E 'tests passed, .* tests failed' "$log" || true
echo "ci-cold-run: exit $status, $total s wall ($((total / 60)) min $((total % 60)) s), $cpu s CPU"
# The build trees are large; the log is enough to read afterwards.
rm -rf "$work/src/build" "$work/ccache"
exit "$status"
