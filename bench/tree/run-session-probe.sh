#!/bin/bash
# What storing small files costs the storage server: stores the first N files under 16 KiB
# of DATA_DIR (default 50) under strace -f -y of the server and prints the seconds, fsyncs,
# opens and renames per file and the files synced and renamed most. By default each file
# is stored in a session of its own (as the mount stores files); with SESSIONS=K, K
# sessions at once each store one file after another. With DUPLICATE=1 the files are
# stored once untraced first, so that the traced stores add nothing new; TRACE=0 only
# times the run.
#   run-session-probe.sh DATA_DIR WORK_DIR [N]
# Needs build/bench/bench_dstx2_tree, the storage server, the appliance and strace.
# Never part of the test suite.
set -euo pipefail
readonly SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
readonly DATA=${1:?usage: run-session-probe.sh DATA_DIR WORK_DIR [N]}
readonly OUT=${2:?usage: run-session-probe.sh DATA_DIR WORK_DIR [N]}
readonly N=${3:-50}
readonly SESSIONS=${SESSIONS:-}
readonly BUILD=${PROBE_BUILD:-$SOURCE/build}
readonly ADDR=${PROBE_ADDR:-127.0.78.41}
readonly PORT=1062
readonly LAUNCH=$SOURCE/tools/appliance/sorvel-appliance-launch.sh
rm -rf "$OUT"
mkdir -p "$OUT"
(cd "$DATA" && find . -type f -size -16k -size +0 | sort | sed -n "s|^\./||; 1,${N}p") >"$OUT/small.list"
services=$OUT/services
"$LAUNCH" start "$ADDR" "$services" --storage-server "$BUILD/tools/storage_server/storage_server" \
    --appliance "$BUILD/tools/appliance/sorvel-appliance" >/dev/null
trap '"$LAUNCH" stop "$services" >/dev/null' EXIT
pid=$(awk '$1 == "storage_server" { print $2 }' "$services/pids")
node="ost-no-encrypt/SHA-None:$(head -n 1 "$services/password")@$ADDR:$PORT"
if [[ -z $SESSIONS ]]; then
    export BENCH_DSTX2_TREE_SESSION_PER_FILE=1
    sessions=1 what="one session each"
else
    export BENCH_DSTX2_TREE_SESSION_PER_FILE=0
    sessions=$SESSIONS what="$SESSIONS sessions"
fi
# A first session outside the trace: the store's first-use costs are not counted.
if [[ ${DUPLICATE:-0} == 1 ]]; then cp "$OUT/small.list" "$OUT/warm.list"; else head -n 1 "$OUT/small.list" >"$OUT/warm.list"; fi
"$BUILD/bench/bench_dstx2_tree" backup "$node" "$DATA" "$OUT/warm.list" "$OUT/warm.catalog" 1 >/dev/null
if [[ ${TRACE:-1} == 1 ]]; then
    strace -f -y ${STRACE_OPTS:-} -o "$OUT/strace.txt" -e trace=fsync,fdatasync,openat,rename,renameat,renameat2 -p "$pid" \
        2>/dev/null &
    strace_pid=$!
    sleep 1
fi
start=$(date +%s.%N)
"$BUILD/bench/bench_dstx2_tree" backup "$node" "$DATA" "$OUT/small.list" "$OUT/small.catalog" "$sessions" >"$OUT/out"
end=$(date +%s.%N)
count=$(wc -l <"$OUT/small.list")
echo "$count files, $what: $(echo "$end - $start" | bc) s"
[[ ${TRACE:-1} == 1 ]] || exit 0
sleep 0.5
kill -INT "$strace_pid"
wait "$strace_pid" || true
# Renames count exchanges (renameat2) too.
# A call another thread interrupted shows twice ("<unfinished ...>", "<... resumed>"):
# only its first line counts.
awk -v n="$count" '/ (fsync|fdatasync)\(/ { s++ } / openat\(/ && !/ENOENT/ { o++ } / (rename|renameat2)\(/ && !/ENOENT/ { r++ }
    END { printf "  per file: %.2f fsyncs, %.2f opens, %.2f renames\n", s / n, o / n, r / n }' "$OUT/strace.txt"
echo "  fsyncs by file:"
grep -E ' (fsync|fdatasync)\(' "$OUT/strace.txt" | grep -o '([0-9]*<[^>]*>' | sed 's|^([0-9]*||' | sed 's|^<||; s|>$||; s|.*/store-[^/]*/||' |
    sort | uniq -c | sort -rn | head -n 15 | sed 's/^/  /'
echo "  renames by file:"
grep -E ' (rename|renameat2)\(' "$OUT/strace.txt" | grep -v ENOENT | grep -o '"[^"]*"' | sed -n '2~2p' |
    sed 's|.*/store-[^/]*/||; s|[0-9][0-9]*|N|g' | sort | uniq -c | sort -rn | head -n 8 | sed 's/^/  /'
