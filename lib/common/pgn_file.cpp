// The remote file object and the metadata operations by path.
#include "pgn_file.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "com_util.h"
#include "log.h"
#include "mi_comm.h"
#include "pgn_directory_ops.h"
#include "pgn_mi.h"
#include "pgnconfig.h"

namespace pgn {

namespace {

constexpr uint32_t kOpenAddedFlags = 0xe40;
constexpr uint32_t kOpenTlsFlags = 0x22;
constexpr int kSupportedIoPath = 4;
// Ranges a read connection keeps to drop before its next read; past them it drops every extent.
constexpr size_t kStaleRanges = 16;
// How long kept attributes answer a stat: the FUSE kernel module's default attribute time.
std::atomic<int64_t> g_attributes_kept_ms{1000};

// A steady clock does not jump when the system time is set, so the age of kept attributes stays
// right. Only differences between two values mean anything.
int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Link count and device numbers are narrowed as in fill_stat(). Members of *st that are not listed
// keep their content.
void copy_stat(const mi_stat_t &a, struct stat *st) {
    st->st_dev = dev_t(uint32_t(a.dev));
    st->st_ino = a.ino;
    st->st_mode = a.mode;
    st->st_nlink = nlink_t(uint16_t(a.nlink));
    st->st_uid = a.uid;
    st->st_gid = a.gid;
    st->st_rdev = dev_t(uint32_t(a.rdev));
    st->st_size = off_t(a.size);
    st->st_atim = {time_t(a.atime.seconds), long(a.atime.nanoseconds)};
    st->st_mtim = {time_t(a.mtime.seconds), long(a.mtime.nanoseconds)};
    st->st_ctim = {time_t(a.ctime.seconds), long(a.ctime.nanoseconds)};
    st->st_blksize = blksize_t(a.blksize);
    st->st_blocks = blkcnt_t(a.blocks);
}

// A tv_nsec of -1 marks a time to leave unchanged. The marker is still copied into the request,
// but its set flag is off.
void fill_times(mi_set_attr_req_t &req, const struct timespec times[2]) {
    req.set_atime = times[0].tv_nsec != -1;
    req.set_mtime = times[1].tv_nsec != -1;
    req.atime = {int64_t(times[0].tv_sec), int64_t(times[0].tv_nsec)};
    req.mtime = {int64_t(times[1].tv_sec), int64_t(times[1].tv_nsec)};
}

// UINT32_MAX is chown's -1, which means that this id stays as it is.
void fill_owner(mi_set_attr_req_t &req, uint32_t uid, uint32_t gid) {
    req.set_uid = uid != UINT32_MAX;
    req.uid = uid;
    req.set_gid = gid != UINT32_MAX;
    req.gid = gid;
}

// One by-path request over the current session with one reconnection: the send error, else
// the reply status.
int exec_status(Context &context, uint32_t id, void *req, void *reply) {
    MIRequest r{id, req, reply};
    const int rc = context.exec(r, context.session());
    // Every reply type used with this helper must begin with its int32_t status, since the reply
    // is read through that pointer.
    return rc != 0 ? rc : *static_cast<int32_t *>(reply);
}

// On return req.target still points at the local path string, so the request cannot be sent again
// without setting a new target.
int set_attr_by_path(Context &context, const std::string &path, mi_set_attr_req_t &req, const char *what) {
    std::string mi_path;
    if (!mi_path_of(context, path, &mi_path)) return ENAMETOOLONG;
    req.target = {0, mi_path.data(), 0};
    mi_status_reply_t reply{};
    const int rc = exec_status(context, MI_SET_ATTR, &req, &reply);
    mi_free_reply(MI_SET_ATTR, &reply);
    if (rc != 0) PGN_LOG(PGN_LOG_ERROR, "Failed to set %s for path '%s': %s\n", what, path.c_str(), pgn_error_text(rc));
    return map_mi_error(rc);
}

}  // namespace

void set_attributes_kept_ms(int64_t ms) { g_attributes_kept_ms.store(ms, std::memory_order_relaxed); }

int64_t attributes_kept_ms() { return g_attributes_kept_ms.load(std::memory_order_relaxed); }

bool mi_path_of(const Context &context, const std::string &path, std::string *mi_path) {
    // FUSE paths start with '/'; the appliance's form has exactly one between share and path.
    const char *rest = path.c_str();
    while (*rest == '/') rest++;
    *mi_path = com_format("generic:/%s/%s", context.share().c_str(), rest);
    // On share "s", the path "//a/b" has become "generic:/s/a/b" here. The limit applies to this
    // whole form, not to the path alone.
    if (mi_path->size() > MI_PATH_MAX) {
        PGN_LOG(PGN_LOG_ERROR, "Path '%s' is too long for the appliance\n", path.c_str());
        return false;
    }
    return true;
}

File::File(Context &context, const std::string &path) : File(context, context.session(), path) {}

// io_.session is a plain pointer; session_ holds the reference that keeps it valid for the life of
// the file. A null session makes connected() false, and the operations then return EIO.
File::File(Context &context, std::shared_ptr<MISession> session, const std::string &path)
    : context_(context), session_(std::move(session)), path_(path) {
    io_.session = session_ != nullptr ? session_->ostc() : nullptr;
    io_.path = path;
}

// Called by the writing side while the connection may be reading on another thread, so the range
// is only noted under a mutex of its own. The first 16 ranges are listed; the 17th replaces the
// list with one mark for everything, and later ones need no entry.
void File::SecondReader::mark_stale(uint64_t o, uint64_t n) {
    std::lock_guard<std::mutex> lock(stale_mutex);
    if (stale_all) return;
    if (stale.size() >= kStaleRanges) {
        stale_all = true;
        stale.clear();
        return;
    }
    stale.emplace_back(o, n);
}

// Runs on the reading side just before a read, so a connection's extents are changed only by the
// thread that is using them. A connection without a storage record has no extents, and its notes
// are simply cleared.
void File::SecondReader::drop_stale() {
    std::lock_guard<std::mutex> lock(stale_mutex);
    if (io.dstx != nullptr) {
        if (stale_all) {
            pgndstx_extents_invalidate(io.dstx.get(), 0, UINT64_MAX);
        } else {
            for (const auto &[o, n] : stale) pgndstx_extents_invalidate(io.dstx.get(), o, n);
        }
    }
    stale.clear();
    stale_all = false;
}

// The path strings are read by background threads, so they may be replaced only after random
// reads, prefetch and background stores have ended.
void File::set_path(const std::string &path) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Background work names the file in its log lines.
    read_ahead_cache_quiesce(read_cache_, lock);
    read_ahead_cache_stop(read_cache_);
    (void)write_behind_cache_wait(write_cache_);  // a failure stays for the next flush
    path_ = path;
    io_.path = path;
    if (second_ != nullptr) second_->io.path = path;
    if (third_ != nullptr) third_->io.path = path;
    for (auto &reader : random_readers_) reader->io.path = path;
}

