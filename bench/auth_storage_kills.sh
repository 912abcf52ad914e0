#!/usr/bin/env bash
# Share of `krv _auth-storage list` requests that succeed while other
# requests on the same directory (create, replace, remove) are killed with
# SIGKILL at random moments, so that some die holding a half-written
# temporary, some between their check and their rename, some after it.
#
#   bench/auth_storage_kills.sh [BUILD_DIR] [LISTS] [KILLERS]
#     (defaults: build/release, 1000 lists, 2 killing loops)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
lists=${2:-1000}
killers=${3:-2}
krv=$build/bin/krv
[[ -x $krv ]] || { echo "auth_storage_kills: missing $krv" >&2; exit 2; }
work=$(mktemp -d)
chmod 0700 "$work"
store=$work/store
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

request() {  # operation, record number, [content]
  local name
  name=$(printf '%064x.json' "$2")
  if [[ -n ${3:-} ]]; then
    printf '{"version":1,"operation":"%s","root":"%s","directory":"sessions","filename":"%s","contentBase64":"%s"}' \
      "$1" "$store" "$name" "$3"
  else
    printf '{"version":1,"operation":"%s","root":"%s","directory":"sessions","filename":"%s"}' \
      "$1" "$store" "$name"
  fi
}

content=$(head -c 12000 /dev/urandom | base64 -w0)
for n in $(seq 1 32); do
  request create "$n" "$content" >"$work/create-$n.json"
  request replace "$n" "$content" >"$work/replace-$n.json"
  request remove "$n" >"$work/remove-$n.json"
  "$krv" _auth-storage <"$work/create-$n.json" >/dev/null
done
printf '{"version":1,"operation":"list","root":"%s","directory":"sessions"}' "$store" >"$work/list.json"

# One killing loop: a random change, killed after 0 to 4 ms (often in the
# middle of its write, its fsync or its rename), or left to finish.
kill_loop() {
  local kills=0 n op pid
  while [[ ! -e $work/stop ]]; do
    n=$((RANDOM % 32 + 1))
    case $((RANDOM % 3)) in 0) op=create ;; 1) op=replace ;; *) op=remove ;; esac
    "$krv" _auth-storage <"$work/$op-$n.json" >/dev/null 2>&1 &
    pid=$!
    if ((RANDOM % 4 != 0)); then
      sleep "0.00$((RANDOM % 5))"
      kill -KILL "$pid" 2>/dev/null && kills=$((kills + 1))
    fi
    wait "$pid" 2>/dev/null || true
  done
  echo "$kills" >"$work/kills-$BASHPID"
}

for ((k = 0; k < killers; k++)); do
  kill_loop &
  pids+=($!)
done

ok=0
start=$(date +%s%N)
for ((i = 0; i < lists; i++)); do
  if "$krv" _auth-storage <"$work/list.json" >/dev/null 2>&1; then ok=$((ok + 1)); fi
done
end=$(date +%s%N)
touch "$work/stop"
wait "${pids[@]}" 2>/dev/null || true
pids=()
kills=0
for f in "$work"/kills-*; do [[ -e $f ]] && kills=$((kills + $(cat "$f"))); done
left=$(find "$store/sessions" -name '.krv-auth-*.tmp' | wc -l)

printf 'lists: %d   succeeded: %d   share: %.2f%%\n' "$lists" "$ok" "$(echo "100 * $ok / $lists" | bc -l)"
printf 'killing loops: %d   requests killed meanwhile: %d   over %.1f s\n' "$killers" "$kills" \
  "$(echo "($end - $start) / 1000000000" | bc -l)"
printf 'temporaries of killed requests present at the end: %d\n' "$left"
