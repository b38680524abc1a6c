#!/bin/bash
# What a copy into the mount costs: brings up an appliance on PROBE_ADDR, mounts sorvelfs,
# copies SOURCE_DIR in with cp -a and prints the seconds and files/s, the MI requests per
# file by message (counted by the emulator between the copy's start and end) and the CPU
# seconds the daemon, the emulator and the storage server used during the copy. DIFF=1
# compares the copy with its source afterwards; PERF=1 records the emulator with perf
# during the copy (WORK_DIR/perf-appliance.data), PERF_TARGET=daemon or server records
# that process instead (WORK_DIR/perf-daemon.data, perf-server.data). SYSCALLS=1 counts the
# system calls of the transport and the store (poll, recvmsg, sendmsg, pwrite64, fdatasync)
# and the context switches of the emulator and the daemon during the copy and prints them
# per MI request (unlike CPU seconds they do not move with the machine's load), and the CPU
# microseconds per request (task-clock) beside them. STRACE=1 records the daemon's threads with
# strace -f -tt -T during the copy (WORK_DIR/strace-daemon.txt): the per-file timeline of the
# FUSE requests, the MI calls and the storage calls, each with its time and duration; the
# time per kind of FUSE request is printed at the end (fuse-timeline.awk, which also prints
# one file's timeline). The trace slows the daemon: its seconds are not the copy's.
#   run-mount-probe.sh SOURCE_DIR WORK_DIR
# Needs root (or FUSE rights), the built daemon, storage server and emulator. Never part of
# the test suite.
set -euo pipefail
readonly SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
readonly DATA=$(cd "${1:?usage: run-mount-probe.sh SOURCE_DIR WORK_DIR}" && pwd)
readonly OUT=${2:?usage: run-mount-probe.sh SOURCE_DIR WORK_DIR}
readonly BUILD=${PROBE_BUILD:-$SOURCE/build}
readonly ADDR=${PROBE_ADDR:-127.0.78.41}
readonly LAUNCH=$SOURCE/tools/appliance/sorvel-appliance-launch.sh
rm -rf "$OUT"
mkdir -p "$OUT/mnt" "$OUT/home"
services=$OUT/services mnt=$OUT/mnt daemon_pid=""
cleanup() {
    set +e
    if awk -v m="$mnt" '$2 == m { f = 1 } END { exit !f }' /proc/self/mounts; then
        fusermount -u "$mnt" 2>/dev/null || fusermount -uz "$mnt"
    fi
    [[ -z $daemon_pid ]] || wait "$daemon_pid" 2>/dev/null
    "$LAUNCH" stop "$services" >/dev/null
}
trap cleanup EXIT
"$LAUNCH" start "$ADDR" "$services" --storage-server "$BUILD/tools/storage_server/storage_server" \
    --appliance "$BUILD/tools/appliance/sorvel-appliance" >/dev/null
printf 'storage_password=%s\n' "$(head -n 1 "$services/password")" >>"$services/sorvelfs.creds"
XDG_DATA_HOME=$OUT/home XDG_CONFIG_HOME=$OUT/home "$BUILD/app/sorvelfs/sorvelfs" -f \
    -o credentials="$services/sorvelfs.creds" "$mnt" >"$OUT/sorvelfs.out" 2>&1 &
daemon_pid=$!
for ((i = 0; i < 300; i++)); do
    awk -v m="$mnt" '$2 == m { f = 1 } END { exit !f }' /proc/self/mounts && break
    sleep 0.1
done
server_pid=$(awk '$1 == "storage_server" { print $2 }' "$services/pids")
emulator_pid=$(awk '$1 == "sorvel-appliance" { print $2 }' "$services/pids")
# utime + stime of a process and all its threads, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# The emulator writes its counts so far to its log.
print_counts() {
    kill -USR1 "$emulator_pid"
    sleep 0.3
}
files=$(find "$DATA" -type f | wc -l)
dirs=$(find "$DATA" -type d | wc -l)
print_counts
before=$(grep -c served "$services/sorvel-appliance.log" || true)
read -r d0 e0 s0 < <(echo "$(ticks "$daemon_pid") $(ticks "$emulator_pid") $(ticks "$server_pid")")
if [[ ${PERF:-0} == 1 ]]; then
    case ${PERF_TARGET:-appliance} in
    daemon) perf_target=$daemon_pid ;;
    server) perf_target=$server_pid ;;
    *) perf_target=$emulator_pid PERF_TARGET=appliance ;;
    esac
    perf record -g -o "$OUT/perf-$PERF_TARGET.data" -p "$perf_target" 2>/dev/null &
    perf_pid=$!
    sleep 0.5
fi
if [[ ${SYSCALLS:-0} == 1 ]]; then
    events=syscalls:sys_enter_poll,syscalls:sys_enter_recvmsg,syscalls:sys_enter_sendmsg
    events+=,syscalls:sys_enter_pwrite64,syscalls:sys_enter_fdatasync,context-switches,task-clock
    perf stat -x, -e "$events" -o "$OUT/syscalls-emulator.csv" -p "$emulator_pid" &
    stat_pids=($!)
    perf stat -x, -e "$events" -o "$OUT/syscalls-daemon.csv" -p "$daemon_pid" &
    stat_pids+=($!)
    sleep 0.5
