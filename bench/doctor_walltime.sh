#!/usr/bin/env bash
# Wall time of `krv doctor` against a fake docker that answers every call after
# 200 ms, for a healthy installation (every check runs). The checks that only
# read are run side by side; the report is the same as run one after another.
# Prints the number of docker calls, the sequential minimum (calls x 200 ms)
# and the measured wall time.
#
#   bench/doctor_walltime.sh [BUILD_DIR] [RUNS]     (defaults: build/release, 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
runs=${2:-5}
krv=$build/bin/krv
docker_dir=$build/fakedocker/bin
for f in "$krv" "$docker_dir/docker"; do
  [[ -x $f ]] || { echo "doctor_walltime: missing $f" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
descriptor=$("$root/bench/make_installation.sh" "$work")
"$krv" --installation "$descriptor" installation generate >/dev/null

python3 - "$work/script.json" <<'PY'
import json, sys
def answer(out):
    return [{"sleep": 0.2}, {"stdout": out}]
ps = "".join(json.dumps(s) + "\n" for s in [
    {"Service": "core", "State": "running", "Health": "healthy"},
    {"Service": "frontend", "State": "running", "Health": "healthy"},
    {"Service": "qdrant", "State": "running", "Health": "healthy"},
    {"Service": "embedding", "State": "running", "Health": "healthy"},
    {"Service": "embedding-model-init", "State": "exited", "ExitCode": 0}])
names = ["settings", "pi-state", "workspace-registry", "workspace-secrets", "sessions",
         "qdrant-data", "embedding-models", "auth-state"]
script = {"rules": [
    {"argv": ["version", "--format", "{{.Client.Version}}"], "steps": answer("27.0.1\n")},
    {"argv": ["compose", "version", "--short"], "steps": answer("2.29.0\n")},
    {"compose": ["config", "--format", "json"], "steps": answer(json.dumps({"volumes": {n: {} for n in names}}))},
    {"compose": ["ps"], "steps": answer(ps)},
    {"compose": ["exec", "-T", "core", "node", "dist/operator-command.js", "workflow-doctor"],
     "steps": answer('{"ready":true,"workspaces":1}')},
], "default": {"steps": [{"sleep": 0.2}]}}
json.dump(script, open(sys.argv[1], "w"))
PY
export PATH="$docker_dir:$PATH"
export FAKE_DOCKER_SCRIPT=$work/script.json FAKE_DOCKER_STATE=$work FAKE_DOCKER_LOG=$work/docker.log

"$krv" --installation "$descriptor" doctor >"$work/report.txt" 2>&1 || true
calls=$(wc -l <"$work/docker.log")
start=$(date +%s%N)
for ((i = 0; i < runs; i++)); do "$krv" --installation "$descriptor" doctor >/dev/null 2>&1 || true; done
end=$(date +%s%N)
echo "report of one run:"
sed 's/^/  /' "$work/report.txt"
printf 'docker calls per run:         %d\n' "$calls"
printf 'sequential minimum:           %d ms\n' "$((calls * 200))"
printf 'measured wall time (mean/%d): %d ms\n' "$runs" "$(((end - start) / runs / 1000000))"
