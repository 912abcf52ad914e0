#!/usr/bin/env bash
# Installs every build and test dependency of krv from Debian 12 packages (run as root).
# The release build links the static archives that libre2-dev, libyaml-dev,
# libssl-dev and g++ ship (libre2.a, libyaml.a, libcrypto.a, libstdc++.a).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# One package per line, grouped by what needs it.
packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  # one compiler cache for every build on the machine
  ccache
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev grep time bc
  # libraries
  libyaml-dev
  nlohmann-json3-dev
  libre2-dev
  libssl-dev openssl
  libcurl4-openssl-dev
  # Git over SSH (loaded on first use) and the local SSH server its tests start
  libssh-dev openssh-server
  libargon2-dev argon2
  # backup archives: libdeflate compresses and checksums, zlib inflates and
  # finds the block ends of libdeflate's output; libarchive reads archives
  # back in tests; zip and unzip read archives back in tests and race the
  # writer in bench/backup_zip.sh and bench/backup_e2e.sh
  zlib1g-dev libdeflate-dev libarchive-dev zip unzip
  # fuzzing (scripts/fuzz.sh): clang 16 with its libFuzzer and sanitizer runtimes
  clang-16 libclang-rt-16-dev
  # the engine tests' stand-in images hold a static busybox; the backup tests
  # and the volume tar fuzzer have it list and extract the volume streams that
  # restore hands its import
  busybox-static
  # packaging
  dpkg-dev lintian man-db groff-base bsdextrautils bash-completion
  # tests of the zsh completion
  zsh
)
apt-get install -y -qq --no-install-recommends "${packages[@]}"
# Compose v2 (the engine tests drive real `docker compose`): Debian 12's is 1.x.
"$(dirname "$0")/install-compose.sh"
