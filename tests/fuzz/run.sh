#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs each one
# briefly. Usage: tests/fuzz/run.sh [SECONDS per target, default 20]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-20}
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
status=0
for t in $targets; do
  corpus="$dir/corpus/$t"
  mkdir -p "$corpus"
  echo "== $t (${secs}s)"
  if ! (cd "$dir" && "./fuzz/$t" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 \
        "$corpus" >"$dir/$t.log" 2>&1); then
    echo "$t FAILED; see $dir/$t.log"
    tail -40 "$dir/$t.log"
    status=1
  fi
done
exit $status
