// One open file of the share: its handle on the appliance (MI_OPEN_FILE_V2), the MI session
// it was opened under, its storage IO path (own storage connection, session and caches) and
// its mutex. Also the metadata operations by path, symbolic links and file-system statistics,
// each one MI message.
//
// Thread-safety: open, write, read, flush (from the FUSE flush), fsync and truncate hold the
// file's mutex for their whole run, but for a random read's block coming in over one of the
// file's random-read connections (each serving one read at a time): reads of one file then
// run side by side, beside writes and truncations. Close runs at the last release, when no
// other handle uses the file. Operations by handle return 0 or a positive errno; write and read return a
// byte count or a negative errno.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mi_comm.h"
#include "pgn_context.h"
#include "pgnracache.h"
#include "pgndstx.h"

namespace pgn {

class File {
 public:
    // A closed file of `path` under the context's current session.
    File(Context &context, const std::string &path);
    // The same under `session`, a copy of the context's session taken by the caller (the file
    // table copies it before taking its own mutex).
    File(Context &context, std::shared_ptr<MISession> session, const std::string &path);
    ~File();
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // Opens the file on the appliance (once for a record shared by several opens) and starts
    // its storage IO path. `flags` are open(2) flags; access mode 3 is EINVAL, nothing sent.
    int open(int flags, uint32_t mode);
    // Builds and sends MI_OPEN_FILE_V2. MI status or errno.
    int send_open(ost_mi_client_t *session, const char *mi_path, int flags, uint32_t mode, uint64_t *handle,
                  uint32_t *open_flags);
    // Takes n bytes at o (space reserved first); bytes accepted or a negative errno.
    int64_t write(const void *data, uint64_t n, uint64_t o);
    // Flushes pending writes, then reads through the read-ahead cache; bytes read or a
    // negative errno.
    int64_t read(void *buffer, uint64_t n, uint64_t o);
    // Stores the held bytes and closes the open BLOB; a loss recorded earlier is reported
    // again. REQUIRES: the file's mutex held, or the last user at close.
    int flush();
    // flush() under the file's mutex (the FUSE flush of every close(2)); the appliance then
    // knows the size itself, so the highest written end is forgotten.
    int flush_locked();
    // The FUSE flush of every close(2): flush_locked(), then the attribute changes held for
    // the handle go to the appliance. A change it refused after it was reported done is
    // reported (EIO) by this and every later flush, fsync and close.
    int close_flush();
    int fsync(bool data_only);
    // Storage close (always flushing what is held), the held attribute changes, then
    // MI_CLOSE_FILE. A failure of a flush no caller sees is logged at ERROR with the image
    // range lost.
    int close();
    int stat(struct stat *st);
    // Attribute changes by handle are held and go as one MI_SET_ATTR (cp -a: times, owner,
    // mode, then close): at the close's flush, or before anything that reads them from the
    // appliance or moves them after them (a stat not answered by the kept attributes, a
    // write after a change of times, a truncation, fsync, an unlink). The kept attributes
    // take them at once. A change of mode and one of owner never share a request: an
    // appliance may clear set-id bits on a change of owner. EIO on a lost session.
    // Times as {seconds, nanoseconds}; nanoseconds -1 leaves that time unchanged.
    int set_times(const struct timespec times[2]);
    int set_mode(uint32_t mode);
    // uid or gid (uint32_t)-1 leaves it unchanged.
    int set_owner(uint32_t uid, uint32_t gid);
    // Sends the held attribute changes (one MI_SET_ATTR). 0, or the error of a send that
    // failed (kept for the next flush, fsync and close).
    int send_attributes();
    int truncate(uint64_t size);
    // Drops the attributes kept from the last stat (a change made beside this record: an
    // unlink, a link, a rename of its path).
    void forget_attributes();
    // Attributes the appliance gave for the path by its name at `taken_ms` (steady clock), just
    // before this record's open: kept as a stat by handle would keep them, for what is left of
    // their time, unless the record keeps some already. They answer the kernel's stat after a
    // read, and their size ends the read-ahead's reads (no extent is asked for past it).
    void seed_attributes(const struct stat &st, int64_t taken_ms);

    uint64_t server_handle() const { return io_.server_handle; }
    // True while the file holds a server handle; safe without the file's mutex.
    bool is_open() const { return open_.load(std::memory_order_acquire); }
    // True while the MI session the file was opened under is connected.
    bool session_connected() const { return connected(); }
    // Moves the file to `path` (a rename) under the file's mutex.
    void set_path(const std::string &path);
    uint32_t open_flags() const { return io_.open_flags; }
    const std::string &path() const { return path_; }
    // The storage IO path's fields (tests and the FUSE layer's diagnostics); they are
    // stable only after settle().
    pgndstx_file_t &io() { return io_; }
    // Waits for the caches' background work (a store, a window read) under the file's mutex.
    void settle();
    write_behind_cache_t *write_cache() { return write_cache_; }
    read_ahead_cache_t *read_cache() { return read_cache_; }

