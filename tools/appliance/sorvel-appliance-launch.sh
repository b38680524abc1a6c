#!/bin/bash
# Brings up an appliance on one loopback address: a storage server on ADDR:1062 over
# stores it creates in DIR (virtual servers "ost" and "ost-no-encrypt") and the MI
# emulator on ADDR:10002 with one user and one share, all under a password made for
# this run. Writes the daemon's credentials file. Stops what it started by PID.
#
#   sorvel-appliance-launch.sh start ADDR DIR [--storage-server PATH] [--appliance PATH]
#                                   [--quota BYTES] [--tls TLSDIR] [--hard-termination SECONDS]
#   sorvel-appliance-launch.sh stop DIR
#
# --quota limits the space the emulator grants (its --quota): writes past it get ENOSPC.
# --tls puts both links under TLS: TLSDIR/server holds the appliance's cacert.pem, cert.pem
# and key.pem (the MI service, which then refuses plain clients, and the "ost" virtual server,
# which then takes TLS-SHA256-AES256 connections only), TLSDIR/client the daemon's, named by tls_credentials in the credentials
# file. The certificates are the caller's; none is made here.
# --hard-termination sets how long the storage server gives a client in the middle of a
# request when it stops (10 s by default); the stop waits for the server that much longer.
#
# DIR (made when missing) receives, all of mode 0600:
#   password          the run's password (MI user and both virtual servers)
#   server.cfg        the storage server's configuration (holds the password)
#   sorvelfs.creds    username=, password=, storage_password=, remote=ADDR:SHARE for the
#                     daemon (both passwords are the run's)
#   pids              "storage_server PID" and "sorvel-appliance PID", one a line
# and the logs: storage_server.log and sorvel-appliance.log (the services' output) and
# strathom.log (what the storage server reports at Warning and above: a full or failing
# disk, damage found, connections cut).
#
# Exits 0 once both services accept connections; otherwise stops whatever it started,
# prints the cause and exits 1. Ports 10002 (MI) and 1062 (storage) are fixed: run
# one appliance per address.
set -u

readonly STORAGE_PORT=1062
readonly MI_PORT=10002
readonly USER_NAME=backup
readonly SHARE=share1
readonly START_WAIT_TENTHS=200  # 20 s for each service to come up
readonly STOP_WAIT_TENTHS=100   # 10 s for each process to end before SIGKILL
# The storage server ends idle clients at once on a soft stop but gives one in the middle
# of a request its HardTerminationTimeout, then closes its stores: it is waited for 20 s
# longer than that, since a kill would leave the stores to be repaired at the next start.
readonly DEFAULT_HARD_TERMINATION_S=10
readonly STORAGE_STOP_SPARE_S=20
# The daemon holds a storage connection for every file open in the mount (and up to three
# more while one is read ahead): a program that keeps a few dozen files open (git with its
# packs) would meet the server's default of 16 clients, and each further open would wait
# for a free connection for minutes. The appliance's server takes the most it can.
readonly MAX_CLIENTS=1500

usage() {
    echo "usage: $0 start ADDR DIR [--storage-server PATH] [--appliance PATH] [--quota BYTES] [--tls TLSDIR]" \
        "[--hard-termination SECONDS]" >&2
    echo "       $0 stop DIR" >&2
    exit 2
}

fail() {
    echo "sorvel-appliance-launch: $*" >&2
    exit 1
}

# True while process $1 runs the program named $2 (a reused PID is not ours).
is_ours() {
    local pid=$1 name=$2 command
    # Read once, quietly: the process may end between a test and the read.
    command=$( (tr '\0' '\n' </proc/"$pid"/cmdline) 2>/dev/null | head -n 1)
    [[ -n "$command" ]] || return 1
    [[ "${command##*/}" == "$name" ]]
}

# Ends process $1 (program $2) with signal $3, waiting for it up to $4 tenths of a
# second; SIGKILL after the wait.
end_process() {
    local pid=$1 name=$2 signal=$3 limit=$4 tenths=0
    is_ours "$pid" "$name" || return 0
    kill -s "$signal" "$pid" 2>/dev/null
    while is_ours "$pid" "$name" && ((tenths < limit)); do
        sleep 0.1
        tenths=$((tenths + 1))
    done
    if is_ours "$pid" "$name"; then
        echo "sorvel-appliance-launch: $name ($pid) did not end; killing it" >&2
        kill -s KILL "$pid" 2>/dev/null
        while is_ours "$pid" "$name"; do sleep 0.1; done
    fi
    return 0
}