// Only leaves a note with each reader; the extents go when that connection next reads.
void File::invalidate_readers(uint64_t o, uint64_t n) {
    if (n == 0) return;
    if (second_ != nullptr) second_->mark_stale(o, n);
    if (third_ != nullptr) third_->mark_stale(o, n);
    for (auto &reader : random_readers_) reader->mark_stale(o, n);
}

// The read cache holds plain pointers to these readers, so it must be freed first, as finalize()
// does.
void File::end_readers() {
    const auto end = [this](SecondReader *reader) {
        // A reader that was never used, or whose connection could not be set up, has nothing to
        // end.
        if (reader == nullptr || reader->io.dstx == nullptr) return;
        // Only what reads the connection made: its failures were reported by them.
        if (const int32_t rc = pgndstx_disconnect_gp(&reader->io); rc != 0)
            PGN_LOG(PGN_LOG_WARNING, "Read connection of '%s' beside the first ended badly: %s\n", path_.c_str(),
                    pgn_error_text(rc));
        pgndstx_finalize_gp(&reader->io);
    };
    end(second_.get());
    second_.reset();
    end(third_.get());
    third_.reset();
    for (auto &reader : random_readers_) end(reader.get());
    random_readers_.clear();
}

File::~File() {
    // The file table closes every record before it goes; a record that was never closed
    // still frees its storage path.
    if (io_.dstx != nullptr || write_cache_ != nullptr || read_cache_ != nullptr) finalize(true);
}

bool File::connected() const { return io_.session != nullptr && ost_mi_is_connected(io_.session); }

// Opens in stages: the server handle, the storage path, the two caches, then the extra read
// connections. Failing to get background work or an extra connection only costs speed; failing
// earlier fails the open. The server handle then stays set, so close() can still give it back.
int File::open(int flags, uint32_t mode) {
    if (!connected()) return EIO;
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated open of the same record succeeds at once, and its flags and mode are not looked
    // at.
    if (io_.server_handle != 0) return 0;
    std::string mi_path;
    if (!mi_path_of(context_, path_, &mi_path)) return ENAMETOOLONG;
    int result = send_open(io_.session, mi_path.c_str(), flags, mode, &io_.server_handle, &io_.open_flags);
    open_.store(io_.server_handle != 0, std::memory_order_release);
    // A file this open made is not answered from what the request said: its inode number is
    // the appliance's, which only a stat tells (the kernel's stat right after the create asks).
    if (result == 0) {
        // Puts the handle behind the prefix: handle 7 and "generic:/s/a" give "generic:7:/s/a".
        io_.image_name = com_format("generic:%llu:%s", (unsigned long long)io_.server_handle,
                                    mi_path.c_str() + std::strlen("generic:"));
        if (pgn_settings().io_path != kSupportedIoPath)
            PGN_LOG(PGN_LOG_WARNING, "Unsupported IO_PATH (%d) specified. Using Sorvel instead.\n",
                    pgn_settings().io_path);
        io_.io_path_kind = PGN_IO_PATH_DSTX;
        io_.shared_space = &context_.shared_space();
        result = pgndstx_initialize_gp(&io_, context_.max_blob_size());
        if (result == 0) {
            // The callbacks get the address of this heap cell and read the File pointer out of it.
            // The cell must outlive both caches, so finalize() resets it only after freeing them.
            cookie_ = std::make_unique<File *>(this);
            // Cache sizes are capped at 30 MiB; 64 MiB in the settings gives 31457280 bytes.
            const auto clamp = [](int size) { return uint64_t(std::min(size, 30 << 20)); };
            const pgn_settings_t &s = pgn_settings();
            if (s.write_cache_size > 0) {
                write_cache_ = write_behind_cache_create(clamp(s.write_cache_size), pgn_dstx_write_cb, cookie_.get());
                if (write_cache_ == nullptr) result = ENOMEM;
            }
            if (result == 0 && s.read_cache_size > 0) {
                read_cache_ = read_ahead_cache_create(clamp(s.read_cache_size), pgn_dstx_read_cb, cookie_.get());
                if (read_cache_ == nullptr) result = ENOMEM;
            }
            // Storing and reading overlap with the kernel's requests; without the memory for
            // the second buffers the caches work on this thread alone.
            if (result == 0 && s.write_behind_background != 0 && write_cache_ != nullptr &&
                write_behind_cache_start_background(write_cache_) != 0)
                PGN_LOG(PGN_LOG_WARNING, "No background stores for '%s': out of memory\n", path_.c_str());
            if (result == 0 && s.read_ahead_prefetch != 0 && read_cache_ != nullptr &&
                read_ahead_cache_start_prefetch(read_cache_) != 0)
                PGN_LOG(PGN_LOG_WARNING, "No read-ahead prefetch for '%s': out of memory\n", path_.c_str());
            // One storage stream keeps a reader waiting on the server's per-request start-up:
            // the next window comes over a second connection while the current one comes in.
            if (result == 0 && s.read_ahead_second_connection != 0 && read_cache_ != nullptr &&
                read_cache_->job != nullptr && (flags & O_ACCMODE) != O_WRONLY) {
                // A reader over a storage connection of its own, made at its first read; a busy
                // server leaves the reading to the first connection.
                const auto new_reader = [this] {
                    // The reader shares the session and the server handle with the first
                    // connection but has its own storage state. Nothing connects here:
                    // pgn_dstx_second_read_cb() does that on first use.
                    auto reader = std::make_unique<SecondReader>();
                    pgndstx_file_t &io = reader->io;
                    io.session = io_.session;
                    io.server_handle = io_.server_handle;
                    io.open_flags = io_.open_flags;
                    io.path = io_.path;
                    io.image_name = io_.image_name;
                    io.busy_retry = false;
                    reader->max_blob_size = context_.max_blob_size();
                    // Lets the callback cut a read at the file's known size.
                    reader->file = this;
                    return reader;
                };
                second_ = new_reader();
                // If the cache does not take the second connection, the third and the random ones
                // are not tried either.
                if (read_ahead_cache_add_back_end(read_cache_, pgn_dstx_second_read_cb, second_.get()) != 0) {
                    second_.reset();
                } else {
                    // A third connection reads the window after the prefetched one: one
                    // connection alone brings a window in slower than the kernel reads it.
                    if (s.read_ahead_third_connection != 0) {
                        third_ = new_reader();
                        if (read_ahead_cache_add_back_end(read_cache_, pgn_dstx_second_read_cb, third_.get()) != 0)
                            third_.reset();
                    }
                    // Each connection keeps one BLOB's retrieve open: random reads in several
                    // BLOBs take one connection each instead of restarting retrieves.
                    read_ahead_cache_set_random_region(read_cache_, context_.max_blob_size());
                    for (int i = 0; i < s.read_random_connections; i++) {
                        auto reader = new_reader();
                        if (read_ahead_cache_add_random_back_end(read_cache_, pgn_dstx_second_read_cb, reader.get()) !=
                            0)
                            break;
                        // The cache already holds the reader's address. Moving the unique_ptr does
                        // not move the object, so that address stays right. A reader that was
                        // refused is destroyed with its local pointer instead.
                        random_readers_.push_back(std::move(reader));
                    }
                }
            }
        }
        if (result != 0) {
            PGN_LOG(PGN_LOG_ERROR, "Failed to initialize Sorvel io path to server %s for file '%s': %s\n",
                    ost_mi_get_server_addr(io_.session).c_str(), io_.image_name.c_str(), pgn_error_text(result));
            // A missing storage password is the caller's to fix: say so; the rest is EIO.
            result = result == EACCES ? EACCES : EIO;
        }
    }
    return map_mi_error(result);
}

