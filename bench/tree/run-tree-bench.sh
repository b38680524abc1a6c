#!/usr/bin/env bash
# Backs up a real tree with this system and with restic and borg, on the same cores, the
# contenders alternating, and prints what each took:
#
#   run-tree-bench.sh DATASET_DIR [WORK_DIR]
#
# DATASET_DIR holds v1/ and v2/ from make-dataset.sh (built there first when missing: it
# needs about 7 GB free; LIMIT=BYTES makes a smaller one). WORK_DIR (default
# DATASET_DIR/work) gets the repositories, restores and logs; it is emptied per contender.
# Per round and contender: back up v1, back up v2 into the same repository, restore v2 and
# compare it with the tree. Figures: seconds of each step, the repository's bytes on disk
# after v1 and its growth from v2.
#
# Contenders (TREE_BENCH_CONTENDERS, default all of them):
#   restic, borg  from Debian (installed here when missing), default settings (restic's
#                 and borg's own encryption with a fixed password, borg's lz4);
#   dstx1         bench_dstx2_tree: one BLOB per file through dstx2_store_file with
#                 DSTX2_FLAG_QNP, one session, one file at a time; restore one session;
#   dstx4         the same with four sessions at once (backup and restore);
#   mount         cp -a into and out of a sorvelfs mount.
# For dstx1 and dstx4, WORK_DIR/store-bytes-NAME-roundR-v1.txt tells where the store's
# bytes went after v1 (bench_store_bytes: files by kind, cluster bodies element by element).
# Our servers come from sorvel-appliance-launch.sh (storage server and appliance emulator,
# default settings) on a loopback address of their own.
#
# After the rounds, the small-file probe: a new store takes the first TREE_BENCH_SMALL_FILES
# (default 500) files of v1 under 16 KiB, one session, under strace -c of the storage
# server; prints fsyncs, files opened and bytes written (/proc/PID/io) per BLOB.
#
# TREE_BENCH_CORES (default 0-3) are the cores everything runs on; TREE_BENCH_ROUNDS
# (default 2); TREE_BENCH_BUILD the build directory (default build/ of this checkout);
# TREE_BENCH_MOUNT_TIMEOUT seconds per mount step (default 1800) before it is given up.
# Never part of the test suite: it installs packages and takes long.
set -euo pipefail

readonly SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
readonly DATA_ARG=${1:?usage: run-tree-bench.sh DATASET_DIR [WORK_DIR]}
readonly BUILD=${TREE_BENCH_BUILD:-$SOURCE/build}
readonly CORES=${TREE_BENCH_CORES:-0-3}
readonly ROUNDS=${TREE_BENCH_ROUNDS:-2}
readonly CONTENDERS=${TREE_BENCH_CONTENDERS:-restic borg dstx1 dstx4 mount}
readonly SMALL_FILES=${TREE_BENCH_SMALL_FILES:-500}
readonly MOUNT_TIMEOUT=${TREE_BENCH_MOUNT_TIMEOUT:-1800}
readonly ADDR=${TREE_BENCH_ADDR:-127.0.78.1}
readonly PORT=1062
readonly PASSWORD=tree-bench-password
readonly LAUNCH=$SOURCE/tools/appliance/sorvel-appliance-launch.sh
readonly TREE_TOOL=$BUILD/bench/bench_dstx2_tree
export LC_ALL=C

# find_make_dataset, install_peers, on_cores, now, record, bytes_on_disk, timed
source "$SOURCE/bench/peer-lib.sh"

mkdir -p "$DATA_ARG"
readonly DATA=$(cd "$DATA_ARG" && pwd)
readonly WORK=${2:-$DATA/work}
if [[ ! -d $DATA/v1 || ! -d $DATA/v2 || ! -f $DATA/dataset.txt ]]; then
    bash "$(find_make_dataset TREE_BENCH_MAKE_DATASET run-tree-bench)" "$DATA"
fi
install_peers
[[ -x $TREE_TOOL ]] || { echo "run-tree-bench: build $TREE_TOOL first" >&2; exit 1; }
mkdir -p "$WORK"
readonly RESULTS=$WORK/results.tsv
: >"$RESULTS"
(cd "$DATA/v1" && find . -type f | sort | sed 's|^\./||') >"$WORK/v1.list"
(cd "$DATA/v2" && find . -type f | sort | sed 's|^\./||') >"$WORK/v2.list"

