#!/usr/bin/env bash
# Backup packing against Info-ZIP, side by side in one run, and memory flat in
# member size.
#
#   bench/backup_zip.sh [BUILD_DIR] [BYTES] [RUNS]   (defaults: build/release, 1 GiB, 3)
#
# 1. Throughput: BYTES of mixed data (text and random bytes in turn) packed by
#    `zip -6` and by zip_pack (the backup writer's path: SHA-256 plus parallel
#    Deflate), each RUNS times alternately; the medians and their ratio are
#    printed. Goal: zip_pack at least 2.5 times faster. A backup also reads
#    its archive back through restore's reader before publishing it; that
#    pass is timed too and shown with the packing as a second row.
# 2. Memory: peak RSS of zip_pack packing a 4 MiB and a 4 GiB stream of the
#    same data (the archive goes to /dev/null). Goal: the 4 GiB run at most
#    16 MiB above the 4 MiB one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
bytes=${2:-1073741824}
runs=${3:-3}
pack=$build/bin/zip_pack
[[ -x $pack ]] || { echo "backup_zip: missing $pack (build zip_pack)" >&2; exit 2; }
command -v zip >/dev/null || { echo "backup_zip: zip is not installed (scripts/install-deps.sh)" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "backup_zip: /usr/bin/time is not installed" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$pack" generate "$work/data.bin" "$bytes"
# Seconds of one command, from /usr/bin/time.
seconds() { /usr/bin/time -f '%e' -o "$work/t" "$@" >/dev/null 2>&1; cat "$work/t"; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: >"$work/zip.times"; : >"$work/pack.times"; : >"$work/verify.times"
for ((i = 0; i < runs; i++)); do
  rm -f "$work/a.zip" "$work/b.zip"
  seconds zip -6 -q "$work/a.zip" "$work/data.bin" >>"$work/zip.times"
  seconds "$pack" pack "$work/b.zip" data.bin "$work/data.bin" >>"$work/pack.times"
  seconds "$pack" verify "$work/b.zip" >>"$work/verify.times"
done
zip_s=$(median <"$work/zip.times")
pack_s=$(median <"$work/pack.times")
verify_s=$(median <"$work/verify.times")
both_s=$(echo "$pack_s + $verify_s" | bc -l)
mib=$(echo "$bytes / 1048576" | bc)
printf 'data: %s MiB mixed text and random bytes, %s runs, %s cores\n' "$mib" "$runs" "$(nproc)"
printf '%-10s %9s %10s %12s\n' tool seconds "MiB/s" "archive MiB"
printf '%-10s %9s %10.1f %12.1f\n' "zip -6" "$zip_s" "$(echo "$mib / $zip_s" | bc -l)" \
  "$(echo "$(stat -c %s "$work/a.zip") / 1048576" | bc -l)"
printf '%-10s %9s %10.1f %12.1f\n' zip_pack "$pack_s" "$(echo "$mib / $pack_s" | bc -l)" \
  "$(echo "$(stat -c %s "$work/b.zip") / 1048576" | bc -l)"
printf '%-10s %9.2f %10.1f %12s\n' "+read-back" "$both_s" "$(echo "$mib / $both_s" | bc -l)" ""
if command -v unzip >/dev/null; then unzip -tqq "$work/b.zip" >/dev/null && echo "unzip -t: archive OK"; fi
speedup=$(echo "$zip_s / $pack_s" | bc -l)
printf 'throughput ratio (zip -6 time / zip_pack time): %.2f (goal >= 2.5)\n' "$speedup"
printf 'with the read-back pass: %.2f\n' "$(echo "$zip_s / $both_s" | bc -l)"
rm -f "$work/a.zip" "$work/b.zip" "$work/data.bin"

peak_kib() {
  /usr/bin/time -f '%M' -o "$work/m" bash -c "\"$pack\" generate - $1 | \"$pack\" pack /dev/null stream -" \
    >/dev/null 2>&1
  cat "$work/m"
}
small=$(peak_kib 4194304)
large=$(peak_kib 4294967296)
printf 'peak RSS: 4 MiB member %d KiB, 4 GiB member %d KiB, difference %d KiB (goal <= 16384)\n' \
  "$small" "$large" $((large - small))
