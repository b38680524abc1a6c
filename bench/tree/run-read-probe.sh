#!/bin/bash
# What a copy out of the mount costs (a restore through the mount): brings up an appliance on
# PROBE_ADDR, mounts sorvelfs, copies SOURCE_DIR in with cp -a, then, for each build of
# READ_BUILDS in turn (default: PROBE_BUILD, else build/ of this checkout), mounts that build's
# daemon afresh (nothing of the tree in the kernel's or the daemon's caches), copies the tree
# out with cp -a to a local directory and prints the seconds, files/s, the MI requests per
# file by message (counted by the emulator during the copy), the daemon's storage connections
# made and its sends on storage connections per file (perf stat of connect and sendto/sendmsg
# beside the MI traffic, which is counted apart), the threads it started and its context
# switches per file, and the CPU seconds of the daemon, the
# emulator and the storage server. Naming two builds more than once alternates them in the
# same run (READ_BUILDS="old new old new"). DIFF=1 compares each copy with its source.
# STRACE=1 records the daemon's threads during the copy (WORK_DIR/strace-N.txt, N the run).
#   run-read-probe.sh SOURCE_DIR WORK_DIR
# Needs root (or FUSE rights). Never part of the test suite.
set -euo pipefail
readonly SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
readonly DATA=$(cd "${1:?usage: run-read-probe.sh SOURCE_DIR WORK_DIR}" && pwd)
readonly OUT=${2:?usage: run-read-probe.sh SOURCE_DIR WORK_DIR}
readonly ADDR=${PROBE_ADDR:-127.0.78.41}
readonly LAUNCH=$SOURCE/tools/appliance/sorvel-appliance-launch.sh
. "$SOURCE/bench/tree/probe-lib.sh"
read -r -a builds <<<"${READ_BUILDS:-${PROBE_BUILD:-$SOURCE/build}}"
rm -rf "$OUT"
mkdir -p "$OUT/mnt" "$OUT/home"
# The services and the first mount from the first build; each build's daemon is mounted in
# turn over the same services.
BUILD=${builds[0]}
probe_mount_start
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
files=$(find "$DATA" -type f | wc -l)
start=$(date +%s.%N)
cp -a "$DATA" "$mnt/copy"
end=$(date +%s.%N)
echo "$files files copied in: $(echo "$end - $start" | bc) s"
probe_unmount_daemon
run=0
for build in "${builds[@]}"; do
    run=$((run + 1))
    probe_mount_daemon "$build"
    # The emulator's counts are cumulative: the copy's are those after it minus those before.
    kill -USR1 "$emulator_pid"; sleep 0.3
    before=$(grep -c served "$services/sorvel-appliance.log" || true)
    read -r d0 e0 s0 < <(echo "$(ticks "$daemon_pid") $(ticks "$emulator_pid") $(ticks "$server_pid")")
    events=syscalls:sys_enter_connect,syscalls:sys_enter_sendto,syscalls:sys_enter_sendmsg,syscalls:sys_enter_writev
    events+=,syscalls:sys_enter_clone3,context-switches
    perf stat -x, -e "$events" -o "$OUT/syscalls-$run.csv" -p "$daemon_pid" &
    stat_pid=$!
    if [[ ${STRACE:-0} == 1 ]]; then
        strace -f -tt -T -s 64 -o "$OUT/strace-$run.txt" -p "$daemon_pid" 2>/dev/null &
        strace_pid=$!
    fi
    sleep 0.5
    rm -rf "$OUT/out"
    mkdir -p "$OUT/out"
    start=$(date +%s.%N)
    cp -a "$mnt/copy" "$OUT/out/"
    end=$(date +%s.%N)
    read -r d1 e1 s1 < <(echo "$(ticks "$daemon_pid") $(ticks "$emulator_pid") $(ticks "$server_pid")")
    kill -INT "$stat_pid"; wait "$stat_pid" || true
    [[ ${STRACE:-0} != 1 ]] || { kill -INT "$strace_pid"; wait "$strace_pid" || true; }
    kill -USR1 "$emulator_pid"; sleep 0.3
    hz=$(getconf CLK_TCK)
    seconds=$(echo "$end - $start" | bc)
    echo "run $run, $build: $files files out in $seconds s, $(echo "$files / $seconds" | bc) files/s" \
        "(load $(cut -d' ' -f1-3 /proc/loadavg))"
    echo "  CPU seconds: daemon $(echo "scale=2; ($d1 - $d0) / $hz" | bc)," \
        "emulator $(echo "scale=2; ($e1 - $e0) / $hz" | bc), storage server $(echo "scale=2; ($s1 - $s0) / $hz" | bc)"
    first=$(grep served "$services/sorvel-appliance.log" | head -n "$before")
    second=$(grep served "$services/sorvel-appliance.log" | tail -n +$((before + 1)))
    mi=$(probe_mi_counts "$files" "$first" "$second" 2>"$OUT/mi-total")
    echo "$mi"
    requests=$(awk '{ print $2 }' "$OUT/mi-total")
    # Each MI request is one send and each storage call at least one: the sends beyond the MI
    # requests are the storage connections' (and the FUSE replies', counted as writev).
    awk -F, -v n="$files" -v mi="$requests" '
        { c[$3] = $1 }
        END {
            sends = c["syscalls:sys_enter_sendto"] + c["syscalls:sys_enter_sendmsg"]
            printf "  daemon per file: storage connects %.2f, sends %.2f (MI %.2f, storage %.2f), FUSE writev %.2f\n",
                c["syscalls:sys_enter_connect"] / n, sends / n, mi / n, (sends - mi) / n, c["syscalls:sys_enter_writev"] / n
            printf "  daemon per file: threads started %.2f, context switches %.2f\n",
                c["syscalls:sys_enter_clone3"] / n, c["context-switches"] / n
        }' "$OUT/syscalls-$run.csv"
    [[ ${DIFF:-0} != 1 ]] || { diff -r "$DATA" "$OUT/out/copy" >/dev/null && echo "  diff -r: identical"; }
    probe_unmount_daemon
done
