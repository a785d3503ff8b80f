#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
# the debug build (AddressSanitizer + UndefinedBehaviorSanitizer) runs all C++ tests,
# the ThreadSanitizer build runs the concurrency tests, the host build the
# Java and Python host tests, and the benchmarks run briefly (smoke mode).
# Each phase prints its elapsed seconds, so a CI log shows where the time goes.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
phase_start=$SECONDS
# child_cpu: sets `cpu` to the CPU seconds (user and system) of every finished
# child process so far. `times` runs in this shell (a subshell counts its own).
times_file=$(mktemp)
peers_log=$(mktemp)
trap 'rm -f "$times_file" "$peers_log"' EXIT
child_cpu() {
  times >"$times_file"
  cpu=$(tail -n 1 "$times_file" | awk '{ split($1, u, "m"); split($2, s, "m");
    printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }')
}
# phase NAME COMMAND...: runs COMMAND and prints how long it took, in wall and
# CPU seconds (the CPU figure is what a busy machine inflates least).
phase() {
  local name=$1; shift
  local cpu_start
  phase_start=$SECONDS
  child_cpu; cpu_start=$cpu
  echo "== $name: start $(date -u +%H:%M:%S)"
  "$@"
  child_cpu
  echo "== $name: $((SECONDS - phase_start)) s, $((cpu - cpu_start)) s CPU (total $((SECONDS - start)) s)"
}

quiet() { "$@" >/dev/null; }

phase install-deps bash scripts/install-deps.sh --no-test-peers
# The test peers (Node and the npm packages in testing/, a download of about
# 40 s on a new machine) install while the checks and the debug build run;
# the first test phase waits for them.
bash scripts/install-deps.sh >"$peers_log" 2>&1 &
peers=$!
test_peers_installed() {
  local status=0
  wait "$peers" || status=$?
  cat "$peers_log"
  return "$status"
}
# Every include under src/ points down a floor; nothing above the platform
# layer includes Boost, curl or OpenSSL.
phase layers bash scripts/check-layers.sh
# clang-tidy (.clang-tidy) over the sources of src/ that differ from the first parent of
# HEAD (for a merge: everything the merged branch brought in), or from ORRERY_TIDY_BASE
# when set. A commit without a parent, or a shallow clone that lacks it, cannot tell what
# changed: then the whole tree is checked (about 20 CPU minutes against 10 to 20 CPU seconds
# per changed file; clone with a depth of 2 or more to avoid it).
tidy_changed() {
  local base=${ORRERY_TIDY_BASE:-}
  if [[ -z "$base" ]] && git rev-parse --verify -q 'HEAD^1^{commit}' >/dev/null; then
    base='HEAD^1'
  fi
  if [[ -n "$base" ]]; then
    bash scripts/tidy.sh --changed "$base"
  else
    echo "tidy: HEAD has no parent here, so every source file of src/ is checked"
    bash scripts/tidy.sh
  fi
}
phase tidy tidy_changed
# The layout of every C++ file (.clang-format): fails naming each file that differs
# (about 10 CPU seconds).
phase "format check" bash scripts/format.sh --check

# ccache hits across clones of the repository in other folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# The precompiled headers are usable by ccache only with these.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
# A cache that holds nothing (a new CI machine) has no hit for the sanitizer
# builds, and nothing later in this run reuses their objects: each of their
# misses would cost about a tenth of its compile (measured: 533 against 473
# CPU seconds for the TSan build), so they compile without it. The host
# build still goes through the cache, whose objects the release build reuses.
sanitizer_build_env=()
if [[ $(ccache --print-stats 2>/dev/null | awk '$1 == "files_in_cache" { print $2 }') == 0 ]]; then
  sanitizer_build_env=(CCACHE_DISABLE=1)
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Every build here is a unity build (cmake/Unity.cmake): from scratch, as on a
# CI machine, it takes about half the CPU time; an edit recompiles a whole
# batch. ORRERY_UNITY=OFF bash scripts/test-all.sh keeps them per file. The
# host and release builds batch the same way, so the release build still
# reuses the host build's objects.
unity=${ORRERY_UNITY:-ON}
# Every test phase runs where nothing outside this machine can be reached and
# fails when a test looked up an outside name (scripts/hermetic.sh): a test
# talks to its peers on loopback only, so its result never depends on the
# network of the machine that runs it.
hermetic() { bash scripts/hermetic.sh "$@"; }
for preset in debug tsan; do
  phase "$preset configure" quiet cmake --preset "$preset" -DORRERY_UNITY="$unity"
  phase "$preset build" env "${sanitizer_build_env[@]}" cmake --build --preset "$preset"
  [[ $preset != debug ]] || phase "test peers" test_peers_installed
  phase "$preset test" hermetic ctest --preset "$preset"
done
# The Python host tests load the library into /usr/bin/python3, which needs a
# build without sanitizers: the host preset, at -O2 like the release preset,
# whose build below reuses its objects through ccache. Only the allocator
# probe, the extension module, its test probe, the standalone local service
# (the Python client tests and the demo run against it) and their core are
# built: no Java target, so the install test shows that a Python user installs
# the module (and the local service) with nothing else built.
phase "host configure" quiet cmake --preset host -DORRERY_UNITY="$unity"
phase "host build (python host)" cmake --build --preset host --target orrery_allocator_host_probe _python_ffi _python_ffi_probe orrery-local-service
phase "host test (python host)" hermetic ctest --preset host -R 'allocator_host_python|^bindings_python_'
# The Python append benchmark in its smoke mode, on the modules just built.
phase "host bench smoke (python)" bash scripts/bench-smoke.sh --python build/host
# The Java host test runs the JNI library in Debian's JVM under -Xcheck:jni,
# checks what the library exports, runs the example of docs/java.md, unloads
# the library from a host that then exits, and installs the library with its
# jar, and everything at once; same core as above.
phase "host build (java host)" cmake --build --preset host --target orrery_java orrery_java_jar orrery_java_probe
phase "host test (java host)" hermetic ctest --preset host -R '^bindings_java_(host|exports|guide|install|unload)$'
# The whole release preset, as the README builds it: the benchmark programs,
# and every test program at -O2, where GCC warns differently than in the
# sanitizer builds (nothing here runs them). Its flags are the host preset's,
# so the core and the local service come from ccache (compiled above). The
# benchmarks then run for seconds each in their smoke mode and fail on a lost
# row or acknowledgement.
phase "release configure" quiet cmake --preset release -DORRERY_UNITY="$unity"
phase "release build (all)" cmake --build --preset release
phase "release bench smoke" bash scripts/bench-smoke.sh build/release
echo "== all: $((SECONDS - start)) s"
