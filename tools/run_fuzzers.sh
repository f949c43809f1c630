#!/bin/sh
# Runs every fuzz target in BUILD_DIR/fuzz for SECONDS each (0: only
# checks that each one starts and replays its seeds), then prints one line
# per target: executions, coverage, corpus size.
#
#   tools/run_fuzzers.sh BUILD_DIR SECONDS
#
# Target <name> reads its committed seeds from fuzz/corpus/<name>/ and keeps
# what it finds in fuzz-corpus/<name>/ (not committed); fuzz/<name>.dict is
# passed as a dictionary when present. Stops at the first target that fails,
# leaving the crashing input as fuzz-corpus/<name>-crash-*.
set -eu
build=$1
seconds=$2
src=$(cd "$(dirname "$0")/.." && pwd)
summary=""
for bin in "$build"/fuzz/*_fuzz; do
  name=$(basename "$bin")
  work="$src/fuzz-corpus/$name"
  seeds="$src/fuzz/corpus/$name"
  mkdir -p "$work" "$seeds"
  set -- -max_len=4096 -print_final_stats=1 -artifact_prefix="$src/fuzz-corpus/$name-"
  if [ -f "$src/fuzz/$name.dict" ]; then set -- "$@" -dict="$src/fuzz/$name.dict"; fi
  if [ "$seconds" -gt 0 ]; then
    set -- "$@" -max_total_time="$seconds" "$work" "$seeds"
  else
    set -- "$@" -runs=0 "$work" "$seeds"
  fi
  log="$build/fuzz/$name.log"
  echo "== $name"
  if ! "$bin" "$@" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$name FAILED (log: $log)"
    exit 1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
  summary="$summary$(printf '%-28s %10s runs  %-10s corpus %s' "$name" "$execs" "$cov" \
    "$(ls "$work" | wc -l)")
"
done
printf '%s' "$summary"
