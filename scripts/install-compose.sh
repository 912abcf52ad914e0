#!/usr/bin/env bash
# Makes `docker compose` (Compose v2, 2.24 or newer) available. Debian 12 ships
# only the old docker-compose 1.x, which is no CLI plugin; when the installed
# plugin is missing or too old, this builds Compose at one pinned release from
# its published Go module (through the Go module proxy, with the machine's Go
# toolchain) and installs it in Docker's CLI plugin directory. The module's
# go.mod carries replace and exclude directives, which `go install mod@ver`
# refuses, so the module is downloaded and built as a main module.
#
# The built plugin is kept in the cache below together with Go's own caches,
# so a second install on the same machine copies one file.
set -euo pipefail

version=v2.35.1
module=github.com/docker/compose/v2
plugin_dir=/usr/local/lib/docker/cli-plugins
cache=${KRV_COMPOSE_CACHE:-/var/cache/krv-compose}

installed_ok() {
  local v
  v=$(docker compose version --short 2>/dev/null) || return 1
  v=${v#v}
  local major=${v%%.*} rest=${v#*.}
  local minor=${rest%%.*}
  [ "$major" -gt 2 ] 2>/dev/null || { [ "$major" -eq 2 ] && [ "$minor" -ge 24 ]; } 2>/dev/null
}

if installed_ok; then
  exit 0
fi

binary=$cache/docker-compose-$version
if [ ! -x "$binary" ]; then
  go=${GO:-$(command -v go || echo /usr/local/go/bin/go)}
  [ -x "$go" ] || { echo "install-compose.sh: Compose v2 is missing and no Go toolchain was found" >&2; exit 1; }
  install -d -m 0755 "$cache"
  export GOFLAGS=-buildvcs=false
  src=$("$go" mod download -json "$module@$version" | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')
  [ -n "$src" ] || { echo "install-compose.sh: could not download $module@$version" >&2; exit 1; }
  work=$(mktemp -d)
  trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
  cp -r "$src/." "$work/"
  chmod -R u+w "$work"
  (cd "$work" && "$go" build -trimpath \
    -ldflags "-s -w -X $module/internal.Version=$version" -o "$work/docker-compose" ./cmd)
  install -m 0755 "$work/docker-compose" "$binary.tmp"
  mv -f "$binary.tmp" "$binary"
fi
install -d -m 0755 "$plugin_dir"
install -m 0755 "$binary" "$plugin_dir/docker-compose"
installed_ok || { echo "install-compose.sh: docker compose $version does not run" >&2; exit 1; }
