#!/usr/bin/env bash
# Times Sanitize against `grep -F -f` on the same 4,096 patterns and 4 MiB text.
#
#   bench/sanitize_vs_grep.sh BUILD_DIR [RUNS]
#
# BUILD_DIR is a Release build with KRV_BENCHMARKS=ON in which the target
# sanitize_driver has been built (cmake --build BUILD_DIR --target sanitize_driver).
# Each program runs RUNS times (default 11), alternating; the medians of wall
# time and of CPU time (user + system) are printed, in milliseconds.
set -euo pipefail

build_dir=${1:?usage: sanitize_vs_grep.sh BUILD_DIR [RUNS]}
runs=${2:-11}
driver="$build_dir/bin/sanitize_driver"
[[ -x "$driver" ]] || { echo "missing $driver" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$driver" generate "$work"
echo "patterns: $(wc -l <"$work/patterns.txt"), text bytes: $(wc -c <"$work/text.txt")"

# One timed run: prints "wall_ms cpu_ms".
timed() {
  local TIMEFORMAT='%R %U %S' t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 ) || true
  awk '{ printf "%.1f %.1f\n", $1 * 1000, ($2 + $3) * 1000 }' <<<"$t"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

grep_runs="$work/grep.times"
drv_runs="$work/driver.times"
for _ in $(seq "$runs"); do
  timed grep -F -f "$work/patterns.txt" "$work/text.txt" >>"$grep_runs"
  timed "$driver" run "$work/patterns.txt" "$work/text.txt" >>"$drv_runs"
done

report() {
  printf '%-34s wall %8s ms   cpu %8s ms\n' "$1" \
    "$(cut -d' ' -f1 "$2" | median)" "$(cut -d' ' -f2 "$2" | median)"
}
echo "medians of $runs runs:"
report "grep -F -f patterns text" "$grep_runs"
report "sanitize_driver run patterns text" "$drv_runs"
"$driver" run "$work/patterns.txt" "$work/text.txt" 2>&1 >/dev/null | sed 's/^/  in process: /'
