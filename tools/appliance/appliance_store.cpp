// The appliance emulator's SQLite store.
#include "appliance_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <tuple>

#include "appliance_wal_vfs.h"

namespace appliance {

struct Store::Statement {
    sqlite3_stmt *s = nullptr;
    bool busy = false;
};

namespace {

[[noreturn]] void fail(sqlite3 *db, const char *what) {
    throw StoreError(std::string("sqlite: ") + what + ": " + sqlite3_errmsg(db), sqlite3_errcode(db) == SQLITE_FULL);
}

sqlite3_stmt *prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(db, "prepare");
    return s;
}

void exec(sqlite3 *db, const char *sql) {
    char *err = nullptr;
    if (const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err); rc != SQLITE_OK) {
        std::string text = err != nullptr ? err : "?";
        sqlite3_free(err);
        throw StoreError("sqlite: " + text, rc == SQLITE_FULL);
    }
}

constexpr int kSchemaVersion = 3;

// Each change dirties as few pages as it can: a name is one row found by (parent, name) in
// the one index of the names, numbered by the rowid; extents and holds are keyed by their
// file without a rowid table beside them; numbers come from the store, not from a sequence
// row. The statistics of the set-extent messages are summed on the row of their file (the
// row the extent's size update writes anyway), those of removed files in `removed`.
constexpr const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS users(name TEXT PRIMARY KEY, password TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS names(ino INTEGER PRIMARY KEY, parent TEXT NOT NULL, name TEXT NOT NULL,
  kind INTEGER, mode INTEGER, uid INTEGER, gid INTEGER, atime INTEGER, atime_ns INTEGER DEFAULT 0,
  mtime INTEGER, mtime_ns INTEGER DEFAULT 0, ctime INTEGER, ctime_ns INTEGER DEFAULT 0,
  size INTEGER DEFAULT 0, subdirs INTEGER DEFAULT 0, target TEXT DEFAULT '',
  input_bytes INTEGER DEFAULT 0, unique_bytes INTEGER DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS names_by_path ON names(parent, name);
CREATE TABLE IF NOT EXISTS extents(ino INTEGER, offset INTEGER, length INTEGER, tag TEXT, tag_offset INTEGER,
  PRIMARY KEY(ino, offset)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS holds(ino INTEGER, tag TEXT, PRIMARY KEY(ino, tag)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS alerts(id INTEGER PRIMARY KEY AUTOINCREMENT, ino INTEGER, pid INTEGER,
  duration INTEGER, text TEXT, type INTEGER);
CREATE TABLE IF NOT EXISTS removed(id INTEGER PRIMARY KEY CHECK(id = 0), input_bytes INTEGER,
  unique_bytes INTEGER, next_ino INTEGER);
INSERT OR IGNORE INTO removed VALUES(0, 0, 0, 0);
)";

// A database of layout 2 (names keyed by their whole path, rowid tables with their own
// indexes, a totals row) moves its rows into the tables of layout 3, in the transaction that
// creates them. The message statistics it summed become those of removed files.
constexpr const char *kFromLayout2 = R"(
ALTER TABLE names RENAME TO names_2;
ALTER TABLE extents RENAME TO extents_2;
ALTER TABLE holds RENAME TO holds_2;
DROP INDEX IF EXISTS names_by_parent;
DROP INDEX IF EXISTS extents_by_ino;
)";
constexpr const char *kFromLayout2Rows = R"(
INSERT INTO names(ino, parent, name, kind, mode, uid, gid, atime, atime_ns, mtime, mtime_ns, ctime, ctime_ns,
  size, subdirs, target)
  SELECT ino, parent, CASE WHEN parent = '' THEN key ELSE name END, kind, mode, uid, gid, atime, atime_ns,
    mtime, mtime_ns, ctime, ctime_ns, size, subdirs, target FROM names_2;
INSERT INTO extents SELECT ino, offset, length, tag, tag_offset FROM extents_2;
INSERT INTO holds SELECT ino, tag FROM holds_2;
UPDATE removed SET input_bytes = (SELECT input_bytes FROM totals), unique_bytes = (SELECT unique_bytes FROM totals);
UPDATE removed SET next_ino = coalesce((SELECT max(seq) + 1 FROM sqlite_sequence WHERE name IN ('names', 'names_2')), 0);
DROP TABLE names_2;
DROP TABLE extents_2;
DROP TABLE holds_2;
DROP TABLE totals;
)";

Time now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return {int64_t(t.tv_sec), int64_t(t.tv_nsec)};
}

