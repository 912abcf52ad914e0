#!/usr/bin/env bash
# Start-up cost of krv: `krv version` (no descriptor) and `krv status` (resolve,
# load and validate the descriptor, read the declared secrets, run the fake
# docker once) against a plain `true` process and a bare fake docker call.
#
#   bench/startup.sh [BUILD_DIR] [RUNS]     (defaults: build/release, 200)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
runs=${2:-200}
krv=$build/bin/krv
docker_dir=$build/fakedocker/bin
for f in "$krv" "$docker_dir/docker"; do
  [[ -x $f ]] || { echo "startup: missing $f" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
descriptor=$("$root/bench/make_installation.sh" "$work")
export PATH="$docker_dir:$PATH"

measure() {
  local label=$1; shift
  if [[ $label != *"unknown command"* ]]; then
    "$@" >/dev/null 2>&1 || { echo "startup: $label failed" >&2; "$@"; exit 1; }
  fi
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  printf '%-34s %8.3f ms per run\n' "$label" "$(echo "($end - $start) / $runs / 1000000" | bc -l)"
}

echo "runs per command: $runs"
measure "/bin/true" /bin/true
measure "fake docker alone" "$docker_dir/docker" compose ps
measure "krv version" "$krv" version
measure "krv version --json" "$krv" version --json
measure "krv load, unknown command" "$krv" --installation "$descriptor" frobnicate
measure "krv status (descriptor + docker)" "$krv" --installation "$descriptor" status
