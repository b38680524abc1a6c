#!/usr/bin/env bash
# A real tree copied into a sorvelfs mount while the storage server's disk fails at random,
# as a user would meet a failing disk:
#
#   run-fault-probe.sh OUT_DIR [TREE]
#
# TREE (default /usr/include) is copied with cp -a into the mount while the storage server's
# file calls on its stores fail by FAULT_RULES (default: EIO on 1% of all of them; the rule
# text of the platform layer's TL_FAULTS_FILE); then the rules are cleared and:
#   - every file cp did not name in an error must equal the tree's (none may be missing);
#   - a second cp -a of the whole tree into the same mount must succeed and compare equal;
#   - the daemon must unmount and end cleanly.
# Prints the errors cp met by kind, the failures injected and the counts of each check;
# exits 1 when a check fails. OUT_DIR gets the services, the mount and the logs.
# FAULT_BUILD is the build directory (default build/ of this checkout), FAULT_ADDR the
# appliance's loopback address (default 127.0.77.5). Needs root (or FUSE rights) and
# /dev/fuse. Never part of the test suite.
set -euo pipefail
export LC_ALL=C

readonly SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
OUT=$(realpath -m "${1:?usage: run-fault-probe.sh OUT_DIR [TREE]}")
readonly OUT
readonly TREE=$(realpath "${2:-/usr/include}")
readonly BUILD=$(realpath "${FAULT_BUILD:-$SOURCE/build}")
readonly ADDR=${FAULT_ADDR:-127.0.77.5}
readonly RULES=${FAULT_RULES:-op=all,errno=EIO,path=*/store-ost*/*,prob=0.01,seed=7}
readonly LAUNCH=$SOURCE/tools/appliance/sorvel-appliance-launch.sh
# shellcheck source=probe-lib.sh
source "$(dirname "$0")/probe-lib.sh"

rm -rf "$OUT"
mkdir -p "$OUT/mnt" "$OUT/home"
readonly FAULTS=$OUT/faults
: >"$FAULTS"
# Only the storage server loads fault rules; it reads the file at every file call.
export TL_FAULTS_FILE=$FAULTS
probe_mount_start
unset TL_FAULTS_FILE
set_rules() {
    printf '%s\n' "$1" >"$FAULTS.next"
    mv "$FAULTS.next" "$FAULTS"
}
failed=0

set_rules "$RULES"
start=$(date +%s.%N)
cp -a "$TREE" "$mnt/c1" 2>"$OUT/cp1.err" && cp1=0 || cp1=$?
set_rules ""
printf 'copy under "%s": cp exit %d, %.1f s, %s failures injected\n' "$RULES" "$cp1" \
    "$(echo "$(date +%s.%N) - $start" | bc)" "$(cat "$FAULTS.injected" 2>/dev/null || echo 0)"
sed "s/'[^']*'//g" "$OUT/cp1.err" | sort | uniq -c | sort -rn | sed 's/^/  /'

# The names cp reported, relative to the tree.
grep -o "'$mnt/c1/[^']*'" "$OUT/cp1.err" | tr -d "'" | sed "s|^$mnt/c1/||" | sort -u >"$OUT/named.list" || true
(cd "$TREE" && find . -type f | sed 's|^\./||' | sort) >"$OUT/tree.list"
equal=0 differs=0 missing=0
while IFS= read -r name; do
    if [[ ! -e $mnt/c1/$name ]]; then
        missing=$((missing + 1))
        echo "missing without an error: $name" >>"$OUT/checks.out"
    elif cmp -s "$TREE/$name" "$mnt/c1/$name"; then
        equal=$((equal + 1))
    else
        differs=$((differs + 1))
        echo "differs without an error: $name" >>"$OUT/checks.out"
    fi
done < <(comm -23 "$OUT/tree.list" "$OUT/named.list")
echo "files cp named in errors: $(wc -l <"$OUT/named.list"); of the rest: $equal equal," \
    "$differs differ, $missing missing"
((differs == 0 && missing == 0)) || failed=1

start=$(date +%s.%N)
cp -a "$TREE" "$mnt/c2" 2>"$OUT/cp2.err" && cp2=0 || cp2=$?
diff -r -q "$TREE" "$mnt/c2" >"$OUT/diff2.out" 2>&1 && diff2=0 || diff2=$?
printf 'copy with the disk working again: cp exit %d, %.1f s, %d error lines, compare %s\n' "$cp2" \
    "$(echo "$(date +%s.%N) - $start" | bc)" "$(wc -l <"$OUT/cp2.err")" "$( ((diff2 == 0)) && echo equal || echo DIFFERS)"
((cp2 == 0 && diff2 == 0)) || failed=1

probe_unmount_daemon
echo "the daemon ended; its log: $OUT/home/kestovafs/log"
exit "$failed"
