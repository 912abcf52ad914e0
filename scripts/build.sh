#!/usr/bin/env bash
# Installs the dependencies (when run as root) and builds krv with the given preset
# (default: release). The binaries land in build/<preset>/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
if [ "$(id -u)" = 0 ]; then scripts/install-deps.sh; fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
