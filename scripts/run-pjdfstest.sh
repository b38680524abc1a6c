#!/usr/bin/env bash
# Runs the POSIX file system checks of pjdfstest inside a sorvelfs mount and prints their
# counts. Not part of CI: it needs root, /dev/fuse, autoconf and automake, and takes minutes.
#
#   scripts/run-pjdfstest.sh [BUILD_DIR] [TEST_SUBDIR...]
#
# BUILD_DIR (default ./build) holds a built tree (storage server, emulator, sorvelfs). The
# test suite is built from ../shared/testdata/pjdfstest-85a8aea.tar.gz (PJDFSTEST_TARBALL
# overrides) in a temporary directory. TEST_SUBDIR names chosen groups ("rename", "link",
# ...); all by default. The whole prove output is kept in the work directory, whose path is
# printed; the lines printed last are the counts: test files, checks, and those not ok, per
# group. SORVEL_ADDR chooses the loopback address (default 127.0.77.2). The mount admits
# other users (allow_other): the checks change user to test permissions.
# PJDFSTEST_MI_TYPES=1 cuts the test files' loops over file types to the types MI makes
# (regular files, directories, symbolic links), so that what a refused FIFO, device or socket
# would hide in the rest of a test file is checked too; the counts then differ from a whole
# run's.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly ROOT=$PWD
readonly BUILD=$(realpath "${1:-build}")
shift || true
readonly GROUPS_WANTED=("$@")
TARBALL=${PJDFSTEST_TARBALL:-$ROOT/../shared/testdata/pjdfstest-85a8aea.tar.gz}
# A work tree one folder further down finds shared/ one level higher.
[[ -r $TARBALL || -n ${PJDFSTEST_TARBALL:-} ]] || TARBALL=$ROOT/../../shared/testdata/pjdfstest-85a8aea.tar.gz
readonly TARBALL
readonly ADDR=${SORVEL_ADDR:-127.0.77.2}
readonly LAUNCH=$ROOT/tools/appliance/sorvel-appliance-launch.sh
readonly MOUNT_WAIT_TENTHS=300
readonly PROVE_LIMIT_S=${PJDFSTEST_LIMIT_S:-3600}

[[ $(id -u) == 0 ]] || { echo "run-pjdfstest: pjdfstest must run as root" >&2; exit 2; }
[[ -r $TARBALL ]] || { echo "run-pjdfstest: no $TARBALL" >&2; exit 2; }
for tool in autoreconf automake prove fusermount; do
    command -v "$tool" >/dev/null || { echo "run-pjdfstest: $tool is missing (apt-get install autoconf automake perl fuse)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/sorvel-pjdfstest.XXXXXX")
readonly work mnt=$work/mnt services=$work/services
daemon_pid=""
launched=0

# True while the mount is listed (mountpoint(1) fails once the daemon is gone).
mounted() { awk -v m="$mnt" '$2 == m { found = 1 } END { exit !found }' /proc/mounts; }

