#!/usr/bin/env bash
# Stores a backup application's stream (a tar) as one BLOB with this system, backs up the
# same file with restic and borg, on the same cores, the contenders alternating, and
# restores it with each; prints what each took:
#
#   run-stream-bench.sh DATASET_DIR [WORK_DIR]
#
# DATASET_DIR holds v1.tar and v2.tar from make-dataset.sh (built there first when missing:
# about 9 GB free for the full size; LIMIT=BYTES makes a smaller one, e.g. 536870912).
# WORK_DIR (default DATASET_DIR/stream-work) gets the repositories, restores and logs.
# Per round and contender: store v1.tar, store v2.tar into the same repository, restore
# v2.tar (page cache dropped first) and compare it with cmp.
#
# Contenders (STREAM_BENCH_CONTENDERS, default all of them):
#   restic, borg  from Debian (installed here when missing), default settings (their own
#                 encryption with a fixed password, borg's lz4); restic reads the tar from
#                 its standard input, borg names the file;
#   dstx          bench_dstx2_stream: dstx2_store_file with DSTX2_FLAG_QNP, one session a
#                 step; restore through dstx2_retrieve_file ("restore v2") and into memory
#                 through dstx2_retrieve_buffer in 20 MiB pieces into one buffer ("restore v2
#                 to memory", the driver's own time of the calls: it writes each piece to a
#                 file for cmp off the clock). Servers from sorvel-appliance-launch.sh,
#                 default settings.
#   NAME=DIR      (NAME starting with "dstx") as dstx, from the build directory DIR: two
#                 builds side by side, e.g. "restic dstx-old=../old/build dstx".
#
# STREAM_BENCH_CORES (default 4-7) are the cores everything runs on; STREAM_BENCH_ROUNDS
# (default 3); STREAM_BENCH_BUILD the build directory (default build/ of this checkout).
# Dropping the page cache needs root; without it the restores run warm (said in the output).
# Never part of the test suite: it installs packages and takes long.
set -euo pipefail

readonly SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
readonly DATA_ARG=${1:?usage: run-stream-bench.sh DATASET_DIR [WORK_DIR]}
readonly BUILD=${STREAM_BENCH_BUILD:-$SOURCE/build}
readonly CORES=${STREAM_BENCH_CORES:-4-7}
readonly ROUNDS=${STREAM_BENCH_ROUNDS:-3}
readonly CONTENDERS=${STREAM_BENCH_CONTENDERS:-restic borg dstx}
readonly ADDR=${STREAM_BENCH_ADDR:-127.0.79.1}
readonly PORT=1062
readonly PASSWORD=stream-bench-password
readonly LAUNCH=$SOURCE/tools/appliance/sorvel-appliance-launch.sh
# The contenders' names, as the table heads them.
readonly NAMES=$(for c in $CONTENDERS; do printf '%s ' "${c%%=*}"; done)
export LC_ALL=C

# find_make_dataset, install_peers, on_cores, now, record, bytes_on_disk, timed
source "$SOURCE/bench/peer-lib.sh"

mkdir -p "$DATA_ARG"
readonly DATA=$(cd "$DATA_ARG" && pwd)
readonly WORK=${2:-$DATA/stream-work}
if [[ ! -f $DATA/v1.tar || ! -f $DATA/v2.tar || ! -f $DATA/dataset.txt ]]; then
    bash "$(find_make_dataset STREAM_BENCH_MAKE_DATASET run-stream-bench)" "$DATA"