std::string parent_of(const std::string &key) {
    const size_t colon = key.find(':');
    const size_t slash = key.rfind('/');
    if (slash == colon + 1) return key.substr(0, colon + 2);
    return key.substr(0, slash);
}

std::string name_of(const std::string &key) { return key.substr(key.rfind('/') + 1); }

bool is_root(const std::string &key) { return !key.empty() && key.back() == '/'; }

// The (parent, name) of a key's row: a share's root is the name "<share>:/" with no parent.
std::pair<std::string, std::string> row_of(const std::string &key) {
    if (is_root(key)) return {std::string(), key};
    return {parent_of(key), name_of(key)};
}

#define ATTR_COLUMNS \
    "ino, kind, mode, uid, gid, atime, atime_ns, mtime, mtime_ns, ctime, ctime_ns, size, subdirs, target"

// One use of a kept statement: binds by position from 1, reads columns from 0, and is reset
// when it goes. A statement already in use (a query inside another's loop) is prepared anew.
// Its bindings stay from one use to the next: every use binds every parameter.
class Query {
 public:
    Query(sqlite3 *db, Store::Statement &kept) : db_(db) {
        if (kept.busy) {
            s_ = prepare(db, sqlite3_sql(kept.s));
        } else {
            kept_ = &kept;
            kept.busy = true;
            s_ = kept.s;
        }
    }
    ~Query() {
        if (kept_ != nullptr) {
            sqlite3_reset(s_);
            kept_->busy = false;
        } else {
            sqlite3_finalize(s_);
        }
    }
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    Query &bind(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Query &bind_null(int i) {
        sqlite3_bind_null(s_, i);
        return *this;
    }
    Query &bind(int i, const std::string &v) {
        sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // True while a row is there.
    bool step() {
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) fail(db_, "step");
        return false;
    }
    int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
    bool null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
    std::string text(int c) const {
        const auto *p = sqlite3_column_text(s_, c);
        return p != nullptr ? std::string(reinterpret_cast<const char *>(p), size_t(sqlite3_column_bytes(s_, c)))
                            : std::string();
    }
    // The attributes of a row selected with ATTR_COLUMNS from column `first` on.
    Attr attr(int first = 0) const {
        Attr a;
        a.ino = uint64_t(i64(first));
        a.kind = int(i64(first + 1));
        a.mode = uint32_t(i64(first + 2));
        a.uid = uint32_t(i64(first + 3));
        a.gid = uint32_t(i64(first + 4));
        a.atime = {i64(first + 5), i64(first + 6)};
        a.mtime = {i64(first + 7), i64(first + 8)};
        a.ctime = {i64(first + 9), i64(first + 10)};
        a.size = uint64_t(i64(first + 11));
        a.nlink = a.kind == KIND_DIR ? uint32_t(2 + i64(first + 12)) : 1;
        a.target = text(first + 13);
        if (a.kind == KIND_SYMLINK) a.size = a.target.size();
        return a;
    }

 private:
    sqlite3 *db_;
    sqlite3_stmt *s_ = nullptr;
    Store::Statement *kept_ = nullptr;
};

}  // namespace

Store::~Store() {
    for (auto &[sql, st] : statements_) {
        sqlite3_finalize(st->s);
        delete st;
    }
    if (db_ != nullptr) sqlite3_close(db_);
}

Store::Statement &Store::statement(const char *sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return *it->second;
    auto *st = new Statement{prepare(db_, sql), false};
    statements_.emplace(sql, st);
    return *st;
}

