// The emulator's SQLite VFS: the write-ahead log's writes of one commit go out together.
#include "appliance_wal_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace appliance {

namespace {

// A request's commit is a few frames of 4 KiB; a larger transaction writes in steps of this.
constexpr int kBufferSize = 256 * 1024;

// The VFS this one builds on: SQLite's default when this one was registered.
sqlite3_vfs *g_base = nullptr;

sqlite3_vfs *base_vfs() { return g_base; }

// An open file: the base VFS's file object lives right after this record.
struct File {
    sqlite3_file head;  // first: SQLite sees this record as its sqlite3_file
    sqlite3_file *real;
    bool wal;
    unsigned char *buf;  // kBufferSize bytes once the log is first written
    sqlite3_int64 buf_off;
    int buf_len;
};

constexpr int kFileRecord = (sizeof(File) + 7) / 8 * 8;

File *of(sqlite3_file *f) { return reinterpret_cast<File *>(f); }
const sqlite3_io_methods *real_io(File *f) { return f->real->pMethods; }

// The most the base VFS writes in one call: the unix one keeps only the low 17 bits of a
// write's length (SQLite itself writes a page at a time), so a longer write would lose its
// end and fail as a full disk.
constexpr int kMostPerWrite = 64 * 1024;

// Writes what is gathered, in as few calls as the base VFS takes. The buffer is empty
// afterwards even when a write fails: the commit it belongs to fails with the error, and its
// frames are never part of the log.
int flush(File *f) {
    const int len = f->buf_len;
    f->buf_len = 0;
    for (int done = 0; done < len; done += kMostPerWrite) {
        const int n = std::min(kMostPerWrite, len - done);
        if (int rc = real_io(f)->xWrite(f->real, f->buf + done, n, f->buf_off + done); rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

int x_close(sqlite3_file *file) {
    File *f = of(file);
    int rc = flush(f);
    const int closed = real_io(f)->xClose(f->real);
    std::free(f->buf);
    f->buf = nullptr;
    return rc != SQLITE_OK ? rc : closed;
}

int x_read(sqlite3_file *file, void *out, int amt, sqlite3_int64 off) {
    File *f = of(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return real_io(f)->xRead(f->real, out, amt, off);
}

int x_write(sqlite3_file *file, const void *data, int amt, sqlite3_int64 off) {
    File *f = of(file);
    if (!f->wal) return real_io(f)->xWrite(f->real, data, amt, off);
    if (f->buf_len > 0 && off == f->buf_off + f->buf_len && amt <= kBufferSize - f->buf_len) {
        std::memcpy(f->buf + f->buf_len, data, size_t(amt));
        f->buf_len += amt;
        return SQLITE_OK;
    }
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    if (f->buf == nullptr) f->buf = static_cast<unsigned char *>(std::malloc(kBufferSize));
    if (f->buf == nullptr || amt > kBufferSize) return real_io(f)->xWrite(f->real, data, amt, off);
    std::memcpy(f->buf, data, size_t(amt));
    f->buf_off = off;
    f->buf_len = amt;
    return SQLITE_OK;
}

int x_truncate(sqlite3_file *file, sqlite3_int64 size) {
    File *f = of(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return real_io(f)->xTruncate(f->real, size);
}

int x_sync(sqlite3_file *file, int flags) {
    File *f = of(file);
    if (!f->wal) return real_io(f)->xSync(f->real, flags);
    // Frames gathered since the last sync are a commit's: written, and left to the page cache.
    // A new log's header (written at offset 0) and a sync with nothing gathered (before a
    // checkpoint) go to the disk.
    const bool commit = f->buf_len > 0 && f->buf_off > 0;
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return commit ? SQLITE_OK : real_io(f)->xSync(f->real, flags);
}

int x_file_size(sqlite3_file *file, sqlite3_int64 *size) {
    File *f = of(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return real_io(f)->xFileSize(f->real, size);
}

int x_lock(sqlite3_file *file, int lock) { return real_io(of(file))->xLock(of(file)->real, lock); }
int x_unlock(sqlite3_file *file, int lock) { return real_io(of(file))->xUnlock(of(file)->real, lock); }
int x_check_reserved(sqlite3_file *file, int *out) {
    return real_io(of(file))->xCheckReservedLock(of(file)->real, out);
}
int x_file_control(sqlite3_file *file, int op, void *arg) {
    return real_io(of(file))->xFileControl(of(file)->real, op, arg);
}
int x_sector_size(sqlite3_file *file) { return real_io(of(file))->xSectorSize(of(file)->real); }
int x_device(sqlite3_file *file) { return real_io(of(file))->xDeviceCharacteristics(of(file)->real); }
int x_shm_map(sqlite3_file *file, int page, int size, int extend, void volatile **out) {
    return real_io(of(file))->xShmMap(of(file)->real, page, size, extend, out);
}
int x_shm_lock(sqlite3_file *file, int offset, int n, int flags) {
    return real_io(of(file))->xShmLock(of(file)->real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file *file) { real_io(of(file))->xShmBarrier(of(file)->real); }
int x_shm_unmap(sqlite3_file *file, int remove) {
    return real_io(of(file))->xShmUnmap(of(file)->real, remove);
}
int x_fetch(sqlite3_file *file, sqlite3_int64 off, int amt, void **out) {
    File *f = of(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return real_io(f)->xFetch(f->real, off, amt, out);
}
int x_unfetch(sqlite3_file *file, sqlite3_int64 off, void *p) {
    return real_io(of(file))->xUnfetch(of(file)->real, off, p);
}

// Versions 1 to 3 of the methods, so that a file offers what the base VFS's file offers.
sqlite3_io_methods methods(int version) {
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = x_close;
    m.xRead = x_read;
    m.xWrite = x_write;
    m.xTruncate = x_truncate;
    m.xSync = x_sync;
    m.xFileSize = x_file_size;
    m.xLock = x_lock;
    m.xUnlock = x_unlock;
    m.xCheckReservedLock = x_check_reserved;
    m.xFileControl = x_file_control;
    m.xSectorSize = x_sector_size;
    m.xDeviceCharacteristics = x_device;
    if (version >= 2) {
        m.xShmMap = x_shm_map;
        m.xShmLock = x_shm_lock;
        m.xShmBarrier = x_shm_barrier;
        m.xShmUnmap = x_shm_unmap;
    }
    if (version >= 3) {
        m.xFetch = x_fetch;
        m.xUnfetch = x_unfetch;
    }
    return m;
}

const sqlite3_io_methods kMethods[3] = {methods(1), methods(2), methods(3)};

int x_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *out_flags) {
    File *f = of(file);
    std::memset(f, 0, sizeof *f);
    f->real = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + kFileRecord);
    sqlite3_vfs *base = base_vfs();
    int rc = base->xOpen(base, name, f->real, flags, out_flags);
    if (rc != SQLITE_OK || f->real->pMethods == nullptr) {
        if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    f->wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int version = f->real->pMethods->iVersion;
    f->head.pMethods = &kMethods[(version < 1 ? 1 : version > 3 ? 3 : version) - 1];
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs *, const char *name, int sync_dir) {
    return base_vfs()->xDelete(base_vfs(), name, sync_dir);
}
int x_access(sqlite3_vfs *, const char *name, int flags, int *out) {
    return base_vfs()->xAccess(base_vfs(), name, flags, out);
}
int x_full_pathname(sqlite3_vfs *, const char *name, int n, char *out) {
    return base_vfs()->xFullPathname(base_vfs(), name, n, out);
}
int x_randomness(sqlite3_vfs *, int n, char *out) { return base_vfs()->xRandomness(base_vfs(), n, out); }
int x_sleep(sqlite3_vfs *, int us) { return base_vfs()->xSleep(base_vfs(), us); }
int x_current_time(sqlite3_vfs *, double *out) { return base_vfs()->xCurrentTime(base_vfs(), out); }
int x_last_error(sqlite3_vfs *, int n, char *out) { return base_vfs()->xGetLastError(base_vfs(), n, out); }
int x_current_time64(sqlite3_vfs *, sqlite3_int64 *out) {
    sqlite3_vfs *base = base_vfs();
    if (base->iVersion >= 2 && base->xCurrentTimeInt64 != nullptr) return base->xCurrentTimeInt64(base, out);
    double days = 0;
    const int rc = base->xCurrentTime(base, &days);
    *out = sqlite3_int64(days * 86400000.0);
    return rc;
}

}  // namespace

const char *wal_vfs() {
    static const char *name = [] () -> const char * {
        sqlite3_vfs *base = sqlite3_vfs_find(nullptr);
        if (base == nullptr) return nullptr;
        g_base = base;
        static sqlite3_vfs vfs{};
        vfs.iVersion = 2;
        vfs.szOsFile = kFileRecord + base->szOsFile;
        vfs.mxPathname = base->mxPathname;
        vfs.zName = "appliance-wal-batch";
        vfs.xOpen = x_open;
        vfs.xDelete = x_delete;
        vfs.xAccess = x_access;
        vfs.xFullPathname = x_full_pathname;
        vfs.xRandomness = x_randomness;
        vfs.xSleep = x_sleep;
        vfs.xCurrentTime = x_current_time;
        vfs.xGetLastError = x_last_error;
        vfs.xCurrentTimeInt64 = x_current_time64;
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
        return vfs.zName;
    }();
    return name;
}

}  // namespace appliance
