# Sourced by the benchmark scripts that run this system beside restic and borg
# (bench/tree/run-tree-bench.sh, bench/stream/run-stream-bench.sh). The sourcing script
# sets SOURCE (the checkout), CORES (the cores everything runs on) and RESULTS (the
# results file) before it calls these.

# The data set maker: the file the variable named $1 holds when set, else
# make-dataset.sh in a shared/bench/ folder one or two folders above the checkout. $2
# names the calling script in the error.
find_make_dataset() {
    local variable=$1 script=$2 candidate
    for candidate in "${!variable:-}" "$SOURCE/../shared/bench/make-dataset.sh" \
        "$SOURCE/../../shared/bench/make-dataset.sh"; do
        [[ -n $candidate && -f $candidate ]] && { echo "$candidate"; return 0; }
    done
    echo "$script: no make-dataset.sh (set $variable)" >&2
    return 1
}

# restic and borg from Debian, when missing.
install_peers() {
    local missing=()
    command -v restic >/dev/null || missing+=(restic)
    command -v borg >/dev/null || missing+=(borgbackup)
    ((${#missing[@]} == 0)) && return 0
    local sudo=()
    ((EUID == 0)) || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

on_cores() { taskset -c "$CORES" "$@"; }
now() { date +%s.%N; }
record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$RESULTS"; }
bytes_on_disk() { du -sB1 "$@" 2>/dev/null | awk '{ t += $1 } END { printf "%.0f\n", t }'; }
# Runs the rest of the line on the benchmark's cores; records its seconds as step $3.
timed() {
    local round=$1 contender=$2 step=$3 start
    shift 3
    start=$(now)
    on_cores "$@"
    record "$round" "$contender" "$step" "$(echo "$(now) - $start" | bc)"
}
