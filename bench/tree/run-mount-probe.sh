#!/bin/bash
# What a copy into the mount costs: brings up an appliance on PROBE_ADDR, mounts sorvelfs,
# copies SOURCE_DIR in with cp -a and prints the seconds and files/s, the MI requests per
# file by message (counted by the emulator between the copy's start and end) and the CPU
# seconds the daemon, the emulator and the storage server used during the copy. DIFF=1
# compares the copy with its source afterwards; PERF=1 records the emulator with perf
# during the copy (WORK_DIR/perf-appliance.data), PERF_TARGET=daemon or server records
# that process instead (WORK_DIR/perf-daemon.data, perf-server.data), with
# PERF_RECORD_OPTIONS (default -g; "--call-graph dwarf" unwinds our frames, built without
# frame pointers). SYSCALLS=1 counts the
# system calls of the transport and the store (poll, recvmsg, sendmsg, pwrite64, fdatasync)
# and the context switches of the emulator and the daemon during the copy and prints them
# per MI request (unlike CPU seconds they do not move with the machine's load), and the CPU
# microseconds per request (task-clock) beside them. STRACE=1 records the daemon's threads with
# strace -f -tt -T during the copy (WORK_DIR/strace-daemon.txt): the per-file timeline of the
# FUSE requests, the MI calls and the storage calls, each with its time and duration; the
# time per kind of FUSE request is printed at the end (fuse-timeline.awk, which also prints
# one file's timeline). The trace slows the daemon: its seconds are not the copy's.
# CALLGRIND=1 runs the emulator under callgrind and prints its user-space instructions per MI
# request during the copy (WORK_DIR/callgrind-appliance.out; glibc's string functions are held
# to their vector loops, which callgrind counts as the hardware runs them, not a rep stos byte
# by byte): unlike CPU seconds they do not move with the machine's load. The emulator's
# seconds are then not the copy's.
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
. "$SOURCE/bench/tree/probe-lib.sh"
rm -rf "$OUT"
mkdir -p "$OUT/mnt" "$OUT/home"
if [[ ${CALLGRIND:-0} == 1 ]]; then
    PROBE_APPLIANCE=$OUT/appliance-callgrind.sh
    cat >"$PROBE_APPLIANCE" <<EOF
#!/bin/bash
export GLIBC_TUNABLES=glibc.cpu.x86_rep_stosb_threshold=1000000000:glibc.cpu.x86_rep_movsb_threshold=1000000000
exec valgrind --tool=callgrind --callgrind-out-file="$OUT/callgrind-appliance.%p" "$BUILD/tools/appliance/sorvel-appliance" "\$@"
EOF
    chmod +x "$PROBE_APPLIANCE"
fi
probe_mount_start
# utime + stime of a process and all its threads, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# The emulator writes its counts so far to its log, then its report, which ends the print
# (waited for: an emulator under callgrind takes its time).
print_counts() {
    local ends
    ends=$(grep -c "report end" "$services/sorvel-appliance.log" || true)
    kill -USR1 "$emulator_pid"
    for ((i = 0; i < 100; i++)); do
        (($(grep -c "report end" "$services/sorvel-appliance.log" || true) > ends)) && return 0
        sleep 0.1
    done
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
    perf record ${PERF_RECORD_OPTIONS:--g} -o "$OUT/perf-$PERF_TARGET.data" -p "$perf_target" 2>/dev/null &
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
[[ ${CALLGRIND:-0} != 1 ]] || callgrind_control -z "$emulator_pid" >/dev/null
start=$(date +%s.%N)
cp -a "$DATA" "$mnt/copy"
end=$(date +%s.%N)
[[ ${CALLGRIND:-0} != 1 ]] || callgrind_control -d copy "$emulator_pid" >/dev/null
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
probe_mi_counts "$files" "$first" "$second" 2>/dev/null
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
if [[ ${CALLGRIND:-0} == 1 ]]; then
    requests=$(awk 'NR == FNR { was[$3] = $4; next } { d = $4 - was[$3]; if (d > 0) total += d }
        END { print total + 0 }' <(echo "$first") <(echo "$second"))
    dump=$(ls -t "$OUT"/callgrind-appliance.*.* | head -n 1)
    mv "$dump" "$OUT/callgrind-appliance.out"
    instructions=$(callgrind_annotate "$OUT/callgrind-appliance.out" 2>/dev/null |
        awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
    echo "  emulator under callgrind: $instructions instructions, $((instructions / requests)) per MI request"
fi
if [[ ${STRACE:-0} == 1 ]]; then
    echo "FUSE requests under strace (awk -v FILE=N -f $SOURCE/bench/tree/fuse-timeline.awk $OUT/strace-daemon.txt: one file's timeline):"
    awk -f "$SOURCE/bench/tree/fuse-timeline.awk" "$OUT/strace-daemon.txt" | sed 's/^/  /'
fi
if [[ ${DIFF:-0} == 1 ]]; then
    diff -r "$DATA" "$mnt/copy" >/dev/null && echo "diff -r: identical"
fi