// Returns the send error or the server's status unmapped. The handle and the open flags are
// written only on success, so open() can tell from a handle of 0 that nothing was opened.
int File::send_open(ost_mi_client_t *session, const char *mi_path, int flags, uint32_t mode, uint64_t *handle,
                    uint32_t *open_flags) {
    uint32_t access;
    switch (flags & O_ACCMODE) {
    case O_RDONLY: access = 1; break;
    case O_WRONLY: access = 2; break;
    case O_RDWR: access = 0x10; break;
    // The access bits have a fourth value that is none of the three modes; it is refused before
    // anything is sent.
    default:
        PGN_LOG(PGN_LOG_ERROR, "Open mode %#o not supported, path '%s'.\n", mode, mi_path);
        return EINVAL;
    }
    // O_WRONLY | O_CREAT | O_EXCL becomes 2 | 8 | 4 = 0xe, and O_RDWR | O_CREAT becomes 0x10 | 8 =
    // 0x18.
    if (flags & O_CREAT) access |= 8;
    if (flags & O_EXCL) access |= 4;
    // The cast only fits the field's type: encoding reads the string and does not change it.
    mi_open_file_v2_req_t req{access, const_cast<char *>(mi_path), mode, context_.uid(), context_.gid()};
    mi_open_file_v2_reply_t reply{};
    const int rc = miSendRequest(session, MI_OPEN_FILE_V2, &req, &reply);
    int result = 0;
    if (rc != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Message(MI_OPEN_FILE_V2) send failed: %s\n", pgn_error_text(rc));
        result = rc;
    } else if (reply.status != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Received error from server: %s\n", pgn_error_text(reply.status));
        result = reply.status;
    } else {
        *handle = reply.handle;
        *open_flags = reply.flags | kOpenAddedFlags;
        if (!ost_mi_get_tls_dir(session).empty()) *open_flags |= kOpenTlsFlags;
    }
    mi_free_reply(MI_OPEN_FILE_V2, &reply);
    return result;
}

// Returns the bytes taken or a negative errno. Locks are taken in the order mutex_,
// pending_mutex_, attr_mutex_ throughout this class; taking them the other way round could
// deadlock.
int64_t File::write(const void *data, uint64_t n, uint64_t o) {
    if (!connected()) return -EIO;
    std::lock_guard<std::mutex> lock(mutex_);
    if (io_.dstx == nullptr) return -EIO;  // the open failed
    // After a loss the file stays at what was stored: nothing past it is taken (the loss's
    // log line says so once).
    if (const int32_t refused = pgndstx_kept_refusal(&io_, o, n); refused != 0) return -map_mi_error(refused);
    // Checked before any state changes, so a refused write leaves caches and attributes as they
    // were.
    if (pgndstx_check_space(&io_, n) != 0) {
        PGN_LOG(PGN_LOG_ERROR, "No space to add %zd bytes to path '%s', fi->fh %p.\n", ssize_t(n), path_.c_str(),
                static_cast<void *>(this));
        return -ENOSPC;
    }
    {
        // Held times go first: the store of these bytes must move the modification time
        // after them (a failure is kept for the close).
        std::lock_guard<std::mutex> held(pending_mutex_);
        if (pending_.set_atime || pending_.set_mtime) send_attributes_locked();
    }
    // Bytes read ahead for this range and the extents that the other connections remember are out
    // of date once the write is taken.
    read_ahead_cache_invalidate_for_write(read_cache_, o, n);
    invalidate_readers(o, n);
    int32_t error;
    uint64_t accepted = 0;
    if (write_cache_ != nullptr) {
        error = write_behind_cache_write_gp(write_cache_, data, o, n);
        // The cache takes the whole range or reports an error; only the direct path below can take
        // part of it.
        if (error == 0) accepted = n;
    } else {
        error = pgndstx_write_gp(&io_, data, n, o, &accepted);
    }
    if (error != 0 || accepted == 0) {
        forget_attributes();  // part of it may be stored
        return -map_mi_error(error);
    }
    // Keeps the furthest end: a write ending at 4096 followed by one ending at 1000 leaves 4096.
    // stat() uses it to show a size that the appliance does not know yet.
    highest_written_end_ = std::max<int64_t>(highest_written_end_, int64_t(o + accepted));
    update_written_attributes(int64_t(o + accepted));
    return int64_t(accepted);
}

