#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
# the debug build (AddressSanitizer + UndefinedBehaviorSanitizer) runs all C++ tests,
# the ThreadSanitizer build runs the concurrency tests.
# Each phase prints its elapsed seconds, so a CI log shows where the time goes.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
phase_start=$SECONDS
# phase NAME COMMAND...: runs COMMAND and prints how long it took.
phase() {
  local name=$1; shift
  phase_start=$SECONDS
  echo "== $name: start $(date -u +%H:%M:%S)"
  "$@"
  echo "== $name: $((SECONDS - phase_start)) s (total $((SECONDS - start)) s)"
}

quiet() { "$@" >/dev/null; }

phase install-deps bash scripts/install-deps.sh
# Every include under src/ points down a floor; nothing above the platform
# layer includes Boost, curl or OpenSSL.
phase layers bash scripts/check-layers.sh

# ccache hits across clones of the repository in other folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

for preset in debug tsan; do
  phase "$preset configure" quiet cmake --preset "$preset"
  phase "$preset build" cmake --build --preset "$preset"
  phase "$preset test" ctest --preset "$preset"
done
# The Python host tests load the library into /usr/bin/python3, which needs a
# build without sanitizers: only the allocator probe, the extension module,
# its test probe and their core are built.
phase "release configure" quiet cmake --preset release
phase "release build (python host)" cmake --build --preset release --target orrery_allocator_host_probe _python_ffi _python_ffi_probe orrery-local-service
phase "release test (python host)" ctest --preset release -R 'allocator_host_python|^bindings_python_'
# The Java host test runs the JNI library in Debian's JVM under -Xcheck:jni,
# and checks what the library exports; same release core as above.
phase "release build (java host)" cmake --build --preset release --target orrery_java orrery_java_probe
phase "release test (java host)" ctest --preset release -R '^bindings_java_(host|exports)$'
echo "== all: $((SECONDS - start)) s"
