# Shared by the mount probes (sourced, not run): the services and the daemon they mount,
# and the emulator's request counts.

# probe_mount_start: starts a storage server and the emulator on $ADDR and mounts $BUILD's
# daemon on $OUT/mnt (needs OUT, BUILD, ADDR, LAUNCH; $OUT/mnt and $OUT/home made). Sets
# services, mnt, daemon_pid, server_pid and emulator_pid, and an EXIT trap that unmounts
# and stops what it started. PROBE_APPLIANCE runs another program as the emulator (a wrapper
# that execs it, say); the launcher then does not know it as the emulator, and the trap
# ends it by its process number.
probe_mount_start() {
    services=$OUT/services mnt=$OUT/mnt daemon_pid=""
    trap probe_mount_stop EXIT
    "$LAUNCH" start "$ADDR" "$services" --storage-server "$BUILD/tools/storage_server/storage_server" \
        --appliance "${PROBE_APPLIANCE:-$BUILD/tools/appliance/sorvel-appliance}" >/dev/null
    probe_mount_daemon "$BUILD"
    server_pid=$(awk '$1 == "storage_server" { print $2 }' "$services/pids")
    emulator_pid=$(awk '$1 == "sorvel-appliance" { print $2 }' "$services/pids")
}

# probe_mount_daemon BUILD: mounts BUILD's daemon on $mnt over the running services (after
# probe_mount_start, or probe_unmount_daemon); sets daemon_pid. PROBE_SETTINGS, when set, is
# the daemon's plug-in configuration (KEY=VALUE lines; a daemon that does not know a key
# logs it and goes on).
probe_mount_daemon() {
    if [[ -n ${PROBE_SETTINGS:-} ]]; then
        mkdir -p "$OUT/home/kestovafs"
        printf '%s\n' "$PROBE_SETTINGS" >"$OUT/home/kestovafs/ZENTAVOPlugin.conf"
    fi
    XDG_DATA_HOME=$OUT/home XDG_CONFIG_HOME=$OUT/home "$1/app/sorvelfs/sorvelfs" -f \
        -o credentials="$services/sorvelfs.creds" "$mnt" >>"$OUT/sorvelfs.out" 2>&1 &
    daemon_pid=$!
    for ((i = 0; i < 300; i++)); do
        probe_mounted "$mnt" && return 0
        sleep 0.1
    done
    echo "probe: $1's daemon did not mount $mnt" >&2
    return 1
}

# probe_unmount_daemon: unmounts $mnt and waits for its daemon; the services stay.
probe_unmount_daemon() {
    if probe_mounted "$mnt"; then
        fusermount -u "$mnt" 2>/dev/null || fusermount -uz "$mnt"
    fi
    [[ -z $daemon_pid ]] || wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=""
}

probe_mount_stop() {
    set +e
    probe_unmount_daemon
    "$LAUNCH" stop "$services" >/dev/null
    if [[ -n ${PROBE_APPLIANCE:-} && -n ${emulator_pid:-} ]] && kill -TERM "$emulator_pid" 2>/dev/null; then
        for ((i = 0; i < 100; i++)); do
            kill -0 "$emulator_pid" 2>/dev/null || return 0
            sleep 0.1
        done
        kill -KILL "$emulator_pid" 2>/dev/null
    fi
}

probe_mounted() { awk -v m="$1" '$2 == m { f = 1 } END { exit !f }' /proc/self/mounts; }

# probe_mi_counts FILES FIRST SECOND: the MI requests between two of the emulator's
# cumulative prints ("served" lines of its log), by message, in all and per file; the
# total also goes to standard error as "total N".
probe_mi_counts() {
    awk -v n="$1" -v f="$2" '
        BEGIN {
            split("0x20000039 CHECK_SPACE 0x2000003a MKDIR 0x2000003b RMDIR 0x2000003c UNLINK 0x2000003d RENAME " \
                  "0x2000003e STAT 0x2000003f SET_ATTR 0x20000040 OPEN_DIR 0x20000041 CLOSE_DIR 0x20000042 READ_DIR " \
                  "0x20000043 TRUNCATE 0x20000044 FSYNC 0x20000045 OPEN_FILE_V2 0x20000046 SYMLINK 0x20000047 READLINK " \
                  "0x20000048 STATFS 0x20000037 CLOSE_FILE 0x2000001c SET_EXTENT 0x20000033 SET_EXTENT_2 " \
                  "0x20000035 SET_EXTENT_3 0x2000001d GET_EXTENT 0x2000001e HOLD_TAG 0x2000001f DROP_TAG", t, " ")
            for (i = 1; i in t; i += 2) name[t[i]] = t[i + 1]
            m = split(f, lines, "\n")
            for (i = 1; i <= m; i++) { split(lines[i], w, " "); was[w[3]] = w[4] }
        }
        { id = $3; d = $4 - was[id]; if (d > 0) { total += d; printf "  %-14s %8d  %5.2f per file\n", (id in name ? name[id] : id), d, d / n } }
        END { printf "  %-14s %8d  %5.2f per file\n", "all", total, total / n; print "total " total > "/dev/stderr" }' \
        <<<"$3"
}
