#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and benchmarks with (restic is
# the peer the store bench compares against).
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential g++ cmake ninja-build ccache lld pkg-config git openssl tar cpio \
  clang libclang-rt-14-dev \
  libssl-dev zlib1g-dev libbz2-dev libpcre2-dev libinih-dev libisal-dev \
  libcuckoo-dev libtirpc-dev libfuse-dev fuse libsqlite3-dev \
  googletest libgtest-dev libgmock-dev libbenchmark-dev restic >/dev/null
