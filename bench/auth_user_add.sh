#!/usr/bin/env bash
# `krv auth user add` with a password file, end to end (descriptor, Argon2id
# hash, registry lock and write, runtime projection publish), next to the
# argon2 reference tool hashing the same password with the same parameters.
# Needs root (the projection is owned by uid 10001) and the argon2 tool.
#
#   bench/auth_user_add.sh [BUILD_DIR] [RUNS]     (defaults: build/release, 10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
runs=${2:-10}
krv=$build/bin/krv
[[ -x $krv ]] || { echo "auth_user_add: missing $krv" >&2; exit 2; }
command -v argon2 >/dev/null || { echo "auth_user_add: the argon2 tool is missing" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
descriptor=$("$root/bench/make_installation.sh" "$work")
inst=$(dirname "$descriptor")
project=$(cd "$inst/../.." && pwd)
# A server installation publishing the runtime authentication projection.
: >"$project/deploy/compose.server.yaml"
: >"$project/deploy/compose.auth-runtime-projection.yaml"
mkdir -m 0700 "$work/runtime"
chown 10001:10001 "$work/runtime"
sed -i 's/^profile: local$/profile: server/' "$descriptor"
sed -i "s|^  configDirectory: .*|&\n  runtimeProjection:\n    directory: $work/runtime\n    uid: 10001\n    gid: 10001|" "$descriptor"
printf 'KRV_AUTH_RUNTIME_ROOT="%s"\n' "$work/runtime" >>"$inst/operator.env"
umask 077
password='correct horse battery staple'
printf '%s\n' "$password" >"$work/password"
"$krv" --installation "$descriptor" auth configure --mode local --public-url https://korvane.example \
  --admin-user admin --password-file "$work/password"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
time_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo "($end - $start) / 1000000" | bc -l
}

krv_times=() ref_times=()
for ((i = 0; i < runs; i++)); do
  krv_times+=("$(time_ms "$krv" --installation "$descriptor" auth user add "user$i" --role user \
    --password-file "$work/password")")
  ref_times+=("$(time_ms sh -c "printf %s '$password' | argon2 somesaltsomesalt -id -m 16 -t 3 -p 1 -l 32 -e")")
done
k=$(printf '%s\n' "${krv_times[@]}" | median)
r=$(printf '%s\n' "${ref_times[@]}" | median)
echo "runs: $runs"
printf '%-44s %8.1f ms (median)\n' "krv auth user add (hash + publish)" "$k"
printf '%-44s %8.1f ms (median)\n' "argon2 -id -m 16 -t 3 -p 1 (same password)" "$r"
printf '%-44s %8.2f\n' "ratio" "$(echo "$k / $r" | bc -l)"
