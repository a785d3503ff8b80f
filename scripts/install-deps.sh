#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: prints nothing and changes nothing when all packages are present.
# This is the only place that knows package names.
#
#   bash scripts/install-deps.sh                  # everything
#   bash scripts/install-deps.sh --no-test-peers  # without Node and the npm test peers
set -euo pipefail

test_peers=1
for arg in "$@"; do
  case $arg in
    --no-test-peers) test_peers=0 ;;
    *) echo "install-deps: unknown argument '$arg' (known: --no-test-peers)" >&2; exit 2 ;;
  esac
done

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
  python3-dev  # the Python extension module, built and tested with /usr/bin/python3
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nghttp2-client nghttp2-server
  prometheus  # promtool judges the exporter's text format
  gdb  # the install test resolves an address to a source line through the split debug files
  iproute2  # scripts/hermetic.sh brings up the loopback interface of the tests' own network
  default-jdk-headless junit5  # the Java host test: JNI headers, javac, the JUnit console launcher
  clang-format-14 clang-tidy-14  # scripts/format.sh and scripts/tidy.sh (version pinned)
  # building the je_-prefixed jemalloc below
  dpkg-dev make
)

# One query for all of them (one per package takes seconds); it fails when
# one is unknown, and lists those it knows.
installed=" $({ dpkg-query -W -f='${Package}=${Status}\n' "${packages[@]}" 2>/dev/null || true; } |
  sed -n 's/=install ok installed$//p' | tr '\n' ' ') "
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# jemalloc for the library's byte buffers: built from Debian's source package
# as a static, position-independent library whose symbols all carry the je_
# prefix, so it never replaces the host process's malloc (the library is
# loaded into JVMs and Python). Debian's shared libjemalloc uses static TLS and
# cannot be dlopen'ed. Built once per machine; CMake finds it under this prefix.
jemalloc_prefix=/opt/orrery/jemalloc
jemalloc_stamp="$jemalloc_prefix/.built-with-je-prefix"
if [[ ! -f "$jemalloc_stamp" ]]; then
  echo "install-deps: building jemalloc (je_ prefix) into $jemalloc_prefix"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  # Retries while another apt run holds the lock.
  apt_retry() {
    local tries=0
    until "$@"; do
      ((++tries < 60)) || return 1
      sleep 5
    done
  }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # A deb-src entry for the mirror the machine already uses, given to apt for
  # this download only (the machine's own source lists are left as they are).
  mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "${mirror:-http://deb.debian.org/debian}" "$suite" >"$work/jemalloc-src.sources"
  apt_src=(-o "Dir::Etc::sourcelist=$work/jemalloc-src.sources" -o Dir::Etc::sourceparts=-
           -o APT::Get::List-Cleanup=0)
  apt_retry "${sudo_cmd[@]}" apt-get update -qq "${apt_src[@]}" >/dev/null
  (cd "$work" && apt-get source -qq "${apt_src[@]}" jemalloc >/dev/null 2>&1) ||
    { echo "install-deps: apt-get source jemalloc failed" >&2; exit 1; }
  srcdir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'jemalloc-*' | head -n1)
  [[ -x "$srcdir/configure" ]] || { echo "install-deps: jemalloc source has no configure script" >&2; exit 1; }
  (cd "$srcdir" &&
    CFLAGS="-O2 -fPIC" ./configure -q --prefix="$jemalloc_prefix" --with-jemalloc-prefix=je_ \
      --disable-initial-exec-tls --disable-cxx --disable-shared \
      >/dev/null &&
    make -s -j3 build_lib_static >/dev/null 2>&1 &&
    "${sudo_cmd[@]}" make -s install_lib_static install_include >/dev/null)
  "${sudo_cmd[@]}" touch "$jemalloc_stamp"
  rm -rf "$work"
  trap - EXIT
fi

# Node and npm for the test peers in testing/ (the object-store tests only).
((test_peers)) || exit 0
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