fi
if [[ ${STRACE:-0} == 1 ]]; then
    strace -f -tt -T -s 64 -e trace=read,writev,sendmsg,recvmsg,sendto,recvfrom,poll,futex,fdatasync \
        -o "$OUT/strace-daemon.txt" -p "$daemon_pid" 2>/dev/null &
    strace_pid=$!
    sleep 1
fi
start=$(date +%s.%N)
cp -a "$DATA" "$mnt/copy"
end=$(date +%s.%N)
read -r d1 e1 s1 < <(echo "$(ticks "$daemon_pid") $(ticks "$emulator_pid") $(ticks "$server_pid")")
[[ ${PERF:-0} != 1 ]] || { kill -INT "$perf_pid"; wait "$perf_pid" || true; }
[[ ${SYSCALLS:-0} != 1 ]] || { kill -INT "${stat_pids[@]}"; wait "${stat_pids[@]}" || true; }
[[ ${STRACE:-0} != 1 ]] || { kill -INT "$strace_pid"; wait "$strace_pid" || true; }
print_counts
hz=$(getconf CLK_TCK)
seconds=$(echo "$end - $start" | bc)
echo "$files files, $dirs directories: $seconds s, $(echo "$files / $seconds" | bc) files/s (load $(cut -d' ' -f1-3 /proc/loadavg))"
echo "CPU seconds: daemon $(echo "scale=2; ($d1 - $d0) / $hz" | bc), emulator $(echo "scale=2; ($e1 - $e0) / $hz" | bc)," \
    "storage server $(echo "scale=2; ($s1 - $s0) / $hz" | bc)"
# Counts are cumulative: the copy's requests are the second print minus the first.
first=$(grep served "$services/sorvel-appliance.log" | head -n "$before")
second=$(grep served "$services/sorvel-appliance.log" | tail -n +$((before + 1)))
awk -v n="$files" -v f="$first" '
    BEGIN {
        split("0x20000039 CHECK_SPACE 0x2000003a MKDIR 0x2000003b RMDIR 0x2000003c UNLINK 0x2000003d RENAME " \
              "0x2000003e STAT 0x2000003f SET_ATTR 0x20000040 OPEN_DIR 0x20000041 CLOSE_DIR 0x20000042 READ_DIR " \
              "0x20000043 TRUNCATE 0x20000044 FSYNC 0x20000045 OPEN_FILE_V2 0x20000046 SYMLINK 0x20000047 READLINK " \
              "0x20000048 STATFS 0x20000037 CLOSE_FILE 0x2000001c SET_EXTENT 0x20000033 SET_EXTENT_2 " \
              "0x20000035 SET_EXTENT_3 0x2000001d GET_EXTENT 0x2000001e HOLD_TAG 0x2000001f DROP_TAG", t, " ")
        for (i = 1; i in t; i += 2) name[t[i]] = t[i + 1]
        m = split(f, lines, "\n")
        for (i = 1; i <= m; i++) { split(lines[i], w, " "); was[w[3]] = w[4] }
    }
    { id = $3; d = $4 - was[id]; if (d > 0) { total += d; printf "  %-14s %8d  %5.2f per file\n", (id in name ? name[id] : id), d, d / n } }
    END { printf "  %-14s %8d  %5.2f per file\n", "all", total, total / n }' <<<"$second"
if [[ ${SYSCALLS:-0} == 1 ]]; then
    requests=$(awk 'NR == FNR { was[$3] = $4; next } { d = $4 - was[$3]; if (d > 0) total += d }
        END { print total + 0 }' <(echo "$first") <(echo "$second"))
    for who in emulator daemon; do
        awk -F, -v who="$who" -v n="$requests" '
            $3 ~ /^syscalls:sys_enter_/ || $3 == "context-switches" {
                name = $3; sub(/^syscalls:sys_enter_/, "", name); line = line sprintf(" %s %.2f", name, $1 / n) }
            $3 == "task-clock" { line = line sprintf(" CPU-us %.1f", $1 * 1000 / n) }
            END { printf "  %s per MI request:%s\n", who, line }' "$OUT/syscalls-$who.csv"
    done
fi
if [[ ${STRACE:-0} == 1 ]]; then
    echo "FUSE requests under strace (awk -v FILE=N -f $SOURCE/bench/tree/fuse-timeline.awk $OUT/strace-daemon.txt: one file's timeline):"
    awk -f "$SOURCE/bench/tree/fuse-timeline.awk" "$OUT/strace-daemon.txt" | sed 's/^/  /'
fi
if [[ ${DIFF:-0} == 1 ]]; then
    diff -r "$DATA" "$mnt/copy" >/dev/null && echo "diff -r: identical"
fi
