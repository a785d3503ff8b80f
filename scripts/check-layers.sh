#!/usr/bin/env bash
# Fails when an #include under src/ points up a floor, or when a third-party
# header of the platform layer is included outside src/platform/.
#
# Floors, bottom first: platform, util, prod, bindings. A file may include
# its own floor and those below; the build links one static library per floor
# in the same order.
#
#   bash scripts/check-layers.sh [source-root]   # default: src
set -euo pipefail
root="${1:-$(dirname "$0")/../src}"

rank() {  # rank <path relative to the source root> -> prints a number
  case "$1" in
    platform/*) echo 0 ;;
    util/*) echo 10 ;;
    prod/*) echo 20 ;;
    bindings_java/* | bindings_python/*) echo 30 ;;
    *) echo -1 ;;
  esac
}

failures=0
while IFS= read -r -d '' file; do
  rel="${file#"$root"/}"
  from=$(rank "$rel")
  if ((from < 0)); then
    echo "check-layers: $rel lies outside every floor" >&2
    failures=$((failures + 1))
    continue
  fi
  while IFS=: read -r line target; do
    to=$(rank "$target")
    if ((to > from)); then
      echo "check-layers: $rel:$line includes \"$target\", which lies above it" >&2
      failures=$((failures + 1))
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed -E 's/^([0-9]+):[^"]*"([^"]+)".*/\1:\2/' |
             grep -E ':(platform|util|prod|bindings_java|bindings_python)/' || true)
  if [[ "$rel" != platform/* ]]; then
    while IFS= read -r hit; do
      echo "check-layers: $rel:$hit: third-party header outside src/platform/" >&2
      failures=$((failures + 1))
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(boost|curl|openssl)/' "$file" |
               cut -d: -f1,2 || true)
  fi
done < <(find "$root" -type f \( -name '*.h' -o -name '*.cc' \) -print0 | sort -z)

if ((failures)); then
  echo "check-layers: $failures include(s) break the layering" >&2
  exit 1
fi
echo "check-layers: every include points down"
