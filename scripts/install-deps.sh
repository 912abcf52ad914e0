#!/usr/bin/env bash
# Installs every build and test dependency of krv from Debian 12 packages (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential g++ cmake ninja-build pkg-config git ca-certificates \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  libyaml-cpp-dev nlohmann-json3-dev libre2-dev libssl-dev \
  grep time bc
# The fuzz build (scripts/fuzz.sh): clang 16 with its libFuzzer and sanitizer runtimes.
apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev
