#!/usr/bin/env bash
# Wall time of a full `krv pi update` (build, recreate, prove, promote) against
# a fake docker that answers at once. No wait of the update itself applies
# here (no active sessions, no drain), so any time beyond the docker calls
# themselves is needless waiting: the script runs the same number of bare fake
# docker calls as a baseline and fails when an update takes a second or more
# beyond it.
#
#   bench/pi_update.sh [BUILD_DIR] [RUNS]     (defaults: build/debug, 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/debug}" && pwd)
runs=${2:-5}
krv=$build/bin/krv
docker_dir=$build/fakedocker/bin
for f in "$krv" "$docker_dir/docker"; do
  [[ -x $f ]] || { echo "pi_update: missing $f" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
descriptor=$("$root/bench/make_installation.sh" "$work")
export PATH="$docker_dir:$PATH"
"$krv" installation generate --installation "$descriptor" >/dev/null

op=/app/backend/dist/operator-command.js
mounts='[{"Type":"volume","Name":"pi-home","Source":"/v","Destination":"/home/korv/.pi","RW":true}]'
config='{"services":{"core":{"image":"korvane-core:current","environment":{"KRV_LLM_URL":"http://llm"}}}}'
# After "compose up" (state file "up") core runs the candidate with Pi 2.0.0.
cat >"$work/script.json" <<JSON
{"rules":[
 {"compose":["up"],"steps":[{"touch":"up"}]},
 {"compose":["exec","-T","core","pi"],"if_exists":"up","steps":[{"stdout":"2.0.0\n"}]},
 {"compose":["exec","-T","core","pi"],"steps":[{"stdout":"1.0.0\n"}]},
 {"compose":["exec","-T","core","sh"],"if_exists":"up","steps":[{"stdout":"2.0.0\n"}]},
 {"compose":["exec","-T","core","sh"],"steps":[{"stdout":"1.0.0\n"}]},
 {"compose":["exec","-T","core","node","$op","maintenance-deactivate"],"steps":[{"stdout":"{\"active\":false,\"admissions\":0,\"recoveryRequired\":false}"}]},
 {"compose":["exec","-T","core","node","$op","session-inventory"],"steps":[{"stdout":"[]"}]},
 {"compose":["exec","-T","core","node","$op","pi-test"],"steps":[{"stdout":"{\"ready\":true}"}]},
 {"compose":["exec","-T","core","node","$op"],"steps":[{"stdout":"{\"active\":true,\"admissions\":0,\"recoveryRequired\":false}"}]},
 {"compose":["config"],"steps":[{"stdout":$(printf '%s' "$config" | python3 -c 'import json,sys;print(json.dumps(sys.stdin.read()))')}]},
 {"compose":["ps"],"steps":[{"stdout":"c0ffee\n"}]},
 {"prefix":["inspect","--format","{{.Image}}"],"if_exists":"up","steps":[{"stdout":"sha256:new\n"}]},
 {"prefix":["inspect","--format","{{.Image}}"],"steps":[{"stdout":"sha256:old\n"}]},
 {"prefix":["inspect","--format","{{json .Mounts}}"],"steps":[{"stdout":$(printf '%s' "$mounts" | python3 -c 'import json,sys;print(json.dumps(sys.stdin.read()))')}]},
 {"prefix":["inspect"],"if_exists":"up","steps":[{"stdout":"2.0.0\n"}]},
 {"prefix":["inspect"],"steps":[{"stdout":"1.0.0\n"}]}
]}
JSON
export FAKE_DOCKER_SCRIPT=$work/script.json FAKE_DOCKER_STATE=$work/state
mkdir -p "$work/state"
control=$(dirname "$descriptor")/../../.krv
worst=0
for ((i = 0; i < runs; i++)); do
  rm -rf "$work/state"/* "$control" "$work/docker.log"
  export FAKE_DOCKER_LOG=$work/docker.log
  start=$(date +%s%N)
  if ! "$krv" --installation "$descriptor" pi update --version 2.0.0 --source build --yes >"$work/out" 2>&1; then
    cat "$work/out" >&2
    exit 1
  fi
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  calls=$(wc -l <"$work/docker.log")
  unset FAKE_DOCKER_LOG
  start=$(date +%s%N)
  for ((c = 0; c < calls; c++)); do "$docker_dir/docker" compose ps >/dev/null; done
  "$krv" version >/dev/null
  base=$(( ($(date +%s%N) - start) / 1000000 ))
  extra=$(( ms - base ))
  printf 'run %d: %d ms for %d docker calls; baseline %d ms; beyond it %d ms\n' "$i" "$ms" "$calls" "$base" "$extra"
  (( extra > worst )) && worst=$extra
done
printf 'largest time beyond the docker calls: %d ms (limit 1000 ms)\n' "$worst"
(( worst < 1000 ))
