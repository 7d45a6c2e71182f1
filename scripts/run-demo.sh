#!/bin/sh
# Runs QUAKREC on the built-in demo: a synthetic 16-station network in fast
# pacing, keys from a script. Everything it writes goes to demo-run/.
set -e
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
run="$top/demo-run"
rm -rf "$run"
mkdir -p "$run"
cp "$top"/examples/demo/QUAKREC.INP "$top"/examples/demo/PLATFORM.INI "$top"/examples/demo/scenario.txt \
   "$top"/examples/demo/keys.txt "$top"/examples/demo/stations.csv "$top"/examples/demo/rsam.fft "$run"/
"$top/$build/tools/stationfile/quakrec-stations" build --force -o "$run/STATION.@@@" "$run/stations.csv"
cd "$run"
status=0
QUAKREC_PLATFORM=PLATFORM.INI "$top/$build/quakrec" QUAKREC.INP || status=$?
# The orderly end of a run exits with status 1, as the program always has.
if [ "$status" -ne 1 ]; then
  echo "demo: quakrec ended with status $status" >&2
  exit 1
fi
echo
echo "demo: files written in $run:"
ls -l "$run"
