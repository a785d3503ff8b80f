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
  prometheus  # promtool judges the exporter's text format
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

# Node and npm for the test peers in testing/.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "install-deps: installing nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# npm packages of the test peers (testing/package.json) into testing/node_modules.
testing_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../testing" && pwd)"
npm_missing=$(cd "$testing_dir" && node -e '
  const deps = Object.keys(require("./package.json").dependencies || {});
  const fs = require("fs");
  console.log(deps.filter((d) => !fs.existsSync("node_modules/" + d + "/package.json")).join(" "));')
if [[ -n "$npm_missing" ]]; then
  echo "install-deps: installing $npm_missing into testing/node_modules"
  (cd "$testing_dir" && npm install --no-package-lock --no-audit --no-fund --loglevel=error >/dev/null)
fi
