#!/bin/sh
# Runs every fuzz target of a fuzz build for a bounded time, each from its
# committed seed corpus (regression cases included), some side by side.
#     tests/fuzz/run-fuzzers.sh BUILD_DIR SECONDS_EACH [PARALLEL_RUNS [keep]]
# New inputs a run finds go to BUILD_DIR/fuzz-work/<target>/corpus, never into
# the committed corpus; that directory starts empty unless "keep" is given. A
# crash, leak, hang or fault leaves its input in BUILD_DIR/fuzz-work/<target>/
# with the log beside it, and the script exits 1.
set -u
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:?seconds per target}
parallel=${3:-2}
keep=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/tests/fuzz"
work="$build/fuzz-work"
targets="control_file station_file rsam settings key_script scenario station_list mseed_replay event_file day_files seedlink_packet seedlink_commands web_request"

for t in $targets; do
  if [ ! -x "$bin/fuzz_$t" ]; then
    echo "fuzz: $bin/fuzz_$t is missing; run make fuzz first" >&2
    exit 2
  fi
done

run_one() {
  t=$1
  dir="$work/$t"
  [ "$keep" = keep ] || rm -rf "$dir"
  rm -f "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* "$dir/log"
  mkdir -p "$dir/corpus"
  dict=""
  [ -f "$here/dict/$t.dict" ] && dict="-dict=$here/dict/$t.dict"
  # -timeout: an input that takes this long is a hang; -rss_limit_mb: one that
  # needs this much memory is a fault as well.
  if "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$dir/" $dict "$dir/corpus" "$here/corpus/$t" >"$dir/log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
    echo "fuzz: $t ok (${runs:-?} runs in $seconds s)"
  else
    echo "fuzz: $t FAILED, see $dir/log" >&2
    grep -E '^==[0-9]+==|^==== |runtime error|^SUMMARY|Test unit written|^ +#[0-9]+ .*/(src|tools)/' "$dir/log" | head -20 >&2
    touch "$work/failed-$t"
  fi
}

mkdir -p "$work"
rm -f "$work"/failed-*
# The targets' scratch directories; one that crashed leaves its own behind.
rm -rf "$work/tmp"
mkdir -p "$work/tmp"
export TMPDIR="$work/tmp"
running=0
for t in $targets; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait
    running=0
  fi
done
wait

if ls "$work"/failed-* >/dev/null 2>&1; then
  echo "fuzz: failures in: $(ls "$work" | sed -n 's/^failed-//p' | tr '\n' ' ')" >&2
  exit 1
fi
echo "fuzz: every target ran $seconds s without a fault"
