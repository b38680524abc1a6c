#!/usr/bin/env bash
# Installs what is needed, builds the project and runs the library's self-checks. Then the
# main job: a storage server and the appliance emulator on a loopback address (through their
# launcher), sorvelfs mounted on a temporary directory, the project's sources copied in
# twice, read back and compared, and what the store holds printed. Unmounts and stops what it
# started by PID, also when a step fails.
#
# SORVEL_ADDR chooses the loopback address (default 127.0.77.1; ports 1062 and 10002).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTL_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)"
./build/tools/tl_selfcheck

readonly ADDR=${SORVEL_ADDR:-127.0.77.1}
readonly LAUNCH=./tools/appliance/sorvel-appliance-launch.sh
readonly SAMPLE_DIRS=(app dstx inc lib lib_tellumar_c strathom tools XM scripts)
readonly MOUNT_WAIT_TENTHS=300

work=$(mktemp -d "${TMPDIR:-/tmp}/sorvel-main.XXXXXX")
readonly work mnt=$work/mnt services=$work/services
daemon_pid=""
launched=0

# True while something is mounted on $1, read from the mount table: a mount whose daemon died
# answers stat with ENOTCONN, which some versions of mountpoint(1) take for "not mounted".
mounted() {
    MOUNT_DIR=${1// /\\040} awk '$2 == ENVIRON["MOUNT_DIR"] { found = 1 } END { exit !found }' /proc/self/mounts
}

cleanup() {
    local status=$? tenths=0
    set +e
    if mounted "$mnt"; then
        # A mount whose daemon died still unmounts; one still busy is detached.
        fusermount -u "$mnt" 2>/dev/null || fusermount -uz "$mnt" 2>/dev/null || umount -l "$mnt"
        mounted "$mnt" && echo "run-main: could not unmount $mnt" >&2
    fi
    if [[ -n $daemon_pid ]]; then
        while kill -0 "$daemon_pid" 2>/dev/null && ((tenths < 100)); do
            sleep 0.1
            tenths=$((tenths + 1))
        done
        kill -0 "$daemon_pid" 2>/dev/null && kill -KILL "$daemon_pid"
        wait "$daemon_pid" 2>/dev/null
    fi
    ((launched)) && "$LAUNCH" stop "$services"
    if ((status != 0)); then
        echo "run-main: failed (status $status); logs kept in $work" >&2
    else
        rm -rf "$work"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$mnt" "$work/home" "$work/sample"
launched=1
"$LAUNCH" start "$ADDR" "$services" --storage-server ./build/tools/storage_server/storage_server \
    --appliance ./build/tools/appliance/sorvel-appliance

XDG_DATA_HOME=$work/home XDG_CONFIG_HOME=$work/home ./build/app/sorvelfs/sorvelfs -f \
    -o credentials="$services/sorvelfs.creds" "$mnt" >"$work/sorvelfs.out" 2>&1 &
daemon_pid=$!
for ((tenths = 0; tenths < MOUNT_WAIT_TENTHS; tenths++)); do
    mounted "$mnt" && break
    kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/sorvelfs.out" >&2; echo "run-main: sorvelfs ended" >&2; exit 1; }
    sleep 0.1
done
mounted "$mnt" || { echo "run-main: sorvelfs did not mount $mnt" >&2; exit 1; }
echo "sorvelfs mounted on $mnt"

cp -r "${SAMPLE_DIRS[@]}" "$work/sample/"
for copy in first second; do
    cp -r "$work/sample" "$mnt/$copy"
    echo "copied the sources in ($copy)"
done
for copy in first second; do
    diff -r "$work/sample" "$mnt/$copy" >/dev/null
    echo "read back and compared ($copy): identical"
done

fusermount -u "$mnt"
wait "$daemon_pid" || true
daemon_pid=""
"$LAUNCH" stop "$services"
launched=0

echo "What the store holds:"
./build/tools/appliance/sorvel-appliance --db "$services/appliance.db" --report |
    awk '{ key = $0; sub(/ [^ ]*$/, "", key); value[key] = $NF; print "  " $0 }
         END { if (value["unique bytes"] > 0)
                   printf "  deduplication ratio %.2f\n", value["input bytes"] / value["unique bytes"] }'
