#!/usr/bin/env bash
# Runs clang-tidy 14 with the checks of .clang-tidy over the translation units of src/ and
# fails on any finding (the headers of src/ are checked through the units that include them).
#   bash scripts/tidy.sh                  # every source file of src/
#   bash scripts/tidy.sh --changed BASE   # the source files of src/ that differ from commit
#                                         # BASE in the work tree; a changed header brings
#                                         # the source file beside it
# TIDY_JOBS sets how many files are checked at once (default: every core). The whole tree
# takes about 20 CPU minutes, mostly spent walking the Asio and standard headers of each
# unit: CI checks what changed (scripts/test-all.sh).
# The compile commands come from the tidy preset, configured but never built: clang cannot
# read GCC's precompiled headers, so that preset has none.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bash scripts/tidy.sh [--changed BASE]" >&2
  exit 2
}
base=
case ${1:-} in
  '') (($# == 0)) || usage ;;
  --changed) (($# == 2)) || usage; base=$2 ;;
  *) usage ;;
esac
command -v clang-tidy-14 >/dev/null ||
  { echo "tidy: clang-tidy-14 is missing (bash scripts/install-deps.sh installs it)" >&2; exit 1; }

if [[ -n "$base" ]]; then
  git rev-parse --verify -q "$base^{commit}" >/dev/null ||
    { echo "tidy: '$base' names no commit" >&2; exit 2; }
  changed=$({ git diff --name-only --diff-filter=d "$base" -- 'src/*.cc' 'src/*.h'
              git ls-files --others --exclude-standard -- 'src/*.cc' 'src/*.h'; })
  files=()
  while IFS= read -r f; do
    [[ -n "$f" ]] || continue
    if [[ "$f" == *.h ]]; then
      # A header is checked through the source file beside it or, for a header
      # without one, through the first source file that includes it.
      if [[ -f "${f%.h}.cc" ]]; then
        f=${f%.h}.cc
      else
        f=$(git grep -l -F "#include \"${f#src/}\"" -- 'src/*.cc' | head -n 1 || true)
      fi
    fi
    [[ -n "$f" && -f "$f" ]] && files+=("$f")
  done <<<"$changed"
  mapfile -t files < <(printf '%s\n' ${files[@]+"${files[@]}"} | sort -u | sed '/^$/d')
  if ((${#files[@]} == 0)); then
    echo "tidy: no source file of src/ changed since $base"
    exit 0
  fi
else
  mapfile -t files < <(git ls-files -- 'src/*.cc')
fi
echo "tidy: ${#files[@]} source files"

cmake --preset tidy >/dev/null
# clang-tidy itself, one process per file (run-clang-tidy 14 would colour its output and
# echo every command line). Each file's findings go to a log of their own, printed in
# order at the end. GCC's warning names in the pragmas of the sources are unknown to clang.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
printf '%s\0' "${files[@]}" | LOGS=$logs xargs -0 -r -n 1 -P "${TIDY_JOBS:-$(nproc)}" sh -c '
  log="$LOGS/$(printf "%s" "$1" | tr / _).log"
  clang-tidy-14 -p build/tidy --quiet --extra-arg=-Wno-unknown-warning-option "$1" \
    >"$log" 2>&1 && exec rm -f "$log"
  exit 1' sh || status=$?
if ((status != 0)); then
  for log in "$logs"/*.log; do
    [[ -f "$log" ]] || continue
    # Without the count of warnings that clang found (and the filters dropped) in each file.
    grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" >&2 || true
  done
  echo "tidy: the findings above fail the check (checks and their reasons: .clang-tidy)" >&2
fi
exit "$status"