fi
install_peers
for contender in $CONTENDERS; do
    [[ $contender == dstx* ]] || continue
    build=$BUILD
    [[ $contender == *=* ]] && build=${contender#*=}
    [[ -x $build/bench/bench_dstx2_stream ]] ||
        { echo "run-stream-bench: build $build/bench/bench_dstx2_stream first" >&2; exit 1; }
done
mkdir -p "$WORK"
readonly RESULTS=$WORK/results.tsv
: >"$RESULTS"
readonly V2_BYTES=$(stat -c %s "$DATA/v2.tar")
readonly V1_BYTES=$(stat -c %s "$DATA/v1.tar")

services=""
cleanup() {
    set +e
    [[ -n $services && -f $services/pids ]] && "$LAUNCH" stop "$services"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cold=yes
drop_caches() {
    sync
    if ! echo 3 2>/dev/null >/proc/sys/vm/drop_caches; then cold=no; fi
}
same_file() {
    cmp "$DATA/v2.tar" "$1" || { echo "run-stream-bench: the restore of $2 differs from v2.tar" >&2; exit 1; }
}

run_restic() {
    local round=$1 dir=$WORK/restic
    rm -rf "$dir"
    mkdir -p "$dir/out"
    export RESTIC_PASSWORD=$PASSWORD RESTIC_REPOSITORY=$dir/repo RESTIC_CACHE_DIR=$dir/cache
    restic init -q
    timed "$round" restic v1 restic backup -q --stdin --stdin-filename v1.tar <"$DATA/v1.tar"
    record "$round" restic repo_v1 "$(bytes_on_disk "$dir/repo")"
    timed "$round" restic v2 restic backup -q --stdin --stdin-filename v2.tar <"$DATA/v2.tar"
    record "$round" restic repo_v2 "$(bytes_on_disk "$dir/repo")"
    drop_caches
    timed "$round" restic restore restic restore -q latest --target "$dir/out"
    same_file "$dir/out/v2.tar" restic
    rm -rf "$dir"
    unset RESTIC_PASSWORD RESTIC_REPOSITORY RESTIC_CACHE_DIR
}

run_borg() {
    local round=$1 dir=$WORK/borg
    rm -rf "$dir"
    mkdir -p "$dir/out"
    export BORG_PASSPHRASE=$PASSWORD BORG_BASE_DIR=$dir/base BORG_REPO=$dir/repo
    borg init -e repokey
    (cd "$DATA" && timed "$round" borg v1 borg create ::v1 v1.tar)
    record "$round" borg repo_v1 "$(bytes_on_disk "$dir/repo")"
    (cd "$DATA" && timed "$round" borg v2 borg create ::v2 v2.tar)
    record "$round" borg repo_v2 "$(bytes_on_disk "$dir/repo")"
    drop_caches
    (cd "$dir/out" && timed "$round" borg restore borg extract ::v2)
    same_file "$dir/out/v2.tar" borg
    rm -rf "$dir"
    unset BORG_PASSPHRASE BORG_BASE_DIR BORG_REPO
}

# The unencrypted virtual server of the appliance, as dstx2_handle_create_remote_string takes it.
node() { echo "ost-no-encrypt/SHA-None:$(head -n 1 "$services/password")@$ADDR:$PORT"; }
store_bytes() {
    local store
    for store in "$services"/store*; do bytes_on_disk "$store"; done | sort -n | tail -n 1
}

# run_dstx ROUND NAME BUILD
run_dstx() {
    local round=$1 name=$2 build=$3 dir=$WORK/dstx seconds
    local tool=$build/bench/bench_dstx2_stream
    rm -rf "$dir"
    mkdir -p "$dir"
    services=$dir/services
    on_cores "$LAUNCH" start "$ADDR" "$services" --storage-server "$build/tools/storage_server/storage_server" \
        --appliance "$build/tools/appliance/sorvel-appliance" >/dev/null
    timed "$round" "$name" v1 "$tool" store "$(node)" "$DATA/v1.tar" "$dir/v1.tag" >"$dir/v1.out"
    record "$round" "$name" repo_v1 "$(store_bytes)"
    timed "$round" "$name" v2 "$tool" store "$(node)" "$DATA/v2.tar" "$dir/v2.tag" >"$dir/v2.out"
    record "$round" "$name" repo_v2 "$(store_bytes)"
    drop_caches
    timed "$round" "$name" restore "$tool" file "$(node)" "$dir/v2.tag" "$dir/v2.file" >"$dir/file.out"
    same_file "$dir/v2.file" "$name"
    rm -f "$dir/v2.file"
    drop_caches
    on_cores "$tool" memory "$(node)" "$dir/v2.tag" "$dir/v2.memory" >"$dir/memory.out"
    seconds=$(awk '{ print $4 }' "$dir/memory.out")
    record "$round" "$name" restore_memory "$seconds"
    same_file "$dir/v2.memory" "$name (memory)"
    "$LAUNCH" stop "$services"
    services=""
    rm -rf "$dir"
}

for ((round = 1; round <= ROUNDS; round++)); do
    for contender in $CONTENDERS; do
        echo "round $round: $contender" >&2
        case "$contender" in
            restic) run_restic "$round" ;;
            borg) run_borg "$round" ;;
            dstx) run_dstx "$round" dstx "$BUILD" ;;
            dstx*=*) run_dstx "$round" "${contender%%=*}" "${contender#*=}" ;;
            *) echo "run-stream-bench: no contender $contender" >&2; exit 2 ;;
        esac
    done
