#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: in the normal build,
# under AddressSanitizer + UndefinedBehaviorSanitizer, then every fuzz target for a
# bounded time (FUZZ_SECONDS, default 60) in a clang libFuzzer build, the targets
# side by side, one per core.
#
# Tests labelled "soak" run only when SOAK=1.
#
# Time budget: TEST_BUDGET_MINUTES (default 75) from the script's start. The normal
# build and all its tests always run. The sanitizer phase and the fuzz phase follow
# only when the budget leaves room for them at the rates measured in this run; a
# phase that cannot fit is skipped with a line saying which and why. The wall time
# of each phase and the core count are printed at the end, also on failure.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc)"
budget_s=$(( ${TEST_BUDGET_MINUTES:-75} * 60 ))
fuzz_seconds="${FUZZ_SECONDS:-60}"
script_start=$(date +%s)
exclude=()
[ "${SOAK:-0}" = "1" ] || exclude=(-LE soak)

# Test processes run twice as many as there are cores: measured on 2 cores, a test
# phase kept only 40 % of them busy (tests wait for their server children, sockets,
# timers and the disk).
test_jobs="${TEST_JOBS:-$(( jobs * 2 ))}"

# The tests' temporary stores go to a directory of their own on /dev/shm when it has
# room (about 190 MB per running test was the peak measured, so 512 MiB each plus
# 1 GiB): every test syncs what it writes, and on a disk those waits were a third of
# the test phases. A smaller /dev/shm leaves them in the default temporary directory.
test_tmp=""
shm_free_kb=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }' || true)
if [ -w /dev/shm ] && [ "${shm_free_kb:-0}" -ge $(( (test_jobs * 512 + 1024) * 1024 )) ]; then
  test_tmp="$(mktemp -d /dev/shm/tl_ci_XXXXXX)"
fi

# Estimates of the later phases from the normal phase's own times, rounded up from
# what cold builds measured: the sanitizer build took 1.06 times the normal build on
# 2 cores and 1.09 on 8, and the sanitized tests about 3.5 times the normal ones on
# 2 cores. The fuzz build compiles only the libraries and targets with clang.
# A phase starts only if its estimate with a margin (ESTIMATE_MARGIN) fits: a run
# that overruns CI's limit loses everything it checked. The estimates are already
# rounded up and the budget keeps a quarter of an hour to CI's limit, so a margin of
# 1.3 is enough; at 1.5 a quiet 2-core machine skipped the sanitizer phase, which takes
# it about half an hour.
SAN_BUILD_FACTOR=1.2
SAN_TEST_FACTOR=3.5
FUZZ_BUILD_FACTOR=0.6
ESTIMATE_MARGIN="${ESTIMATE_MARGIN:-1.3}"

phase_names=()
phase_secs=()
skipped=()
current_phase=""

report() {
  local rc=$?
  [ -z "$test_tmp" ] || rm -rf "$test_tmp"
  echo
  echo "==== Phase timings (${jobs} cores; ${test_jobs} test processes at a time, temporary files in ${test_tmp:-${TMPDIR:-/tmp}}) ===="
  local i
  for i in "${!phase_names[@]}"; do
    printf '  %-28s %6d s\n' "${phase_names[$i]}" "${phase_secs[$i]}"
  done
  [ -z "$current_phase" ] || echo "  ${current_phase}: FAILED"
  for s in "${skipped[@]+"${skipped[@]}"}"; do echo "  SKIPPED: $s"; done
  printf '  %-28s %6d s\n' "total" $(( $(date +%s) - script_start ))
  exit "$rc"
}
trap report EXIT

# Runs "$@" as the phase named $1 and records its wall time.
phase() {
  local name="$1"; shift
  current_phase="$name"
  local t0; t0=$(date +%s)
  echo "==== ${name} ===="
  "$@"
  phase_names+=("$name")
  phase_secs+=($(( $(date +%s) - t0 )))
  current_phase=""
}

last_secs() { echo "${phase_secs[$(( ${#phase_secs[@]} - 1 ))]}"; }
time_left() { echo $(( budget_s - ($(date +%s) - script_start) )); }