// Returns the bytes read, which may be fewer than n, or a negative errno.
int64_t File::read(void *buffer, uint64_t n, uint64_t o) {
    if (!connected()) return -EIO;
    std::unique_lock<std::mutex> lock(mutex_);
    if (io_.dstx == nullptr) return -EIO;
    // Bytes still held for writing are stored first, because reads are answered from storage and
    // would otherwise miss them.
    if (const int rc = flush_pending(); rc != 0) return -rc;
    uint64_t got = 0;
    uint64_t size = 0;
    // The hint is given anew before each read, as the size may have changed or the kept attributes
    // may have expired; UINT64_MAX stands for an unknown size.
    if (read_cache_ != nullptr) read_ahead_cache_set_size_hint(read_cache_, known_size(&size) ? size : UINT64_MAX);
    // Random reads through the read connections let the mutex go while their blocks come in.
    const int rc = read_cache_ != nullptr ? read_ahead_cache_read_unlocking(read_cache_, buffer, o, n, &got, lock)
                                          : map_mi_error(read_reconnecting(&io_, buffer, n, o, &got));
    return rc != 0 ? -map_mi_error(rc) : int64_t(got);
}

// Waits for background work without storing what the write cache still holds.
void File::settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    read_ahead_cache_quiesce(read_cache_, lock);
    read_ahead_cache_wait(read_cache_);
    (void)write_behind_cache_wait(write_cache_);  // a failure stays for the next flush
}

// The caller holds mutex_. Stores the held bytes, then finishes the open BLOB, and returns the
// first failure. Unlike flush(), it does not report bytes lost earlier.
int File::flush_pending() {
    int32_t result = 0;
    // A background store ends before anything here looks at the storage record; a prefetch
    // ends before the record is used for storing (the record serves one thread at a time).
    const int background = write_behind_cache_wait(write_cache_);
    const auto storing = [&] {
        return background != 0 || write_behind_cache_held(write_cache_) > 0 ||
               (io_.dstx != nullptr && io_.dstx->store != nullptr);
    };
    const bool stores = storing();
    // With nothing to store, a running prefetch is left alone, so plain sequential reading does
    // not wait for it here.
    if (stores) read_ahead_cache_wait(read_cache_);
    // After a failed background store the cache is flushed even if it holds no new bytes, so that
    // the failure comes out here.
    if (background != 0 || write_behind_cache_held(write_cache_) > 0) {
        result = write_behind_cache_flush(write_cache_);
        if (result != 0) PGN_LOG(PGN_LOG_ERROR, "Write Behind Cache flush failed: %s\n", pgn_error_text(result));
    }
    if (io_.dstx != nullptr && io_.dstx->store != nullptr) {
        // Tried even when the cache flush failed, so that an open BLOB does not stay open; its
        // error counts only if there was none before.
        const int32_t rc = finish_blob_in_image_gp(&io_);
        if (rc != 0) {
            PGN_LOG(PGN_LOG_ERROR, "Finish store failed: %s\n", pgn_error_text(rc));
            if (result == 0) result = rc;
        }
    }
    // The recorded extents moved the size and the times as the writes did; what a failure
    // left on the appliance is not known here.
    if (result != 0) forget_attributes();
    else if (stores) update_written_attributes(0);
    return map_mi_error(result);
}

// The caller holds mutex_. An error of this flush goes before the status of an earlier loss.
int File::flush() {
    const int rc = flush_pending();
    if (io_.lost_status == 0) return rc;
    // Bytes lost after their write was reported done are reported by every later flush; the
    // size the writes showed is not what was stored.
    forget_attributes();
    return rc != 0 ? rc : map_mi_error(io_.lost_status);
}

// With the highest write ending at 10000 and 8192 bytes kept after a loss, the answer is 8192.
// Without a loss kept_end is UINT64_MAX and the highest end is returned; -1 means that no write is
// waiting for a flush.
int64_t File::written_end_locked() const {
    // Writes past what a loss left stored are not stored.
    const uint64_t kept = io_.kept_end.load(std::memory_order_acquire);
    if (highest_written_end_ < 0 || kept >= uint64_t(highest_written_end_)) return highest_written_end_;
    return int64_t(kept);
}

// Takes mutex_ itself, so despite its name it must not be called with the lock held.
int File::flush_locked() {
    std::lock_guard<std::mutex> lock(mutex_);
    // From here on stat() relies on the size the appliance reports.
    highest_written_end_ = -1;
    return flush();
}

// Held attributes go out after the data, because storing the data moves the modification time and
// would override a time the user had set.
int File::close_flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    highest_written_end_ = -1;
    const int rc = flush();
    std::lock_guard<std::mutex> held(pending_mutex_);
    // The result is not needed: a failure stays in pending_lost_, which also holds failures from
    // earlier sends and is not cleared by being reported.
    send_attributes_locked();
    return rc != 0 ? rc : pending_lost_ != 0 ? EIO : 0;
}

// The order matters: first the data, then the held attributes, then the request that makes the
// appliance sync them. A failure in the first two returns before that request is sent.
int File::fsync(bool data_only) {
    if (!connected()) return EIO;
    std::lock_guard<std::mutex> lock(mutex_);
    highest_written_end_ = -1;
    if (const int rc = flush(); rc != 0) return rc;
    {
        std::lock_guard<std::mutex> held(pending_mutex_);
        send_attributes_locked();
        if (pending_lost_ != 0) return EIO;
    }
    mi_fsync_req_t req{io_.server_handle, data_only};
    mi_status_reply_t reply{};
    int rc = miSendRequest(io_.session, MI_FSYNC, &req, &reply);
    if (rc != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Failed to fsync handle %llu, path '%s': %s\n", (unsigned long long)io_.server_handle,
                path_.c_str(), pgn_error_text(rc));
    } else {
        rc = reply.status;
    }
    mi_free_reply(MI_FSYNC, &reply);
    return map_mi_error(rc);
}