stop() {
    local dir=$1 name pid hard
    [[ -f "$dir/pids" ]] || return 0
    hard=$(sed -n 's/^HardTerminationTimeout //p' "$dir/server.cfg" 2>/dev/null)
    [[ "$hard" =~ ^[0-9]+$ ]] || hard=$DEFAULT_HARD_TERMINATION_S
    # The last started is stopped first. The storage server ends softly (its stores
    # are closed and saved).
    tac "$dir/pids" | while read -r name pid; do
        case "$name" in
            storage_server) end_process "$pid" "$name" INT $(((hard + STORAGE_STOP_SPARE_S) * 10)) ;;
            sorvel-appliance) end_process "$pid" "$name" TERM "$STOP_WAIT_TENTHS" ;;
        esac
    done
    rm -f "$dir/pids"
}

# True once a TCP socket listens on $1:$2 (or on every address at port $2). Read from the
# kernel's table, not by connecting: the storage server logs a connection that ends before
# logging in.
listens() {
    local a b c d port
    IFS=. read -r a b c d <<<"$1"
    port=$(printf '%04X' "$2")
    awk -v one="$(printf '%02X%02X%02X%02X' "$d" "$c" "$b" "$a"):$port" -v any="00000000:$port" \
        '$4 == "0A" && ($2 == one || $2 == any) { found = 1 } END { exit !found }' /proc/net/tcp
}

# Waits until process $1 listens on $2:$3; false when it ends first or the wait runs out.
wait_listening() {
    local pid=$1 addr=$2 port=$3 tenths=0
    while ((tenths < START_WAIT_TENTHS)); do
        kill -0 "$pid" 2>/dev/null || return 1
        listens "$addr" "$port" && return 0
        sleep 0.1
        tenths=$((tenths + 1))
    done
    return 1
}

# Starts service $1 (logging to DIR/$1.log, recorded in DIR/pids) from the command
# after the fifth argument and waits until it listens on $3:$4; when it does not,
# stops everything started so far and fails naming it $5.
launch() {
    local name=$1 dir=$2 addr=$3 port=$4 label=$5
    shift 5
    # In a session of its own, so that it outlives this script and a terminal's
    # signals do not reach it.
    setsid "$@" </dev/null >"$dir/$name.log" 2>&1 &
    local pid=$!
    echo "$name $pid" >>"$dir/pids"
    if ! wait_listening "$pid" "$addr" "$port"; then
        stop "$dir"
        cat "$dir/$name.log" >&2
        fail "$label did not come up on $addr:$port"
    fi
}

