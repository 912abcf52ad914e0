#!/usr/bin/env bash
# Peak memory of one Compose runner call whose child prints a lot.
#
# Runs "compose logs --tail 200" through the runner's unbounded form (4 MiB
# capture per stream) against the fake docker, once with a child printing
# 64 MiB and once printing 64 KiB, and reports the peak resident set size of
# the calling process (GNU time's "Maximum resident set size").
#
#   bench/capture_memory.sh [BUILD_DIR]     (default: build/release)
#
# BUILD_DIR must hold bin/run_capture and fakedocker/bin/docker
# (cmake --build BUILD_DIR --target run_capture fake_docker).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
driver=$build/bin/run_capture
docker=$build/fakedocker/bin/docker
for f in "$driver" "$docker" /usr/bin/time; do
  [[ -x $f ]] || { echo "capture_memory: missing $f" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {
  local label=$1 bytes=$2
  printf '{"rules":[{"compose":["logs"],"steps":[{"stream_stdout":%d}]}]}\n' "$bytes" \
    >"$work/script.json"
  local report
  report=$(FAKE_DOCKER_SCRIPT=$work/script.json /usr/bin/time -v \
    "$driver" "$docker" compose --project-name bench logs --tail 200 2>"$work/time.txt" || true)
  local rss
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  printf '%-8s child printed %10d bytes: peak RSS %6d KiB  (%s)\n' "$label" "$bytes" "$rss" "$report"
}

measure 64MiB $((64 * 1024 * 1024))
measure 64KiB $((64 * 1024))

# The same through the real command: `krv logs` on a minimal installation.
krv=$build/bin/krv
if [[ -x $krv ]]; then
  descriptor=$("$root/bench/make_installation.sh" "$work/inst")
  measure_krv() {
    local label=$1 bytes=$2
    printf '{"rules":[{"compose":["logs"],"steps":[{"stream_stdout":%d}]}]}\n' "$bytes" \
      >"$work/script.json"
    local code=0
    PATH="$(dirname "$docker"):$PATH" FAKE_DOCKER_SCRIPT=$work/script.json /usr/bin/time -v \
      "$krv" --installation "$descriptor" logs >"$work/out.txt" 2>"$work/time.txt" || code=$?
    local rss
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    printf 'krv logs %-8s child printed %10d bytes: peak RSS %6d KiB, printed %d bytes, exit %d\n' \
      "$label" "$bytes" "$rss" "$(stat -c %s "$work/out.txt")" "$code"
  }
  measure_krv 64MiB $((64 * 1024 * 1024))
  measure_krv 64KiB $((64 * 1024))
fi
