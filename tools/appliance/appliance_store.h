// The appliance emulator's store: users, shares, names with their attributes, extents with
// the statistics they were recorded with, tag holds and alerts, in one SQLite database. Each
// change that touches several rows (rename, truncation, an overlapping extent) is one
// transaction, so it survives a killed emulator whole or not at all.
//
// Names are keyed "<share>:<path>" with the path normalised ("/" for the share's root, no
// trailing or doubled slashes); a row is stored under its parent's key and its own name, so
// a lookup, a listing or an emptiness test reads one index. Sizes and the counts of
// subdirectories are kept up to date with each change, so a lookup costs a few indexed rows
// whatever the store holds. The totals of the share (files, bytes, message statistics) are
// summed from the rows when the store opens and then kept in memory: no change writes a row
// shared by all of them, and what a killed emulator committed is in the rows they are summed
// from. Statements are prepared once and kept. Results are 0 or a plain errno value. Not
// thread-safe: the emulator serves requests on one thread.
//
// The database is a test-time file of layout 3; a database of layout 2 (names keyed by
// their whole path, a totals row) is moved to layout 3 when it is opened, an older one is
// refused. Name numbers are never given twice, also across a restart (the daemon may hold a
// handle to a removed name's number).
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace appliance {

inline constexpr int KIND_FILE = 0;
inline constexpr int KIND_DIR = 1;
inline constexpr int KIND_SYMLINK = 2;

inline constexpr size_t kNameMax = 255;  // bytes of one name

// A time stamp: seconds and nanoseconds.
struct Time {
    int64_t sec = 0;
    int64_t nsec = 0;
};

struct Attr {
    uint64_t ino = 0;
    int kind = KIND_FILE;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    Time atime;
    Time mtime;
    Time ctime;
    uint64_t size = 0;    // max(furthest extent end, size set by a truncation); link text length
    uint32_t nlink = 1;   // directories: 2 + subdirectories
    std::string target;   // symlink text
};

// Statistics carried by the set-extent messages, kept for the report.
struct ExtentStats {
    uint64_t input_bytes = 0;
    uint64_t unique_bytes = 0;
};

struct Report {
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t extents = 0;
    uint64_t distinct_tags = 0;
    uint64_t input_bytes = 0;
    uint64_t unique_bytes = 0;
};

// A failure of the store's database; `full` when it could not grow (its disk, or the page
// limit, ran out of room).
class StoreError : public std::runtime_error {
 public:
    StoreError(const std::string &what, bool full) : std::runtime_error(what), full_(full) {}
    bool full() const { return full_; }

 private:
    bool full_;
};

class Store {
 public:
    Store() = default;
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Opens (creating when missing) the database at `path`. 0 or EIO. With `exclusive` the
    // store keeps the database to itself until it is closed (no file lock is taken or given
    // back per request, the write-ahead log's index lives in memory): another process can
    // open it only after this store is gone. The emulator opens it so.
    int open(const std::string &path, bool exclusive = false);

    // Keeps the database within `pages` pages (0: no limit); a change that needs more fails
    // as on a full disk.
    void limit_pages(uint64_t pages);

    void add_user(const std::string &name, const std::string &password);
    // The password of a user; false when there is none.
    bool password_of(const std::string &name, std::string *password);
    // Adds a share with its root directory.
    void add_share(const std::string &name);

    // Turns an MI path "generic:/<share>/<path>" into a key; false for another form or an
    // unknown share.
    bool key_of(const std::string &mi_path, std::string *key);

    int lookup(const std::string &key, Attr *attr);
    int lookup_ino(uint64_t ino, Attr *attr);
    // Creates a name (the parent must be a directory). With `must_create` false an existing
    // file is opened instead; *ino gets the name's number.
    int create(const std::string &key, int kind, uint32_t mode, uint32_t uid, uint32_t gid,
               const std::string &target, bool exclusive, uint64_t *ino);
    int remove(const std::string &key, bool dir);
    // Moves a name and everything below it in one step. An existing target is replaced
    // (a file by a file, an empty directory by a directory): ENOTDIR, EISDIR, ENOTEMPTY,
    // EINVAL (a directory into itself) otherwise, with nothing changed.
    int rename(const std::string &from, const std::string &to);
    int set_attr(uint64_t ino, const uint32_t *mode, const uint32_t *uid, const uint32_t *gid,
                 const Time *atime, const Time *mtime);
    // Sets the size: extents at or past it are cut.
    int truncate(uint64_t ino, uint64_t size);
    // The names directly below a directory, sorted.
    int list(const std::string &dir_key, std::vector<std::pair<std::string, Attr>> *entries);

    // Records an extent; where it overlaps older ones, it wins.
    int set_extent(uint64_t ino, uint64_t offset, uint64_t length, const std::string &tag,
                   uint64_t tag_offset, const ExtentStats &stats);
    // The extent covering `offset`: its tag (empty for a hole), the offset in the BLOB and the
    // length available from there (0 at or past the size).
    int get_extent(uint64_t ino, uint64_t offset, std::string *tag, uint64_t *tag_offset,
                   uint64_t *length);
    int hold_tag(uint64_t ino, const std::string &tag);
    int drop_tag(uint64_t ino, const std::string &tag);
    void add_alert(uint64_t ino, uint64_t pid, uint64_t duration, const std::string &text,
                   uint64_t type);
    uint64_t alert_count();
    // The types of the alerts recorded, oldest first.
    std::vector<uint64_t> alert_types();

    Report report();
    // The bytes the share's files hold, kept as a running total.
    uint64_t used_bytes();

    struct Statement;  // a prepared statement kept for reuse

 private:
    // Runs `fn` as one transaction (a savepoint inside another), undone when it returns
    // non-zero or throws.
    template <typename Fn>
    int in_transaction(Fn fn);
    int remove_locked(const std::string &key, bool dir, const Time &now);
    // Sets a directory's modification and change times and adds to its subdirectories.
    void touch_dir(const std::string &key, const Time &now, int64_t subdirs = 0);
    void add_totals(int64_t files, int64_t bytes, int64_t input_bytes, int64_t unique_bytes);
    Statement &statement(const char *sql);

    struct Totals {
        int64_t files = 0;
        int64_t bytes = 0;
        int64_t input_bytes = 0;
        int64_t unique_bytes = 0;
    };

    sqlite3 *db_ = nullptr;
    Totals totals_;           // of the committed rows, and of the transaction's while it runs
    uint64_t next_ino_ = 1;   // the number of the next name
    std::map<const char *, Statement *> statements_;
    std::set<std::string> shares_;
    int depth_ = 0;  // transactions open
};

}  // namespace appliance
