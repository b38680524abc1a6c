# The daemon's time per FUSE request, from a trace of its threads (strace -f -tt -T -s 64, as
# run-mount-probe.sh STRACE=1 records it): for each kind of request the count and the mean
# time from the read of the request to the write of its reply, by thread (a libfuse worker
# answers what it read; a forget has no answer and is dropped at the thread's next read).
# With FILE=N it prints the N-th created file's timeline instead: every request, reply, send
# and poll on a socket (the MI connection is the socket polled with POLLPRI, 4132 bytes per
# request and 24 per acknowledgement; the others are storage connections) and every futex
# wait, from that file's create to the next create, with the offset from the create and the
# duration of each wait in microseconds.
#   awk -f fuse-timeline.awk [-v FILE=N] [-v FUSE_FD=5] strace-daemon.txt
BEGIN {
    if (FUSE_FD == "") FUSE_FD = 5
    split("1 LOOKUP 2 FORGET 3 GETATTR 4 SETATTR 5 READLINK 6 SYMLINK 8 MKNOD 9 MKDIR 10 UNLINK " \
          "11 RMDIR 12 RENAME 14 OPEN 15 READ 16 WRITE 17 STATFS 18 RELEASE 20 FSYNC 21 SETXATTR " \
          "22 GETXATTR 25 FLUSH 26 INIT 27 OPENDIR 28 READDIR 29 RELEASEDIR 35 CREATE 42 BATCH_FORGET", t, " ")
    for (i = 1; i in t; i += 2) opname[t[i]] = t[i + 1]
    for (i = 0; i < 256; i++) ord[sprintf("%c", i)] = i
}
# The first `n` bytes of a C-escaped string as numbers in b[1..n]; the count decoded.
function unescape(s, n,    i, k, c, v, d) {
    k = 0
    for (i = 1; i <= length(s) && k < n; i++) {
        c = substr(s, i, 1)
        if (c != "\\") { b[++k] = ord[c]; continue }
        c = substr(s, ++i, 1)
        if (c ~ /[0-7]/) {
            v = 0
            for (d = 0; d < 3 && c ~ /[0-7]/; d++) { v = v * 8 + c; c = substr(s, ++i, 1) }
            i--
            b[++k] = v
        } else {
            b[++k] = c == "n" ? 10 : c == "t" ? 9 : c == "v" ? 11 : c == "f" ? 12 : c == "r" ? 13 : ord[c]
        }
    }
    return k
}
function u32(at) { return b[at] + 256 * (b[at + 1] + 256 * (b[at + 2] + 256 * b[at + 3])) }
function seconds(stamp,    p) { split(stamp, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
function took(line) { return match(line, /<[0-9.]+>$/) ? substr(line, RSTART + 1, RLENGTH - 2) * 1e6 : 0 }
{
    tid = $1; now = seconds($2); rest = $0; sub(/^[0-9]+ +[^ ]+ /, "", rest)
    label = ""
    if (rest ~ "^read\\(" FUSE_FD ", \"" || (rest ~ /^<\.\.\. read resumed>"/ && reading[tid])) {
        s = rest; sub(/^[^"]*"/, "", s)
        got = unescape(s, 44)
        if (got >= 8) {
            op = u32(5); name = op in opname ? opname[op] : "op" op
            if (op == 4 && got >= 44) name = name sprintf(" valid %#x", u32(41))
            started[tid] = now; kind[tid] = name
            if (op == 35) { creates++; if (creates == FILE) { shown = 1; t0 = now } else if (shown) shown = 0 }
            label = "request " name
        }
    } else if (rest ~ "^read\\(" FUSE_FD ", ") {
        reading[tid] = 1
    } else if (rest ~ "^writev\\(" FUSE_FD ", " && tid in started) {
        d = (now - started[tid]) * 1e6
        count[kind[tid]]++; total[kind[tid]] += d
        label = "reply " kind[tid] sprintf(" after %.0f us", d)
        delete started[tid]
    } else if (rest ~ /^(sendmsg|sendto)\([0-9]+,/) {
        fd = rest; sub(/^[a-z]+\(/, "", fd); sub(/,.*/, "", fd)
        sent = rest; sub(/.*\) = /, "", sent); sub(/ .*/, "", sent)
        label = "send fd " fd (rest ~ /unfinished/ ? "" : " " sent " bytes")
    } else if (rest ~ /^poll\(\[\{fd=/) {
        fd = rest; sub(/^poll\(\[\{fd=/, "", fd); sub(/,.*/, "", fd); polled[tid] = fd
        if (rest !~ /unfinished/) label = sprintf("poll fd %s %.0f us", fd, took(rest))
    } else if (rest ~ /^<\.\.\. poll resumed>/) {
        label = sprintf("poll fd %s %.0f us", polled[tid], took(rest))
    } else if (rest ~ /^futex\(.*FUTEX_WAIT/ || rest ~ /^<\.\.\. futex resumed>/) {
        if (took(rest) > 0) label = sprintf("futex wait %.0f us", took(rest))
    }
    if (rest !~ /^<\.\.\. read resumed>/ && rest ~ "^read\\(" FUSE_FD ", \"") reading[tid] = 0
    if (rest ~ /^<\.\.\. read resumed>/) reading[tid] = 0
    if (FILE != "" && shown && label != "") printf "%8.0f us  thread %s  %s\n", (now - t0) * 1e6, tid, label
}
END {
    if (FILE != "") exit
    for (k in count) printf "%7.3f s  %7d requests  mean %8.1f us  %s\n", total[k] / 1e6, count[k], total[k] / count[k], k | "sort -n -r"
}
