#!/usr/bin/env bash
# `krv backup` and `krv restore` end to end against Info-ZIP, gzip and
# sha256sum on the same data, side by side in one run.
#
#   bench/backup_e2e.sh [BUILD_DIR] [BYTES] [RUNS] [MEM_SMALL] [MEM_LARGE]
#     defaults: build/release, 1 GiB, 3, 64 MiB, BYTES
#
# The fake docker (BUILD_DIR/fakedocker/bin/docker) exports a stopped local
# installation's volumes as tar files from its state directory as fast as
# `cat`; one volume holds BYTES of mixed data (text and random bytes, 1 MiB of
# each in turn, from zip_pack generate), the others a few bytes.
#
# 1. Time: each run does, in turn, `zip -6` and `gzip -6` of that volume's tar,
#    one `sha256sum` pass over it, `krv backup` of the installation and
#    `krv restore` of the archive it wrote (recovery checkpoint, checks,
#    staging, the volume imports). Medians of RUNS runs, and the ratios
#    zip -6 / krv backup (goal >= 4) and krv restore / krv backup (goal <= 1.5).
# 2. Memory: the peak RSS of krv backup and krv restore with the big volume
#    at MEM_SMALL and at MEM_LARGE bytes (goal: the large run at most 16 MiB
#    above the small one). With MEM_LARGE equal to BYTES the timed runs give
#    the large figures.
#
# BUILD_DIR must hold bin/krv, bin/zip_pack and fakedocker/bin/docker
# (cmake --build BUILD_DIR --target krv zip_pack fake_docker).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
bytes=${2:-1073741824}
runs=${3:-3}
mem_small=${4:-67108864}
mem_large=${5:-$bytes}
krv=$build/bin/krv
pack=$build/bin/zip_pack
docker_dir=$build/fakedocker/bin
for f in "$krv" "$pack" "$docker_dir/docker" /usr/bin/time; do
  [[ -x $f ]] || { echo "backup_e2e: missing $f" >&2; exit 2; }
