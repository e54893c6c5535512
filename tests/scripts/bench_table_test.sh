#!/usr/bin/env bash
# scripts/bench-table with stand-in benchmark programs: a benchmark that fails
# to run, or prints no rows, shows in the table and in the exit status, and the
# last line counts the goals met.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tamsorin-bench-table.XXXXXX")
trap 'rm -rf "$work"' EXIT
bin="$work/bin"
mkdir -p "$bin"
stub() {  # NAME BODY
  printf '#!/bin/sh\n%s\n' "$2" > "$bin/$1"
  chmod +x "$bin/$1"
}
stub good "printf 'BENCH\tfast\t1\t2\tms\tratio<=0.6\nBENCH\tsmall\t3\t0\tMiB\tours<=4\nBENCH\tshown\t5\t0\tMiB\t-\n'"
stub slow "printf 'BENCH\tslow\t3\t2\tms\tratio<=1.2\n'"
stub broken "echo 'ffmpeg: not found' >&2; exit 3"
stub silent "echo 'measured nothing'"

failures=0
# expected status, expected last line, a line the table must hold ("" none), benchmarks...
expect() {
  local want=$1 last=$2 holds=$3
  shift 3
  "$top/scripts/bench-table" "$bin" "$work/logs" "$work" 2 "$@" > "$work/out" 2>&1
  local rc=$?
  if [ "$rc" -ne "$want" ] || [ "$(tail -1 "$work/out")" != "$last" ] ||
     { [ -n "$holds" ] && ! grep -qE "$holds" "$work/out"; }; then
    echo "FAILED for $*: exit $rc (want $want), want last line '$last'${holds:+ and a line matching '$holds'}:"
    cat "$work/out"
    failures=$((failures + 1))
  fi
}

expect 0 "goals met: 2 of 2" '^good: shown +5 MiB' "good good"
expect 1 "goals met: 2 of 3" '^slow: slow .* NO$' "good good" "slow slow"
expect 2 "goals met: 2 of 3" '^broken: \(failed to run: see its logs\) .* runs +NO$' "good good" "broken broken"
expect 2 "goals met: 0 of 1" '^silent: \(no table rows: see its logs\) .* runs +NO$' "silent silent"
expect 2 "goals met: 0 of 1" '' "missing no-such-program"

[ "$failures" -eq 0 ] && echo "bench table: all cases passed"
[ "$failures" -eq 0 ]
