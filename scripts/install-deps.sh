#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: prints nothing and changes nothing when all packages are present.
# This is the only place that knows package names.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build ccache pkg-config git
  mold  # the linker (cmake/Flags.cmake), four times faster than GNU ld here
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  libzstd-dev zstd
  libspdlog-dev libfmt-dev
  libpcre2-dev libicu-dev uuid-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nghttp2-client nghttp2-server
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Azure Blob Storage peer of the storage tests: the emulator and the Azure SDK
# that makes SAS tokens and reads blobs back (testing/azure/blob_tool.js).
azure_npm=(azurite@3.35.0 @azure/storage-blob@12.27.0)
testing_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../testing" && pwd)"
if [[ ! -f "$testing_dir/node_modules/azurite/package.json" ||
      ! -f "$testing_dir/node_modules/@azure/storage-blob/package.json" ]]; then
  echo "install-deps: installing ${azure_npm[*]} into testing/node_modules"
  (cd "$testing_dir" && npm install --no-save --no-audit --no-fund --loglevel=error "${azure_npm[@]}" >/dev/null)
fi
