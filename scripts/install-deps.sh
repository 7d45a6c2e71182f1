#!/bin/sh
# Installs the Debian packages the build and the tests need, when any is missing.
set -e
packages="cmake g++ make pkg-config libgtest-dev libbenchmark-dev libfftw3-dev libmseed-dev
libsdl2-dev libpng-dev libinih-dev libcli11-dev libcomedi-dev xvfb xdotool x11-apps tmux libxml2-utils mseed2sac clang libclang-rt-14-dev nlohmann-json3-dev"
# libsystemd for the service manager's notify socket; for the Debian
# package's tests, lintian and logrotate.
packages="$packages libsystemd-dev lintian logrotate"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# node and npm for the exports' independent reader (tests/interop); a node that
# brings its own npm (and conflicts with Debian's npm) is kept as it is.
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
fi
# The reader's packages exactly as locked (npm ci checks every download's hash).
interop="$(cd "$(dirname "$0")/.." && pwd)/tests/interop"
if [ ! -f "$interop/node_modules/.package-lock.json" ] || [ "$interop/package-lock.json" -nt "$interop/node_modules/.package-lock.json" ]; then
  npm ci --prefix "$interop" --no-audit --no-fund
fi
