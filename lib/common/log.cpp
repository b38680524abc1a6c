// The daemon log: level-filtered lines appended to a ring of numbered files.
#include "log.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// Writes level-filtered log lines to numbered files and moves on to the next file of the ring once
// the current one reaches the size limit. An index file on disk holds the number of the file in
// use, and a lock on its first byte lets several processes share one ring. Each line is formatted,
// flushed and followed by the rotation check under the logger's mutex, while the level is read
// without it. Opening and rotating both take the index lock, choose a file and release the lock
// again. The default logger is a bare pointer that owns nothing.
struct LevelRow {
    int level;
    const char *name;
};

constexpr LevelRow dbLevels[] = {
    {PGN_LOG_EMERGENCY, "EMERGENCY"}, {PGN_LOG_ALERT, "ALERT"}, {PGN_LOG_CRITICAL, "CRITICAL"},
    {PGN_LOG_ERROR, "ERROR"},         {PGN_LOG_WARNING, "WARNING"}, {PGN_LOG_NOTICE, "NOTICE"},
    {PGN_LOG_INFO, "INFO"},           {PGN_LOG_DEBUG, "DEBUG"}, {PGN_LOG_TRACE, "TRACE"},
    {PGN_LOG_TRACE1, "TRACE1"},
};

// Checked at compile time, since pgn_log_level_name uses the level itself as the index into the
// table.
constexpr bool levels_in_order() {
    for (int i = 0; i < static_cast<int>(std::size(dbLevels)); ++i) {
        if (dbLevels[i].level != i) return false;
    }
    return true;
}
static_assert(levels_in_order(), "dbLevels[debugLevel].level == debugLevel");

constexpr const char *kBaseName = "kestovafs";
constexpr int kRotateEvery = 10;

std::atomic<pgn_logger_t *> g_default{nullptr};

bool file_size(FILE *f, int64_t *size) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return false;
    *size = st.st_size;
    return true;
}

