#!/usr/bin/env bash
# Installs every build and test dependency of krv from Debian 12 packages (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential g++ cmake ninja-build pkg-config git ca-certificates \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  libyaml-cpp-dev nlohmann-json3-dev libre2-dev libssl-dev \
  grep time bc \
  dpkg-dev lintian man-db groff-base bsdextrautils bash-completion zsh
