#!/usr/bin/env bash
# The demo: installs what is missing, builds the library's Python module and
# the local service (release preset), then streams generated NDJSON rows from
# Python through the library into the local service and prints a summary.
#
#   bash scripts/demo.sh                 # about 20 s of appends after the build
#   bash scripts/demo.sh --seconds 60    # arguments go to scripts/demo.py
#   bash scripts/demo.sh --small         # a 2 MB run, as CI does
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target _python_ffi orrery-local-service
# Debian's interpreter: the module is built for it.
exec /usr/bin/python3 scripts/demo.py \
  --module-dir build/release/src/bindings_python \
  --service build/release/testing/local_service/orrery-local-service "$@"
