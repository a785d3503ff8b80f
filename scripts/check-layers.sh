#!/usr/bin/env bash
# Fails when an #include under src/ points up a floor, when a third-party
# header of the platform layer is included outside src/platform/, when the JNI
# header is included outside src/bindings_java/, or when the Python
# interpreter's header is included outside src/bindings_python/.
#
# Floors, bottom first: platform, util, prod, the root module (the files
# directly in src/), bindings. A file may include its own floor and those
# below; the build links one static library per floor in the same order.
#
# Inside prod the subsystems stand on rungs of their own, bottom first:
#   1. the metric vocabulary (prod/metrics/labels, metric_factory, api_metrics)
#   2. the service API clients and their executor (prod/cv_client/, prod/contracts)
#   3. authentication and payload protection (prod/security/)
#   4. telemetry (the rest of prod/metrics/) and stage storage (prod/storage/),
#      side by side: neither includes the other
#   5. the channel pipeline (prod/channel/)
#   6. the caches and the client (the other files directly in prod/)
# A file may include its own rung's room and the rungs below. A lower rung that
# needs something of a higher one declares it as an interface or a record of
# its own, which the higher one implements.
#
#   bash scripts/check-layers.sh [source-root]   # default: src
set -euo pipefail
root="${1:-$(dirname "$0")/../src}"
root="${root%/}"

find "$root" -type f \( -name '*.h' -o -name '*.cc' \) -print0 | sort -z |
  xargs -0 awk -v root="$root/" '
    # The floor (and, inside prod, the rung) of a path, as a number: higher
    # is above. `room_of` names the room within a rung shared by two.
    function floor_of(path) {
      if (path ~ /^platform\//) return 0
      if (path ~ /^util\//) return 10
      if (path ~ /^prod\/metrics\/(labels|metric_factory|api_metrics)\.(h|cc)$/) return 21
      if (path ~ /^prod\/cv_client\// || path ~ /^prod\/contracts\.(h|cc)$/) return 22
      if (path ~ /^prod\/security\//) return 23
      if (path ~ /^prod\/(metrics|storage)\//) return 24
      if (path ~ /^prod\/channel\//) return 25
      if (path ~ /^prod\/[^\/]+\.(h|cc)$/) return 26
      if (path ~ /^[^\/]+\.(h|cc)$/) return 27
      if (path ~ /^bindings_(java|python)\//) return 30
      return -1
    }
    function room_of(path) {
      if (path ~ /^prod\/metrics\//) return "metrics"
      if (path ~ /^prod\/storage\//) return "storage"
      return ""
    }
    FNR == 1 {
      rel = substr(FILENAME, length(root) + 1)
      from = floor_of(rel)
      if (from < 0) { print "check-layers: " rel " lies outside every floor" > "/dev/stderr"; failures++ }
    }
    /^[ \t]*#[ \t]*include[ \t]*"/ {
      target = $0
      sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
      to = floor_of(target)
      if (to > from && from >= 0) {
        print "check-layers: " rel ":" FNR " includes \"" target "\", which lies above it" > "/dev/stderr"
        failures++
      } else if (to == from && from >= 0 && room_of(target) != room_of(rel)) {
        print "check-layers: " rel ":" FNR " includes \"" target "\", a room beside it on the same rung" > "/dev/stderr"
        failures++
      }
    }
    /^[ \t]*#[ \t]*include[ \t]*<(boost|curl|openssl)\// {
      if (rel !~ /^platform\//) {
        print "check-layers: " rel ":" FNR ": third-party header outside src/platform/: " $0 > "/dev/stderr"
        failures++
      }
    }
    /^[ \t]*#[ \t]*include[ \t]*<jni(_md)?\.h>/ {
      if (rel !~ /^bindings_java\//) {
        print "check-layers: " rel ":" FNR ": the JNI header outside src/bindings_java/: " $0 > "/dev/stderr"
        failures++
      }
    }
    /^[ \t]*#[ \t]*include[ \t]*<Python\.h>/ {
      if (rel !~ /^bindings_python\//) {
        print "check-layers: " rel ":" FNR ": Python.h outside src/bindings_python/: " $0 > "/dev/stderr"
        failures++
      }
    }
    END {
      if (failures) { print "check-layers: " failures " include(s) break the layering" > "/dev/stderr"; exit 1 }
      print "check-layers: every include points down"
    }'