services=""
daemon_pid=""
mnt=""
cleanup() {
    set +e
    [[ -n $mnt ]] && mountpoint -q "$mnt" && { fusermount -u "$mnt" || umount -l "$mnt"; }
    if [[ -n $daemon_pid ]]; then
        kill "$daemon_pid" 2>/dev/null
        wait "$daemon_pid" 2>/dev/null
    fi
    [[ -n $services && -f $services/pids ]] && "$LAUNCH" stop "$services"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The restore must hold every file of v2 byte for byte and nothing else. A directory
# without files is not a BLOB: the dstx contenders (one BLOB per file) leave it out.
same_tree() {
    local report path bad=""
    report=$(diff -r -q "$DATA/v2" "$1") || true
    while IFS= read -r line; do
        [[ -z $line ]] && continue
        if [[ $line =~ ^Only\ in\ (.*):\ (.*)$ ]]; then
            path=${BASH_REMATCH[1]}/${BASH_REMATCH[2]}
            [[ -d $path && -z $(find "$path" ! -type d -print -quit) ]] && continue
        fi
        bad+="$line"$'\n'
    done <<<"$report"
    if [[ -n $bad ]]; then
        echo "run-tree-bench: the restore of $2 differs from v2:" >&2
        head -n 5 <<<"$bad" >&2
        exit 1
    fi
}

start_services() {
    services=$1
    rm -rf "$services"
    on_cores "$LAUNCH" start "$ADDR" "$services" --storage-server "$BUILD/tools/storage_server/storage_server" \
        --appliance "$BUILD/tools/appliance/sorvel-appliance" >/dev/null
}
stop_services() {
    "$LAUNCH" stop "$services"
    services=""
}
server_pid() { awk '$1 == "storage_server" { print $2 }' "$services/pids"; }
# The unencrypted virtual server of the appliance, as dstx2_handle_create_remote_string takes it.
node() { echo "ost-no-encrypt/SHA-None:$(head -n 1 "$services/password")@$ADDR:$PORT"; }
# The store in use: the larger of the appliance's two (the other stays as made).
store_bytes() {
    local store
    for store in "$services"/store*; do bytes_on_disk "$store"; done | sort -n | tail -n 1
}
# Where the bytes of that store go (bench_store_bytes), into file $1, when the tool is built.
store_accounts() {
    local store
    [[ -x $BUILD/bench/bench_store_bytes ]] || return 0
    store=$(for store in "$services"/store*; do echo "$(bytes_on_disk "$store") $store"; done | sort -n | tail -n 1)
    "$BUILD/bench/bench_store_bytes" "${store#* }" >"$1" 2>&1 || true
}

run_restic() {
    local round=$1 dir=$WORK/restic
    rm -rf "$dir"
    mkdir -p "$dir"
    export RESTIC_PASSWORD=$PASSWORD RESTIC_REPOSITORY=$dir/repo RESTIC_CACHE_DIR=$dir/cache
    restic init -q
    (cd "$DATA/v1" && timed "$round" restic v1 restic backup -q .)
    record "$round" restic repo_v1 "$(bytes_on_disk "$dir/repo")"
    (cd "$DATA/v2" && timed "$round" restic v2 restic backup -q .)
    record "$round" restic repo_v2 "$(bytes_on_disk "$dir/repo")"
    timed "$round" restic restore restic restore -q latest --target "$dir/out"
    same_tree "$dir/out" restic
    rm -rf "$dir"
    unset RESTIC_PASSWORD RESTIC_REPOSITORY RESTIC_CACHE_DIR
}

run_borg() {
    local round=$1 dir=$WORK/borg
    rm -rf "$dir"
    mkdir -p "$dir/out"
    export BORG_PASSPHRASE=$PASSWORD BORG_BASE_DIR=$dir/base BORG_REPO=$dir/repo
    borg init -e repokey
    (cd "$DATA/v1" && timed "$round" borg v1 borg create ::v1 .)
    record "$round" borg repo_v1 "$(bytes_on_disk "$dir/repo")"
    (cd "$DATA/v2" && timed "$round" borg v2 borg create ::v2 .)
    record "$round" borg repo_v2 "$(bytes_on_disk "$dir/repo")"
    (cd "$dir/out" && timed "$round" borg restore borg extract ::v2)
    same_tree "$dir/out" borg
    rm -rf "$dir"
    unset BORG_PASSPHRASE BORG_BASE_DIR BORG_REPO
}

# Server-side bytes written during a step, beside its time.
io_written() { awk '$1 == "write_bytes:" { print $2 }' "/proc/$1/io"; }

run_dstx() {
    local round=$1 sessions=$2 name=dstx$2 dir=$WORK/dstx$2 pid before
    rm -rf "$dir"
    mkdir -p "$dir"
    start_services "$dir/services"
    pid=$(server_pid)
    before=$(io_written "$pid")
    timed "$round" "$name" v1 "$TREE_TOOL" backup "$(node)" "$DATA/v1" "$WORK/v1.list" "$dir/v1.catalog" \
        "$sessions" >"$dir/v1.out"
    record "$round" "$name" repo_v1 "$(store_bytes)"
    store_accounts "$WORK/store-bytes-$name-round$round-v1.txt"
    record "$round" "$name" written_v1 $(($(io_written "$pid") - before))
    before=$(io_written "$pid")
    timed "$round" "$name" v2 "$TREE_TOOL" backup "$(node)" "$DATA/v2" "$WORK/v2.list" "$dir/v2.catalog" \
        "$sessions" >"$dir/v2.out"
    record "$round" "$name" repo_v2 "$(store_bytes)"
    record "$round" "$name" written_v2 $(($(io_written "$pid") - before))
    timed "$round" "$name" restore "$TREE_TOOL" restore "$(node)" "$dir/v2.catalog" "$dir/out" "$sessions" \
        >"$dir/restore.out"
    same_tree "$dir/out" "$name"
    stop_services
    rm -rf "$dir"
}

# A step through the mount, given up after MOUNT_TIMEOUT seconds (recorded as "timeout").
mount_step() {
    local round=$1 step=$2 start
    shift 2
    start=$(now)
    if on_cores timeout "$MOUNT_TIMEOUT" "$@"; then
        record "$round" mount "$step" "$(echo "$(now) - $start" | bc)"
        return 0
    fi
    record "$round" mount "$step" timeout
    return 1
}

run_mount() {
    local round=$1 dir=$WORK/mount tenths
    rm -rf "$dir"
    mkdir -p "$dir/home" "$dir/mnt"
    start_services "$dir/services"
    mnt=$dir/mnt
    XDG_DATA_HOME=$dir/home XDG_CONFIG_HOME=$dir/home on_cores "$BUILD/app/sorvelfs/sorvelfs" -f \
        -o credentials="$services/sorvelfs.creds" "$mnt" >"$dir/sorvelfs.out" 2>&1 &
    daemon_pid=$!
    for ((tenths = 0; tenths < 300; tenths++)); do
        mountpoint -q "$mnt" && break
        sleep 0.1
    done
    mountpoint -q "$mnt" || { cat "$dir/sorvelfs.out" >&2; echo "run-tree-bench: no mount" >&2; exit 1; }
    if mount_step "$round" v1 cp -a "$DATA/v1" "$mnt/v1"; then
        record "$round" mount repo_v1 "$(store_bytes)"
        if mount_step "$round" v2 cp -a "$DATA/v2" "$mnt/v2"; then
            record "$round" mount repo_v2 "$(store_bytes)"
            mount_step "$round" restore cp -a "$mnt/v2" "$dir/out" && same_tree "$dir/out" mount
        fi
    else
        echo "run-tree-bench: mount v1 given up after ${MOUNT_TIMEOUT}s with" \
            "$(find "$mnt/v1" -type f | wc -l) files copied" >&2
    fi
    fusermount -u "$mnt" || umount -l "$mnt"
    wait "$daemon_pid" || true
    daemon_pid=""
    mnt=""
    stop_services
    rm -rf "$dir"
}

# The first SMALL_FILES files of v1 under 16 KiB into a new store, one session, the server
# under strace -c: system calls and bytes written per BLOB.
small_file_probe() {
    local dir=$WORK/probe pid before_w before_c strace_pid
    rm -rf "$dir"
    mkdir -p "$dir"
    # sed reads to the end: an early close would fail the pipeline.
    (cd "$DATA/v1" && find . -type f -size -16k -size +0 | sort | sed -n "s|^\./||; 1,${SMALL_FILES}p") \
        >"$dir/small.list"
    local count data_bytes
    count=$(wc -l <"$dir/small.list")
    data_bytes=$(cd "$DATA/v1" && tr '\n' '\0' <"$dir/small.list" | xargs -0 stat -c %s | awk '{ t += $1 } END { print t }')
    start_services "$dir/services"
    pid=$(server_pid)
    strace -f -c -o "$dir/strace.txt" -p "$pid" &
    strace_pid=$!
    sleep 1
    before_w=$(io_written "$pid")
    before_c=$(awk '$1 == "wchar:" { print $2 }' "/proc/$pid/io")
    on_cores "$TREE_TOOL" backup "$(node)" "$DATA/v1" "$dir/small.list" "$dir/small.catalog" 1 >"$dir/out"
    local written=$(($(io_written "$pid") - before_w))
    local wchar=$(($(awk '$1 == "wchar:" { print $2 }' "/proc/$pid/io") - before_c))
    kill -INT "$strace_pid"
    wait "$strace_pid" || true
    stop_services
    echo
    echo "Small files: $count BLOBs under 16 KiB (mean $((data_bytes / count)) B) into a new store, one session:"
    awk -v n="$count" '
        $NF ~ /^(fsync|fdatasync|sync_file_range|syncfs)$/ { syncs += $4 }
        $NF ~ /^(open|openat)$/ { opens += $4 }
        $NF == "rename" || $NF == "renameat" || $NF == "renameat2" { renames += $4 }
        END { printf "  per BLOB: %.1f fsyncs, %.1f files opened, %.2f renames\n", syncs / n, opens / n, renames / n }' \
        "$dir/strace.txt"
    printf '  per BLOB: %.1f KiB written to disk (/proc write_bytes), %.1f KiB by write calls (wchar)\n' \
        "$(echo "$written / $count / 1024" | bc -l)" "$(echo "$wchar / $count / 1024" | bc -l)"
    echo "  the storage server's system calls (strace -c): $dir/strace.txt"
    sed -n '1,25p' "$dir/strace.txt" | sed 's/^/    /'
}

for ((round = 1; round <= ROUNDS; round++)); do
    for contender in $CONTENDERS; do
        echo "round $round: $contender" >&2
        case "$contender" in
            restic) run_restic "$round" ;;
            borg) run_borg "$round" ;;
            dstx1) run_dstx "$round" 1 ;;
            dstx4) run_dstx "$round" 4 ;;
            mount) run_mount "$round" ;;
            *) echo "run-tree-bench: no contender $contender" >&2; exit 2 ;;
        esac
    done
