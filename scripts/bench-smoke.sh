#!/usr/bin/env bash
# Runs every benchmark program of a build in its smoke mode (seconds, not
# minutes: it only checks that each one builds, runs and gets every row and
# acknowledgement through; the figures it prints mean nothing). Fails on the
# first benchmark that fails.
#   bash scripts/bench-smoke.sh BUILD_DIR            # the C++ programs in BUILD_DIR/bench
#   bash scripts/bench-smoke.sh --python BUILD_DIR   # bench/python_append_bench.py against
#                                                    # BUILD_DIR's probe module and local service
set -euo pipefail
cd "$(dirname "$0")/.."
export no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}"

run() {
  local name=$1; shift
  local begin=$SECONDS
  echo "-- $name"
  if ! "$@"; then
    echo "bench-smoke: $name failed" >&2
    exit 1
  fi
  echo "-- $name: ok, $((SECONDS - begin)) s"
}

if [[ ${1:-} == --python ]]; then
  build=${2:?usage: bench-smoke.sh --python BUILD_DIR}
  run python_append_bench env ORRERY_LOCAL_SERVICE="$build/testing/local_service/orrery-local-service" \
    PYTHONPATH="$build/tests" "$(command -p -v python3)" bench/python_append_bench.py --smoke
  exit 0
fi

build=${1:?usage: bench-smoke.sh BUILD_DIR}
count=0
for program in "$build"/bench/*_bench; do
  [[ -x $program ]] || continue
  run "$(basename "$program")" "$program" --smoke
  count=$((count + 1))
done
if ((count == 0)); then
  echo "bench-smoke: no benchmark program in $build/bench" >&2
  exit 1
fi
