#!/bin/bash
# What reads and writes through the mount cost against a plain directory of the same disk:
# brings up an appliance on PROBE_ADDR, mounts sorvelfs, writes a file of SIZE (default 1g)
# with fio through the mount and into WORK_DIR/plain (sequential, 1 MiB blocks), reads it
# back sequentially, then reads it at random in 4 KiB blocks (psync, iodepth 1) with one job
# and with JOBS (default 4) jobs, RUNTIME seconds (default 30) each. The page cache is dropped
# before every run, and each pair runs plain first, then the mount. Prints each rate, the
# mount's share of the plain rate and, for the random reads, what each read cost the daemon
# and the storage server (system calls and context switches, counted with perf stat; load-
# independent) and the MI requests per read (the emulator's counts). ROUNDS=N (default 1)
# repeats the random-read pairs, alternating as they go.
#   run-fio-probe.sh WORK_DIR
# Needs root (drop_caches, FUSE), fio, perf, the built daemon, storage server and emulator.
# Never part of the test suite.
set -euo pipefail
readonly SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
readonly OUT=${1:?usage: run-fio-probe.sh WORK_DIR}
readonly BUILD=${PROBE_BUILD:-$SOURCE/build}
readonly ADDR=${PROBE_ADDR:-127.0.78.41}
readonly SIZE=${SIZE:-1g}
readonly RUNTIME=${RUNTIME:-30}
readonly JOBS=${JOBS:-4}
readonly ROUNDS=${ROUNDS:-1}
readonly LAUNCH=$SOURCE/tools/appliance/sorvel-appliance-launch.sh
. "$SOURCE/bench/tree/probe-lib.sh"
command -v fio >/dev/null || { echo "run-fio-probe: fio is not installed" >&2; exit 1; }
rm -rf "$OUT"
mkdir -p "$OUT/mnt" "$OUT/home" "$OUT/plain"
probe_mount_start

drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
# fio's JSON result: the job group's read or write IOPS, MiB/s and I/O count.
result() { python3 -c '
import json, sys
j = json.load(open(sys.argv[1]))["jobs"][0][sys.argv[2]]
print("%.0f %.1f %d" % (j["iops"], j["bw_bytes"] / 1048576, j["total_ios"]))' "$1" "$2"; }
# The emulator's count of all MI requests served so far (it writes them at SIGUSR1).
mi_requests() {
    kill -USR1 "$emulator_pid"
    sleep 0.3
    awk '/served/ { n[$3] = $4 } END { for (k in n) t += n[k]; print t + 0 }' "$services/sorvel-appliance.log"
}
# One fio run on DIR/data: NAME RW BS JOBS [extra fio options]; prints "iops MiB/s ios".
run_fio() {
    local dir=$1 name=$2 rw=$3 bs=$4 jobs=$5
    shift 5
    drop
    fio --name="$name" --filename="$dir/data" --size="$SIZE" --rw="$rw" --bs="$bs" --ioengine=psync \
        --iodepth=1 --numjobs="$jobs" --group_reporting --output-format=json \
        --output="$OUT/$name.json" "$@" >/dev/null
    result "$OUT/$name.json" "$([[ $rw == *write ]] && echo write || echo read)"
}
# Counting around a run through the mount: system calls and context switches of the daemon
# and the storage server.
events=syscalls:sys_enter_read,syscalls:sys_enter_write,syscalls:sys_enter_pread64
events+=,syscalls:sys_enter_recvmsg,syscalls:sys_enter_sendmsg,syscalls:sys_enter_recvfrom
events+=,syscalls:sys_enter_sendto,syscalls:sys_enter_poll,syscalls:sys_enter_futex,context-switches
# utime + stime of a process and all its threads, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Bytes a process read through read system calls (its files and the few of its sockets).
io_bytes() { awk '$1 == "rchar:" { print $2 }' "/proc/$1/io"; }
count_start() {
    read -r d0 s0 < <(echo "$(ticks "$daemon_pid") $(ticks "$server_pid")")
    r0=$(io_bytes "$server_pid")
    perf stat -x, -e "$events" -o "$OUT/calls-daemon-$1.csv" -p "$daemon_pid" 2>/dev/null &
    stat_pids=($!)
    perf stat -x, -e "$events" -o "$OUT/calls-server-$1.csv" -p "$server_pid" 2>/dev/null &
    stat_pids+=($!)
    sleep 0.5
}
count_end() {
    kill -INT "${stat_pids[@]}"
    wait "${stat_pids[@]}" || true
    read -r d1 s1 < <(echo "$(ticks "$daemon_pid") $(ticks "$server_pid")")
    r1=$(io_bytes "$server_pid")
}
per_read() {
    local name=$1 ios=$2
    for who in daemon server; do
        awk -F, -v who="$who" -v n="$ios" '
            $3 ~ /^syscalls:sys_enter_/ || $3 == "context-switches" {
                e = $3; sub(/^syscalls:sys_enter_/, "", e); if ($1 + 0 > 0) line = line sprintf(" %s %.2f", e, $1 / n) }
            END { printf "    %s per read:%s\n", who, line }' "$OUT/calls-$who-$name.csv"
    done
    awk -v d=$((d1 - d0)) -v s=$((s1 - s0)) -v hz="$(getconf CLK_TCK)" -v n="$ios" \
        'BEGIN { printf "    CPU per read: daemon %.0f us, storage server %.0f us\n", d / hz / n * 1e6, s / hz / n * 1e6 }'
    awk -v r=$((r1 - r0)) -v n="$ios" 'BEGIN { printf "    storage server bytes read per read: %.0f\n", r / n }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
echo "fio, $SIZE file, load $(cut -d' ' -f1-3 /proc/loadavg)"
read -r _ pw _ < <(run_fio "$OUT/plain" plain-write write 1m 1 --end_fsync=1)
read -r _ mw _ < <(run_fio "$mnt" mount-write write 1m 1 --end_fsync=1)
echo "sequential write 1 MiB: plain $pw MiB/s, mount $mw MiB/s, ratio $(ratio "$mw" "$pw")"
read -r _ pr _ < <(run_fio "$OUT/plain" plain-read read 1m 1)
read -r _ mr _ < <(run_fio "$mnt" mount-read read 1m 1)
echo "sequential read 1 MiB: plain $pr MiB/s, mount $mr MiB/s, ratio $(ratio "$mr" "$pr")"
for ((round = 1; round <= ROUNDS; round++)); do
    for jobs in 1 "$JOBS"; do
        name=rand-$jobs-$round
        read -r pi _ _ < <(run_fio "$OUT/plain" "plain-$name" randread 4k "$jobs" --time_based --runtime="$RUNTIME")
        m0=$(mi_requests)
        count_start "$name"
        read -r mi _ mios < <(run_fio "$mnt" "mount-$name" randread 4k "$jobs" --time_based --runtime="$RUNTIME")
        count_end
        m1=$(mi_requests)
        echo "random read 4 KiB, $jobs job(s), round $round: plain $pi IOPS, mount $mi IOPS," \
            "ratio $(ratio "$mi" "$pi"); MI requests per read $(ratio $((m1 - m0)) "$mios") (load $(cut -d' ' -f1 /proc/loadavg))"
        per_read "$name" "$mios"
    done
done