    // Back ends of the caches; the cookie is a heap cell holding the file.
    static int pgn_dstx_write_cb(const void *data, uint64_t offset, uint64_t length, void *cookie);
    static int pgn_dstx_read_cb(void *buffer, uint64_t offset, uint64_t length, void *cookie, uint64_t *read);
    // The read-ahead's second back end: the same image over a storage connection of its own,
    // made at its first window.
    struct SecondReader {
        pgndstx_file_t io;
        uint64_t max_blob_size = 0;
        bool tried = false;  // the connection was attempted (io.dstx then exists)
        File *file = nullptr;  // whose kept size ends its reads
        // Ranges written or cut since its last read: the extents it keeps of them go before
        // its next read. A random reader reads without the file's mutex, so a write cannot
        // drop them itself; the changes it misses that way are made before the next read, and
        // a read under way when they came may answer with what was there before them.
        std::mutex stale_mutex;
        std::vector<std::pair<uint64_t, uint64_t>> stale;  // offset, length
        bool stale_all = false;  // too many ranges: every extent goes
        // Marks [o, o + n) stale; applies what is marked to the kept extents.
        void mark_stale(uint64_t o, uint64_t n);
        void drop_stale();
    };
    static int pgn_dstx_second_read_cb(void *buffer, uint64_t offset, uint64_t length, void *cookie,
                                       uint64_t *read);
    // pgndstx_read_gp, made once more over a new storage connection when the connection was
    // lost (the storage server restarted): an open file reads again once the server is back.
    static int32_t read_reconnecting(pgndstx_file_t *io, void *buffer, uint64_t n, uint64_t o, uint64_t *read);

 private:
    bool connected() const;
    // Stores the held bytes and closes the open BLOB (without the recorded loss).
    int flush_pending();
    int finalize(bool flush_wanted);
    // Holds `req`'s changes for the handle (see set_times).
    int set_attr(mi_set_attr_req_t &req);
    // send_attributes(). REQUIRES: pending_mutex_ held.
    int send_attributes_locked();
    // The kept attributes into *st when they are recent; false when the appliance must be asked.
    bool cached_attributes(struct stat *st, uint64_t *generation);
    // Keeps st unless the attributes were dropped since `generation` was read (a stat
    // overtaken by a store must not bring back what was before it).
    void keep_attributes(const struct stat &st, uint64_t generation);
    // Applies a change this record made to the kept attributes; its change time moves to now.
    void update_attributes(const mi_set_attr_req_t &req);
    // Bytes up to `end` were taken or stored: the kept size grows to it, the modification and
    // change times move to now (the appliance stamps a file whose extent it records).
    void update_written_attributes(int64_t end);
    // The extents the read connections beside the first keep of [o, o + n) are out of date.
    void invalidate_readers(uint64_t o, uint64_t n);
    // Ends the read connections beside the first (at close).
    void end_readers();
    // The size the kept attributes give, while they are fresh.
    bool known_size(uint64_t *size);
    // Cuts a back-end read of `length` bytes at `offset` at the known size: the bytes left to
    // ask for (0 at or past the end).
    uint64_t within_size(uint64_t offset, uint64_t length);

    pgndstx_file_t io_;
    write_behind_cache_t *write_cache_ = nullptr;
    read_ahead_cache_t *read_cache_ = nullptr;
    std::unique_ptr<File *> cookie_;
    std::unique_ptr<SecondReader> second_;
    // The third read-ahead connection (made at its first window): the window after the
    // prefetched one comes in over it.
    std::unique_ptr<SecondReader> third_;
    // Random reads' own connections (made at first use), each keeping one BLOB's retrieve open.
    std::vector<std::unique_ptr<SecondReader>> random_readers_;
    Context &context_;
    std::shared_ptr<MISession> session_;
    std::mutex mutex_;
    std::string path_;
    int64_t highest_written_end_ = -1;
    // highest_written_end_, but never past what a loss left stored. REQUIRES: mutex_.
    int64_t written_end_locked() const;
    std::atomic<bool> open_{false};  // mirrors server_handle != 0 for readers without the mutex
    // The attributes of the last stat by handle (the first is the kernel's right after the
    // create), with the changes this record made since. The kernel asks for them again after
    // each attribute change (cp -a: times, mode, owner), so they are answered here while
    // nothing else can have moved them: this record's own writes, stores and attribute changes
    // update them (times the appliance stamps are this machine's clock), a truncation, a
    // failed store or a change beside the record drops them, and they are kept no longer
    // than the kernel's own attribute cache would keep them after they were taken.
    std::mutex attr_mutex_;
    // The attribute changes held for the handle, merged; taken before attr_mutex_ and after
    // mutex_, and held while they are sent, so that they reach the appliance in their order.
    std::mutex pending_mutex_;
    mi_set_attr_req_t pending_{};
    bool pending_held_ = false;
    int pending_lost_ = 0;  // the error of a held change the appliance did not take
    struct stat attr_ {};
    bool attr_valid_ = false;
    uint64_t attr_generation_ = 0;  // counts the drops
    int64_t attr_taken_ms_ = 0;  // steady clock
};

// How long an open file's kept attributes answer a stat (default 1000 ms); tests lengthen it
// so that a slow machine does not change what is asked.
void set_attributes_kept_ms(int64_t ms);
int64_t attributes_kept_ms();

// "generic:/<share>/<path>" in at most 259 characters; false when it does not fit.
bool mi_path_of(const Context &context, const std::string &path, std::string *mi_path);

// Metadata by path over the context's current session, one reconnection on EIO. 0 or errno.
int stat(Context &context, const std::string &path, struct stat *st);
int set_times(Context &context, const std::string &path, const struct timespec times[2]);
int set_mode(Context &context, const std::string &path, uint32_t mode);
int set_owner(Context &context, const std::string &path, uint32_t uid, uint32_t gid);
int truncate(Context &context, const std::string &path, uint64_t size);
int symlink(Context &context, const std::string &content, const std::string &link_path);
// The link's content into `buffer`, cut to size - 1 bytes and always terminated.
int readlink(Context &context, const std::string &path, char *buffer, size_t size);
int statfs(Context &context, const std::string &path, struct statvfs *out);

}  // namespace pgn