done
for tool in zip gzip sha256sum tar python3 bc; do
  command -v "$tool" >/dev/null || { echo "backup_e2e: $tool is not installed" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- The installation and its fake docker.
descriptor=$("$root/bench/make_installation.sh" "$work/inst")
project=$work/inst/project
state=$work/state
mkdir -p "$state" "$work/out"
export PATH="$docker_dir:$PATH" FAKE_DOCKER_STATE=$state HOME=$work
unset FAKE_DOCKER_LOG FAKE_DOCKER_SCRIPT
printf 'a long enough bench password 42\n' >"$work/password"
chmod 600 "$work/password"
"$krv" --installation "$descriptor" auth configure --mode local --public-url https://korvane.example \
  --admin-user admin --password-file "$work/password" >/dev/null
(cd "$project" && git init -q . && git -c user.name=b -c user.email=b@e commit -q --allow-empty -m init)
# Compose's project name: "korvane-" and 12 hex digits of the descriptor path's SHA-256.
project_name=korvane-$(printf '%s' "$descriptor" | sha256sum | cut -c1-12)

volumes=(settings pi-state workspace-registry workspace-secrets sessions qdrant-data embedding-models)
big=sessions
for v in "${volumes[@]}"; do
  mkdir -p "$work/vol/$v"
  [[ $v == "$big" ]] || echo "$v" >"$work/vol/$v/data"
  tar --numeric-owner -C "$work/vol/$v" -cf "$state/vol-$v.tar" .
done

python3 - "$project_name" "${volumes[@]}" >"$work/script.json" <<'PY'
import json, sys
project, volumes = sys.argv[1], sys.argv[2:]
rules, inspect, named = [], [], {}
for v in volumes:
    named[v] = {"name": "kv_" + v}
    inspect.append({"Name": "kv_" + v, "Driver": "local",
                    "Labels": {"com.docker.compose.project": project}})
    rules.append({"prefix": ["run", "--rm", "--network", "none", "--mount",
                             "type=volume,src=kv_%s,dst=/source,readonly" % v],
                  "steps": [{"stdout_file": "vol-%s.tar" % v}]})
    rules.append({"prefix": ["run", "--rm", "--interactive", "--network", "none", "--mount",
                             "type=volume,src=kv_%s,dst=/target" % v],
                  "steps": [{"stdin_to_file": "vol-%s.tar" % v}]})
config = {"services": {"core": {"image": "korvane/core:1"}, "frontend": {"image": "korvane/frontend:1"}},
          "volumes": named}
integrity = json.dumps({"ready": True, "state": "uninitialized", "workspaces": 0,
                        "fingerprint": "sha256:" + "e" * 64})
doctor = json.dumps({"ready": True, "mode": "local",
                     "checks": [{"level": "info", "code": "auth_ready", "message": "ready"}]})
rules += [
    {"compose": ["config", "--format", "json"], "steps": [{"stdout": json.dumps(config)}]},
    {"prefix": ["volume", "inspect"], "steps": [{"stdout": json.dumps(inspect)}]},
    {"compose": ["images"], "steps": [{"stdout": "[]"}]},
    {"compose": ["ps"], "steps": [{"stdout": ""}]},
    {"compose": ["run", "--rm", "--no-deps", "--no-TTY", "--name"], "steps": [{"stdout": doctor}]},
    {"compose": ["run", "--rm", "--no-deps", "--no-TTY", "core", "pi"], "steps": [{"stdout": "0.9.1\n"}]},
    {"compose": ["run", "--rm", "--no-deps", "--no-TTY", "core", "node"], "steps": [{"stdout": integrity}]},
]
print(json.dumps({"rules": rules}))
PY
export FAKE_DOCKER_SCRIPT=$work/script.json

# The big volume's tar: BYTES of mixed data in one file.
make_volume() {
  rm -rf "$work/vol/$big" && mkdir -p "$work/vol/$big"
  "$pack" generate "$work/vol/$big/mixed.bin" "$1"
  tar --numeric-owner -C "$work/vol/$big" -cf "$state/vol-$big.tar" .
  rm -f "$work/vol/$big/mixed.bin"
}

# "seconds peak-KiB" of one command, from /usr/bin/time; its output is kept in $work/log.
measure() {
  if ! /usr/bin/time -f '%e %M' -o "$work/t" "$@" >"$work/log" 2>&1; then
    echo "backup_e2e: failed: $*" >&2
    cat "$work/log" >&2
    exit 1
  fi
  cat "$work/t"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
krv_at=("$krv" --installation "$descriptor")

make_volume "$bytes"
tarfile=$state/vol-$big.tar
for name in zip gzip sha backup restore; do : >"$work/$name.times"; done
: >"$work/backup.mem"; : >"$work/restore.mem"
for ((i = 0; i < runs; i++)); do
  rm -f "$work/a.zip" "$work/out/"*.zip
  measure zip -6 -q "$work/a.zip" "$tarfile" | cut -d' ' -f1 >>"$work/zip.times"
  measure sh -c "gzip -6 -c '$tarfile' >/dev/null" | cut -d' ' -f1 >>"$work/gzip.times"
  measure sha256sum "$tarfile" | cut -d' ' -f1 >>"$work/sha.times"
  read -r s m < <(measure "${krv_at[@]}" backup --output "$work/out/b$i.zip")
  echo "$s" >>"$work/backup.times"; echo "$m" >>"$work/backup.mem"
  read -r s m < <(measure "${krv_at[@]}" restore "$work/out/b$i.zip" --yes)
  echo "$s" >>"$work/restore.times"; echo "$m" >>"$work/restore.mem"
done
archive=$(ls "$work/out/"*.zip | head -1)
zip_s=$(median <"$work/zip.times")
gzip_s=$(median <"$work/gzip.times")
sha_s=$(median <"$work/sha.times")
backup_s=$(median <"$work/backup.times")
restore_s=$(median <"$work/restore.times")
mib=$(echo "$(stat -c %s "$tarfile") / 1048576" | bc -l)
printf 'data: %.0f MiB volume tar, mixed text and random bytes; %s runs, %s cores\n' "$mib" "$runs" "$(nproc)"
printf '%-12s %9s %10s %12s\n' tool seconds "MiB/s" "output MiB"
row() { printf '%-12s %9.2f %10.1f %12s\n' "$1" "$2" "$(echo "$mib / $2" | bc -l)" "$3"; }
row "zip -6" "$zip_s" "$(printf '%.1f' "$(echo "$(stat -c %s "$work/a.zip") / 1048576" | bc -l)")"
row "gzip -6" "$gzip_s" ""
row "sha256sum" "$sha_s" ""
row "krv backup" "$backup_s" "$(printf '%.1f' "$(echo "$(stat -c %s "$archive") / 1048576" | bc -l)")"
row "krv restore" "$restore_s" ""
if command -v unzip >/dev/null; then unzip -tqq "$archive" >/dev/null && echo "unzip -t: archive OK"; fi
python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); bad = z.testzip(); sys.exit(bad is not None)' \
  "$archive" && echo "python zipfile: archive OK"
printf 'zip -6 time / krv backup time: %.2f (goal >= 4)\n' "$(echo "$zip_s / $backup_s" | bc -l)"
printf 'gzip -6 time / krv backup time: %.2f\n' "$(echo "$gzip_s / $backup_s" | bc -l)"
printf 'krv restore time / krv backup time: %.2f (goal <= 1.5)\n' "$(echo "$restore_s / $backup_s" | bc -l)"
printf 'krv backup time / sha256sum time: %.2f\n' "$(echo "$backup_s / $sha_s" | bc -l)"
rm -f "$work/a.zip" "$work/out/"*.zip

# ---- Peak memory against the size of the big volume.
peaks() {  # bytes -> "backup-KiB restore-KiB"
  make_volume "$1"
  local b r
  b=$(measure "${krv_at[@]}" backup --output "$work/out/m.zip" | cut -d' ' -f2)
  r=$(measure "${krv_at[@]}" restore "$work/out/m.zip" --yes | cut -d' ' -f2)
  rm -f "$work/out/m.zip"
  echo "$b $r"
}
read -r small_b small_r < <(peaks "$mem_small")
if [[ $mem_large == "$bytes" ]]; then
  large_b=$(sort -n "$work/backup.mem" | tail -1)
  large_r=$(sort -n "$work/restore.mem" | tail -1)
else
  read -r large_b large_r < <(peaks "$mem_large")
fi
printf 'peak RSS, %d MiB volume vs %d MiB volume:\n' $((mem_small >> 20)) $((mem_large >> 20))
printf '  krv backup  %6d KiB vs %6d KiB, difference %d KiB (goal <= 16384)\n' "$small_b" "$large_b" \
  $((large_b - small_b))
printf '  krv restore %6d KiB vs %6d KiB, difference %d KiB (goal <= 16384)\n' "$small_r" "$large_r" \
  $((large_r - small_r))
