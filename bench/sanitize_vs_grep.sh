#!/usr/bin/env bash
# Times Sanitize against `grep -F -f` on the same 4,096 patterns and 4 MiB text.
#
#   bench/sanitize_vs_grep.sh BUILD_DIR
#
# BUILD_DIR is a Release build with KRV_BENCHMARKS=ON in which the target
# sanitize_driver has been built (cmake --build BUILD_DIR --target sanitize_driver).
set -euo pipefail

build_dir=${1:?usage: sanitize_vs_grep.sh BUILD_DIR}
driver="$build_dir/bin/sanitize_driver"
[[ -x "$driver" ]] || { echo "missing $driver" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$driver" generate "$work"
echo "patterns: $(wc -l <"$work/patterns.txt"), text bytes: $(wc -c <"$work/text.txt")"

now_ms() { date +%s%N | awk '{ printf "%.1f", $1 / 1000000 }'; }
best_of() {  # best wall time in ms of 5 runs of "$@"
  local best=""
  for _ in 1 2 3 4 5; do
    local t0 t1 d
    t0=$(now_ms); "$@" >/dev/null 2>&1 || true; t1=$(now_ms)
    d=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
    if [[ -z "$best" ]] || awk -v d="$d" -v b="$best" 'BEGIN { exit !(d < b) }'; then best=$d; fi
  done
  echo "$best"
}

echo "grep -F -f (locale ${LC_ALL:-${LANG:-default}}): $(best_of grep -F -f "$work/patterns.txt" "$work/text.txt") ms"
echo "grep -F -f (LC_ALL=C):                           $(LC_ALL=C best_of grep -F -f "$work/patterns.txt" "$work/text.txt") ms"
echo "sanitize_driver (whole process):                 $(best_of "$driver" run "$work/patterns.txt" "$work/text.txt") ms"
"$driver" run "$work/patterns.txt" "$work/text.txt" 2>&1 >/dev/null | sed 's/^/  /'
