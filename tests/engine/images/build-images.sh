#!/bin/sh
# Builds the stand-in images of the engine suite in the local Docker Engine,
# from the static busybox of Debian's busybox-static package (no registry is
# needed). Every image carries the label io.krv.test=RUNID; remove them with
#   docker image rm -f $(docker image ls -q --filter label=io.krv.test=RUNID)
#
#   build-images.sh RUNID
#
# Images (one root file system, imported once per image with its own settings):
#   busybox:1.36.1                 the volume export/import helper of backup and restore
#   krv-test/core:RUNID            the operator command (node shim), pi, curl, HTTP health
#   krv-test/standin:RUNID         every other service; the role is its command
# A role's behaviour is scriptable through files inside the container, see role.sh.
set -eu
run_id=${1:?usage: build-images.sh RUNID}
here=$(cd "$(dirname "$0")" && pwd)
busybox=${KRV_TEST_BUSYBOX:-/bin/busybox}
[ -x "$busybox" ] || { echo "build-images.sh: $busybox is missing (apt-get install busybox-static)" >&2; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/bin" "$root/usr/bin" "$root/usr/local/bin" "$root/etc" "$root/tmp" "$root/standin" \
  "$root/app/backend/dist/auth" "$root/data" "$root/root"
chmod 1777 "$root/tmp"
cp "$busybox" "$root/bin/busybox"
for applet in $("$busybox" --list); do
  [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done
printf 'root:x:0:0:root:/root:/bin/sh\ncore:x:10001:10001:core:/app:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\ncore:x:10001:\n' >"$root/etc/group"
install -m 0755 "$here/role.sh" "$root/standin/role"
install -m 0755 "$here/node.sh" "$root/usr/local/bin/node"
install -m 0755 "$here/pi.sh" "$root/usr/local/bin/pi"
install -m 0755 "$here/curl.sh" "$root/usr/local/bin/curl"
install -m 0755 "$here/wget.sh" "$root/usr/local/bin/wget"
tarball="$root.tar"
tar -C "$root" -cf "$tarball" .
trap 'rm -rf "$root" "$tarball"' EXIT

path='ENV PATH=/usr/local/bin:/usr/bin:/bin'
label="LABEL io.krv.test=$run_id"
# An existing busybox:1.36.1 (another run's, or the operator's own) is used as it is.
if ! docker image inspect busybox:1.36.1 >/dev/null 2>&1; then
  docker import -c "$label" -c "$path" -c 'CMD ["sh"]' "$tarball" busybox:1.36.1 >/dev/null
fi
docker import -c "$label" -c "$path" -c 'CMD ["/standin/role", "idle"]' "$tarball" "krv-test/standin:$run_id" >/dev/null
docker import -c "$label" -c "$path" -c 'LABEL io.korvane.pi.version=0.9.1' -c 'ENV PI_VERSION=0.9.1' \
  -c 'WORKDIR /app/backend' -c 'CMD ["/standin/role", "core"]' "$tarball" "krv-test/core:$run_id" >/dev/null
