#!/usr/bin/env bash
# Start-up cost of krv against a plain `/bin/true` process, as paired medians:
# each command runs in turn with /bin/true (startup_timer alternates the order)
# and the ratio of the medians is reported, in wall-clock time and in the CPU
# time of the child. Commands: `krv version` (no descriptor), an unknown
# command after a load (resolve, load and validate the descriptor, read the
# declared secrets) and `krv status` (the same plus one fake docker call).
#
#   bench/startup.sh [BUILD_DIR] [RUNS] [GOAL]   (defaults: build/release, 200, 1.5)
#
# The last line compares the wall-clock ratio of `krv version` with GOAL.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
runs=${2:-200}
goal=${3:-1.5}
krv=$build/bin/krv
timer=$build/bin/startup_timer
docker_dir=$build/fakedocker/bin
for f in "$krv" "$timer" "$docker_dir/docker"; do
  [[ -x $f ]] || { echo "startup: missing $f (build krv, fake_docker and startup_timer)" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
descriptor=$("$root/bench/make_installation.sh" "$work")
export PATH="$docker_dir:$PATH"

printf 'runs per command: %s (paired with /bin/true)\n' "$runs"
printf '%-34s %10s %10s %7s %10s %10s %7s\n' "command" "true ms" "krv ms" "ratio" "true cpu" "krv cpu" "ratio"
version_ratio=
measure() {
  local label=$1 expect_ok=$2; shift 2
  if [[ $expect_ok == yes ]] && ! "$@" >/dev/null 2>&1; then
    echo "startup: $label failed" >&2
    "$@" || true
    exit 1
  fi
  local base cmd ratio base_cpu cmd_cpu cpu_ratio
  read -r base cmd ratio base_cpu cmd_cpu cpu_ratio < <("$timer" "$runs" /bin/true -- "$@")
  printf '%-34s %10s %10s %7s %10s %10s %7s\n' "$label" "$base" "$cmd" "$ratio" "$base_cpu" "$cmd_cpu" "$cpu_ratio"
  if [[ $label == "krv version" ]]; then version_ratio=$ratio; fi
}

measure "krv version" yes "$krv" version
measure "krv version --json" yes "$krv" version --json
measure "krv load, unknown command" no "$krv" --installation "$descriptor" frobnicate
measure "krv status (descriptor + docker)" yes "$krv" --installation "$descriptor" status
measure "fake docker alone" yes "$docker_dir/docker" compose ps

verdict="within the goal"
if [[ $(echo "$version_ratio > $goal" | bc -l) == 1 ]]; then verdict="above the goal"; fi
printf 'krv version: %sx /bin/true, %s of %sx\n' "$version_ratio" "$verdict" "$goal"
