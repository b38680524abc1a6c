// The appliance emulator's SQLite store.
#include "appliance_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <ctime>
#include <stdexcept>

namespace appliance {

namespace {

// One prepared statement; binds by position from 1, reads columns from 0.
class Stmt {
 public:
    Stmt(sqlite3 *db, const char *sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
        }
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt &bind(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt &bind(int i, const std::string &v) {
        sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // True while a row is there.
    bool step() {
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) throw std::runtime_error("sqlite step failed");
        return false;
    }
    int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
    std::string text(int c) const {
        const auto *p = sqlite3_column_text(s_, c);
        return p != nullptr ? std::string(reinterpret_cast<const char *>(p)) : std::string();
    }

 private:
    sqlite3_stmt *s_ = nullptr;
};

void exec(sqlite3 *db, const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err != nullptr ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error("sqlite: " + text);
    }
}

// Runs `fn` in one transaction, rolled back when it returns non-zero or throws.
template <typename Fn>
int in_transaction(sqlite3 *db, Fn fn) {
    exec(db, "BEGIN IMMEDIATE");
    int rc;
    try {
        rc = fn();
    } catch (...) {
        exec(db, "ROLLBACK");
        throw;
    }
    exec(db, rc == 0 ? "COMMIT" : "ROLLBACK");
    return rc;
}

constexpr const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS users(name TEXT PRIMARY KEY, password TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS names(ino INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT UNIQUE NOT NULL,
  kind INTEGER, mode INTEGER, uid INTEGER, gid INTEGER, atime INTEGER, mtime INTEGER,
  ctime INTEGER, size_set INTEGER DEFAULT 0, target TEXT DEFAULT '');
CREATE TABLE IF NOT EXISTS extents(id INTEGER PRIMARY KEY AUTOINCREMENT, ino INTEGER,
  offset INTEGER, length INTEGER, tag TEXT, tag_offset INTEGER);
CREATE INDEX IF NOT EXISTS extents_by_ino ON extents(ino, offset);
CREATE TABLE IF NOT EXISTS extent_stats(ino INTEGER, input_bytes INTEGER, unique_bytes INTEGER);
CREATE TABLE IF NOT EXISTS holds(ino INTEGER, tag TEXT, PRIMARY KEY(ino, tag));
CREATE TABLE IF NOT EXISTS alerts(id INTEGER PRIMARY KEY AUTOINCREMENT, ino INTEGER, pid INTEGER,
  duration INTEGER, text TEXT, type INTEGER);
)";

int64_t now() { return int64_t(std::time(nullptr)); }

std::string parent_of(const std::string &key) {
    const size_t colon = key.find(':');
    const size_t slash = key.rfind('/');
    if (slash == colon + 1) return key.substr(0, colon + 2);
    return key.substr(0, slash);
}

Attr read_attr(const Stmt &q) {
    Attr a;
    a.ino = uint64_t(q.i64(0));
    a.kind = int(q.i64(1));
    a.mode = uint32_t(q.i64(2));
    a.uid = uint32_t(q.i64(3));
    a.gid = uint32_t(q.i64(4));
    a.atime = q.i64(5);
    a.mtime = q.i64(6);
    a.ctime = q.i64(7);
    a.size = uint64_t(q.i64(8));
    a.target = q.text(9);
    return a;
}

constexpr const char *kAttrColumns = "ino, kind, mode, uid, gid, atime, mtime, ctime, size_set, target";

}  // namespace

Store::~Store() {
    if (db_ != nullptr) sqlite3_close(db_);
}

int Store::open(const std::string &path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return EIO;
    try {
        // Each committed change is on disk before its reply goes out.
        exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
        exec(db_, kSchema);
    } catch (const std::exception &) {
        return EIO;
    }
    return 0;
}

void Store::add_user(const std::string &name, const std::string &password) {
    Stmt(db_, "INSERT OR REPLACE INTO users VALUES(?, ?)").bind(1, name).bind(2, password).step();
}

bool Store::password_of(const std::string &name, std::string *password) {
    Stmt q(db_, "SELECT password FROM users WHERE name = ?");
    q.bind(1, name);
    if (!q.step()) return false;
    *password = q.text(0);
    return true;
}

void Store::add_share(const std::string &name) {
    const int64_t t = now();
    Stmt(db_, "INSERT OR IGNORE INTO names(key, kind, mode, uid, gid, atime, mtime, ctime) "
              "VALUES(?, 1, 0755, 0, 0, ?, ?, ?)")
        .bind(1, name + ":/").bind(2, t).bind(3, t).bind(4, t).step();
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
    Attr root;
    return lookup(share + ":/", &root) == 0;
}

int Store::lookup(const std::string &key, Attr *attr) {
    Stmt q(db_, (std::string("SELECT ") + kAttrColumns + " FROM names WHERE key = ?").c_str());
    q.bind(1, key);
    if (!q.step()) return ENOENT;
    *attr = read_attr(q);
    if (attr->kind == KIND_FILE) attr->size = size_of(attr->ino);
    if (attr->kind == KIND_SYMLINK) attr->size = attr->target.size();
    return 0;
}

int Store::lookup_ino(uint64_t ino, Attr *attr) {
    Stmt q(db_, (std::string("SELECT ") + kAttrColumns + " FROM names WHERE ino = ?").c_str());
    q.bind(1, int64_t(ino));
    if (!q.step()) return EBADF;
    *attr = read_attr(q);
    if (attr->kind == KIND_FILE) attr->size = size_of(attr->ino);
    return 0;
}

int Store::create(const std::string &key, int kind, uint32_t mode, uint32_t uid, uint32_t gid,
                  const std::string &target, bool exclusive, uint64_t *ino) {
    return in_transaction(db_, [&] {
        Attr a;
        if (lookup(key, &a) == 0) {
            if (exclusive) return EEXIST;
            if (a.kind == KIND_DIR) return EISDIR;
            *ino = a.ino;
            return 0;
        }
        Attr parent;
        if (lookup(parent_of(key), &parent) != 0) return ENOENT;
        if (parent.kind != KIND_DIR) return ENOTDIR;
        const int64_t t = now();
        Stmt(db_, "INSERT INTO names(key, kind, mode, uid, gid, atime, mtime, ctime, target) "
                  "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bind(1, key).bind(2, kind).bind(3, mode).bind(4, uid).bind(5, gid)
            .bind(6, t).bind(7, t).bind(8, t).bind(9, target).step();
        *ino = uint64_t(sqlite3_last_insert_rowid(db_));
        return 0;
    });
}

int Store::remove(const std::string &key, bool dir) {
    return in_transaction(db_, [&] {
        Attr a;
        if (lookup(key, &a) != 0) return ENOENT;
        if (dir && a.kind != KIND_DIR) return ENOTDIR;
        if (!dir && a.kind == KIND_DIR) return EISDIR;
        if (dir) {
            if (key.back() == '/') return EBUSY;  // a share's root
            Stmt q(db_, "SELECT 1 FROM names WHERE substr(key, 1, ?) = ? LIMIT 1");
            q.bind(1, int64_t(key.size() + 1)).bind(2, key + "/");
            if (q.step()) return ENOTEMPTY;
        }
        for (const char *sql : {"DELETE FROM names WHERE ino = ?", "DELETE FROM extents WHERE ino = ?",
                                "DELETE FROM holds WHERE ino = ?"}) {
            Stmt(db_, sql).bind(1, int64_t(a.ino)).step();
        }
        return 0;
    });
}

int Store::rename(const std::string &from, const std::string &to) {
    return in_transaction(db_, [&] {
        Attr a, b, parent;
        if (lookup(from, &a) != 0) return ENOENT;
        if (lookup(parent_of(to), &parent) != 0) return ENOENT;
        if (parent.kind != KIND_DIR) return ENOTDIR;
        if (to.compare(0, from.size() + 1, from + "/") == 0) return EINVAL;
        if (lookup(to, &b) == 0) {
            if (b.kind == KIND_DIR && a.kind != KIND_DIR) return EISDIR;
            if (b.kind != KIND_DIR && a.kind == KIND_DIR) return ENOTDIR;
            const int rc = remove(to, b.kind == KIND_DIR);
            if (rc != 0) return rc;
        }
        Stmt(db_, "UPDATE names SET key = ? || substr(key, ?) WHERE key = ? OR substr(key, 1, ?) = ?")
            .bind(1, to).bind(2, int64_t(from.size() + 1)).bind(3, from)
            .bind(4, int64_t(from.size() + 1)).bind(5, from + "/").step();
        return 0;
    });
}

int Store::set_attr(uint64_t ino, const uint32_t *mode, const uint32_t *uid, const uint32_t *gid,
                    const int64_t *atime, const int64_t *mtime) {
    Attr a;
    if (lookup_ino(ino, &a) != 0) return ENOENT;
    Stmt(db_, "UPDATE names SET mode = ?, uid = ?, gid = ?, atime = ?, mtime = ?, ctime = ? WHERE ino = ?")
        .bind(1, mode != nullptr ? *mode : a.mode).bind(2, uid != nullptr ? *uid : a.uid)
        .bind(3, gid != nullptr ? *gid : a.gid).bind(4, atime != nullptr ? *atime : a.atime)
        .bind(5, mtime != nullptr ? *mtime : a.mtime).bind(6, now()).bind(7, int64_t(ino)).step();
    return 0;
}

int Store::truncate(uint64_t ino, uint64_t size) {
    return in_transaction(db_, [&] {
        Attr a;
        if (lookup_ino(ino, &a) != 0) return ENOENT;
        if (a.kind == KIND_DIR) return EISDIR;
        const auto s = int64_t(size);
        Stmt(db_, "DELETE FROM extents WHERE ino = ? AND offset >= ?").bind(1, int64_t(ino)).bind(2, s).step();
        Stmt(db_, "UPDATE extents SET length = ? - offset WHERE ino = ? AND offset + length > ?")
            .bind(1, s).bind(2, int64_t(ino)).bind(3, s).step();
        Stmt(db_, "UPDATE names SET size_set = ?, mtime = ? WHERE ino = ?")
            .bind(1, s).bind(2, now()).bind(3, int64_t(ino)).step();
        return 0;
    });
}

int Store::list(const std::string &dir_key, std::vector<std::pair<std::string, Attr>> *entries) {
    Attr d;
    if (lookup(dir_key, &d) != 0) return ENOENT;
    if (d.kind != KIND_DIR) return ENOTDIR;
    const std::string prefix = dir_key.back() == '/' ? dir_key : dir_key + "/";
    Stmt q(db_, "SELECT key FROM names WHERE substr(key, 1, ?) = ? AND length(key) > ? "
                "AND instr(substr(key, ?), '/') = 0 ORDER BY key");
    q.bind(1, int64_t(prefix.size())).bind(2, prefix).bind(3, int64_t(prefix.size()))
        .bind(4, int64_t(prefix.size() + 1));
    std::vector<std::string> keys;
    while (q.step()) keys.push_back(q.text(0));
    entries->clear();
    for (const auto &k : keys) {
        Attr a;
        if (lookup(k, &a) == 0) entries->emplace_back(k.substr(prefix.size()), a);
    }
    return 0;
}

int Store::set_extent(uint64_t ino, uint64_t offset, uint64_t length, const std::string &tag,
                      uint64_t tag_offset, const ExtentStats &stats) {
    if (length == 0) return EINVAL;
    return in_transaction(db_, [&] {
        Attr a;
        if (lookup_ino(ino, &a) != 0) return EBADF;
        const auto id = int64_t(ino);
        const auto s = int64_t(offset), e = int64_t(offset + length);
        // Older extents give way: the parts inside [s, e) go, the parts outside stay.
        std::vector<std::tuple<int64_t, int64_t, int64_t, std::string, int64_t>> hit;
        {
            Stmt q(db_, "SELECT id, offset, length, tag, tag_offset FROM extents "
                        "WHERE ino = ? AND offset < ? AND offset + length > ?");
            q.bind(1, id).bind(2, e).bind(3, s);
            while (q.step()) hit.emplace_back(q.i64(0), q.i64(1), q.i64(2), q.text(3), q.i64(4));
        }
        for (const auto &[eid, off, len, etag, toff] : hit) {
            Stmt(db_, "DELETE FROM extents WHERE id = ?").bind(1, eid).step();
            Stmt ins(db_, "INSERT INTO extents(ino, offset, length, tag, tag_offset) VALUES(?, ?, ?, ?, ?)");
            if (off < s) ins.bind(1, id).bind(2, off).bind(3, s - off).bind(4, etag).bind(5, toff).step();
            if (off + len > e) {
                Stmt(db_, "INSERT INTO extents(ino, offset, length, tag, tag_offset) VALUES(?, ?, ?, ?, ?)")
                    .bind(1, id).bind(2, e).bind(3, off + len - e).bind(4, etag).bind(5, toff + (e - off))
                    .step();
            }
        }
        Stmt(db_, "INSERT INTO extents(ino, offset, length, tag, tag_offset) VALUES(?, ?, ?, ?, ?)")
            .bind(1, id).bind(2, s).bind(3, e - s).bind(4, tag).bind(5, int64_t(tag_offset)).step();
        Stmt(db_, "INSERT INTO extent_stats VALUES(?, ?, ?)")
            .bind(1, id).bind(2, int64_t(stats.input_bytes)).bind(3, int64_t(stats.unique_bytes)).step();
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
    Stmt q(db_, "SELECT offset, length, tag, tag_offset FROM extents WHERE ino = ? AND offset <= ? "
                "AND offset + length > ?");
    q.bind(1, id).bind(2, o).bind(3, o);
    if (q.step()) {
        *tag = q.text(2);
        *tag_offset = uint64_t(q.i64(3) + (o - q.i64(0)));
        *length = uint64_t(q.i64(0) + q.i64(1) - o);
        return 0;
    }
    if (offset >= a.size) return 0;
    // A hole runs to the next extent or the size.
    Stmt next(db_, "SELECT min(offset) FROM extents WHERE ino = ? AND offset > ?");
    next.bind(1, id).bind(2, o);
    uint64_t end = a.size;
    if (next.step() && next.text(0).size() > 0) end = std::min(end, uint64_t(next.i64(0)));
    *length = end - offset;
    return 0;
}

int Store::hold_tag(uint64_t ino, const std::string &tag) {
    Stmt(db_, "INSERT OR IGNORE INTO holds VALUES(?, ?)").bind(1, int64_t(ino)).bind(2, tag).step();
    return 0;
}

int Store::drop_tag(uint64_t ino, const std::string &tag) {
    Stmt(db_, "DELETE FROM holds WHERE ino = ? AND tag = ?").bind(1, int64_t(ino)).bind(2, tag).step();
    return 0;
}

void Store::add_alert(uint64_t ino, uint64_t pid, uint64_t duration, const std::string &text,
                      uint64_t type) {
    Stmt(db_, "INSERT INTO alerts(ino, pid, duration, text, type) VALUES(?, ?, ?, ?, ?)")
        .bind(1, int64_t(ino)).bind(2, int64_t(pid)).bind(3, int64_t(duration)).bind(4, text)
        .bind(5, int64_t(type)).step();
}

uint64_t Store::alert_count() {
    Stmt q(db_, "SELECT count(*) FROM alerts");
    q.step();
    return uint64_t(q.i64(0));
}

std::vector<uint64_t> Store::alert_types() {
    Stmt q(db_, "SELECT type FROM alerts ORDER BY id");
    std::vector<uint64_t> types;
    while (q.step()) types.push_back(uint64_t(q.i64(0)));
    return types;
}

uint64_t Store::size_of(uint64_t ino) {
    Stmt q(db_, "SELECT max(coalesce((SELECT max(offset + length) FROM extents WHERE ino = ?1), 0), "
                "size_set) FROM names WHERE ino = ?1");
    q.bind(1, int64_t(ino));
    return q.step() ? uint64_t(q.i64(0)) : 0;
}

Report Store::report() {
    Report r;
    {
        Stmt q(db_, "SELECT ino FROM names WHERE kind = 0");
        while (q.step()) {
            r.files++;
            r.bytes += size_of(uint64_t(q.i64(0)));
        }
    }
    Stmt q(db_, "SELECT (SELECT count(*) FROM extents), (SELECT count(DISTINCT tag) FROM extents), "
                "(SELECT coalesce(sum(input_bytes), 0) FROM extent_stats), "
                "(SELECT coalesce(sum(unique_bytes), 0) FROM extent_stats)");
    q.step();
    r.extents = uint64_t(q.i64(0));
    r.distinct_tags = uint64_t(q.i64(1));
    r.input_bytes = uint64_t(q.i64(2));
    r.unique_bytes = uint64_t(q.i64(3));
    return r;
}

}  // namespace appliance
