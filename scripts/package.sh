#!/usr/bin/env bash
# Builds the release and packages it as build/krv_<version>_<arch>.deb: the
# programs in /usr/bin, the manual pages and the bash completion. The version
# is the one the packaged krv reports; Depends names the shared libraries the
# packaged programs load, as dpkg-shlibdeps finds them in the binaries.
#
#   scripts/package.sh            build and package
#   KRV_DEB_MAINTAINER='Name <address>' scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
maintainer=${KRV_DEB_MAINTAINER:-Korvane maintainers <maintainers@korvane.example>}

cmake --preset release >/dev/null
cmake --build "$build" --target krv-package-contents

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr --component krv >/dev/null
# As dh_strip does: symbols and the sections no program reads at run time.
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root"/usr/bin/*

# The version identity of the packaged krv, in Debian's spelling: a
# pre-release suffix (1.2.0-rc.1) sorts before its release only as 1.2.0~rc.1.
identity=$("$root/usr/bin/krv" version)
version=$(sed -n '1s/^krv //p' <<<"$identity")
built=$(sed -n 's/^built: //p' <<<"$identity")
commit=$(sed -n 's/^commit: //p' <<<"$identity")
if [ -z "$version" ] || [ -z "$built" ] || [ -z "$commit" ]; then
  echo "package.sh: krv version did not report a version, build time and commit" >&2
  exit 1
fi
deb_version=${version/-/\~}
if ! [[ $deb_version =~ ^[0-9][A-Za-z0-9.+~]*$ ]]; then
  echo "package.sh: version \"$version\" cannot be a Debian package version" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
# Reproducible archives: every timestamp is the build identity's time.
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(date -u -d "$built" +%s)

doc=$root/usr/share/doc/krv
install -d -m 0755 "$doc"
install -m 0644 packaging/copyright "$doc/copyright"
{
  printf 'krv (%s) unstable; urgency=medium\n\n' "$deb_version"
  printf '  * Built from commit %s.\n\n' "$commit"
  printf ' -- %s  %s\n' "$maintainer" "$(date -u -R -d "$built")"
} | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"
find "$root/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +

# Depends: the libraries the programs need, found in their ELF headers.
install -d "$work/debian"
printf 'Source: krv\n\nPackage: krv\nArchitecture: any\n' >"$work/debian/control"
programs=()
for program in "$root"/usr/bin/*; do programs+=("-e$program"); done
depends=$(cd "$work" && dpkg-shlibdeps -O "${programs[@]}" 2>"$work/shlibdeps.log" |
  sed -n 's/^shlibs:Depends=//p') || { cat "$work/shlibdeps.log" >&2; exit 1; }
if [ -z "$depends" ]; then
  cat "$work/shlibdeps.log" >&2
  echo "package.sh: dpkg-shlibdeps found no dependencies" >&2
  exit 1
fi
# Libraries loaded on first use (packaging/runtime-libraries) are named too.
arch=$(dpkg --print-architecture)
while read -r soname; do
  case $soname in ''|'#'*) continue ;; esac
  owner=$(dpkg -S "*/$soname" 2>/dev/null | grep "^[^:,]*:$arch: " | head -n 1 | cut -d: -f1) ||
    true
  [ -n "$owner" ] || { echo "package.sh: no installed package ships $soname" >&2; exit 1; }
  depends="$depends, $owner"
done <packaging/runtime-libraries

find "$root" -type d -exec chmod 0755 {} +
find "$root/usr/share" -type f -exec chmod 0644 {} +
chmod 0755 "$root"/usr/bin/*
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

install -d -m 0755 "$root/DEBIAN"
(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
cat >"$root/DEBIAN/control" <<EOF
Package: krv
Version: $deb_version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -s -k --apparent-size "$root/usr" | cut -f1)
Depends: $depends
Section: admin
Priority: optional
Description: operate one installation of the Korvane application
 krv installs, configures, runs, backs up, restores and upgrades one
 installation of the Korvane application, whose services run under Docker
 Compose. It checks and writes the files the containers read, drives the
 docker command-line client and its Compose plugin, and asks the running
 core service for state.
EOF
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb=build/krv_${deb_version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$work/krv.deb" >/dev/null
# One package in build/, so that apt-get install ./build/krv_*.deb names one file.
find build -maxdepth 1 -name 'krv_*.deb' ! -name "${deb##*/}" -delete
mv -f "$work/krv.deb" "$deb"
echo "$deb"