// Ends the storage side of the file but leaves the server handle open, as close() still needs it.
// The caller must make sure that no random read is running; close() waits for those first.
int File::finalize(bool flush_wanted) {
    if (io_.dstx == nullptr) return 0;
    int result = 0;
    // Background work ends first: it uses the storage record.
    read_ahead_cache_stop(read_cache_);
    // The result is kept because it tells whether the range of a failed background store belongs
    // in the log line below.
    const int background = write_behind_cache_wait(write_cache_);
    const bool blob_open = io_.dstx->store != nullptr;
    if (flush_wanted &&
        (write_behind_cache_held(write_cache_) > 0 || blob_open || io_.lost_status != 0 || background != 0)) {
        // The range at stake: the open BLOB and the held bytes.
        uint64_t from = UINT64_MAX, to = 0;
        // The range grows to cover each part: a BLOB ending at 1000 with 300 bytes in it gives
        // [700, 1000), and held bytes [1000, 1400) widen that to [700, 1400).
        if (blob_open) {
            from = io_.dstx->blob_end_offset - io_.dstx->bytes_in_blob;
            to = io_.dstx->blob_end_offset;
        }
        if (write_behind_cache_held(write_cache_) > 0) {
            from = std::min(from, write_cache_->start_offset);
            to = std::max(to, write_cache_->end_offset);
        }
        if (background != 0) {  // the bytes of the failed background store
            from = std::min(from, write_cache_->storing_start);
            to = std::max(to, write_cache_->storing_end);
        }
        result = flush();
        // If only an earlier loss is being reported, from is still above to and there is no range
        // to name.
        if (result != 0 && from < to)
            PGN_LOG(PGN_LOG_ERROR, "Data of '%s' lost at close: image range [%llu, %llu) not stored: %s\n",
                    path_.c_str(), (unsigned long long)from, (unsigned long long)to, pgn_error_text(result));
    }
    // The caches go first because they call back through the cookie and the readers; the first
    // connection ends only after all its users are gone.
    write_behind_cache_free(write_cache_);
    write_cache_ = nullptr;
    read_ahead_cache_free(read_cache_);
    read_cache_ = nullptr;
    cookie_.reset();
    end_readers();
    const int32_t rc = pgndstx_disconnect_gp(&io_);
    if (rc != 0) {
        PGN_LOG(PGN_LOG_ERROR, "DSTX disconnect failed: %s\n", pgn_error_text(rc));
        // The flush error is the more useful one, so a failing disconnect does not replace it.
        if (result == 0) result = map_mi_error(rc);
    }
    pgndstx_finalize_gp(&io_);
    return result;
}

// Works through data, held attributes and the server handle in that order. A failing step does not
// stop the next one, so that the appliance's handle is given back even when data was lost.
int File::close() {
    std::unique_lock<std::mutex> lock(mutex_);
    read_ahead_cache_quiesce(read_cache_, lock);  // the readers' connections end here
    int result = 0;
    if (const int rc = finalize(true); rc != 0) {
        PGN_LOG(PGN_LOG_ERROR, "pgn_dstx_close() failed: %s\n", pgn_error_text(rc));
        // A full appliance stays recognisable to the caller; other failures become EIO.
        result = rc == ENOSPC ? ENOSPC : EIO;
    }
    {
        std::lock_guard<std::mutex> held(pending_mutex_);
        // After finalize(), so that the last stores cannot move the times again, and before the
        // handle they refer to is closed.
        if (io_.server_handle != 0) send_attributes_locked();
        if (pending_lost_ != 0 && result == 0) result = EIO;
    }
    if (connected() && io_.server_handle != 0) {
        mi_file_handle_req_t req{0, io_.server_handle};
        mi_file_handle_reply_t reply{};
        const int rc = miSendRequest(io_.session, MI_CLOSE_FILE, &req, &reply);
        int failure = 0;
        if (rc != 0) {
            PGN_LOG(PGN_LOG_ERROR, "Message(MI_CLOSE_FILE) send failed: %s\n", pgn_error_text(rc));
            failure = rc;
        } else if (reply.status != 0) {
            PGN_LOG(PGN_LOG_ERROR, "Received error from server: %s\n", pgn_error_text(reply.status));
            failure = reply.status;
        }
        mi_free_reply(MI_CLOSE_FILE, &reply);
        if (failure != 0) {
            PGN_LOG(PGN_LOG_ERROR, "mi_close_file() failed: %s\n", pgn_error_text(failure));
            result = EIO;
        }
    } else if (result == 0 && !connected()) {
        // With the session gone, nothing confirms that the file was closed. A handle that was
        // already 0 over a live session is no error.
        result = EIO;
    }
    // Cleared whatever the outcome, so a failed close is not sent a second time.
    io_.server_handle = 0;
    open_.store(false, std::memory_order_release);
    return map_mi_error(result);
}

// The generation is returned on a miss as well: the caller hands it to keep_attributes() with the
// answer it then fetches. With 1000 ms, attributes taken at 5000 answer up to 5999; with 0 they do
// not answer at all.
bool File::cached_attributes(struct stat *st, uint64_t *generation) {
    std::lock_guard<std::mutex> lock(attr_mutex_);
    *generation = attr_generation_;
    if (!attr_valid_ || steady_ms() - attr_taken_ms_ >= g_attributes_kept_ms.load(std::memory_order_relaxed)) return false;
    *st = attr_;
    return true;
}

void File::keep_attributes(const struct stat &st, uint64_t generation) {
    std::lock_guard<std::mutex> lock(attr_mutex_);
    // The attributes were forgotten while the request was under way, so the answer may be older
    // than that change. An answer asked for in generation 4 is dropped once the count is 5.
    if (generation != attr_generation_) return;
    attr_ = st;
    attr_valid_ = true;
    attr_taken_ms_ = steady_ms();
}

// The generation moves even if nothing was kept, because an answer still on its way must not be
// kept either.
void File::forget_attributes() {
    std::lock_guard<std::mutex> lock(attr_mutex_);
    attr_valid_ = false;
    attr_generation_++;
}

// Fills the slot only when it is empty, so newer local knowledge is not overwritten. The caller
// gives the time the attributes were taken, so their age counts from then.
void File::seed_attributes(const struct stat &st, int64_t taken_ms) {
    std::lock_guard<std::mutex> lock(attr_mutex_);
    if (attr_valid_) return;
    attr_ = st;
    attr_valid_ = true;
    attr_taken_ms_ = taken_ms;
}

// Shows a change in the kept attributes before the appliance has it. The time they were taken
// stays, so this does not make them last longer.
void File::update_attributes(const mi_set_attr_req_t &req) {
    std::lock_guard<std::mutex> lock(attr_mutex_);
    if (!attr_valid_) return;
    // Only the permission bits change: 0100644 set to 0600 becomes 0100600, still a regular file.
    if (req.set_mode) attr_.st_mode = (attr_.st_mode & S_IFMT) | (req.mode & 07777);
    if (req.set_uid) attr_.st_uid = req.uid;
    if (req.set_gid) attr_.st_gid = req.gid;
    if (req.set_atime) attr_.st_atim = {time_t(req.atime.seconds), long(req.atime.nanoseconds)};
    if (req.set_mtime) attr_.st_mtim = {time_t(req.mtime.seconds), long(req.mtime.nanoseconds)};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    attr_.st_ctim = now;
}

