#!/usr/bin/env bash
# Latency of `krv _auth-storage` reading one session record, spawn to exit,
# side by side with `/bin/true` fed the same request, and their ratio.
#
#   bench/auth_storage.sh [BUILD_DIR] [RUNS]     (defaults: build/release, 500)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
runs=${2:-500}
krv=$build/bin/krv
[[ -x $krv ]] || { echo "auth_storage: missing $krv" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0700 "$work"
store=$work/store
record=$(printf 'a%.0s' $(seq 64)).json
content=$(head -c 2048 /dev/urandom | base64 -w0)
printf '{"version":1,"operation":"create","root":"%s","directory":"sessions","filename":"%s","contentBase64":"%s"}' \
  "$store" "$record" "$content" | "$krv" _auth-storage >/dev/null
request=$work/read.json
printf '{"version":1,"operation":"read","root":"%s","directory":"sessions","filename":"%s"}' \
  "$store" "$record" >"$request"
"$krv" _auth-storage <"$request" | grep -q '"found":true' || { echo "auth_storage: read failed" >&2; exit 1; }

# Nanoseconds for RUNS runs of the command with the request on standard input.
measure() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" <"$request" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo $((end - start))
}

# Interleave the two so that both see the same machine load.
true_ns=0 krv_ns=0
for round in 1 2 3 4 5; do
  true_ns=$((true_ns + $(measure /bin/true)))
  krv_ns=$((krv_ns + $(measure "$krv" _auth-storage)))
done
total=$((runs * 5))
printf 'runs per command: %d\n' "$total"
printf '%-32s %8.3f ms per run\n' "/bin/true" "$(echo "$true_ns / $total / 1000000" | bc -l)"
printf '%-32s %8.3f ms per run\n' "krv _auth-storage read" "$(echo "$krv_ns / $total / 1000000" | bc -l)"
printf '%-32s %8.2f\n' "ratio" "$(echo "$krv_ns / $true_ns" | bc -l)"
