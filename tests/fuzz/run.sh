#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz (our libraries
# instrumented too, with the address and undefined-behaviour sanitizers) and
# runs each one for a while, starting from its seeds in tests/fuzz/corpus/NAME
# and what earlier runs here found (build-fuzz/corpus/fuzz_NAME).
#   tests/fuzz/run.sh [SECONDS per target, default 30]
# Prints each target's edge count (libFuzzer's last "cov:" figure); a crash,
# a sanitizer's report or a target that does not run fails the run (exit 1),
# and the input that did it is kept in build-fuzz/artifacts.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-30}
dir="$top/build-fuzz"
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAMSORIN_FUZZ=ON -DTAMSORIN_TESTS=OFF >/dev/null
else
  cmake "$dir" >/dev/null
fi
targets=$(cd "$top/tests/fuzz" && ls *.cpp | sed 's/\.cpp$//; s/^/fuzz_/')
# shellcheck disable=SC2086
cmake --build "$dir" -j "$(nproc)" --target $targets

# The edges each older target reached in 30 s when only its harness was
# instrumented, for comparison.
declare -A before=([fuzz_hello_records]=441 [fuzz_packet_reader]=45 [fuzz_transfer_names]=75)

status=0
mkdir -p "$dir/artifacts"
for t in $targets; do
  corpus="$dir/corpus/$t"
  seeds="$top/tests/fuzz/corpus/${t#fuzz_}"
  mkdir -p "$corpus"
  dirs=("$corpus")
  if [ -d "$seeds" ]; then dirs+=("$seeds"); fi
  log="$dir/$t.log"
  rc=0
  (cd "$dir" && UBSAN_OPTIONS=print_stacktrace=1 "./fuzz/$t" -max_total_time="$secs" -rss_limit_mb=2048 \
    -print_final_stats=0 -artifact_prefix="$dir/artifacts/$t-" "${dirs[@]}" >"$log" 2>&1) || rc=$?
  edges=$(grep -aEo 'cov: [0-9]+' "$log" | tail -1 | grep -Eo '[0-9]+' || true)
  was=${before[$t]:+" (${before[$t]} in 30 s with only the harness instrumented)"}
  echo "$t: ${edges:-no} edges in ${secs} s$was"
  if [ "$rc" -ne 0 ] || [ -z "$edges" ] ||
     grep -aqE '^==[0-9]+==ERROR: |runtime error: |^SUMMARY: (Address|UndefinedBehavior|Leak)Sanitizer|deadly signal' "$log"; then
    echo "$t FAILED (exit $rc); see ${log#"$top"/}"
    tail -40 "$log"
    status=1
  fi
done
exit $status
