#!/usr/bin/env bash
# Installs what is needed, builds the project and runs the library's self-checks.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTL_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)"
./build/tools/tl_selfcheck
