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
reports=$(mktemp -d)
trap 'rm -rf "$files" "$reports"' EXIT
# A file that the index lists but the work tree has deleted is left out.
git ls-files -z --cached --others --exclude-standard -- \
  'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'bench/*.h' \
  'testing/*.cc' 'testing/*.h' |
  while IFS= read -r -d "" f; do if [[ -f "$f" ]]; then printf "%s\0" "$f"; fi; done >"$files"
# Each clang-format process takes many files: starting one costs more than
# formatting a file.
batch_args=(-0 -r -P"$(nproc)" -n 64)

if ((check == 0)); then
  xargs "${batch_args[@]}" "$clang_format" -i --style=file <"$files"
  exit 0
fi

# --dry-run reports the first difference of each file as an error naming it; each
# process writes a report of its own, so that parallel ones do not mix their lines.
status=0
REPORTS=$reports xargs "${batch_args[@]}" sh -c '
  exec '"$clang_format"' --style=file --dry-run -Werror --ferror-limit=1 "$@" \
    2>"$(mktemp -p "$REPORTS")"' sh <"$files" || status=$?
((status == 0)) && exit 0
unformatted=$(cat "$reports"/* |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [[ -z "$unformatted" ]]; then
  cat "$reports"/* >&2
  echo "format: $clang_format failed" >&2
  exit 1
fi
echo "format: these files differ from the style of .clang-format (bash scripts/format.sh fixes them):" >&2
echo "$unformatted" | sed 's/^/  /' >&2
exit 1