// The size only grows here: an end of 0, as flush_pending() passes, moves just the times. Blocks
// are rounded up to units of 512, so an end of 1000 gives 2.
void File::update_written_attributes(int64_t end) {
    std::lock_guard<std::mutex> lock(attr_mutex_);
    if (!attr_valid_) return;
    if (end > int64_t(attr_.st_size)) {
        attr_.st_size = off_t(end);
        attr_.st_blocks = blkcnt_t((end + 511) / 512);
    }
    clock_gettime(CLOCK_REALTIME, &attr_.st_mtim);
    attr_.st_ctim = attr_.st_mtim;
}

// Answers from the kept attributes while they are fresh, otherwise asks the appliance. In both
// cases the size is raised to the end of writes not yet flushed.
int File::stat(struct stat *st) {
    if (!connected()) return EIO;
    uint64_t generation = 0;
    // After a loss the kept attributes may show a size that was never stored.
    if (io_.kept_end.load(std::memory_order_acquire) != UINT64_MAX) forget_attributes();
    if (cached_attributes(st, &generation)) {
        // Taken only after cached_attributes() has released attr_mutex_, which keeps the lock
        // order.
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t end = written_end_locked();
        if (int64_t(st->st_size) < end) st->st_size = off_t(end);
        return 0;
    }
    // The appliance's answer must hold the changes held here (a failure is kept for the close).
    send_attributes();
    mi_stat_req_t req{};
    // With the first member set, only the handle is encoded; the string is a placeholder that is
    // not sent.
    req.target = {1, const_cast<char *>(""), io_.server_handle};
    mi_stat_reply_t reply{};
    MIRequest r{MI_STAT, &req, &reply};
    // No reconnection: the handle was given out over this session, so the request is not repeated
    // over another.
    int rc = context_.exec(r, session_, false);
    if (rc == 0) rc = reply.status;
    if (rc == 0) {
        copy_stat(reply.attributes, st);
        int64_t end;
        {
            // Locked only after the reply is in, so that a slow stat does not hold up reads and
            // writes.
            std::lock_guard<std::mutex> lock(mutex_);
            end = written_end_locked();
        }
        // Bytes written and not yet flushed will move the times when they are stored.
        if (end < 0) keep_attributes(*st, generation);
        if (int64_t(st->st_size) < end) st->st_size = off_t(end);
    } else {
        PGN_LOG(PGN_LOG_ERROR, "Failed to stat handle %llu, path '%s': %s\n", (unsigned long long)io_.server_handle,
                path_.c_str(), pgn_error_text(rc));
    }
    mi_free_reply(MI_STAT, &reply);
    return map_mi_error(rc);
}

// Only records the change and returns 0; the message goes out later, before the next write for
// times, or at a stat that asks the appliance, a truncation, an fsync or a close. A failure then
// shows in close_flush(), fsync() or close().
int File::set_attr(mi_set_attr_req_t &req) {
    if (!connected()) return EIO;
    if (!is_open()) return EBADF;
    std::lock_guard<std::mutex> lock(pending_mutex_);
    const bool owner = req.set_uid || req.set_gid;
    const bool held_owner = pending_.set_uid || pending_.set_gid;
    // Mode and owner do not share a message. After a held chmod, a chown sends the mode first and
    // is then held itself, so the two reach the appliance in the order they were asked for.
    if (pending_held_ && ((req.set_mode && held_owner) || (owner && pending_.set_mode))) {
        // If the held change cannot be sent, the new one is not recorded and the caller gets the
        // error.
        if (const int rc = send_attributes_locked(); rc != 0) return rc;
    }
    // A later value of a field replaces the held one; the others stay held.
    if (req.set_mode) pending_.mode = req.mode, pending_.set_mode = 1;
    if (req.set_uid) pending_.uid = req.uid, pending_.set_uid = 1;
    if (req.set_gid) pending_.gid = req.gid, pending_.set_gid = 1;
    if (req.set_atime) pending_.atime = req.atime, pending_.set_atime = 1;
    if (req.set_mtime) pending_.mtime = req.mtime, pending_.set_mtime = 1;
    // A request with no flag set changes nothing, and may leave nothing held.
    pending_held_ = pending_.set_mode || pending_.set_uid || pending_.set_gid || pending_.set_atime || pending_.set_mtime;
    update_attributes(req);
    return 0;
}

int File::send_attributes() {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    return send_attributes_locked();
}

// The caller holds pending_mutex_. Returns 0 when nothing is held.
int File::send_attributes_locked() {
    if (!pending_held_) return 0;
    // Moved out before sending, so a change that fails is not sent again; what remains of it is
    // the code in pending_lost_.
    mi_set_attr_req_t req = pending_;
    pending_ = mi_set_attr_req_t{};
    pending_held_ = false;
    // Stands when the session is gone: the held change is then dropped and counted as lost.
    int rc = EIO;
    if (connected()) {
        req.target = {1, const_cast<char *>(""), io_.server_handle};
        mi_status_reply_t reply{};
        MIRequest r{MI_SET_ATTR, &req, &reply};
        rc = context_.exec(r, session_, false);
        if (rc == 0) rc = reply.status;
        mi_free_reply(MI_SET_ATTR, &reply);
    }
    if (rc != 0) {
        // The kept attributes show a change the appliance may not have: they go.
        forget_attributes();
        pending_lost_ = rc;
        // One word for the log: a message with both an owner and times is reported as owner.
        const char *what = req.set_mode ? "mode" : req.set_uid || req.set_gid ? "owner" : "times";
        PGN_LOG(PGN_LOG_ERROR, "Failed to set %s for handle %llu, path '%s': %s\n", what,
                (unsigned long long)io_.server_handle, path_.c_str(), pgn_error_text(rc));
    }
    return map_mi_error(rc);
}

int File::set_times(const struct timespec times[2]) {
    mi_set_attr_req_t req{};
    fill_times(req, times);
    return set_attr(req);
}

int File::set_mode(uint32_t mode) {
    mi_set_attr_req_t req{};
    req.set_mode = 1;
    req.mode = mode;
    return set_attr(req);
}

int File::set_owner(uint32_t uid, uint32_t gid) {
    mi_set_attr_req_t req{};
    fill_owner(req, uid, gid);
    return set_attr(req);
}

