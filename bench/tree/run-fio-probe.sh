#!/bin/bash
# What reads and writes through the mount cost against a plain directory of the same disk:
# brings up an appliance on PROBE_ADDR, mounts sorvelfs, writes a file of SIZE (default 1g)
# with fio through the mount and into WORK_DIR/plain (sequential, 1 MiB blocks, fsync at the
# end on both: the mount stores durably at close), reads it back sequentially, then reads it
# at random in 4 KiB blocks (psync, iodepth 1) with one job and with JOBS (default 4) jobs,
# RUNTIME seconds (default 30) each. The page cache is dropped before every run. Prints each
# rate, the mount's share of the plain rate and, for the random reads, what each read cost
# the daemon and the storage server (system calls and context switches, counted with perf
# stat; load-independent) and the MI requests per read (the emulator's counts).
# SEQ_ROUNDS=N (default 1) repeats the sequential write and read, plain first in odd rounds
# and last in even ones, and ends with each rate's spread over the rounds (min, median, max)
# beside the mount's share of the plain rate of the same round; per MiB through the mount it
# prints the daemon's and the storage server's CPU time and context switches, the daemon's
# FUSE requests (its reads of /dev/fuse) and its storage sends. SEQ_BUILDS="old new"
# mounts each build's daemon in turn in every round (each writing and reading its own file;
# the services and the random reads are the first build's), so that builds are compared in
# one run. ROUNDS=N (default 1) repeats the random-read pairs, alternating as they go;
# ROUNDS=0 leaves them out. PERF_RECORD=1 also samples the daemon's and the storage
# server's call graphs through each random run through the mount (perf record, with
# PERF_RECORD_OPTIONS, default -g).
#   run-fio-probe.sh WORK_DIR
# Needs root (drop_caches, FUSE), fio, perf, the built daemon, storage server and emulator.
# Never part of the test suite.
set -euo pipefail
readonly SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
readonly OUT=${1:?usage: run-fio-probe.sh WORK_DIR}
# The builds compared; the first one's services serve all of them.
read -r -a seq_builds <<<"${SEQ_BUILDS:-${PROBE_BUILD:-$SOURCE/build}}"
readonly BUILD=${seq_builds[0]}
readonly ADDR=${PROBE_ADDR:-127.0.78.41}
readonly SIZE=${SIZE:-1g}
readonly RUNTIME=${RUNTIME:-30}
readonly JOBS=${JOBS:-4}
readonly ROUNDS=${ROUNDS:-1}
readonly SEQ_ROUNDS=${SEQ_ROUNDS:-1}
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
# One fio run on FILE: NAME RW BS JOBS [extra fio options]; prints "iops MiB/s ios".
run_fio() {
    local file=$1 name=$2 rw=$3 bs=$4 jobs=$5
    shift 5
    drop
    fio --name="$name" --filename="$file" --size="$SIZE" --rw="$rw" --bs="$bs" --ioengine=psync \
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
# PERF_RECORD=1: call-graph samples of the daemon and the storage server through each random
# run through the mount, into WORK_DIR/perf-{daemon,server}-NAME.data.
perf_record_start() {
    perf record ${PERF_RECORD_OPTIONS:--g} -o "$OUT/perf-daemon-$1.data" -p "$daemon_pid" >/dev/null 2>&1 &
    record_pids=($!)
    perf record ${PERF_RECORD_OPTIONS:--g} -o "$OUT/perf-server-$1.data" -p "$server_pid" >/dev/null 2>&1 &
    record_pids+=($!)
}
perf_record_end() {
    kill -INT "${record_pids[@]}"
    wait "${record_pids[@]}" || true
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
# Per MiB moved through the mount: CPU and context switches of the daemon and the storage
# server, the daemon's FUSE requests (reads of /dev/fuse beside its few socket reads, which
# the storage sends show) and sends on its sockets.
per_mib() {
    local name=$1 mib=$2
    awk -F, -v n="$mib" -v d=$((d1 - d0)) -v s=$((s1 - s0)) -v hz="$(getconf CLK_TCK)" '
        FILENAME ~ /daemon/ { dc[$3] = $1 } FILENAME ~ /server/ { sc[$3] = $1 }
        END {
            printf "    per MiB: CPU daemon %.2f ms, storage server %.2f ms; context switches daemon %.1f, server %.1f;",
                d / hz / n * 1e3, s / hz / n * 1e3, dc["context-switches"] / n, sc["context-switches"] / n
            printf " daemon reads %.1f, sends %.1f\n", dc["syscalls:sys_enter_read"] / n,
                (dc["syscalls:sys_enter_sendto"] + dc["syscalls:sys_enter_sendmsg"] + dc["syscalls:sys_enter_write"]) / n
        }' "$OUT/calls-daemon-$name.csv" "$OUT/calls-server-$name.csv"
}
mounted_build=$BUILD
mount_build() {
    [[ $1 == "$mounted_build" ]] && return 0
    probe_unmount_daemon
    probe_mount_daemon "$1"
    mounted_build=$1
}
mib_of() { numfmt --from=iec "${SIZE^^}" | awk '{ print $1 / 1048576 }'; }
# One sequential pass of round R: plain or build I's mount (its own file), write or read;
# appends "KIND WHO ROUND MiB/s" to seq.txt.
seq_run() {
    local kind=$1 who=$2 round=$3 file name rate
    if [[ $who == plain ]]; then
        file=$OUT/plain/data
    else
        mount_build "${seq_builds[who]}"
        file=$mnt/seq-$who
    fi
    name=seq-$kind-$who-$round
    local -a extra=()
    [[ $kind == write ]] && extra=(--end_fsync=1)
    [[ $who == plain ]] || count_start "$name"
    read -r _ rate _ < <(run_fio "$file" "$name" "$kind" 1m 1 "${extra[@]}")
    echo "$kind $who $round $rate" >>"$OUT/seq.txt"
    if [[ $who == plain ]]; then
        echo "  $kind, round $round, plain: $rate MiB/s (load $(cut -d' ' -f1 /proc/loadavg))"
    else
        count_end
        echo "  $kind, round $round, mount ${seq_builds[who]}: $rate MiB/s (load $(cut -d' ' -f1 /proc/loadavg))"
        per_mib "$name" "$(mib_of)"
    fi
}
echo "fio, $SIZE file, 1 MiB blocks, load $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$OUT/seq.txt"
for ((round = 1; round <= SEQ_ROUNDS; round++)); do
    order=(plain)
    for ((i = 0; i < ${#seq_builds[@]}; i++)); do order+=("$i"); done
    if ((round % 2 == 0)); then  # the other way round: plain last, the builds reversed
        for ((i = 0, j = ${#order[@]} - 1; i < j; i++, j--)); do t=${order[i]} order[i]=${order[j]} order[j]=$t; done
    fi
    for kind in write read; do
        for who in "${order[@]}"; do seq_run "$kind" "$who" "$round"; done
    done
done
# The spread over the rounds: each rate, and each mount rate's share of the plain rate of
# its round.
for kind in write read; do
    awk -v kind="$kind" -v nb="${#seq_builds[@]}" -v names="${seq_builds[*]}" '
        function spread(a, n,   i, j, t) {
            for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
            return sprintf("%.0f / %.0f / %.0f", a[1], (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2), a[n])
        }
        function spread3(a, n,   i, j, t) {
            for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
            return sprintf("%.2f / %.2f / %.2f", a[1], (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2), a[n])
        }
        $1 == kind { rate[$2, $3] = $4; if ($3 > rounds) rounds = $3 }
        END {
            split(names, name, " ")
            for (r = 1; r <= rounds; r++) p[r] = rate["plain", r]
            printf "sequential %s, %d round(s), MiB/s min / median / max: plain %s\n", kind, rounds, spread(p, rounds)
            for (b = 0; b < nb; b++) {
                line = ""
                for (r = 1; r <= rounds; r++) {
                    m[r] = rate[b, r]; q[r] = p[r] > 0 ? rate[b, r] / p[r] : 0
                    line = line sprintf(" %.2f", q[r])
                }
                printf "  mount %s: %s; of plain %s (by round:%s)\n", name[b + 1], spread(m, rounds), spread3(q, rounds), line
            }
        }' "$OUT/seq.txt"
done
((ROUNDS > 0)) || exit 0
# The random reads go through the first build, over the file it wrote; without sequential
# rounds the files are written here first, outside the counts, so that no random run times
# fio's laying out of its file.
mount_build "$BUILD"
for file in "$OUT/plain/data" "$mnt/seq-0"; do
    [[ -e $file ]] || run_fio "$file" "layout-${file##*/}" write 1m 1 --end_fsync=1 >/dev/null
done
for ((round = 1; round <= ROUNDS; round++)); do
    for jobs in 1 "$JOBS"; do
        name=rand-$jobs-$round
        read -r pi _ _ < <(run_fio "$OUT/plain/data" "plain-$name" randread 4k "$jobs" --time_based --runtime="$RUNTIME")
        m0=$(mi_requests)
        count_start "$name"
        [[ -z ${PERF_RECORD:-} ]] || perf_record_start "$name"
        read -r mi _ mios < <(run_fio "$mnt/seq-0" "mount-$name" randread 4k "$jobs" --time_based --runtime="$RUNTIME")
        [[ -z ${PERF_RECORD:-} ]] || perf_record_end
        count_end
        m1=$(mi_requests)
        echo "random read 4 KiB, $jobs job(s), round $round: plain $pi IOPS, mount $mi IOPS," \
            "ratio $(ratio "$mi" "$pi"); MI requests per read $(ratio $((m1 - m0)) "$mios") (load $(cut -d' ' -f1 /proc/loadavg))"
        per_read "$name" "$mios"
    done
done
