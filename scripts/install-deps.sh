#!/usr/bin/env bash
# Installs every build and test dependency of krv from Debian 12 packages (run as root).
# The release build links the static archives that libre2-dev, libyaml-dev,
# libssl-dev and g++ ship (libre2.a, libyaml.a, libcrypto.a, libstdc++.a).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential g++ cmake ninja-build pkg-config git ca-certificates \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  libyaml-dev nlohmann-json3-dev libre2-dev libssl-dev \
  grep time bc
