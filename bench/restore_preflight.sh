#!/usr/bin/env bash
# Restore preflight plus private staging against one `sha256sum` pass over
# the same archive, side by side in one run. Preflight reads the archive
# three times (two whole-file hashes around the member checks, then the
# staging copy with its own hash), so the goal is a ratio of at most 3.3.
# Peak memory is measured at two archive sizes: it must stay flat.
#
#   bench/restore_preflight.sh [BUILD_DIR] [MIB] [GOAL]   (defaults: build/release, 1024, 3.3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
mib=${2:-1024}
goal=${3:-3.3}
tool=$build/bin/restore_preflight
[[ -x $tool ]] || { echo "restore_preflight: missing $tool (build the restore_preflight target)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$tool" make "$work/small.zip" 4
"$tool" make "$work/large.zip" "$mib"
size=$(stat -c %s "$work/large.zip")
printf 'archive: %s MiB of volume data, %s bytes compressed\n' "$mib" "$size"

# Warm the page cache for both readers alike.
cat "$work/large.zip" >/dev/null
start=$(date +%s.%N)
sha256sum "$work/large.zip" >/dev/null
end=$(date +%s.%N)
sha=$(echo "$end - $start" | bc -l)
read -r preflight large_rss < <("$tool" run "$work/large.zip")
read -r _ small_rss < <("$tool" run "$work/small.zip")

ratio=$(echo "$preflight / $sha" | bc -l)
printf '%-28s %10s\n' "sha256sum s" "$(printf '%.3f' "$sha")"
printf '%-28s %10s\n' "preflight + staging s" "$(printf '%.3f' "$preflight")"
printf '%-28s %10s  (goal <= %s)\n' "ratio" "$(printf '%.2f' "$ratio")" "$goal"
printf '%-28s %10s\n' "peak RSS 4 MiB archive KiB" "$small_rss"
printf '%-28s %10s\n' "peak RSS large archive KiB" "$large_rss"
printf '%-28s %10s  (goal <= 16384)\n' "RSS growth KiB" "$((large_rss - small_rss))"