start() {
    local addr=$1 dir=$2 storage_server=$3 appliance=$4 quota=$5 tls=$6 hard=$7
    local quota_args=() tls_args=() ost_security
    [[ "$hard" =~ ^[0-9]+$ ]] || fail "--hard-termination takes a number of seconds: $hard"
    if [[ -n "$quota" ]]; then
        [[ "$quota" =~ ^[0-9]+$ ]] || fail "--quota takes a number of bytes: $quota"
        quota_args=(--quota "$quota")
    fi
    if [[ -n "$tls" ]]; then
        tls=$(cd "$tls" 2>/dev/null && pwd) || fail "no TLS directory $6"
        for side in server client; do
            for file in cacert.pem cert.pem key.pem; do
                [[ -r "$tls/$side/$file" ]] || fail "--tls: $tls/$side/$file is missing"
            done
        done
        # The storage server's configuration separates the three paths with ':'.
        [[ "$tls" != *:* ]] || fail "--tls: the directory's path may not hold ':': $tls"
        tls_args=(--tls "$tls/server" --tls-required)
    fi
    [[ "$addr" =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || fail "ADDR must be a 127.x.y.z address: $addr"
    command -v "$storage_server" >/dev/null || fail "no storage server program: $storage_server"
    command -v "$appliance" >/dev/null || fail "no emulator program: $appliance"
    mkdir -p "$dir" || fail "cannot make $dir"
    dir=$(cd "$dir" && pwd)
    [[ -f "$dir/pids" ]] && fail "an appliance already runs from $dir (stop it first)"
    for port in $STORAGE_PORT $MI_PORT; do
        listens "$addr" "$port" && fail "$addr:$port is already in use"
    done
    umask 077

    # A password of this run only: 32 hexadecimal digits from the kernel's generator.
    local password
    password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
    [[ ${#password} -eq 32 ]] || fail "cannot make a password"
    printf '%s\n' "$password" >"$dir/password"
    if [[ -n "$tls" ]]; then
        ost_security="TLS-SHA256-AES256:$tls/server/cacert.pem:$tls/server/cert.pem:$tls/server/key.pem"
    else
        ost_security="SHA256-AES256:$password"
    fi

    cat >"$dir/server.cfg" <<EOF
=====(BeginStrathomServerConfigV1)=====
-----(BeginMasterServer)-----
Arguments None
ListenIP $addr
ServerIP *
ClientIP *
Port $STORAGE_PORT
MaxClients $MAX_CLIENTS
MemoryLimit None
ServerDir $dir/
LogFile $dir/strathom.log
LogFileSeverity Warning
PIDFile $dir/storage_server.pid
User *
Group *
TimeoutMillisecs 30000
NeedsSuper No
AdminEmail root@localhost
HardTerminationTimeout $hard
LogStreamSeverity Silence
-----(EndMasterServer)-----
-----(BeginDefaultSettings)-----
Enabled Yes
ServerIP *
ClientIP *
Security None
Compression None
SQRootDir $dir/store/
User *
Group *
TimeoutMillisecs 30000
AdminEmail root@localhost
FileWriteRoot $dir/files/
Domain None
DomainAlias None
-----(EndDefaultSettings)-----
-----(BeginVirtualServer)-----
ID ost
Desc Encrypted storage of the appliance
Security $ost_security
SQRootDir $dir/store-ost/
-----(EndVirtualServer)-----
-----(BeginVirtualServer)-----
ID ost-no-encrypt
Desc Unencrypted storage of the appliance
Security SHA-None:$password
SQRootDir $dir/store-ost-no-encrypt/
-----(EndVirtualServer)-----
=====(EndStrathomServerConfigV1)=====
EOF
    printf 'username=%s\npassword=%s\nstorage_password=%s\nremote=%s:%s\n' "$USER_NAME" "$password" "$password" \
        "$addr" "$SHARE" >"$dir/sorvelfs.creds"
    [[ -z "$tls" ]] || printf 'tls_credentials=%s\n' "$tls/client" >>"$dir/sorvelfs.creds"
    : >"$dir/pids"

    launch storage_server "$dir" "$addr" $STORAGE_PORT "the storage server" \
        "$storage_server" -c "$dir/server.cfg" --create
    launch sorvel-appliance "$dir" "$addr" $MI_PORT "the emulator" \
        "$appliance" --addr "$addr" --db "$dir/appliance.db" --user "$USER_NAME" --password-file "$dir/password" \
        --share "$SHARE" "${quota_args[@]}" "${tls_args[@]}"
    echo "Appliance on $addr: storage port $STORAGE_PORT (ost, ost-no-encrypt), MI port $MI_PORT" \
        "(user $USER_NAME, share $SHARE${tls:+, TLS}); credentials in $dir/sorvelfs.creds"
}

[[ $# -ge 1 ]] || usage
case "$1" in
    start)
        [[ $# -ge 3 ]] || usage
        addr=$2 dir=$3
        storage_server=storage_server appliance=sorvel-appliance quota= tls= hard=$DEFAULT_HARD_TERMINATION_S
        shift 3
        while [[ $# -gt 0 ]]; do
            [[ $# -ge 2 ]] || usage
            case "$1" in
                --storage-server) storage_server=$2 ;;
                --appliance) appliance=$2 ;;
                --quota) quota=$2 ;;
                --tls) tls=$2 ;;
                --hard-termination) hard=$2 ;;
                *) usage ;;
            esac
            shift 2
        done
        start "$addr" "$dir" "$storage_server" "$appliance" "$quota" "$tls" "$hard"
        ;;
    stop)
        [[ $# -eq 2 ]] || usage
        [[ -d "$2" ]] || fail "no directory $2"
        stop "$2"
        ;;
    *) usage ;;
esac