// Locks or unlocks the first byte of the index. Open-file-description locks exclude other
// processes and other descriptors of this process alike.
int lock_first_byte(FILE *f, short type, bool wait) {
    // Zeroing the struct matters: open-file-description locks require l_pid to be 0.
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    int rc;
    do {
        rc = fcntl(fileno(f), wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

std::string index_name(const pgn_logger_t *logger) {
    return logger->directory + logger->base_name + "Index.txt";
}

void remove_file(const pgn_logger_t *logger, int64_t n) {
    std::string name;
    if (pgn_log_file_name(logger, &name, n) == 0) unlink(name.c_str());
}

// Reads a decimal number at the start of the index; false when there is none.
bool read_number(FILE *f, unsigned *number) {
    char buf[32] = {};
    if (std::fseek(f, 0, SEEK_SET) != 0) return false;
    size_t got = std::fread(buf, 1, sizeof buf - 1, f);
    buf[got] = '\0';
    const char *p = buf;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    // strtoul would accept a minus sign and return 0 for no digits, so the first character is
    // tested here.
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    unsigned long value = std::strtoul(p, nullptr, 10);
    if (errno != 0 || value > UINT_MAX) return false;
    *number = static_cast<unsigned>(value);
    return true;
}

void release(pgn_logger_t *logger) {
    if (logger->current != nullptr) std::fclose(logger->current);
    if (logger->previous != nullptr) std::fclose(logger->previous);
    // compare_exchange_strong overwrites its expected value on failure, hence the local copy. The
    // default is cleared only if it is this logger, so pgn_log_default does not hand out a deleted
    // one.
    pgn_logger_t *expected = logger;
    g_default.compare_exchange_strong(expected, nullptr);
    delete logger;
}

}  // namespace

const char *pgn_log_level_name(int level) {
    if (level < 0 || level >= static_cast<int>(std::size(dbLevels))) return "UNKNOWN";
    return dbLevels[level].name;
}

// With the directory "/logs/", n = 3 gives "/logs/kestovafs3.log" and a negative n gives
// "/logs/kestovafs.log"; *name is untouched on failure.
int pgn_log_file_name(const pgn_logger_t *logger, std::string *name, int64_t n) {
    std::string result = logger->directory + logger->base_name;
    if (n >= 0) result += std::to_string(static_cast<unsigned long long>(n));
    result += ".log";
    if (result.size() >= PATH_MAX) return ENAMETOOLONG;
    *name = std::move(result);
    return 0;
}

// On success the caller holds the lock and owns the stream until pgn_log_close_index; on failure
// both are already released. An index without a readable number is set to 0.
int pgn_log_open_index(const pgn_logger_t *logger, FILE **index, unsigned *number) {
    *index = nullptr;
    std::string name = index_name(logger);
    if (name.size() >= PATH_MAX) return ENAMETOOLONG;
    FILE *f = std::fopen(name.c_str(), "a");  // creates it when missing
    if (f == nullptr) return errno;
    // Append mode would put each write at the end of the file, so the stream is reopened for
    // overwriting from the start. A failed freopen has already closed f.
    f = std::freopen(name.c_str(), "r+", f);
    if (f == nullptr) return errno;
    if (int err = lock_first_byte(f, F_WRLCK, true); err != 0) {
        std::fclose(f);
        errno = err;
        return err;
    }
    unsigned n = 0;
    if (!read_number(f, &n)) {
        n = 0;
        if (int err = pgn_log_write_index(f, 0); err != 0) {
            pgn_log_close_index(f);
            errno = err;
            return err;
        }
    }
    *index = f;
    *number = n;
    return 0;
}

int pgn_log_write_index(FILE *index, unsigned number) {
    if (std::fseek(index, 0, SEEK_SET) != 0) return errno;
    // The trailing space ends the number when a shorter one replaces a longer: "9 " written over
    // "10 " reads back as 9, whereas a bare "9" would read back as 90.
    if (std::fprintf(index, "%u ", number) < 0) return errno != 0 ? errno : EIO;
    if (std::fflush(index) != 0) return errno;
    return 0;
}

int pgn_log_close_index(FILE *index) {
    int err = 0;
    // The number has to reach the file before the lock goes, or the next holder could read the old
    // one.
    if (std::fflush(index) != 0) err = errno;
    if (int unlock = lock_first_byte(index, F_UNLCK, false); unlock != 0 && err == 0) err = unlock;
    if (std::fclose(index) != 0 && err == 0) err = errno;
    return err;
}

pgn_logger_t *pgn_log_open(const std::string &directory) {
    auto *logger = new pgn_logger_t;
    logger->directory = directory;
    if (logger->directory.empty() || logger->directory.back() != '/') logger->directory += '/';
    logger->base_name = kBaseName;

    std::error_code ec;
    std::filesystem::create_directories(logger->directory, ec);
    if (ec) {
        // release comes before errno is set because its own calls may change it.
        release(logger);
        errno = ec.value();
        return nullptr;
    }

    FILE *index = nullptr;
    unsigned n = 0;
    int err = pgn_log_open_index(logger, &index, &n);
    if (err == 0) {
        std::string name;
        err = pgn_log_file_name(logger, &name, n);
        if (err == 0) {
            logger->current = std::fopen(name.c_str(), "a");
            if (logger->current == nullptr) err = errno;
        }
        if (logger->current != nullptr) remove_file(logger, -1);
        if (int close_err = pgn_log_close_index(index); close_err != 0 && logger->current) {
            std::fclose(logger->current);
            logger->current = nullptr;
            err = close_err;
        }
    }
    if (logger->current == nullptr) {
        release(logger);
        errno = err != 0 ? err : EIO;
        return nullptr;
    }
    return logger;
}

void pgn_log_close(pgn_logger_t *logger) {
    if (logger != nullptr) release(logger);
}

pgn_logger_t *pgn_log_default() { return g_default.load(std::memory_order_acquire); }

void pgn_log_set_default(pgn_logger_t *logger) {
    g_default.store(logger, std::memory_order_release);
}

void pgn_log_set_level(pgn_logger_t *logger, int level) { logger->level = level; }

int pgn_log_get_level(const pgn_logger_t *logger) { return logger->level; }

void pgn_log_set_file_limit(pgn_logger_t *logger, int file_limit) {
    std::lock_guard<std::mutex> guard(logger->lock);
    logger->file_limit = file_limit;
}

void pgn_log_set_size_limit(pgn_logger_t *logger, int64_t size_limit) {
    std::lock_guard<std::mutex> guard(logger->lock);
    logger->size_limit = size_limit;
}

void pgn_log(int level, const char *file, int line, pgn_logger_t *logger, const char *format,
             ...) {
    va_list args;
    va_start(args, format);
    pgn_log_write(level, file, line, logger, format, args);
    va_end(args);
}

void pgn_log_write(int level, const char *file, int line, pgn_logger_t *logger,
                   const char *format, va_list args) {
    if (logger == nullptr) return;
    const char *base = "???";
    if (file != nullptr) {
        const char *slash = std::strrchr(file, '/');
        base = slash != nullptr ? slash + 1 : file;
    }
    int setting = logger->level.load(std::memory_order_relaxed);
    // Higher numbers are more detailed: a setting of 4 (WARNING) passes 0 to 4 and drops 5
    // (NOTICE). A negative setting acts like ERROR.
    if (level > (setting < 0 ? PGN_LOG_ERROR : setting)) return;

    const char *name = pgn_log_level_name(level);
    char ids[48];
    std::snprintf(ids, sizeof ids, "%llu:%llu", static_cast<unsigned long long>(getpid()),
                  static_cast<unsigned long long>(gettid()));

    std::lock_guard<std::mutex> guard(logger->lock);
    if (logger->current == nullptr) return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char stamp[48];
    size_t len = std::strftime(stamp, sizeof stamp, "%Y%m%d %H:%M:%S.", &tm);
    std::snprintf(stamp + len, sizeof stamp - len, "%03d", static_cast<int>(ts.tv_nsec / 1000000));

    std::fprintf(logger->current, "%s\t - %s %s %s:%llu ", name, stamp, ids, base,
                 static_cast<unsigned long long>(line));
    std::vfprintf(logger->current, format, args);
    // Flushing makes the new bytes visible to the fstat in the rotation check and keeps the last
    // lines when com_assert_failed aborts straight after logging.
    std::fflush(logger->current);
    pgn_log_rotate(logger);
}

// The caller must hold logger->lock, and nothing in here may log to the same logger, since the
// mutex is not recursive. A counter of 1 rises to 10 over nine calls, so the size is checked on
// every tenth line.
void pgn_log_rotate(pgn_logger_t *logger) {
    if (logger->write_counter % kRotateEvery != 0) {
        ++logger->write_counter;
        return;
    }
    logger->write_counter = 1;
    if (logger->current == nullptr || logger->current == stderr) return;
    int64_t size = 0;
    if (!file_size(logger->current, &size) || size < logger->size_limit) return;
    if (logger->file_limit < 0) return;  // no ring configured yet

    FILE *index = nullptr;
    unsigned b = 0;
    // Another process may have moved the ring on already; then the file named by the index still
    // has room and this logger just joins it, with nothing removed.
    if (pgn_log_open_index(logger, &index, &b) != 0) return;

    // A limit of 2 makes a ring of files 0, 1 and 2. Moving on from 2 leads to 0 and removes 1, so
    // the next move finds file 1 gone and starts it afresh.
    const uint64_t ring = static_cast<uint64_t>(logger->file_limit) + 1;
    uint64_t cur = b;  // may lie beyond the ring when the limit shrank
    bool moved = false;
    uint64_t tried = 0;
    bool recreated = false;
    for (;;) {
        std::string name;
        if (pgn_log_file_name(logger, &name, static_cast<int64_t>(cur)) != 0) break;
        FILE *f = std::fopen(name.c_str(), "a");
        if (f == nullptr) break;
        int64_t fsize = 0;
        if (!file_size(f, &fsize)) {
            std::fclose(f);
            break;
        }
        if (fsize < logger->size_limit) {
            if (logger->previous != nullptr) std::fclose(logger->previous);
            logger->previous = logger->current;
            logger->current = f;
            if (moved) {
                // The file after the new one is the oldest of the ring; with a ring of one
                // file it is the new file itself and stays.
                uint64_t oldest = (cur + 1) % ring;
                if (oldest != cur) remove_file(logger, static_cast<int64_t>(oldest));
                remove_file(logger, -1);
            }
            break;
        }
        std::fclose(f);
        if (recreated) break;  // even an emptied file counts as full: give up
        cur = (cur + 1) % ring;
        moved = true;
        if (pgn_log_write_index(index, static_cast<unsigned>(cur)) != 0) break;
        // With three full files starting at 0, the moves go to 1, 2 and back to 0, which makes
        // tried 3; file 0 is then unlinked and the next pass creates it empty.
        if (++tried >= ring) {
            // Every file of the ring is full: start this one again, empty.
            std::string victim;
            if (pgn_log_file_name(logger, &victim, static_cast<int64_t>(cur)) != 0 ||
                unlink(victim.c_str()) != 0) {
                break;
            }
            recreated = true;
        }
    }
    pgn_log_close_index(index);
}
