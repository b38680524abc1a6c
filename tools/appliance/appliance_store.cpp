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
    throw std::runtime_error(std::string("sqlite: ") + what + ": " + sqlite3_errmsg(db));
}

sqlite3_stmt *prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(db, "prepare");
    return s;
}

void exec(sqlite3 *db, const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err != nullptr ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error("sqlite: " + text);
    }
}

constexpr int kSchemaVersion = 2;

constexpr const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS users(name TEXT PRIMARY KEY, password TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS names(ino INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT UNIQUE NOT NULL,
  parent TEXT NOT NULL, name TEXT NOT NULL, kind INTEGER, mode INTEGER, uid INTEGER, gid INTEGER,
  atime INTEGER, atime_ns INTEGER DEFAULT 0, mtime INTEGER, mtime_ns INTEGER DEFAULT 0,
  ctime INTEGER, ctime_ns INTEGER DEFAULT 0, size INTEGER DEFAULT 0, subdirs INTEGER DEFAULT 0,
  target TEXT DEFAULT '');
CREATE INDEX IF NOT EXISTS names_by_parent ON names(parent, name);
CREATE TABLE IF NOT EXISTS extents(id INTEGER PRIMARY KEY AUTOINCREMENT, ino INTEGER,
  offset INTEGER, length INTEGER, tag TEXT, tag_offset INTEGER);
CREATE INDEX IF NOT EXISTS extents_by_ino ON extents(ino, offset);
CREATE TABLE IF NOT EXISTS holds(ino INTEGER, tag TEXT, PRIMARY KEY(ino, tag));
CREATE TABLE IF NOT EXISTS alerts(id INTEGER PRIMARY KEY AUTOINCREMENT, ino INTEGER, pid INTEGER,
  duration INTEGER, text TEXT, type INTEGER);
CREATE TABLE IF NOT EXISTS totals(id INTEGER PRIMARY KEY CHECK(id = 0), files INTEGER,
  bytes INTEGER, input_bytes INTEGER, unique_bytes INTEGER);
INSERT OR IGNORE INTO totals VALUES(0, 0, 0, 0, 0);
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
    Query(db_, statement("SAVEPOINT change")).step();
    depth_++;
    int rc;
    try {
        rc = fn();
    } catch (...) {
        depth_--;
        undo();
        throw;
    }
    depth_--;
    if (rc == 0) Query(db_, statement("RELEASE change")).step();
    else undo();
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
        Query version(db_, statement("PRAGMA user_version"));
        version.step();
        const int64_t v = version.i64(0);
        Query old(db_, statement("SELECT 1 FROM sqlite_master WHERE name = 'names'"));
        if (v != kSchemaVersion && old.step()) return EIO;  // a database of an older layout
        exec(db_, kSchema);
        exec(db_, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    } catch (const std::exception &) {
        return EIO;
    }
    return 0;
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
    Query(db_, statement("INSERT OR IGNORE INTO names(key, parent, name, kind, mode, uid, gid, atime, atime_ns, "
                         "mtime, mtime_ns, ctime, ctime_ns) VALUES(?, '', '', 1, ?, 0, 0, ?, ?, ?, ?, ?, ?)"))
        .bind(1, name + ":/").bind(2, 0755).bind(3, t.sec).bind(4, t.nsec).bind(5, t.sec).bind(6, t.nsec)
        .bind(7, t.sec).bind(8, t.nsec).step();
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
    Query q(db_, statement("SELECT " ATTR_COLUMNS " FROM names WHERE key = ?"));
    q.bind(1, key);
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

void Store::touch_dir(const std::string &key, const Time &t) {
    Query(db_, statement("UPDATE names SET mtime = ?, mtime_ns = ?, ctime = ?, ctime_ns = ? WHERE key = ?"))
        .bind(1, t.sec).bind(2, t.nsec).bind(3, t.sec).bind(4, t.nsec).bind(5, key).step();
}

void Store::add_totals(int64_t files, int64_t bytes, int64_t input_bytes, int64_t unique_bytes) {
    Query(db_, statement("UPDATE totals SET files = files + ?, bytes = bytes + ?, input_bytes = input_bytes + ?, "
                         "unique_bytes = unique_bytes + ? WHERE id = 0"))
        .bind(1, files).bind(2, bytes).bind(3, input_bytes).bind(4, unique_bytes).step();
}

int Store::create(const std::string &key, int kind, uint32_t mode, uint32_t uid, uint32_t gid,
                  const std::string &target, bool exclusive, uint64_t *ino) {
    return in_transaction([&] {
        // The parent first: a name below something that is not a directory cannot exist.
        const std::string parent_key = parent_of(key);
        int64_t parent_ino;
        {
            Query parent(db_, statement("SELECT kind, ino FROM names WHERE key = ?"));
            parent.bind(1, parent_key);
            if (!parent.step()) return ENOENT;
            if (parent.i64(0) != KIND_DIR) return ENOTDIR;
            parent_ino = parent.i64(1);
        }
        // A new name is the common case: the insert itself says whether the name was there.
        const Time t = now();
        Query(db_, statement("INSERT OR IGNORE INTO names(key, parent, name, kind, mode, uid, gid, atime, atime_ns, "
                             "mtime, mtime_ns, ctime, ctime_ns, target) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"))
            .bind(1, key).bind(2, parent_key).bind(3, name_of(key)).bind(4, kind).bind(5, mode)
            .bind(6, uid).bind(7, gid).bind(8, t.sec).bind(9, t.nsec).bind(10, t.sec).bind(11, t.nsec)
            .bind(12, t.sec).bind(13, t.nsec).bind(14, target).step();
        if (sqlite3_changes(db_) == 0) {
            Attr a;
            if (lookup(key, &a) != 0) return EIO;  // refused for another reason than the name
            if (exclusive) return EEXIST;
            if (a.kind == KIND_DIR) return EISDIR;
            *ino = a.ino;
            return 0;
        }
        *ino = uint64_t(sqlite3_last_insert_rowid(db_));
        // The parent by its number: no seek through the names' index.
        Query(db_, statement("UPDATE names SET mtime = ?, mtime_ns = ?, ctime = ?, ctime_ns = ?, "
                             "subdirs = subdirs + ? WHERE ino = ?"))
            .bind(1, t.sec).bind(2, t.nsec).bind(3, t.sec).bind(4, t.nsec).bind(5, kind == KIND_DIR ? 1 : 0)
            .bind(6, parent_ino).step();
        if (kind == KIND_FILE) add_totals(1, 0, 0, 0);
        return 0;
    });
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
    for (const char *sql : {"DELETE FROM names WHERE ino = ?", "DELETE FROM extents WHERE ino = ?",
                            "DELETE FROM holds WHERE ino = ?"}) {
        Query(db_, statement(sql)).bind(1, int64_t(a.ino)).step();
    }
    const std::string parent_key = parent_of(key);
    touch_dir(parent_key, t);
    if (dir) Query(db_, statement("UPDATE names SET subdirs = subdirs - 1 WHERE key = ?")).bind(1, parent_key).step();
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
        Query(db_, statement("UPDATE names SET key = ?, parent = ?, name = ?, ctime = ?, ctime_ns = ? WHERE ino = ?"))
            .bind(1, to).bind(2, to_parent).bind(3, name_of(to)).bind(4, t.sec).bind(5, t.nsec)
            .bind(6, int64_t(a.ino)).step();
        if (a.kind == KIND_DIR) {
            const std::string below = from + "/";
            Query(db_, statement("UPDATE names SET key = ?1 || substr(key, ?2), parent = ?1 || substr(parent, ?2) "
                                 "WHERE key >= ?3 AND key < ?4"))
                .bind(1, to).bind(2, int64_t(from.size() + 1)).bind(3, below).bind(4, from + "0").step();
            if (from_parent != to_parent) {
                Query(db_, statement("UPDATE names SET subdirs = subdirs + ? WHERE key = ?")).bind(1, -1).bind(2, from_parent).step();
                Query(db_, statement("UPDATE names SET subdirs = subdirs + ? WHERE key = ?")).bind(1, 1).bind(2, to_parent).step();
            }
        }
        touch_dir(from_parent, t);
        if (to_parent != from_parent) touch_dir(to_parent, t);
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
        std::vector<std::tuple<int64_t, int64_t, int64_t, std::string, int64_t>> hit;
        {
            Query q(db_, statement("SELECT id, offset, length, tag, tag_offset FROM extents "
                                   "WHERE ino = ? AND offset < ? AND offset + length > ?"));
            q.bind(1, id).bind(2, e).bind(3, s);
            while (q.step()) hit.emplace_back(q.i64(0), q.i64(1), q.i64(2), q.text(3), q.i64(4));
        }
        constexpr const char *kInsert = "INSERT INTO extents(ino, offset, length, tag, tag_offset) VALUES(?, ?, ?, ?, ?)";
        for (const auto &[eid, off, len, etag, toff] : hit) {
            Query(db_, statement("DELETE FROM extents WHERE id = ?")).bind(1, eid).step();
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
        Query(db_, statement("UPDATE names SET size = ?, mtime = ?, mtime_ns = ?, ctime = ?, ctime_ns = ? WHERE ino = ?"))
            .bind(1, size).bind(2, t.sec).bind(3, t.nsec).bind(4, t.sec).bind(5, t.nsec).bind(6, id).step();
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
    Query q(db_, statement("SELECT bytes FROM totals WHERE id = 0"));
    return q.step() ? uint64_t(std::max<int64_t>(q.i64(0), 0)) : 0;
}

Report Store::report() {
    Report r;
    {
        Query q(db_, statement("SELECT files, bytes, input_bytes, unique_bytes FROM totals WHERE id = 0"));
        if (q.step()) {
            r.files = uint64_t(q.i64(0));
            r.bytes = uint64_t(q.i64(1));
            r.input_bytes = uint64_t(q.i64(2));
            r.unique_bytes = uint64_t(q.i64(3));
        }
    }
    // The extent counts are for the report alone: they read the whole table.
    Query q(db_, statement("SELECT count(*), count(DISTINCT tag) FROM extents"));
    q.step();
    r.extents = uint64_t(q.i64(0));
    r.distinct_tags = uint64_t(q.i64(1));
    return r;
}

}  // namespace appliance
