#!/bin/sh
# Runs QUAKREC on the built-in demo: a synthetic 16-station network in fast
# pacing, keys from a script. Everything it writes goes to demo-run/.
set -e
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
run="$top/demo-run"
rm -rf "$run"
mkdir -p "$run/screens"
cp "$top"/examples/demo/QUAKREC.INP "$top"/examples/demo/PLATFORM.INI "$top"/examples/demo/scenario.txt \
   "$top"/examples/demo/keys.txt "$top"/examples/demo/stations.csv "$top"/examples/demo/rsam.fft "$run"/
"$top/$build/tools/stationfile/quakrec-stations" build --force -o "$run/STATION.@@@" "$run/stations.csv"
cd "$run"
status=0
QUAKREC_PLATFORM=PLATFORM.INI "$top/$build/quakrec" QUAKREC.INP || status=$?
# The orderly end of a run exits with status 0.
if [ "$status" -ne 0 ]; then
  echo "demo: quakrec ended with status $status" >&2
  exit 1
fi

read_tool="$top/$build/tools/eventfile/quakrec-read"
describe() {
  records=$("$read_tool" "$1" | grep -c '^@' || true)
  echo "  $1  ($records records)"
}
echo
echo "demo: what was written in $run"
echo "events (trigger, pre-event data, picks, location):"
for f in *.WVM; do
  [ -e "$f" ] || continue
  kind=$("$read_tool" "$f" | sed -n "s/^ *kind *'\(.\)'.*/\1/p" | head -n 1)
  [ "$kind" = f ] || describe "$f"
done
echo "free-run files:"
for f in *.WVM; do
  [ -e "$f" ] || continue
  kind=$("$read_tool" "$f" | sed -n "s/^ *kind *'\(.\)'.*/\1/p" | head -n 1)
  [ "$kind" = f ] && describe "$f"
done
echo "calibrations:"
for f in *.CLM; do [ -e "$f" ] && describe "$f"; done
echo "band levels (hourly): $(ls [0-9]*.fft 2>/dev/null | tr '\n' ' ')explained in $(ls [0-9]*.inf 2>/dev/null | tr '\n' ' ')"
echo "daily index: INDEX.@@@"
echo "log: $(ls [0-9]*.LOG | tr '\n' ' ')"
echo "screens: $(ls screens | tr '\n' ' ')"
echo "scenario truth: truth.txt"
echo
echo "locations in the log:"
grep -h -A1 '^DATE ' [0-9]*.LOG | grep -v '^--' | grep -v '^DATE' || true
