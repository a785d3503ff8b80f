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

usage="usage: bash scripts/demo.sh [-h] [--seconds N] [--megabytes N] [--channels N] [--small]"

refuse() {
  printf '%s\nbash scripts/demo.sh: error: %s\n' "$usage" "$1" >&2
  exit 2
}

# Without Python (a bare machine, where the install step brings it), the
# demo's own checks of its options: full names only, positive numbers (bar
# spellings such as "inf"), --small on its own.
check_arguments_without_python() {
  local option value given=" "
  while (($#)); do
    option=$1
    shift
    case $option in
      --small) given+="small "; continue ;;
      --seconds=* | --megabytes=* | --channels=*) value=${option#*=} option=${option%%=*} ;;
      --seconds | --megabytes | --channels)
        (($#)) || refuse "argument $option: expected one argument"
        value=$1
        shift ;;
      *) refuse "unrecognized arguments: $option" ;;
    esac
    if [[ $option == --channels ]]; then
      [[ $value =~ ^[-+]?[0-9]+$ ]] || refuse "argument $option: not a number: '$value'"
    else
      [[ $value =~ ^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$ ]] ||
        refuse "argument $option: not a number: '$value'"
    fi
    [[ $value != -* && ${value%%[eE]*} =~ [1-9] ]] ||
      refuse "argument $option: must be positive, not $value"
    given+="${option#--} "
  done
  if [[ $given == *" small "* ]]; then
    for option in channels megabytes; do
      [[ $given != *" $option "* ]] ||
        refuse "argument --small: not allowed with argument --$option (--small is 2 channels, 2 MB)"
    done
  fi
}

# Debian's interpreter: the module is built for it. The arguments are checked
# (and --help answered) before anything is installed or built.
python=/usr/bin/python3
for arg in "$@"; do
  if [[ $arg == -h || $arg == --help ]]; then
    [[ ! -x $python ]] || exec "$python" scripts/demo.py --help
    echo "$usage"
    echo "(--help describes them once the demo has installed Python)"
    exit 0
  fi
done
if [[ -x $python ]]; then
  "$python" scripts/demo.py --check-arguments "$@"
else
  check_arguments_without_python "$@"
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