done

echo
echo "Dataset: $(tr '\n' ' ' <"$DATA/dataset.txt")"
echo "Cores $CORES; $ROUNDS rounds; restores cold: $cold; each cell: median of the rounds (MB/s of the tar," \
    "MB = 10^6 B) and the largest distance of a round from that median"
awk -F'\t' -v contenders="$NAMES" -v rounds="$ROUNDS" -v v1="$V1_BYTES" -v v2="$V2_BYTES" '
    { v[$2, $3, $1] = $4 }
    function median(c, step,    n, r, x, i, j, t) {
        n = 0
        for (r = 1; r <= rounds; r++) if (v[c, step, r] != "") x[++n] = v[c, step, r] + 0
        if (n == 0) return ""
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (x[j] < x[i]) { t = x[i]; x[i] = x[j]; x[j] = t }
        return n % 2 ? x[(n + 1) / 2] : (x[n / 2] + x[n / 2 + 1]) / 2
    }
    function spread(c, step, m,    r, d, worst) {
        worst = 0
        for (r = 1; r <= rounds; r++) if (v[c, step, r] != "") {
            d = (v[c, step, r] - m) / m * 100; if (d < 0) d = -d
            if (d > worst) worst = d
        }
        return worst
    }
    function cell(c, step,    m, bytes, r, x, base) {
        if (step == "growth") {
            m = ""
            for (r = 1; r <= rounds; r++) if (v[c, "repo_v2", r] != "") { x = v[c, "repo_v2", r] - v[c, "repo_v1", r]; m = x }
            return m == "" ? "-" : sprintf("%.0f MB", m / 1e6)
        }
        m = median(c, step)
        if (m == "") return "-"
        bytes = step == "v1" ? v1 : v2
        return sprintf("%.2f s, %.0f MB/s, ±%.0f%%", m, bytes / m / 1e6, spread(c, step, m))
    }
    END {
        n = split(contenders, c, " ")
        header = "| step |"; rule = "|---|"
        for (i = 1; i <= n; i++) { header = header " " c[i] " |"; rule = rule "---|" }
        print header; print rule
        split("v1 v2 growth restore restore_memory", steps, " ")
        split("store v1|store v2|growth from v2|restore v2|restore v2 to memory", names, "|")
        for (s = 1; s <= 5; s++) {
            line = "| " names[s] " |"
            for (i = 1; i <= n; i++) line = line " " cell(c[i], steps[s]) " |"
            print line
        }
        print ""
        print "Rounds (seconds):"
        for (i = 1; i <= n; i++) for (s = 1; s <= 5; s++) {
            if (steps[s] == "growth" || v[c[i], steps[s], 1] == "") continue
            line = sprintf("  %-12s %-22s", c[i], names[s])
            for (r = 1; r <= rounds; r++) line = line sprintf(" %8.2f", v[c[i], steps[s], r])
            print line
        }
    }' "$RESULTS"
