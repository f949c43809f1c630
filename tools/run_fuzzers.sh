#!/usr/bin/env bash
# Runs every fuzz target in BUILD_DIR/fuzz for SECONDS each (0: only
# checks that each one starts and replays its seeds), JOBS targets at once
# (1 by default), then prints one line per target: executions, coverage,
# corpus size.
#
#   tools/run_fuzzers.sh BUILD_DIR SECONDS [JOBS [SEED]]
#
# SEED (0 or none: a new one each run) fixes libFuzzer's random source, so
# that a run makes the same inputs in the same order as any other run with
# that seed and the same committed seeds: a check that passed once passes
# again, unless it runs longer or faster than before.
#
# Target <name> reads its committed seeds from fuzz/corpus/<name>/ and keeps
# what it finds in fuzz-corpus/<name>/ (not committed); fuzz/<name>.dict is
# passed as a dictionary when present. Each target is one libFuzzer process
# on one core, so JOBS at the number of cores gives every target its whole
# SECONDS of one core. Fails when any target fails, after showing each
# failed target's log; the crashing input is fuzz-corpus/<name>-crash-*.
set -euo pipefail
build=$1
seconds=$2
jobs=${3:-1}
seed=${4:-0}
src=$(cd "$(dirname "$0")/.." && pwd)

# Runs one target; its status is in $build/fuzz/<name>.status.
run_one() {
  bin=$1
  name=$(basename "$bin")
  work="$src/fuzz-corpus/$name"
  seeds="$src/fuzz/corpus/$name"
  mkdir -p "$work" "$seeds"
  set -- -max_len=4096 -print_final_stats=1 -artifact_prefix="$src/fuzz-corpus/$name-"
  if [ -f "$src/fuzz/$name.dict" ]; then set -- "$@" -dict="$src/fuzz/$name.dict"; fi
  if [ "$seed" -gt 0 ]; then set -- "$@" -seed="$seed"; fi
  if [ "$seconds" -gt 0 ]; then
    set -- "$@" -max_total_time="$seconds" "$work" "$seeds"
  else
    set -- "$@" -runs=0 "$work" "$seeds"
  fi
  status=0
  "$bin" "$@" >"$build/fuzz/$name.log" 2>&1 || status=$?
  echo "$status" >"$build/fuzz/$name.status"
}

running=0
for bin in "$build"/fuzz/*_fuzz; do
  echo "== $(basename "$bin")"
  rm -f "$build/fuzz/$(basename "$bin").status"
  run_one "$bin" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=""
summary=""
for bin in "$build"/fuzz/*_fuzz; do
  name=$(basename "$bin")
  log="$build/fuzz/$name.log"
  if [ "$(cat "$build/fuzz/$name.status" 2>/dev/null || echo 1)" != 0 ]; then
    tail -n 60 "$log"
    echo "$name FAILED (log: $log)"
    failed="$failed $name"
    continue
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
  summary="$summary$(printf '%-28s %10s runs  %-10s corpus %s' "$name" "$execs" "$cov" \
    "$(ls "$src/fuzz-corpus/$name" | wc -l)")
"
done
printf '%s' "$summary"
[ -z "$failed" ] || { echo "failed:$failed"; exit 1; }