// Everything held goes out before the cut, and everything remembered past the new end is dropped.
// The caches then cannot bring back bytes that the truncation removed.
int File::truncate(uint64_t size) {
    if (!connected()) return EIO;
    std::lock_guard<std::mutex> lock(mutex_);
    if (io_.dstx == nullptr) return EIO;  // the open failed
    // Otherwise stat() would raise the size to the old end of writing again.
    highest_written_end_ = -1;
    send_attributes();  // before the truncation moves the times (a failure is kept for the close)
    forget_attributes();
    // Bytes stored after the cut would make the file grow again, so they must be stored before it.
    if (const int rc = flush_pending(); rc != 0) return rc;
    read_ahead_cache_invalidate_for_truncate(read_cache_, size);
    // The length is chosen so that offset plus length does not overflow: for a size of 4096 it is
    // UINT64_MAX - 4096.
    pgndstx_extents_invalidate(io_.dstx.get(), size, UINT64_MAX - size);
    invalidate_readers(size, UINT64_MAX - size);
    mi_truncate_req_t req{};
    req.target = {1, const_cast<char *>(""), io_.server_handle};
    req.size = size;
    mi_status_reply_t reply{};
    int rc = miSendRequest(io_.session, MI_TRUNCATE, &req, &reply);
    if (rc == 0) rc = reply.status;
    mi_free_reply(MI_TRUNCATE, &reply);
    if (rc != 0)
        PGN_LOG(PGN_LOG_ERROR, "Failed to truncate handle %llu, path '%s' to %llu: %s\n",
                (unsigned long long)io_.server_handle, path_.c_str(), (unsigned long long)size, pgn_error_text(rc));
    return map_mi_error(rc);
}

// Called by the write cache, possibly on its background thread, so it must not take mutex_:
// flush_pending() holds that while it waits for the store.
int File::pgn_dstx_write_cb(const void *data, uint64_t offset, uint64_t length, void *cookie) {
    File *file = *static_cast<File **>(cookie);
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: offset %llu, length %llu, ih %p\n", "pgn::pgn_dstx_write_cb",
            (unsigned long long)offset, (unsigned long long)length, static_cast<void *>(file));
    uint64_t written = 0;
    int32_t rc = pgndstx_write_gp(&file->io_, data, length, offset, &written);
    if (rc != 0) {
        PGN_LOG(PGN_LOG_ERROR, "pgndstx_write_gp failed, offset %llu, length %llu: %s\n", (unsigned long long)offset,
                (unsigned long long)length, pgn_error_text(rc));
    } else if (written < length) {
        // The cache expects the whole range to be taken, so a short write without an error counts
        // as a failure.
        rc = EIO;
    }
    // What the storage path took before it failed is stored (a BLOB finished before the refused
    // one) or recorded lost: a retried flush must not store it again.
    if (rc != 0 && written > 0) write_behind_cache_taken(file->write_cache_, written);
    PGN_LOG(PGN_LOG_TRACE, "EXIT %s: rc %d \n", "pgn::pgn_dstx_write_cb", int(rc));
    return map_mi_error(rc);
}

// Reads once and, if the connection turns out to be lost, once more over a new one. io->dstx must
// be set; the callers check that or run only after an open that succeeded.
int32_t File::read_reconnecting(pgndstx_file_t *io, void *buffer, uint64_t n, uint64_t o, uint64_t *read) {
    pgndstx_info_t *info = io->dstx.get();
    int32_t rc = MI_STS_ECONNECT;  // a reconnection failed before: connect first
    // Without a session there is nothing to read from, so the preset error stands and the code
    // goes straight to connecting.
    if (info->session != nullptr) {
        rc = pgndstx_read_gp(io, buffer, n, o, read);
        if (rc == 0) return 0;
        // The failed read finished its session: a new one starts when the connection lives,
        // and then the failure was the read's own.
        if (info->session_started || start_dstx_session(io) == 0) return rc;
    }
    PGN_LOG(PGN_LOG_WARNING, "Storage connection of '%s' lost; reading over a new one.\n", io->path.c_str());
    // The caller gets the error that started this rather than the one from connecting.
    if (pgndstx_reconnect_gp(io) != 0) return rc;  // no store is open while reading: nothing to record
    *read = 0;
    return pgndstx_read_gp(io, buffer, n, o, read);
}

// The size comes from the kept attributes, so it is unknown when they are missing or too old.
bool File::known_size(uint64_t *size) {
    struct stat st {};
    uint64_t generation = 0;
    if (!cached_attributes(&st, &generation) || st.st_size < 0) return false;
    *size = uint64_t(st.st_size);
    return true;
}

// With a known size of 1000, 200 bytes from 900 become 100 and a read at 1000 becomes 0. Testing
// the offset first keeps the subtraction from wrapping. With an unknown size the length stays as
// asked.
uint64_t File::within_size(uint64_t offset, uint64_t length) {
    uint64_t size = 0;
    if (!known_size(&size)) return length;
    return offset >= size ? 0 : std::min(length, size - offset);
}

// Serves the second, third and random connections. Its cookie is the reader itself, not the cell
// with a File pointer that the first connection's callbacks get.
int File::pgn_dstx_second_read_cb(void *buffer, uint64_t offset, uint64_t length, void *cookie, uint64_t *read) {
    auto *second = static_cast<SecondReader *>(cookie);
    *read = 0;
    if (second->file != nullptr) length = second->file->within_size(offset, length);
    if (length == 0) return 0;
    if (!second->tried) {
        // Set before the attempt, so a connection that could not be made is not tried again at
        // every read.
        second->tried = true;
        if (const int32_t rc = pgndstx_initialize_gp(&second->io, second->max_blob_size); rc != 0) {
            PGN_LOG(PGN_LOG_WARNING, "No second read-ahead connection for '%s': %s\n", second->io.path.c_str(),
                    pgn_error_text(rc));
            pgndstx_finalize_gp(&second->io);  // the cache reads through the first from now on
        }
    }
    // The answer to later calls too once the set-up has failed.
    if (second->io.dstx == nullptr) return EIO;
    // Ranges written since the last read are dropped first, or the read could follow extents that
    // no longer hold the file's data.
    second->drop_stale();
    const int32_t rc = read_reconnecting(&second->io, buffer, length, offset, read);
    if (rc != 0)
        PGN_LOG(PGN_LOG_ERROR, "pgndstx_read_gp failed on the second connection, offset %llu, length %llu: %s\n",
                (unsigned long long)offset, (unsigned long long)length, pgn_error_text(rc));
    return map_mi_error(rc);
}

