#!/bin/bash
# Where the storage server's session threads wait while storing small files: stores the
# first N files under 16 KiB of DATA_DIR (default 2000) in SESSIONS sessions at once
# (default 4, each one file after another) and prints the server threads' off-CPU time
# by the stack they waited in (the topmost frames that name the wait; DEPTH of them,
# default 5), the TOP (default 25) largest, with the count of waits.
#   run-offcpu-probe.sh DATA_DIR WORK_DIR [N]
# Needs build/bench/bench_dstx2_tree, the storage server, the appliance, perf (with
# tracepoints: root or perf_event_paranoid <= 1) and python3. Stacks are unwound from
# DWARF, so the run is about twice as slow as without the probe. Never part of the test
# suite.
set -euo pipefail
readonly SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
readonly DATA=${1:?usage: run-offcpu-probe.sh DATA_DIR WORK_DIR [N]}
readonly OUT=${2:?usage: run-offcpu-probe.sh DATA_DIR WORK_DIR [N]}
readonly N=${3:-2000}
readonly SESSIONS=${SESSIONS:-4}
readonly BUILD=${PROBE_BUILD:-$SOURCE/build}
readonly ADDR=${PROBE_ADDR:-127.0.78.41}
readonly DEPTH=${DEPTH:-5}
readonly TOP=${TOP:-25}
readonly LAUNCH=$SOURCE/tools/appliance/sorvel-appliance-launch.sh
rm -rf "$OUT"
mkdir -p "$OUT"
(cd "$DATA" && find . -type f -size -16k -size +0 | sort | sed -n "s|^\./||; 1,${N}p") >"$OUT/small.list"
services=$OUT/services
"$LAUNCH" start "$ADDR" "$services" --storage-server "$BUILD/tools/storage_server/storage_server" \
    --appliance "$BUILD/tools/appliance/sorvel-appliance" >/dev/null
trap '"$LAUNCH" stop "$services" >/dev/null' EXIT
pid=$(awk '$1 == "storage_server" { print $2 }' "$services/pids")
node="ost-no-encrypt/SHA-None:$(head -n 1 "$services/password")@$ADDR:1062"
export BENCH_DSTX2_TREE_SESSION_PER_FILE=0
# A first session outside the profile: the store's first-use costs are not counted.
head -n 1 "$OUT/small.list" >"$OUT/warm.list"
"$BUILD/bench/bench_dstx2_tree" backup "$node" "$DATA" "$OUT/warm.list" "$OUT/warm.catalog" 1 >/dev/null
# Switches out of the server's threads with their stacks; switches into any thread named
# as the server's threads are, system-wide and without stacks, for the time each wait ended.
perf record -q -e sched:sched_switch --call-graph dwarf,8192 -p "$pid" -o "$OUT/out.data" 2>"$OUT/perf.err" &
out_pid=$!
perf record -q -a -e sched:sched_switch -o "$OUT/in.data" \
    --filter 'next_comm == "server_thread" || next_comm == "stash_sync" || next_comm == "clu_queue_bg"' \
    2>>"$OUT/perf.err" &
in_pid=$!
sleep 1
start=$(date +%s.%N)
"$BUILD/bench/bench_dstx2_tree" backup "$node" "$DATA" "$OUT/small.list" "$OUT/small.catalog" "$SESSIONS" >"$OUT/out"
end=$(date +%s.%N)
kill -INT "$out_pid" "$in_pid"
wait "$out_pid" "$in_pid" || true
echo "$(wc -l <"$OUT/small.list") files, $SESSIONS sessions: $(echo "$end - $start" | bc) s (profiled)"
perf script -i "$OUT/in.data" -F time,trace >"$OUT/in.txt" 2>/dev/null
perf script -i "$OUT/out.data" -F comm,tid,time,trace,ip,sym >"$OUT/out.txt" 2>/dev/null
python3 - "$OUT" "$DEPTH" "$TOP" <<'EOF'
import bisect, collections, re, sys
out, depth, top = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ins = collections.defaultdict(list)
for line in open(out + '/in.txt'):
    m = re.match(r'\s*([\d.]+):\s.*next_pid=(\d+)', line)
    if m:
        ins[int(m.group(2))].append(float(m.group(1)))
# Frames that only say how a thread waits (locks, conditions, the sync seam), not where.
plumbing = re.compile(r'^(\(anonymous|__GI_|__pthread|___pthread|plat_|tl_mutex|condition_wait|mutex_shared_lock$|'
                      r'sync<|sync_shared|file_sync|lll_|__futex|__lll|poll_through|tl_socket_wait|_M_|std::|'
                      r'__invoke|operator|tl_mutex_hold|\[unknown\])')
waited, count = collections.Counter(), collections.Counter()
total = 0.0
def account(switch):
    global total
    if switch is None or switch[0] != 'server_thread' or switch[4].startswith('R'):
        return
    _, tid, at, frames, _ = switch
    times = ins.get(tid, [])
    i = bisect.bisect_right(times, at)
    if i == len(times):
        return
    key = ' < '.join([f for f in frames if not plumbing.match(f)][:depth])
    waited[key] += times[i] - at
    count[key] += 1
    total += times[i] - at
switch = None
for line in open(out + '/out.txt'):
    m = re.match(r'\s*(\S+)\s+(\d+)\s+([\d.]+):\s+prev_comm.*prev_state=(\S+)', line)
    if m:
        account(switch)
        switch = (m.group(1), int(m.group(2)), float(m.group(3)), [], m.group(4))
        continue
    m = re.match(r'\s+([0-9a-f]+)\s+(\S+)', line)
    if m and switch is not None and not m.group(1).startswith('ffffffff'):  # user frames only
        switch[3].append(m.group(2).split('+0x')[0])
account(switch)
print('  off-CPU time of the session threads: %.2f s; largest waits (s, waits, where):' % total)
for key, seconds in waited.most_common(top):
    print('  %7.3f %6d  %s' % (seconds, count[key], key))
EOF
