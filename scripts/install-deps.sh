#!/bin/sh
# Installs what a command needs, when any of it is missing:
#   build  the Debian packages that build QUAKREC and its tools (make demo)
#   bench  those and Google Benchmark (make bench)
#   test   those and everything the tests use besides, node and npm among them,
#          the node packages of the exports' independent reader and those the
#          live page's waveform viewer is bundled from (make test)
set -e
need=${1:-test}
# libsystemd for the service manager's notify socket; nettle and nlohmann-json
# for the SeedLink server; libcivetweb-dev for the web pages and FDSN services;
# libxml2 for StationXML; for the Debian package's tests, lintian and logrotate.
build="cmake g++ make pkg-config libfftw3-dev libmseed-dev libsdl2-dev libpng-dev libinih-dev libcli11-dev libcomedi-dev libsystemd-dev nettle-dev nlohmann-json3-dev libcivetweb-dev libxml2-dev"
bench="libbenchmark-dev"
tests="libgtest-dev xvfb xdotool x11-apps tmux libxml2-utils mseed2sac clang libclang-rt-14-dev lintian logrotate chromium"
case "$need" in
  build) packages="$build" ;;
  bench) packages="$build $bench" ;;
  test) packages="$build $bench $tests" ;;
  *) echo "usage: $0 build|bench|test" >&2; exit 2 ;;
esac
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# node and npm for the reader (tests/interop); a node that brings its own npm
# (and conflicts with Debian's npm) is kept as it is.
if [ "$need" = test ]; then
  command -v node >/dev/null 2>&1 || missing="$missing nodejs"
  command -v npm >/dev/null 2>&1 || missing="$missing npm"
fi
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
fi
[ "$need" = test ] || exit 0
# The reader's packages and those the live page's waveform viewer is bundled
# from (web/), exactly as locked (npm ci checks every download's hash).
top="$(cd "$(dirname "$0")/.." && pwd)"
for folder in "$top/tests/interop" "$top/web"; do
  if [ ! -f "$folder/node_modules/.package-lock.json" ] || [ "$folder/package-lock.json" -nt "$folder/node_modules/.package-lock.json" ]; then
    npm ci --prefix "$folder" --no-audit --no-fund
  fi
done