// Reads over the first connection, whose storage record also serves the stores. That is why
// flush_pending() waits for a prefetch before it stores anything.
int File::pgn_dstx_read_cb(void *buffer, uint64_t offset, uint64_t length, void *cookie, uint64_t *read) {
    File *file = *static_cast<File **>(cookie);
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: offset %llu, length %llu, ih %p\n", "pgn::pgn_dstx_read_cb",
            (unsigned long long)offset, (unsigned long long)length, static_cast<void *>(file));
    *read = 0;
    // The extent lookup past the end of a file whose size is known would only say that it ends.
    length = file->within_size(offset, length);
    // Success with nothing read tells the cache that the file ends here.
    if (length == 0) return 0;
    const int32_t rc = read_reconnecting(&file->io_, buffer, length, offset, read);
    if (rc != 0)
        PGN_LOG(PGN_LOG_ERROR, "pgndstx_read_gp failed, offset %llu, length %llu: %s\n", (unsigned long long)offset,
                (unsigned long long)length, pgn_error_text(rc));
    PGN_LOG(PGN_LOG_TRACE, "EXIT %s: rc %d \n", "pgn::pgn_dstx_read_cb", int(rc));
    return map_mi_error(rc);
}

// ---- By path ----------------------------------------------------------------------------------

int stat(Context &context, const std::string &path, struct stat *st) {
    std::string mi_path;
    // The functions by path use the context's current session and may be repeated after a
    // reconnection, since a path, unlike a handle, does not depend on the session.
    if (!mi_path_of(context, path, &mi_path)) return ENAMETOOLONG;
    mi_stat_req_t req{};
    req.target = {0, mi_path.data(), 0};
    mi_stat_reply_t reply{};
    const int rc = exec_status(context, MI_STAT, &req, &reply);
    // A missing path is an ordinary answer to a lookup, so ENOENT is returned without a log line.
    if (rc == 0) {
        copy_stat(reply.attributes, st);
    } else if (rc != ENOENT) {
        PGN_LOG(PGN_LOG_ERROR, "Failed to stat path '%s': %s\n", path.c_str(), pgn_error_text(rc));
    }
    mi_free_reply(MI_STAT, &reply);
    return map_mi_error(rc);
}

// Changes by path go to the appliance at once; they are not held back as File::set_attr() does.
int set_times(Context &context, const std::string &path, const struct timespec times[2]) {
    mi_set_attr_req_t req{};
    fill_times(req, times);
    return set_attr_by_path(context, path, req, "times");
}

int set_mode(Context &context, const std::string &path, uint32_t mode) {
    mi_set_attr_req_t req{};
    req.set_mode = 1;
    req.mode = mode;
    return set_attr_by_path(context, path, req, "mode");
}

int set_owner(Context &context, const std::string &path, uint32_t uid, uint32_t gid) {
    mi_set_attr_req_t req{};
    fill_owner(req, uid, gid);
    return set_attr_by_path(context, path, req, "owner");
}

int truncate(Context &context, const std::string &path, uint64_t size) {
    std::string mi_path;
    if (!mi_path_of(context, path, &mi_path)) return ENAMETOOLONG;
    mi_truncate_req_t req{};
    // The leading 0 selects the path, so the handle behind it is not encoded.
    req.target = {0, mi_path.data(), 0};
    req.size = size;
    mi_status_reply_t reply{};
    const int rc = exec_status(context, MI_TRUNCATE, &req, &reply);
    mi_free_reply(MI_TRUNCATE, &reply);
    if (rc != 0)
        PGN_LOG(PGN_LOG_ERROR, "Failed to truncate path '%s' to %llu: %s\n", path.c_str(), (unsigned long long)size,
                pgn_error_text(rc));
    return map_mi_error(rc);
}

// Only the link's own path gets the share prefix and the length check; the content is sent exactly
// as given.
int symlink(Context &context, const std::string &content, const std::string &link_path) {
    std::string mi_path;
    if (!mi_path_of(context, link_path, &mi_path)) return ENAMETOOLONG;
    mi_symlink_req_t req{const_cast<char *>(content.c_str()), mi_path.data(), context.uid(), context.gid()};
    mi_status_reply_t reply{};
    const int rc = exec_status(context, MI_SYMLINK, &req, &reply);
    mi_free_reply(MI_SYMLINK, &reply);
    if (rc != 0)
        PGN_LOG(PGN_LOG_ERROR, "Failed to create symlink '%s' with content %s: %s\n", link_path.c_str(),
                content.c_str(), pgn_error_text(rc));
    return map_mi_error(rc);
}

int readlink(Context &context, const std::string &path, char *buffer, size_t size) {
    std::string mi_path;
    if (!mi_path_of(context, path, &mi_path)) return ENAMETOOLONG;
    mi_path_req_t req{mi_path.data()};
    mi_readlink_reply_t reply{};
    int rc = exec_status(context, MI_READLINK, &req, &reply);
    if (rc == 0 && size > 0) {
        // Text that is too long is cut and still terminated: a size of 5 turns "/a/b/c" into
        // "/a/b". That is not an error, since only a negative result counts as one.
        const int n = std::snprintf(buffer, size, "%s", reply.content != nullptr ? reply.content : "");
        if (n < 0) {
            PGN_LOG(PGN_LOG_ERROR, "Failed to read symlink '%s' with buffer size %zu: %s\n", path.c_str(), size,
                    std::strerror(errno));
            rc = n;
        }
    } else if (rc == 0) {
        rc = EINVAL;  // no room even for the terminator
    }
    mi_free_reply(MI_READLINK, &reply);
    return map_mi_error(rc);
}

int statfs(Context &context, const std::string &path, struct statvfs *out) {
    std::string mi_path;
    if (!mi_path_of(context, path, &mi_path)) return ENAMETOOLONG;
    mi_path_req_t req{mi_path.data()};
    mi_statfs_reply_t reply{};
    const int rc = exec_status(context, MI_STATFS, &req, &reply);
    // *out is written only on success, and members not listed here keep what the caller put there.
    if (rc == 0) {
        out->f_bsize = reply.bsize;
        out->f_frsize = reply.frsize;
        out->f_blocks = reply.blocks;
        out->f_bfree = reply.bfree;
        out->f_bavail = reply.bavail;
        out->f_files = reply.files;
        out->f_ffree = reply.ffree;
        out->f_favail = reply.favail;
        out->f_fsid = reply.fsid;
        out->f_flag = reply.flag;
        out->f_namemax = reply.namemax;
    } else {
        PGN_LOG(PGN_LOG_ERROR, "Failed to get filesystem info for path '%s': %s\n", path.c_str(), pgn_error_text(rc));
    }
    mi_free_reply(MI_STATFS, &reply);
    return map_mi_error(rc);
}

}  // namespace pgn
