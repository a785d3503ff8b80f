#!/usr/bin/env bash
# Measures a cold CI run as a new CI machine sees it: a fresh clone of HEAD in a
# temporary folder, an empty compiler cache and only the cores given (two by
# default), then `.ci/run`. Prints the seconds of each phase and the total.
#   bash scripts/ci-cold-run.sh [CORES]      # CORES as for taskset -c, default 0,1
# Uncommitted changes are not measured. The log is kept and its path printed.
set -euo pipefail
cores=${1:-0,1}
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
head=$(git -C "$repo" rev-parse --short HEAD)
work=$(mktemp -d /tmp/ci-cold.XXXXXX)
git clone -q --no-hardlinks "$repo" "$work/src"
git -C "$work/src" checkout -q "$head"
mkdir "$work/ccache"
log="$work/run.log"
echo "ci-cold-run: HEAD $head on cores $cores in $work (log $log)"

start=$SECONDS
status=0
(cd "$work/src" && CCACHE_DIR="$work/ccache" CI=true taskset -c "$cores" bash .ci/run) \
  >"$log" 2>&1 </dev/null || status=$?
total=$((SECONDS - start))

grep -E '^== .*: [0-9]+ s' "$log" || true
grep -E 'tests passed, .* tests failed' "$log" || true
echo "ci-cold-run: exit $status, $total s wall ($((total / 60)) min $((total % 60)) s)"
# The build trees are large; the log is enough to read afterwards.
rm -rf "$work/src/build" "$work/ccache"
exit "$status"
