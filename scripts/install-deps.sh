#!/bin/sh
# Installs the Debian packages the build and the tests need, when any is missing.
set -e
packages="cmake g++ make pkg-config libgtest-dev libbenchmark-dev libfftw3-dev libmseed-dev
libsdl2-dev libpng-dev libinih-dev libcli11-dev libcomedi-dev xvfb xdotool x11-apps libxml2-utils mseed2sac clang libclang-rt-14-dev"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