cleanup() {
    local status=$? tenths=0
    set +e
    if mounted; then
        fusermount -u "$mnt" || fusermount -u -z "$mnt" || umount -l "$mnt"
    fi
    if [[ -n $daemon_pid ]]; then
        while kill -0 "$daemon_pid" 2>/dev/null && ((tenths < 100)); do
            sleep 0.1
            tenths=$((tenths + 1))
        done
        kill -0 "$daemon_pid" 2>/dev/null && kill -KILL "$daemon_pid"
        wait "$daemon_pid" 2>/dev/null
    fi
    mounted && { fusermount -u -z "$mnt" || umount -l "$mnt"; }
    ((launched)) && "$LAUNCH" stop "$services"
    echo "run-pjdfstest: logs in $work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Build the suite.
tar -xzf "$TARBALL" -C "$work"
readonly suite=$work/pjdfstest
if [[ ${PJDFSTEST_MI_TYPES:-0} == 1 ]]; then
    grep -rlE 'for type[0-9]* in' "$suite/tests" | xargs sed -i -E '/for type[0-9]* in/ s/ (fifo|block|char|socket)//g'
fi
(cd "$suite" && autoreconf -ifs && ./configure && make pjdfstest) >"$work/build.log" 2>&1 ||
    { tail -n 30 "$work/build.log" >&2; echo "run-pjdfstest: the suite did not build" >&2; exit 1; }

mkdir -p "$mnt" "$work/home"
launched=1
"$LAUNCH" start "$ADDR" "$services" --storage-server "$BUILD/tools/storage_server/storage_server" \
    --appliance "$BUILD/tools/appliance/sorvel-appliance"

XDG_DATA_HOME=$work/home XDG_CONFIG_HOME=$work/home "$BUILD/app/sorvelfs/sorvelfs" -f \
    -o credentials="$services/sorvelfs.creds" -o allow_other "$mnt" >"$work/sorvelfs.out" 2>&1 &
daemon_pid=$!
for ((tenths = 0; tenths < MOUNT_WAIT_TENTHS; tenths++)); do
    mountpoint -q "$mnt" && break
    kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/sorvelfs.out" >&2; echo "run-pjdfstest: sorvelfs ended" >&2; exit 1; }
    sleep 0.1
done
mountpoint -q "$mnt" || { echo "run-pjdfstest: sorvelfs did not mount $mnt" >&2; exit 1; }

targets=()
if ((${#GROUPS_WANTED[@]} == 0)); then
    targets=("$suite/tests")
else
    for group in "${GROUPS_WANTED[@]}"; do targets+=("$suite/tests/$group"); done
fi
mkdir -p "$mnt/pjdfstest"
set +e
(cd "$mnt/pjdfstest" && timeout "$PROVE_LIMIT_S" prove -rv "${targets[@]}") >"$work/prove.log" 2>&1
prove_status=$?
set -e
alive=yes
kill -0 "$daemon_pid" 2>/dev/null || alive=no
emulator_alive=yes
grep -q "^sorvel-appliance " "$services/pids" &&
    ! kill -0 "$(awk '$1 == "sorvel-appliance" { print $2 }' "$services/pids")" 2>/dev/null && emulator_alive=no

# Counts from the verbose output: each test file's lines "ok N" / "not ok N", grouped by
# the directory below tests/.
awk -v root="$suite/tests/" '
    index($0, root) == 1 && /\.t \.\./ {
        file = $1; sub(root, "", file)
        group = file; sub(/\/.*/, "", group)
        files[group]++; nfiles++; next
    }
    index($0, root) == 1 { group = "" ; next }
    group != "" && /^not ok [0-9]/ { bad[group]++; nbad++; checks[group]++; nchecks++; next }
    group != "" && /^ok [0-9]/ { checks[group]++; nchecks++; next }
    END {
        n = 0
        for (g in files) names[++n] = g
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (names[j] < names[i]) { t = names[i]; names[i] = names[j]; names[j] = t }
        printf "%-12s %6s %7s %7s\n", "group", "files", "checks", "not ok"
        for (i = 1; i <= n; i++) printf "%-12s %6d %7d %7d\n", names[i], files[names[i]], checks[names[i]], bad[names[i]]
        printf "%-12s %6d %7d %7d\n", "total", nfiles, nchecks, nbad
    }' "$work/prove.log"
# Why the checks fail: a special file (FIFO, device, socket) or a hard link refused (MI has no
# message for them), and what follows it in the same test file, which expected the object;
# a path longer than one MI payload carries, and what follows it; the rest, listed in
# other-failures.txt.
awk -v root="$suite/tests/" '
    index($0, root) == 1 && /\.t \.\./ { file = $1; refused = 0; too_long = 0; next }
    index($0, root) == 1 { file = ""; next }
    file == "" || !/^not ok [0-9]/ || /# TODO/ { next }
    /(mkfifo|mknod|bind|link) .*got EPERM/ { refused = 1; special++; next }
    refused { special++; next }
    too_long { long++; next }
    {
        for (i = 1; i <= NF; i++) if (length($i) > 3000) { long++; too_long = 1; next }
        other++; print file ": " $0 > "/dev/stderr"
    }
    END {
        printf "not ok: %d after a refused special file or hard link in the same test file, ", special
        printf "%d with a path longer than MI carries, %d other\n", long, other
    }' "$work/prove.log" 2>"$work/other-failures.txt"
grep -E "^(Files=|Result:)" "$work/prove.log" || true
echo "prove status $prove_status; sorvelfs alive: $alive; emulator alive: $emulator_alive"
