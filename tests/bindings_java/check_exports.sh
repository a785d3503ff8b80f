#!/usr/bin/env bash
# Checks what liborrery_java.so offers its host: its dynamic symbols are
# exactly the 30 JNI natives of com.corvane.ingest.streaming and the three
# test-log functions, and it links neither libjvm nor libpython.
#
#   bash check_exports.sh path/to/liborrery_java.so
set -euo pipefail
lib=$1
prefix=Java_com_corvane_ingest_streaming_
expected=$(
  {
    echo "${prefix}FFIBootstrap_bootstrap"
    for m in newClient openChannel dropChannelByName getChannelStatusBatch initiateFlush \
        waitForFlush closeClient destroyClient isClientClosed getClientName getDBName \
        getSchemaName getPipeName; do
      echo "${prefix}FFIClient_$m"
    done
    for m in appendRows initiateFlush waitForFlush getChannelStatus invalidateChannel \
        closeChannel destroyChannel isChannelClosed getChannelName getDBName getSchemaName \
        getPipeName getFullyQualifiedPipeName getFullyQualifiedChannelName; do
      echo "${prefix}FFIChannel_$m"
    done
    echo "${prefix}TestUtils_getTestLog"
    echo "${prefix}TestUtils_clearTestLog"
    printf '%s\n' get_test_log clear_test_log free_string
  } | sort
)
defined=$(nm -D --defined-only "$lib" | awk 'NF == 3 {print $3}' | sort)
failures=0
if [[ $(grep -c "^${prefix}" <<<"$expected") -ne 30 ]]; then
  echo "the expected list does not hold 30 natives" >&2
  failures=$((failures + 1))
fi
while read -r symbol; do
  [[ -z $symbol ]] && continue
  echo "unexpected export: $symbol" >&2
  failures=$((failures + 1))
done < <(comm -13 <(echo "$expected") <(echo "$defined"))
while read -r symbol; do
  [[ -z $symbol ]] && continue
  echo "missing export: $symbol" >&2
  failures=$((failures + 1))
done < <(comm -23 <(echo "$expected") <(echo "$defined"))
if ldd "$lib" | grep -E 'libjvm|libpython'; then
  echo "links the JVM or Python" >&2
  failures=$((failures + 1))
fi
((failures == 0)) || exit 1
echo "exports: $(wc -l <<<"$defined") symbols, all expected"
