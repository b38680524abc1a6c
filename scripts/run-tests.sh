#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: in the normal
# build and under AddressSanitizer + UndefinedBehaviorSanitizer.
# Tests labelled "soak" run only when SOAK=1.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs="$(nproc)"
exclude=()
[ "${SOAK:-0}" = "1" ] || exclude=(-LE soak)

run_suite() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure "${exclude[@]}")
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTL_SANITIZE=ON -DTL_BUILD_BENCH=OFF