template <typename Fn>
int Store::in_transaction(Fn fn) {
    // A savepoint nests; the outermost one is the transaction. Rows are written at the first
    // change, so a reader beside the emulator never blocks it.
    // The three statements are kept prepared: a request's own work is often less than parsing them.
    const auto undo = [this] {
        Query(db_, statement("ROLLBACK TO change")).step();
        Query(db_, statement("RELEASE change")).step();
    };
    // The totals in memory follow the rows: put back when the rows are.
    const Totals before = totals_;
    Query(db_, statement("SAVEPOINT change")).step();
    depth_++;
    int rc;
    try {
        try {
            rc = fn();
        } catch (...) {
            depth_--;
            throw;
        }
        depth_--;
        // A commit that fails (a full disk) leaves the change undone, as a failed request.
        if (rc == 0) Query(db_, statement("RELEASE change")).step();
    } catch (...) {
        totals_ = before;
        try {
            undo();
        } catch (const std::exception &) {
            // Nothing left to undo: the failure ended the transaction.
        }
        throw;
    }
    if (rc != 0) {
        totals_ = before;
        undo();
    }
    return rc;
}

int Store::open(const std::string &path, bool exclusive) {
    // Before SQLite's first use in the process (else refused, and nothing changes): without the
    // statistics of its allocations, an allocation takes no global mutex. Some 20 allocations
    // a request each took and gave it back.
    static const int unused_status = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)unused_status;
    const char *vfs = wal_vfs();
    // One thread at a time uses a store (the server's thread, or its owner while that thread
    // does not run): SQLite's own per-call locking only costs time.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        vfs) != SQLITE_OK) {
        return EIO;
    }
    try {
        sqlite3_busy_timeout(db_, 10000);
        // A new database gets 1 KiB pages: each commit writes and checksums every page it
        // changed whole, some five per request, while a row of the emulator is some 100 bytes
        // (create 17 -> 11 us, an extent 19 -> 12 us of CPU). A database made before keeps its
        // pages.
        exec(db_, "PRAGMA page_size=1024;");
        // Before the first access: the write-ahead log then needs no shared-memory index.
        if (exclusive) exec(db_, "PRAGMA locking_mode=EXCLUSIVE;");
        // A reply goes out after its change is in the write-ahead log: a killed emulator loses
        // nothing it answered (the machine's crash is not what it stands in for). Through the
        // batching VFS, FULL's sync at each commit is the one write of the commit's frames and
        // syncs nothing, so the disk sees the syncs of NORMAL.
        exec(db_, vfs != nullptr ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                                 : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
        // The log is copied into the database when it holds 4 MiB, whatever the page size (a
        // copy writes each page with a call of its own).
        int64_t page_size = 4096;
        {
            Query page(db_, statement("PRAGMA page_size"));
            if (page.step()) page_size = std::max<int64_t>(page.i64(0), 512);
        }
        exec(db_, ("PRAGMA wal_autocheckpoint = " + std::to_string((4 << 20) / page_size)).c_str());
        int64_t v;
        bool made;
        {
            Query version(db_, statement("PRAGMA user_version"));
            version.step();
            v = version.i64(0);
            Query old(db_, statement("SELECT 1 FROM sqlite_master WHERE name = 'names'"));
            made = old.step();
        }
        if (made && v != kSchemaVersion && v != 2) return EIO;  // a layout this store does not read
        exec(db_, "BEGIN");
        try {
            if (made && v == 2) exec(db_, kFromLayout2);
            exec(db_, kSchema);
            if (made && v == 2) exec(db_, kFromLayout2Rows);
            exec(db_, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
            exec(db_, "COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        // The totals are summed once here and then kept in memory with each change: what a
        // killed emulator committed is in the rows they are summed from.
        Query sums(db_, statement("SELECT coalesce(sum(kind = 0), 0), coalesce(sum(CASE WHEN kind = 0 THEN size END), 0), "
                                  "coalesce(sum(input_bytes), 0), coalesce(sum(unique_bytes), 0), coalesce(max(ino), 0) "
                                  "FROM names"));
        sums.step();
        totals_.files = sums.i64(0);
        totals_.bytes = sums.i64(1);
        totals_.input_bytes = sums.i64(2);
        totals_.unique_bytes = sums.i64(3);
        next_ino_ = uint64_t(sums.i64(4)) + 1;
        Query removed(db_, statement("SELECT input_bytes, unique_bytes, next_ino FROM removed WHERE id = 0"));
        if (removed.step()) {
            totals_.input_bytes += removed.i64(0);
            totals_.unique_bytes += removed.i64(1);
            next_ino_ = std::max(next_ino_, uint64_t(removed.i64(2)));
        }
    } catch (const std::exception &) {
        return EIO;
    }
    return 0;
}

void Store::limit_pages(uint64_t pages) {
    constexpr uint64_t kLargest = 4294967294;  // SQLite's own bound
    const uint64_t limit = pages == 0 || pages > kLargest ? kLargest : pages;
    exec(db_, ("PRAGMA max_page_count = " + std::to_string(limit)).c_str());
}

void Store::add_user(const std::string &name, const std::string &password) {
    Query(db_, statement("INSERT OR REPLACE INTO users VALUES(?, ?)")).bind(1, name).bind(2, password).step();
}

bool Store::password_of(const std::string &name, std::string *password) {
    Query q(db_, statement("SELECT password FROM users WHERE name = ?"));
    q.bind(1, name);
    if (!q.step()) return false;
    *password = q.text(0);
    return true;
}

void Store::add_share(const std::string &name) {
    const Time t = now();
    Query(db_, statement("INSERT OR IGNORE INTO names(ino, parent, name, kind, mode, uid, gid, atime, atime_ns, "
                         "mtime, mtime_ns, ctime, ctime_ns) VALUES(?, '', ?, 1, ?, 0, 0, ?, ?, ?, ?, ?, ?)"))
        .bind(1, int64_t(next_ino_)).bind(2, name + ":/").bind(3, 0755).bind(4, t.sec).bind(5, t.nsec)
        .bind(6, t.sec).bind(7, t.nsec).bind(8, t.sec).bind(9, t.nsec).step();
    if (sqlite3_changes(db_) != 0) next_ino_++;
    shares_.insert(name);
}

bool Store::key_of(const std::string &mi_path, std::string *key) {
    static const std::string kPrefix = "generic:/";
    if (mi_path.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    const std::string rest = mi_path.substr(kPrefix.size());
    const size_t slash = rest.find('/');
    const std::string share = rest.substr(0, slash);
    std::string path = "/";
    if (slash != std::string::npos) {
        for (char c : rest.substr(slash)) {
            if (c == '/' && path.back() == '/') continue;
            path += c;
        }
    }
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (share.empty() || path.find("/./") != std::string::npos || path.find("/../") != std::string::npos) {
        return false;
    }
    *key = share + ":" + path;
    if (shares_.count(share) != 0) return true;
    Attr root;
    if (lookup(share + ":/", &root) != 0) return false;
    shares_.insert(share);
    return true;
}

int Store::lookup(const std::string &key, Attr *attr) {
    const auto [parent, name] = row_of(key);
    Query q(db_, statement("SELECT " ATTR_COLUMNS " FROM names WHERE parent = ? AND name = ?"));
    q.bind(1, parent).bind(2, name);
    if (!q.step()) return ENOENT;
    *attr = q.attr();
    return 0;
}

int Store::lookup_ino(uint64_t ino, Attr *attr) {
    Query q(db_, statement("SELECT " ATTR_COLUMNS " FROM names WHERE ino = ?"));
    q.bind(1, int64_t(ino));
    if (!q.step()) return EBADF;
    *attr = q.attr();
    return 0;
}

void Store::touch_dir(const std::string &key, const Time &t, int64_t subdirs) {
    const auto [parent, name] = row_of(key);
    Query(db_, statement("UPDATE names SET mtime = ?, mtime_ns = ?, ctime = ?, ctime_ns = ?, subdirs = subdirs + ? "
                         "WHERE parent = ? AND name = ?"))
        .bind(1, t.sec).bind(2, t.nsec).bind(3, t.sec).bind(4, t.nsec).bind(5, subdirs).bind(6, parent).bind(7, name)
        .step();
}

void Store::add_totals(int64_t files, int64_t bytes, int64_t input_bytes, int64_t unique_bytes) {
    totals_.files += files;
    totals_.bytes += bytes;
    totals_.input_bytes += input_bytes;
    totals_.unique_bytes += unique_bytes;
}

int Store::create(const std::string &key, int kind, uint32_t mode, uint32_t uid, uint32_t gid,
                  const std::string &target, bool exclusive, uint64_t *ino) {
    // A new name below a directory is the common case: the parent's times and count are set
    // first by its name (no statement reads it before), the insert then says whether the name
    // was there. When it was, all of it is undone and the name answers.
    constexpr int kThere = -1;
    const std::string parent_key = parent_of(key);
    const int rc = in_transaction([&] {
        const Time t = now();
        {
            const auto [grand, name] = row_of(parent_key);
            Query(db_, statement("UPDATE names SET mtime = ?, mtime_ns = ?, ctime = ?, ctime_ns = ?, "
                                 "subdirs = subdirs + ? WHERE parent = ? AND name = ? AND kind = 1"))
                .bind(1, t.sec).bind(2, t.nsec).bind(3, t.sec).bind(4, t.nsec).bind(5, kind == KIND_DIR ? 1 : 0)
                .bind(6, grand).bind(7, name).step();
        }
        if (sqlite3_changes(db_) == 0) {
            // A name below something that is not a directory cannot exist.
            Attr parent;
            return lookup(parent_key, &parent) != 0 ? ENOENT : ENOTDIR;
        }
        const auto row = row_of(key);  // a share's root included: it is always there
        Query(db_, statement("INSERT OR IGNORE INTO names(ino, parent, name, kind, mode, uid, gid, atime, atime_ns, "
                             "mtime, mtime_ns, ctime, ctime_ns, target) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"))
            .bind(1, int64_t(next_ino_)).bind(2, row.first).bind(3, row.second).bind(4, kind).bind(5, mode)
            .bind(6, uid).bind(7, gid).bind(8, t.sec).bind(9, t.nsec).bind(10, t.sec).bind(11, t.nsec)
            .bind(12, t.sec).bind(13, t.nsec).bind(14, target).step();
        if (sqlite3_changes(db_) == 0) return kThere;
        // Numbers are never given twice while the store is open (a handle to a removed name
        // must not reach a new one); one rolled back is skipped.
        *ino = next_ino_++;
        if (kind == KIND_FILE) add_totals(1, 0, 0, 0);
        return 0;
    });
    if (rc != kThere) return rc;
    Attr a;
    if (lookup(key, &a) != 0) return EIO;  // refused for another reason than the name
    if (exclusive) return EEXIST;
    if (a.kind == KIND_DIR) return EISDIR;
    *ino = a.ino;
    return 0;
}

int Store::remove_locked(const std::string &key, bool dir, const Time &t) {
    Attr a;
    if (lookup(key, &a) != 0) return ENOENT;
    if (dir && a.kind != KIND_DIR) return ENOTDIR;
    if (!dir && a.kind == KIND_DIR) return EISDIR;
    if (dir) {
        if (is_root(key)) return EBUSY;
        Query q(db_, statement("SELECT 1 FROM names WHERE parent = ? LIMIT 1"));
        q.bind(1, key);
        if (q.step()) return ENOTEMPTY;
    }
    // The statistics summed on the row stay in the totals: they move to `removed`.
    int64_t input_bytes, unique_bytes;
    {
        Query q(db_, statement("SELECT input_bytes, unique_bytes FROM names WHERE ino = ?"));
        q.bind(1, int64_t(a.ino));
        q.step();
        input_bytes = q.i64(0);
        unique_bytes = q.i64(1);
    }
    // The row also keeps the next number, so that a name removed before a restart never
    // gives its number to a new one after it (the daemon may still hold a handle to it).
    Query(db_, statement("UPDATE removed SET input_bytes = input_bytes + ?, unique_bytes = unique_bytes + ?, "
                         "next_ino = max(next_ino, ?) WHERE id = 0"))
        .bind(1, input_bytes).bind(2, unique_bytes).bind(3, int64_t(next_ino_)).step();
    for (const char *sql : {"DELETE FROM names WHERE ino = ?", "DELETE FROM extents WHERE ino = ?",
                            "DELETE FROM holds WHERE ino = ?"}) {
        Query(db_, statement(sql)).bind(1, int64_t(a.ino)).step();
    }
    touch_dir(parent_of(key), t, dir ? -1 : 0);
    if (a.kind == KIND_FILE) add_totals(-1, -int64_t(a.size), 0, 0);
    return 0;
}

int Store::remove(const std::string &key, bool dir) {
    return in_transaction([&] { return remove_locked(key, dir, now()); });
}

int Store::rename(const std::string &from, const std::string &to) {
    return in_transaction([&] {
        Attr a, b, parent;
        if (lookup(from, &a) != 0) return ENOENT;
        const std::string to_parent = parent_of(to);
        if (lookup(to_parent, &parent) != 0) return ENOENT;
        if (parent.kind != KIND_DIR) return ENOTDIR;
        if (is_root(from) || is_root(to)) return EBUSY;
        if (to.compare(0, from.size() + 1, from + "/") == 0) return EINVAL;
        const Time t = now();
        if (lookup(to, &b) == 0) {
            if (b.ino == a.ino) return 0;  // the same name: nothing to do
            if (b.kind == KIND_DIR && a.kind != KIND_DIR) return EISDIR;
            if (b.kind != KIND_DIR && a.kind == KIND_DIR) return ENOTDIR;
            if (from.compare(0, to.size() + 1, to + "/") == 0) return ENOTEMPTY;  // onto an ancestor
            const int rc = remove_locked(to, b.kind == KIND_DIR, t);
            if (rc != 0) return rc;
        }
        const std::string from_parent = parent_of(from);
        // The name itself, then everything below it: keys and parents change their prefix.
        Query(db_, statement("UPDATE names SET parent = ?, name = ?, ctime = ?, ctime_ns = ? WHERE ino = ?"))
            .bind(1, to_parent).bind(2, name_of(to)).bind(3, t.sec).bind(4, t.nsec).bind(5, int64_t(a.ino)).step();
        int64_t moved_dirs = 0;
        if (a.kind == KIND_DIR) {
            Query(db_, statement("UPDATE names SET parent = ?1 || substr(parent, ?2) "
                                 "WHERE parent = ?3 OR (parent >= ?4 AND parent < ?5)"))
                .bind(1, to).bind(2, int64_t(from.size() + 1)).bind(3, from).bind(4, from + "/").bind(5, from + "0")
                .step();
            if (from_parent != to_parent) moved_dirs = 1;
        }
        touch_dir(from_parent, t, -moved_dirs);
        if (to_parent != from_parent) touch_dir(to_parent, t, moved_dirs);
        return 0;
    });
}

int Store::set_attr(uint64_t ino, const uint32_t *mode, const uint32_t *uid, const uint32_t *gid,
                    const Time *atime, const Time *mtime) {
    for (const Time *t : {atime, mtime}) {
        if (t != nullptr && (t->nsec < 0 || t->nsec > 999999999)) return EINVAL;
    }
    // One statement: a value not given is NULL and leaves its column as it is; a name that
    // is gone changes no row.
    const Time t = now();
    Query q(db_, statement("UPDATE names SET mode = coalesce(?1, mode), uid = coalesce(?2, uid), "
                           "gid = coalesce(?3, gid), atime = coalesce(?4, atime), atime_ns = coalesce(?5, atime_ns), "
                           "mtime = coalesce(?6, mtime), mtime_ns = coalesce(?7, mtime_ns), ctime = ?8, "
                           "ctime_ns = ?9 WHERE ino = ?10"));
    const auto value = [&q](int i, const auto *v) {
        if (v != nullptr) q.bind(i, int64_t(*v));
        else q.bind_null(i);
    };
    value(1, mode);
    value(2, uid);
    value(3, gid);
    value(4, atime != nullptr ? &atime->sec : nullptr);
    value(5, atime != nullptr ? &atime->nsec : nullptr);
    value(6, mtime != nullptr ? &mtime->sec : nullptr);
    value(7, mtime != nullptr ? &mtime->nsec : nullptr);
    q.bind(8, t.sec).bind(9, t.nsec).bind(10, int64_t(ino)).step();
    return sqlite3_changes(db_) != 0 ? 0 : ENOENT;
}

int Store::truncate(uint64_t ino, uint64_t size) {
    return in_transaction([&] {
        Attr a;
        if (lookup_ino(ino, &a) != 0) return ENOENT;
        if (a.kind == KIND_DIR) return EISDIR;
        if (a.kind != KIND_FILE) return EINVAL;
        const auto s = int64_t(size);
        Query(db_, statement("DELETE FROM extents WHERE ino = ? AND offset >= ?")).bind(1, int64_t(ino)).bind(2, s).step();
        Query(db_, statement("UPDATE extents SET length = ? - offset WHERE ino = ? AND offset + length > ?"))
            .bind(1, s).bind(2, int64_t(ino)).bind(3, s).step();
        const Time t = now();
        Query(db_, statement("UPDATE names SET size = ?, mtime = ?, mtime_ns = ?, ctime = ?, ctime_ns = ? WHERE ino = ?"))
            .bind(1, s).bind(2, t.sec).bind(3, t.nsec).bind(4, t.sec).bind(5, t.nsec).bind(6, int64_t(ino)).step();
        add_totals(0, s - int64_t(a.size), 0, 0);
        return 0;
    });
}

int Store::list(const std::string &dir_key, std::vector<std::pair<std::string, Attr>> *entries) {
    Attr d;
    if (lookup(dir_key, &d) != 0) return ENOENT;
    if (d.kind != KIND_DIR) return ENOTDIR;
    entries->clear();
    Query q(db_, statement("SELECT " ATTR_COLUMNS ", name FROM names WHERE parent = ? ORDER BY name"));
    q.bind(1, dir_key);
    while (q.step()) entries->emplace_back(q.text(14), q.attr());
    return 0;
}

int Store::set_extent(uint64_t ino, uint64_t offset, uint64_t length, const std::string &tag,
                      uint64_t tag_offset, const ExtentStats &stats) {
    if (length == 0) return EINVAL;
    return in_transaction([&] {
        int64_t old_size;
        {
            Query q(db_, statement("SELECT size FROM names WHERE ino = ?"));
            q.bind(1, int64_t(ino));
            if (!q.step()) return EBADF;
            old_size = q.i64(0);
        }
        const auto id = int64_t(ino);
        const auto s = int64_t(offset), e = int64_t(offset + length);
        // Older extents give way: the parts inside [s, e) go, the parts outside stay.
        std::vector<std::tuple<int64_t, int64_t, std::string, int64_t>> hit;
        // No extent reaches past the size (a store grows it, a truncation cuts them): an
        // extent from the size on (a new file's, an append) overlaps none.
        if (s < old_size) {
            // Extents do not overlap: only the last one starting at or before s may reach into
            // [s, e) from before it.
            Query q(db_, statement("SELECT offset, length, tag, tag_offset FROM extents WHERE ino = ?1 AND offset < ?2 "
                                   "AND offset + length > ?3 AND offset >= coalesce((SELECT offset FROM extents "
                                   "WHERE ino = ?1 AND offset <= ?3 ORDER BY offset DESC LIMIT 1), ?3)"));
            q.bind(1, id).bind(2, e).bind(3, s);
            while (q.step()) hit.emplace_back(q.i64(0), q.i64(1), q.text(2), q.i64(3));
        }
        constexpr const char *kInsert = "INSERT INTO extents(ino, offset, length, tag, tag_offset) VALUES(?, ?, ?, ?, ?)";
        for (const auto &[off, len, etag, toff] : hit) {
            Query(db_, statement("DELETE FROM extents WHERE ino = ? AND offset = ?")).bind(1, id).bind(2, off).step();
            if (off < s) Query(db_, statement(kInsert)).bind(1, id).bind(2, off).bind(3, s - off).bind(4, etag).bind(5, toff).step();
            if (off + len > e) {
                Query(db_, statement(kInsert)).bind(1, id).bind(2, e).bind(3, off + len - e).bind(4, etag)
                    .bind(5, toff + (e - off)).step();
            }
        }
        Query(db_, statement(kInsert)).bind(1, id).bind(2, s).bind(3, e - s).bind(4, tag).bind(5, int64_t(tag_offset)).step();
        // Stored bytes change the contents: the modification and change times move.
        const int64_t size = std::max<int64_t>(old_size, e);
        const Time t = now();
        Query(db_, statement("UPDATE names SET size = ?, mtime = ?, mtime_ns = ?, ctime = ?, ctime_ns = ?, "
                             "input_bytes = input_bytes + ?, unique_bytes = unique_bytes + ? WHERE ino = ?"))
            .bind(1, size).bind(2, t.sec).bind(3, t.nsec).bind(4, t.sec).bind(5, t.nsec)
            .bind(6, int64_t(stats.input_bytes)).bind(7, int64_t(stats.unique_bytes)).bind(8, id).step();
        add_totals(0, size - old_size, int64_t(stats.input_bytes), int64_t(stats.unique_bytes));
        return 0;
    });
}

int Store::get_extent(uint64_t ino, uint64_t offset, std::string *tag, uint64_t *tag_offset,
                      uint64_t *length) {
    Attr a;
    if (lookup_ino(ino, &a) != 0) return EBADF;
    tag->clear();
    *tag_offset = 0;
    *length = 0;
    const auto id = int64_t(ino), o = int64_t(offset);
    // The last extent starting at or before the offset covers it, if any does.
    Query q(db_, statement("SELECT offset, length, tag, tag_offset FROM extents WHERE ino = ? AND offset <= ? "
                           "ORDER BY offset DESC LIMIT 1"));
    q.bind(1, id).bind(2, o);
    if (q.step() && q.i64(0) + q.i64(1) > o) {
        *tag = q.text(2);
        *tag_offset = uint64_t(q.i64(3) + (o - q.i64(0)));
        *length = uint64_t(q.i64(0) + q.i64(1) - o);
        return 0;
    }
    if (offset >= a.size) return 0;
    // A hole runs to the next extent or the size.
    Query next(db_, statement("SELECT min(offset) FROM extents WHERE ino = ? AND offset > ?"));
    next.bind(1, id).bind(2, o);
    uint64_t end = a.size;
    if (next.step() && !next.null(0)) end = std::min(end, uint64_t(next.i64(0)));
    *length = end - offset;
    return 0;
}

int Store::hold_tag(uint64_t ino, const std::string &tag) {
    Query(db_, statement("INSERT OR IGNORE INTO holds VALUES(?, ?)")).bind(1, int64_t(ino)).bind(2, tag).step();
    return 0;
}

int Store::drop_tag(uint64_t ino, const std::string &tag) {
    Query(db_, statement("DELETE FROM holds WHERE ino = ? AND tag = ?")).bind(1, int64_t(ino)).bind(2, tag).step();
    return 0;
}

void Store::add_alert(uint64_t ino, uint64_t pid, uint64_t duration, const std::string &text,
                      uint64_t type) {
    Query(db_, statement("INSERT INTO alerts(ino, pid, duration, text, type) VALUES(?, ?, ?, ?, ?)"))
        .bind(1, int64_t(ino)).bind(2, int64_t(pid)).bind(3, int64_t(duration)).bind(4, text)
        .bind(5, int64_t(type)).step();
}

uint64_t Store::alert_count() {
    Query q(db_, statement("SELECT count(*) FROM alerts"));
    q.step();
    return uint64_t(q.i64(0));
}

std::vector<uint64_t> Store::alert_types() {
    Query q(db_, statement("SELECT type FROM alerts ORDER BY id"));
    std::vector<uint64_t> types;
    while (q.step()) types.push_back(uint64_t(q.i64(0)));
    return types;
}

uint64_t Store::used_bytes() {
    return uint64_t(std::max<int64_t>(totals_.bytes, 0));
}

Report Store::report() {
    Report r;
    r.files = uint64_t(totals_.files);
    r.bytes = uint64_t(totals_.bytes);
    r.input_bytes = uint64_t(totals_.input_bytes);
    r.unique_bytes = uint64_t(totals_.unique_bytes);
    // The extent counts are for the report alone: they read the whole table.
    Query q(db_, statement("SELECT count(*), count(DISTINCT tag) FROM extents"));
    q.step();
    r.extents = uint64_t(q.i64(0));
    r.distinct_tags = uint64_t(q.i64(1));
    return r;
}

}  // namespace appliance
