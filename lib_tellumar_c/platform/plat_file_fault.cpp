/*
 * Decides whether a file call should fail artificially, from a small table of rules. Rules enter
 * the table through the API, through text in TL_FAULTS, or through a control file that is looked
 * at again on each check once it is set up. plat_file_fault_check walks the table in slot order,
 * and the first rule that fires sets errno and ends the walk. One mutex guards the table, the
 * random state and the control file, while an atomic count of armed rules lets a process without
 * rules skip the mutex. Functions ending in _locked, and the other helpers that touch this state,
 * expect the mutex to be held.
 */
#include "platform/plat_file_fault.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One slot of the table. An id of 0 marks it free, so lookups by id must refuse 0, and the other
// fields of a freed slot are stale until add_locked resets them.
struct rule_t {
    uint32_t id = 0;  // 0: free
    bool from_file = false;
    uint32_t ops = 0;
    int error = 0;
    std::string path;
    bool glob = false;
    uint32_t after = 0;
    uint32_t count = 0;
    uint64_t threshold = 0;  // a draw below it fails; UINT64_MAX: always
    uint32_t partial = 0;
    // Counts the matching calls that reached this rule, also those it let pass; a call failed by
    // an earlier slot is not counted here.
    uint64_t seen = 0;
    // Counts the failures injected, which is what `count` limits.
    uint64_t hits = 0;
};

// The polled control file: `last` is its status when it was last loaded, and `count_fd` stays open
// once report_total has opened it.
struct control_t {
    std::string path;
    struct stat last {};
    bool present = false;
    int count_fd = -1;
};

std::mutex g_mutex;
rule_t g_table[PLAT_FILE_FAULT_MAX];
uint32_t g_next_id = 1;
// The state advances by one step per draw, so the same seed and the same order of draws give the
// same failures.
uint64_t g_random = 0x9E3779B97F4A7C15ull;
control_t *g_control = nullptr;
// Rules in the table plus one while a control file is polled: 0 keeps every call on
// the fast path.
std::atomic<uint32_t> g_armed{0};
std::atomic<uint64_t> g_total{0};

// Indexed by plat_file_op, so the order must follow the enum.
const char *const kOpNames[PLAT_FILE_OP_COUNT] = {"open",  "read",  "write",  "seek",  "length",
                                                  "truncate", "sync", "lock", "close", "stat",
                                                  "rename", "mkdir", "remove", "volume"};