done

echo
echo "Dataset: $(tr '\n' ' ' <"$DATA/dataset.txt")"
echo "Cores $CORES; round 1 / round 2 ...; MB = 10^6 bytes on disk (du)"
awk -F'\t' -v contenders="$CONTENDERS" -v rounds="$ROUNDS" '
    { v[$2, $3, $1] = $4 }
    function cell(c, step, r, x, base) {
        if (step == "growth") {
            if (v[c, "repo_v2", r] == "") return "-"
            base = v[c, "repo_v1", r]
            x = v[c, "repo_v2", r] - base
            return sprintf("%.1f MB (%.1f%%)", x / 1e6, base > 0 ? 100 * x / base : 0)
        }
        x = v[c, step, r]
        if (x == "") return "-"
        if (x == "timeout") return "timeout"
        if (step == "repo_v1") return sprintf("%.0f MB", x / 1e6)
        return sprintf("%.1f s", x)
    }
    END {
        n = split(contenders, c, " ")
        header = "| step |"; rule = "|---|"
        for (i = 1; i <= n; i++) { header = header " " c[i] " |"; rule = rule "---|" }
        print header; print rule
        split("v1 v2 restore repo_v1 growth", steps, " ")
        split("v1 backup|v2 backup|v2 restore|repository after v1|growth from v2", names, "|")
        for (s = 1; s <= 5; s++) {
            line = "| " names[s] " |"
            for (i = 1; i <= n; i++) {
                cells = ""
                for (r = 1; r <= rounds; r++) {
                    x = cell(c[i], steps[s], r)
                    if (steps[s] ~ /repo|growth/ && r > 1 && x == first) continue
                    cells = cells (r > 1 ? " / " : "") x
                    if (r == 1) first = x
                }
                line = line " " cells " |"
            }
            print line
        }
        for (i = 1; i <= n; i++)
            for (r = 1; r <= rounds; r++)
                if (v[c[i], "written_v1", r] != "")
                    printf "%s round %d: storage server wrote %.0f MB over v1, %.0f MB over v2\n", c[i], r,
                        v[c[i], "written_v1", r] / 1e6, v[c[i], "written_v2", r] / 1e6
    }' "$RESULTS"
if ((SMALL_FILES > 0)); then small_file_probe; fi
