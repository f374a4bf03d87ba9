#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`: clang, ASan + UBSan) and runs each one on a fresh
# copy of its seed corpus (fuzz/corpus/<target>/).
# Usage: scripts/fuzz.sh [seconds-per-target] [max-runs-per-target] [targets-at-once]
#   seconds-per-target: default 30; max-runs-per-target: default no limit (a target stops at
#   whichever limit comes first); targets-at-once: default 1 (one core each).
# Exit status 1 when a target finds something. The input that broke it is kept in
# build/fuzz/findings/<target>/ (replay: build/fuzz/fuzz/<target> <file>), the run's log in
# build/fuzz/logs/<target>.log and the grown corpus in build/fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
runs="${2:--1}"
at_once="${3:-1}"

bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target tarlo_fuzz

build=build/fuzz
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

dictionary_of() {
  case "$1" in
    fuzz_return_url) echo fuzz/url.dict ;;
    fuzz_info_plist) echo fuzz/plist.dict ;;
    fuzz_redirect_channel) echo fuzz/url.dict ;;
    fuzz_mimeapps_list) echo fuzz/mimeapps.dict ;;
    *) echo fuzz/json.dict ;;
  esac
}

# Inputs up to 256 KiB for the JSON readers: room for some 100,000 levels of nesting, which is
# what it takes to reach a stack that a value nested without limit would overflow.
max_len_of() {
  case "$1" in
    fuzz_return_url|fuzz_info_plist) echo 0 ;;
    *) echo 262144 ;;
  esac
}

# Runs one target and writes its one-line outcome to $build/outcomes/<target>.
run_target() {
  local target="$1"
  local corpus="$build/corpus/$target" findings="$build/findings/$target"
  local log="$build/logs/$target.log" status=0 executions
  rm -rf "$corpus"
  mkdir -p "$corpus" "$findings"
  if [ -d "fuzz/corpus/$target" ]; then
    cp -R "fuzz/corpus/$target/." "$corpus/"
  fi
  "$build/fuzz/$target" -max_total_time="$seconds" -runs="$runs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -max_len="$(max_len_of "$target")" -dict="$(dictionary_of "$target")" \
    -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1 || status=$?
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if [ "$status" -ne 0 ]; then
    echo "$target: FINDING (exit $status) after ${executions:-?} executions; see $log" \
      >"$build/outcomes/$target"
  else
    echo "$target: ${executions:-?} executions in ${seconds}s at most, no finding" \
      >"$build/outcomes/$target"
  fi
}

rm -rf "$build/outcomes"
mkdir -p "$build/outcomes" "$build/logs"
for source in fuzz/fuzz_*.cpp; do
  target="$(basename "$source" .cpp)"
  while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do
    wait -n || true
  done
  echo "== $target: ${seconds}s$([ "$runs" != -1 ] && echo ", at most $runs runs")"
  run_target "$target" &
done
wait

echo
echo "== fuzzing summary"
failed=()
for outcome in "$build"/outcomes/*; do
  cat "$outcome"
  if grep -q FINDING "$outcome"; then
    target="$(basename "$outcome")"
    failed+=("$target")
    tail -n 60 "$build/logs/$target.log"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "findings in: ${failed[*]}" >&2
  exit 1
fi