# Says whether a phase estimated to take $2 seconds fits what is left of the
# budget; if not, records it as skipped, loudly.
fits() {
  local what="$1" estimate="$2" left needed
  left="$(time_left)"
  needed="$(scaled "$estimate" "$ESTIMATE_MARGIN")"
  if [ "$needed" -le "$left" ]; then
    echo "==== ${what}: estimated ${estimate} s (${needed} s with the margin), ${left} s of the budget left: running ===="
    return 0
  fi
  local why="${what}: estimated ${estimate} s (${needed} s with the margin), only ${left} s of the ${TEST_BUDGET_MINUTES:-75}-minute budget left"
  skipped+=("$why")
  echo
  echo "!!!! SKIPPED FOR TIME: ${why} !!!!"
  echo
  return 1
}

scaled() { awk -v s="$1" -v f="$2" 'BEGIN { printf "%d", s * f + 0.5 }'; }

configure() { local dir="$1"; shift; cmake -S . -B "$dir" -G Ninja "$@" >/dev/null; }
build() { cmake --build "$1" -j"$jobs"; }
run_ctest() {
  (cd "$1" && TMPDIR="${test_tmp:-${TMPDIR:-/tmp}}" ctest -j"$test_jobs" --output-on-failure "${exclude[@]}")
}

# Runs every fuzz target for fuzz_seconds, at most one per core at a time, each
# with its own corpus and log. Every failing target is named; any failure fails.
run_fuzzers() {
  local dir=build-fuzz failed=() names=() src target
  mkdir -p "$dir/logs"
  for src in fuzz/*.cpp; do
    target="$(basename "$src" .cpp)"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    mkdir -p "$dir/corpus/$target"
    rm -f "$dir/logs/$target.rc"
    ( rc=0
      "./$dir/fuzz/$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 \
        -print_final_stats=1 "$PWD/$dir/corpus/$target" >"$dir/logs/$target.log" 2>&1 || rc=$?
      echo "$rc" >"$dir/logs/$target.rc" ) &
    names+=("$target")
  done
  wait
  for target in "${names[@]}"; do
    if [ "$(cat "$dir/logs/$target.rc" 2>/dev/null)" = "0" ]; then
      echo "fuzz ${target}: ok, $(grep -m1 -o 'number_of_executed_units: *[0-9]*' \
        "$dir/logs/$target.log" | awk '{print $2}') runs"
    else
      failed+=("$target")
    fi
  done
  for target in "${failed[@]+"${failed[@]}"}"; do
    echo "---- fuzz target ${target} FAILED; the end of its log ($dir/logs/${target}.log):"
    tail -n 60 "$dir/logs/${target}.log"
  done
  [ "${#failed[@]}" -eq 0 ] || { echo "Failing fuzz targets: ${failed[*]}"; return 1; }
}

phase "install" ./scripts/install-deps.sh

phase "configure" configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
phase "build" build build
build_s="$(last_secs)"
phase "tests" run_ctest build
test_s="$(last_secs)"

san_estimate=$(( $(scaled "$build_s" "$SAN_BUILD_FACTOR") + $(scaled "$test_s" "$SAN_TEST_FACTOR") ))
if fits "sanitizer build and tests" "$san_estimate"; then
  phase "sanitizer configure" configure build-sanitize -DCMAKE_BUILD_TYPE=Debug \
    -DTL_SANITIZE=ON -DTL_BUILD_BENCH=OFF
  phase "sanitizer build" build build-sanitize
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    phase "sanitizer tests" run_ctest build-sanitize
fi

fuzz_targets=$(ls fuzz/*.cpp | wc -l)
fuzz_estimate=$(( $(scaled "$build_s" "$FUZZ_BUILD_FACTOR") \
  + (fuzz_targets + jobs - 1) / jobs * (fuzz_seconds + 15) ))
if fits "fuzz build and runs" "$fuzz_estimate"; then
  phase "fuzz configure" env CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTL_FUZZ=ON -DTL_BUILD_TESTS=OFF -DTL_BUILD_BENCH=OFF
  # Only the targets: the shared library cannot link with the sanitizers' runtime.
  phase "fuzz build" cmake --build build-fuzz -j"$jobs" --target $(for src in fuzz/*.cpp; do basename "$src" .cpp; done)
  phase "fuzz runs" run_fuzzers
fi
