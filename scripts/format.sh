#!/usr/bin/env bash
# Formats the C++ sources with clang-format 14 in the style of .clang-format.
#   bash scripts/format.sh            # rewrites every C++ file of src/, tests/, bench/ and
#                                     # testing/ in place
#   bash scripts/format.sh --check    # changes nothing; names each file that would change
#                                     # and fails when there is one
# The files are those git knows or would add (ignored ones, testing/node_modules
# among them, are left out). The version is pinned: another clang-format
# release formats some constructs differently.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case ${1:-} in
  '') ;;
  --check) check=1 ;;
  *) echo "format: unknown argument '$1' (known: --check)" >&2; exit 2 ;;
esac
clang_format=clang-format-14
command -v "$clang_format" >/dev/null ||
  { echo "format: $clang_format is missing (bash scripts/install-deps.sh installs it)" >&2; exit 1; }

files=$(mktemp)
trap 'rm -f "$files"' EXIT
git ls-files -z --cached --others --exclude-standard -- \
  'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'bench/*.h' \
  'testing/*.cc' 'testing/*.h' >"$files"
jobs=$(nproc)
# A file that the index lists but the work tree has deleted is skipped.

if ((check == 0)); then
  xargs -0 -r -P"$jobs" -n 16 sh -c '
    for f; do
      if [ -f "$f" ]; then '"$clang_format"' -i --style=file "$f" || exit 1; fi
    done' sh <"$files"
  exit 0
fi

unformatted=$(xargs -0 -r -P"$jobs" -n 16 sh -c '
  for f; do
    [ -f "$f" ] || continue
    '"$clang_format"' --style=file "$f" | cmp -s - "$f" || echo "$f"
  done' sh <"$files" | sort)
if [[ -n "$unformatted" ]]; then
  echo "format: these files differ from the style of .clang-format (bash scripts/format.sh fixes them):" >&2
  echo "$unformatted" | sed 's/^/  /' >&2
  exit 1
fi
