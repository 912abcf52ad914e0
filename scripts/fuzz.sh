#!/usr/bin/env bash
# Builds the libFuzzer harnesses (the fuzz preset, clang 16 with ASan + UBSan)
# and fuzzes one harness, or every harness (as many at once as there are cores),
# for the given seconds each.
#
#   scripts/fuzz.sh [target|all] [seconds]     (defaults: all, 60)
#
# Each harness starts from its seed corpus in fuzz/corpus/<target>/, which is
# only read: new inputs go to build/fuzz/corpus/<target>/ (kept between runs),
# crash, timeout and leak inputs to build/fuzz/artifacts/, logs to
# build/fuzz/logs/. The harness list is the build's own (build/fuzz/fuzzers.txt).
# Exits non-zero when any harness finds a crash, a hang (KRV_FUZZ_TIMEOUT
# seconds on one input, default 10), memory growth past KRV_FUZZ_RSS_MB
# (default 2048) or a leak. Extra libFuzzer flags may be given in KRV_FUZZ_FLAGS.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

target="${1:-all}"
seconds="${2:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: seconds must be a positive whole number, not \"$seconds\"" >&2
  exit 2
fi

build="$root/build/fuzz"
configure=(cmake --preset fuzz --no-warn-unused-cli)
if command -v ccache >/dev/null 2>&1; then
  configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
"${configure[@]}" >/dev/null
cmake --build --preset fuzz

mapfile -t all < <(grep -v '^$' "$build/fuzzers.txt" || true)
if [ "${#all[@]}" -eq 0 ]; then
  echo "fuzz.sh: the build lists no harnesses" >&2
  exit 2
fi
if [ "$target" = all ]; then
  targets=("${all[@]}")
else
  found=0
  for name in "${all[@]}"; do
    if [ "$name" = "$target" ]; then found=1; fi
  done
  if [ "$found" = 0 ]; then
    echo "fuzz.sh: unknown harness \"$target\"; the build has: ${all[*]}" >&2
    exit 2
  fi
  targets=("$target")
fi

mkdir -p "$build/artifacts" "$build/logs"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
read -r -a extra <<<"${KRV_FUZZ_FLAGS:-}"
# One harness: its result line goes to standard output (or standard error on
# a finding) and its status to $build/logs/<name>.status.
fuzz_one() {
  local name=$1
  local seeds="$root/fuzz/corpus/$name"
  local scratch="$build/corpus/$name"
  local log="$build/logs/$name.log"
  mkdir -p "$scratch"
  local corpora=("$scratch")
  if [ -d "$seeds" ]; then corpora+=("$seeds"); fi
  local status=0
  "$build/bin/$name" -max_total_time="$seconds" -timeout="${KRV_FUZZ_TIMEOUT:-10}" \
    -rss_limit_mb="${KRV_FUZZ_RSS_MB:-2048}" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "${extra[@]}" "${corpora[@]}" >"$log" 2>&1 || status=$?
  local runs
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if [ "$status" -eq 0 ]; then
    echo "$name: ok, ${runs:-?} executions in ${seconds} s"
  else
    {
      echo "$name: FAILED (exit status $status) after ${runs:-?} executions; log: $log"
      grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|ALARM|Test unit written|artifact_prefix)' "$log" | head -n 20 || true
    } >&2
  fi
  echo "$status" >"$build/logs/$name.status"
}

# A harness uses one core: run as many at once as there are cores
# (KRV_FUZZ_JOBS to choose).
jobs=${KRV_FUZZ_JOBS:-$(nproc)}
running=0
for name in "${targets[@]}"; do
  rm -f "$build/logs/$name.status"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$name" &
  running=$((running + 1))
done
wait || true

failed=()
for name in "${targets[@]}"; do
  if [ "$(cat "$build/logs/$name.status" 2>/dev/null || echo missing)" != 0 ]; then
    failed+=("$name")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz.sh: findings in: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
