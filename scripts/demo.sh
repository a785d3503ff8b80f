#!/usr/bin/env bash
# The demo: installs what is missing, builds the library's Python module and
# the local service (release preset), then streams generated NDJSON rows from
# Python through the library into the local service and prints a summary.
#
#   bash scripts/demo.sh                 # about 20 s of appends after the build
#   bash scripts/demo.sh --seconds 60    # arguments go to scripts/demo.py
#   bash scripts/demo.sh --small         # a 2 MB run, as CI does
#   bash scripts/demo.sh --help          # its options
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian's interpreter: the module is built for it. The arguments are checked
# (and --help answered) before anything is installed or built.
python=/usr/bin/python3
if [[ -x $python ]]; then
  for arg in "$@"; do
    if [[ $arg == -h || $arg == --help ]]; then exec "$python" scripts/demo.py --help; fi
  done
  "$python" scripts/demo.py --check-arguments "$@"
fi

# The test peers of the object-store tests (npm packages) are not needed here.
bash scripts/install-deps.sh --no-test-peers
# The compiler cache settings of the test command (scripts/test-all.sh).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cmake --preset release >/dev/null
cmake --build --preset release --target _python_ffi orrery-local-service
exec "$python" scripts/demo.py \
  --module-dir build/release/src/bindings_python \
  --service build/release/testing/local_service/orrery-local-service "$@"