const struct {
    const char *name;
    int value;
} kErrors[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EROFS", EROFS},   {"EDQUOT", EDQUOT},
               {"EACCES", EACCES}, {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EBADF", EBADF},
               {"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EFBIG", EFBIG}};

uint64_t next_random() {
    // splitmix64 under the mutex.
    uint64_t z = (g_random += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Returns the new rule's id, or 0 when the fault names no operation or every slot is taken. The
// path is copied, so the caller's string may go away afterwards.
uint32_t add_locked(const plat_file_fault_t &fault, bool from_file) {
    if (fault.ops == 0)
        return 0;
    // The lowest free slot is taken, so a rule added after a removal may be tried before older
    // ones.
    for (rule_t &rule : g_table) {
        if (rule.id != 0)
            continue;
        rule = rule_t{};
        rule.id = g_next_id++;
        rule.from_file = from_file;
        rule.ops = fault.ops;
        rule.error = fault.error;
        rule.path = fault.path != nullptr ? fault.path : "";
        rule.glob = rule.path.find_first_of("*?[") != std::string::npos;
        rule.after = fault.after;
        rule.count = fault.count;
        const double p = fault.probability;
        // Scales the chance to the 64-bit range of next_random: 0.5 gives 2^63, which about half
        // the draws fall below. A chance of 0 or less, as when the field is left unset, means the
        // rule fires without a draw.
        rule.threshold = p <= 0.0 || p >= 1.0 ? UINT64_MAX : static_cast<uint64_t>(p * 18446744073709551615.0);
        rule.partial = fault.partial;
        g_armed.fetch_add(1, std::memory_order_relaxed);
        return rule.id;
    }
    return 0;
}

void free_locked(rule_t &rule) {
    rule.id = 0;
    g_armed.fetch_sub(1, std::memory_order_relaxed);
}

bool parse_number(const std::string &text, uint64_t *out) {
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts prefixes: "0x10" is 16 and "010" is 8.
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0')
        return false;
    *out = value;
    return true;
}

// One rule's fields; false at a bad one (`*bad` set into `text`).
bool parse_rule(const char *text, const char *end, std::vector<plat_file_fault_t> &rules,
                std::vector<std::string> &paths, const char **bad) {
    // Without an errno field the rule fails with EIO. The path goes into `paths` at the same index
    // as the rule, since fault.path is a bare pointer and the local string dies on return.
    plat_file_fault_t fault{};
    fault.error = EIO;
    std::string path;
    bool any = false;
    const char *p = text;
    while (p < end) {
        const char *field_end = p;
        while (field_end < end && *field_end != ',')
            ++field_end;
        std::string field(p, field_end);
        const char *field_start = p;
        p = field_end < end ? field_end + 1 : end;
        while (!field.empty() && (field.front() == ' ' || field.front() == '\t'))
            field.erase(field.begin());
        while (!field.empty() && (field.back() == ' ' || field.back() == '\t' || field.back() == '\r'))
            field.pop_back();
        if (field.empty())
            continue;
        const size_t equals = field.find('=');
        *bad = field_start;
        if (equals == std::string::npos)
            return false;
        const std::string key = field.substr(0, equals), value = field.substr(equals + 1);
        uint64_t number = 0;
        if (key == "op") {
            size_t from = 0;
            // Splits names at '|' and gathers them as bits: "read|write" sets bits 1 and 2, giving
            // 0x6.
            for (;;) {
                const size_t bar = value.find('|', from);
                const std::string name = value.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
                bool known = name == "all";
                if (known)
                    fault.ops = (1u << PLAT_FILE_OP_COUNT) - 1;
                for (uint32_t op = 0; op < PLAT_FILE_OP_COUNT && !known; ++op)
                    if (name == kOpNames[op]) {
                        fault.ops |= 1u << op;
                        known = true;
                    }
                if (!known)
                    return false;
                if (bar == std::string::npos)
                    break;
                from = bar + 1;
            }
        } else if (key == "errno") {
            bool known = false;
            for (const auto &e : kErrors)
                if (value == e.name) {
                    fault.error = e.value;
                    known = true;
                }
            if (!known) {
                if (!parse_number(value, &number) || number == 0 || number > 4095)
                    return false;
                fault.error = static_cast<int>(number);
            }
        } else if (key == "path") {
            path = value;
        } else if (key == "after" || key == "count" || key == "partial") {
            if (!parse_number(value, &number) || number > UINT32_MAX)
                return false;
            (key == "after" ? fault.after : key == "count" ? fault.count : fault.partial) =
                static_cast<uint32_t>(number);
        } else if (key == "prob") {
            char *stop = nullptr;
            const double chance = std::strtod(value.c_str(), &stop);
            // Written as a negated range so that NaN, which strtod accepts, is refused too.
            if (value.empty() || *stop != '\0' || !(chance > 0.0 && chance <= 1.0))
                return false;
            fault.probability = chance;
        } else if (key == "seed") {
            if (!parse_number(value, &number))
                return false;
            // Takes effect at once and skips `any`, so a segment holding just "seed=7" is valid
            // and adds no rule.
            g_random = number;
            continue;
        } else {
            return false;
        }
        any = true;
    }
    // A rule must name its operations; the whole rule is reported, as no single field is at fault.
    if (any && fault.ops == 0) {
        *bad = text;
        return false;
    }
    if (any) {
        rules.push_back(fault);
        paths.push_back(path);
    }
    return true;
}

// Rules are separated by ';' or a newline, and a segment starting with '#' is skipped up to the
// next separator. All text is parsed before the first rule is added, so a syntax error leaves the
// table as it was.
bool add_text_locked(const char *text, const char **bad, bool from_file) {
    std::vector<plat_file_fault_t> rules;
    std::vector<std::string> paths;
    const char *p = text;
    while (*p != '\0') {
        const char *end = p;
        while (*end != '\0' && *end != ';' && *end != '\n')
            ++end;
        const char *first = p;
        while (first < end && (*first == ' ' || *first == '\t'))
            ++first;
        if (first < end && *first != '#') {
            const char *where = nullptr;
            if (!parse_rule(first, end, rules, paths, &where)) {
                if (bad != nullptr)
                    *bad = where;
                return false;
            }
        }
        p = *end != '\0' ? end + 1 : end;
    }
    for (size_t i = 0; i < rules.size(); ++i) {
        // Pointers into `paths` are taken here, once the vector has stopped growing, because
        // growth could move the strings.
        rules[i].path = paths[i].c_str();
        if (add_locked(rules[i], from_file) == 0) {
            if (bad != nullptr)
                *bad = text;
            return false;
        }
    }
    return true;
}

// Re-reads the control file when it changed (mutex held).
void poll_control() {
    control_t &c = *g_control;
    struct stat status {};
    const bool present = stat(c.path.c_str(), &status) == 0;
    // Unchanged means still missing, or the same inode, size and modification time. As `present`
    // starts false, the first check that finds the file loads it.
    if (present == c.present &&
        (!present || (status.st_ino == c.last.st_ino && status.st_size == c.last.st_size &&
                      status.st_mtim.tv_sec == c.last.st_mtim.tv_sec &&
                      status.st_mtim.tv_nsec == c.last.st_mtim.tv_nsec)))
        return;
    c.present = present;
    c.last = status;
    // Rules from the file are replaced as a set, so their seen and hit counts start over with each
    // change; rules from the API or TL_FAULTS stay.
    for (rule_t &rule : g_table)
        if (rule.id != 0 && rule.from_file)
            free_locked(rule);
    if (!present)
        return;
    std::string text;
    if (FILE *file = std::fopen(c.path.c_str(), "re")) {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
            text.append(chunk, n);
        std::fclose(file);
    }
    const char *bad = nullptr;
    if (!add_text_locked(text.c_str(), &bad, true))
        std::fprintf(stderr, "fault rules of \"%s\" ignored from: %.40s\n", c.path.c_str(), bad);
}

// Keeps the running total as text in a file beside the control file, where another process can
// read it.
void report_total(uint64_t total) {
    if (g_control == nullptr)
        return;
    control_t &c = *g_control;
    if (c.count_fd < 0)
        c.count_fd = open((c.path + ".injected").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (c.count_fd < 0)
        return;
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(total));
    // Written over the old text and then cut to length: "1" over a leftover "12" would otherwise
    // leave stray bytes behind.
    if (pwrite(c.count_fd, text, static_cast<size_t>(n), 0) == n)
        (void)ftruncate(c.count_fd, n);
}

// A rule without a path matches each call, even one whose path is unknown. With fnmatch flags 0
// the pattern must cover the whole path and '*' also crosses '/', so "*.log" matches "/db/a.log";
// plain text matches anywhere in the path.
bool matches(const rule_t &rule, const char *path) {
    if (rule.path.empty())
        return true;
    if (path == nullptr)
        return false;
    return rule.glob ? fnmatch(rule.path.c_str(), path, 0) == 0 : std::strstr(path, rule.path.c_str()) != nullptr;
}

}  // namespace

uint32_t plat_file_fault_add(const plat_file_fault_t *fault) {
    std::lock_guard<std::mutex> hold(g_mutex);
    return fault == nullptr ? 0 : add_locked(*fault, false);
}

bool plat_file_fault_remove(uint32_t id) {
    std::lock_guard<std::mutex> hold(g_mutex);
    for (rule_t &rule : g_table)
        if (id != 0 && rule.id == id) {
            free_locked(rule);
            return true;
        }
    return false;
}

// Drops rules loaded from the control file as well; they return when that file next changes.
void plat_file_fault_clear() {
    std::lock_guard<std::mutex> hold(g_mutex);
    for (rule_t &rule : g_table)
        if (rule.id != 0)
            free_locked(rule);
}

uint64_t plat_file_fault_hits(uint32_t id) {
    std::lock_guard<std::mutex> hold(g_mutex);
    for (const rule_t &rule : g_table)
        if (id != 0 && rule.id == id)
            return rule.hits;
    return 0;
}

uint64_t plat_file_fault_total() { return g_total.load(std::memory_order_relaxed); }

void plat_file_fault_seed(uint64_t seed) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_random = seed;
}

bool plat_file_fault_add_text(const char *text, const char **bad) {
    std::lock_guard<std::mutex> hold(g_mutex);
    return text != nullptr && add_text_locked(text, bad, false);
}

// False means TL_FAULTS did not load. The control file is not read here: it is registered once,
// and the next check loads it.
bool plat_file_fault_load_environment() {
    const char *rules = std::getenv("TL_FAULTS");
    const char *file = std::getenv("TL_FAULTS_FILE");
    std::lock_guard<std::mutex> hold(g_mutex);
    if (file != nullptr && file[0] != '\0' && g_control == nullptr) {
        g_control = new control_t;
        g_control->path = file;
        // Counts the control file as armed, so checks leave the fast path and poll even while the
        // table is empty.
        g_armed.fetch_add(1, std::memory_order_relaxed);
    }
    if (rules == nullptr || rules[0] == '\0')
        return true;
    const char *bad = nullptr;
    if (add_text_locked(rules, &bad, false))
        return true;
    std::fprintf(stderr, "TL_FAULTS does not parse from: %.40s\n", bad != nullptr ? bad : rules);
    return false;
}

// True tells the caller to fail the call, with errno set to the rule's error. On false errno is as
// it was on entry, although polling and readlink may have changed it.
bool plat_file_fault_check(plat_file_op op, const char *path, int fd, const char *other, uint32_t *partial) {
    if (g_armed.load(std::memory_order_relaxed) == 0) [[likely]]
        return false;
    const int saved = errno;
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_control != nullptr)
        poll_control();
    char fd_path[PATH_MAX];
    bool looked_up = false;
    for (rule_t &rule : g_table) {
        if (rule.id == 0 || (rule.ops & (1u << op)) == 0)
            continue;
        // The descriptor's path is looked up at most once per call, and not before a rule for this
        // operation is met, which spares other calls the readlink.
        if (path == nullptr && fd >= 0 && !looked_up) {
            looked_up = true;
            char link[64];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t n = readlink(link, fd_path, sizeof fd_path - 1);
            if (n > 0) {
                fd_path[n] = '\0';
                path = fd_path;
            }
        }
        if (!matches(rule, path) && (other == nullptr || !matches(rule, other)))
            continue;
        // With after=2 and count=1, calls one and two pass because `seen` is not above 2, the
        // third fails, and later ones pass because `hits` has reached 1.
        rule.seen += 1;
        if (rule.seen <= rule.after)
            continue;
        if (rule.count != 0 && rule.hits >= rule.count)
            continue;
        // The draw comes last, so calls skipped by `after` or `count` do not advance the random
        // sequence.
        if (rule.threshold != UINT64_MAX && next_random() >= rule.threshold)
            continue;
        rule.hits += 1;
        report_total(g_total.fetch_add(1, std::memory_order_relaxed) + 1);
        if (partial != nullptr)
            *partial = rule.partial;
        // Set after report_total, whose own system calls may change errno.
        errno = rule.error;
        return true;
    }
    errno = saved;
    return false;
}
