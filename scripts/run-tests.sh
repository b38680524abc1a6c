#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: in the normal
# build and under AddressSanitizer + UndefinedBehaviorSanitizer.
# Tests labelled "soak" run only when SOAK=1. Then every fuzz target runs for a
# bounded time (FUZZ_SECONDS, default 60) in a clang libFuzzer build.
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

# Fuzz targets: only the library and the targets are built, with clang.
fuzz_seconds="${FUZZ_SECONDS:-60}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTL_FUZZ=ON -DTL_BUILD_TESTS=OFF -DTL_BUILD_BENCH=OFF
for src in fuzz/*.cpp; do
  target="$(basename "$src" .cpp)"
  cmake --build build-fuzz -j"$jobs" --target "$target"
  mkdir -p "build-fuzz/corpus/$target"
  ./build-fuzz/fuzz/"$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 \
    -print_final_stats=1 "build-fuzz/corpus/$target"
done
