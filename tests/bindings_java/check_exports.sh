#!/usr/bin/env bash
# Checks what liborrery_java.so offers its host: its dynamic symbols are the
# JNI natives of com.corvane.ingest.streaming and the three test-log
# functions, nothing else, and it links neither libjvm nor libpython.
#
#   bash check_exports.sh path/to/liborrery_java.so
set -euo pipefail
lib=$1
defined=$(nm -D --defined-only "$lib" | awk 'NF == 3 {print $3}' | sort)
failures=0
while read -r symbol; do
  [[ -z $symbol ]] && continue
  if ! [[ $symbol =~ ^(Java_com_corvane_ingest_streaming_[A-Za-z0-9_]+|get_test_log|clear_test_log|free_string)$ ]]; then
    echo "unexpected export: $symbol" >&2
    failures=$((failures + 1))
  fi
done <<<"$defined"
for wanted in get_test_log clear_test_log free_string \
    Java_com_corvane_ingest_streaming_TestUtils_getTestLog \
    Java_com_corvane_ingest_streaming_TestUtils_clearTestLog; do
  grep -qx "$wanted" <<<"$defined" || { echo "missing export: $wanted" >&2; failures=$((failures + 1)); }
done
if ldd "$lib" | grep -E 'libjvm|libpython'; then
  echo "links the JVM or Python" >&2
  failures=$((failures + 1))
fi
((failures == 0)) || exit 1
echo "exports: $(wc -l <<<"$defined") symbols, all expected"
