#!/usr/bin/env bash
# Copies real trees into a sorvelfs mount with cp -a and back out, compares what came back
# with the source (contents with diff -r, then type, mode, owner, size and modification time
# of every name), and times the same trees copied with cp -a to a local directory and backed
# up by restic, in the same run and on the same disk:
#
#   run-cp-roundtrip.sh WORK_DIR [SOURCE_DIR...]
#
# SOURCE_DIRs default to /usr/share/doc /usr/include /usr/lib/gcc (about 500 MB on a Debian
# build machine). WORK_DIR (made, and emptied of what this script puts there) receives the
# local copy, the restic repository, the appliance's stores, the mount and the copy out.
# The sources are read once first so that every contender finds them in the page cache. The
# local copy is timed twice: into the page cache, and with the sync that puts it on disk.
# Prints, per step, seconds, MB/s and files/s (MB of 10^6 bytes of regular files; files are
# all names: files, directories and symbolic links). ROUNDTRIP_ADDR is the loopback address
# of the appliance (default 127.0.77.3); ROUNDTRIP_BUILD the build directory (default build/
# of this checkout). Needs root, /dev/fuse and restic. Never part of the test suite.
set -euo pipefail
export LC_ALL=C

readonly SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
readonly WORK=${1:?usage: run-cp-roundtrip.sh WORK_DIR [SOURCE_DIR...]}
shift
SOURCES=("$@")
((${#SOURCES[@]} > 0)) || SOURCES=(/usr/share/doc /usr/include /usr/lib/gcc)
readonly BUILD=$(realpath "${ROUNDTRIP_BUILD:-$SOURCE/build}")
readonly ADDR=${ROUNDTRIP_ADDR:-127.0.77.3}
readonly LAUNCH=$SOURCE/tools/appliance/sorvel-appliance-launch.sh
readonly MNT=$WORK/mnt SERVICES=$WORK/services

command -v restic >/dev/null || { echo "run-cp-roundtrip: restic is missing" >&2; exit 2; }
mkdir -p "$WORK"
rm -rf "$WORK/local" "$WORK/out" "$WORK/restic" "$SERVICES" "$WORK/home"
mkdir -p "$WORK/local" "$WORK/out" "$MNT" "$WORK/home"

daemon_pid=""
launched=0
mounted() { awk -v m="$MNT" '$2 == m { found = 1 } END { exit !found }' /proc/mounts; }
cleanup() {
    local status=$?
    set +e
    mounted && { fusermount -u "$MNT" || fusermount -u -z "$MNT"; }
    if [[ -n $daemon_pid ]]; then
        for ((tenths = 0; tenths < 100; tenths++)); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$daemon_pid" 2>/dev/null && kill -KILL "$daemon_pid"
        wait "$daemon_pid" 2>/dev/null
    fi
    ((launched)) && "$LAUNCH" stop "$SERVICES" >/dev/null
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bytes=$(find "${SOURCES[@]}" -type f -printf '%s\n' | awk '{ n += $1 } END { print n }')
names=$(find "${SOURCES[@]}" | wc -l)
echo "sources: ${SOURCES[*]}: $names names, $bytes bytes of regular files"
tar -cf /dev/null "${SOURCES[@]}" 2>/dev/null || true
find "${SOURCES[@]}" -type f -exec cat {} + >/dev/null

# Seconds of a command, its output in WORK/LABEL.log.
timed() {
    local label=$1 start end
    shift
    sync
    start=$(date +%s.%N)
    "$@" >"$WORK/$label.log" 2>&1 || { tail -n 20 "$WORK/$label.log" >&2; echo "run-cp-roundtrip: $label failed" >&2; exit 1; }
    end=$(date +%s.%N)
    awk -v l="$label" -v s="$start" -v e="$end" -v b="$bytes" -v n="$names" \
        'BEGIN { t = e - s; printf "%-22s %8.1f s %8.1f MB/s %8.0f files/s\n", l, t, b / t / 1e6, n / t }'
}

# What cp -a keeps, name by name, relative to each tree's root.
listing() {
    local root=$1
    (cd "$root" && find . -printf '%y %m %U %G %s %TY-%Tm-%Td+%TT %p\n' | awk '$1 != "f" && $1 != "l" { $5 = "-" } { print }' | sort -k7)
}

timed cp-a-local cp -a "${SOURCES[@]}" "$WORK/local/"
rm -rf "$WORK/local"
mkdir -p "$WORK/local"
# The mount's stores are on disk when cp's close returns: the local copy once more, to disk.
timed cp-a-local-synced bash -c 'cp -a "$@" && sync' cp "${SOURCES[@]}" "$WORK/local/"
export RESTIC_PASSWORD=roundtrip-password RESTIC_REPOSITORY=$WORK/restic RESTIC_CACHE_DIR=$WORK/restic-cache
restic init >"$WORK/restic-init.log" 2>&1
timed restic-backup restic backup "${SOURCES[@]}"

launched=1
"$LAUNCH" start "$ADDR" "$SERVICES" --storage-server "$BUILD/tools/storage_server/storage_server" \
    --appliance "$BUILD/tools/appliance/sorvel-appliance" >/dev/null
XDG_DATA_HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home "$BUILD/app/sorvelfs/sorvelfs" -f \
    -o credentials="$SERVICES/sorvelfs.creds" "$MNT" >"$WORK/sorvelfs.out" 2>&1 &
daemon_pid=$!
for ((tenths = 0; tenths < 300; tenths++)); do mountpoint -q "$MNT" && break; sleep 0.1; done
mountpoint -q "$MNT" || { cat "$WORK/sorvelfs.out" >&2; exit 1; }

timed cp-a-into-mount cp -a "${SOURCES[@]}" "$MNT/"
timed cp-a-out-of-mount cp -a "$MNT/." "$WORK/out/"

status=0
for src in "${SOURCES[@]}"; do
    name=$(basename "$src")
    diff -r --no-dereference "$src" "$WORK/out/$name" >"$WORK/diff-$name.txt" 2>&1 ||
        { status=1; echo "contents differ under $name: $(wc -l <"$WORK/diff-$name.txt") lines in $WORK/diff-$name.txt"; }
    listing "$src" >"$WORK/source-$name.lst"
    listing "$WORK/out/$name" >"$WORK/out-$name.lst"
    cmp -s "$WORK/source-$name.lst" "$WORK/out-$name.lst" ||
        { status=1; echo "attributes differ under $name: diff $WORK/source-$name.lst $WORK/out-$name.lst"; }
done
((status == 0)) && echo "compared: contents and attributes the same"
exit "$status"
