// All FUSE handles of one path share one open-file record, opened on the appliance once and
// closed when the last handle is released. Path-based operations find an open file through
// the table, and a reconnect cuts every open record off from the MI session it replaces:
// such records stay usable by their handles until released, and new opens of the same paths
// get new records on the new session.
//
// The record type (pgn::File in the daemon) provides:
//   Record(pgn::Context &context, std::shared_ptr<pgn::MISession> session, const std::string &path)
//   bool is_open() const      true while it holds a server handle; read without its mutex
//   const std::string &path() const
//   void set_path(const std::string &path)   a rename; takes the record's own mutex
//   int close()               the storage close and MI_CLOSE_FILE; 0 or an errno
//
// Thread-safe. Lock orders: the table's mutex, then a record's (rename); the context's mutex,
// then the table's (a reconnect invalidates). The session of a new record is copied before
// the table's mutex is taken, so opens never hold the table while waiting for the context.
// The last release closes its record, and makes an unlink left to it, outside the table's
// mutex (a close stores the file's last bytes and waits for the appliance): other paths go on
// meanwhile, while an acquire or find of the closing path, and a rename away from it, wait
// until the close has ended; so they do while an unlink of the path is made.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "com_util.h"
#include "log.h"
#include "pgn_context.h"

namespace sfs {

template <class Record>
class BasicFileTable {
 public:
    explicit BasicFileTable(pgn::Context *context) : context_(context) {}
    // Records still owned are destroyed without being closed on the appliance.
    ~BasicFileTable() {
        for (auto &[record, refs] : invalid_files_) delete record;
    }
    BasicFileTable(const BasicFileTable &) = delete;
    BasicFileTable &operator=(const BasicFileTable &) = delete;

    // The path's open record with one more reference, or null when the path has no record
    // or its record is not open yet. The caller releases the reference.
    Record *find(const std::string &path) {
        std::unique_lock<std::mutex> lock(mutex_);
        wait_closed_locked(lock, path);
        auto it = paths_.find(path);
        if (it == paths_.end() || it->second.record == nullptr || !it->second.record->is_open())
            return nullptr;
        it->second.refs++;
        return it->second.record.get();
    }

    // The path's record with one more reference, created (not yet opened) on the first one.
    // Never null.
    Record *acquire(const std::string &path) {
        for (;;) {
            const uint64_t generation = generation_.load();
            std::shared_ptr<pgn::MISession> session = context_->session();
            std::unique_lock<std::mutex> lock(mutex_);
            wait_closed_locked(lock, path);
            Entry &entry = paths_[path];
            if (entry.record != nullptr) {
                entry.refs++;
                PGN_LOG(PGN_LOG_DEBUG, "Bumped refcount to %zu for '%s', fi->fh %p.\n", size_t(entry.refs),
                        path.c_str(), static_cast<void *>(entry.record.get()));
                return entry.record.get();
            }
            // A reconnect since the session was copied: copy the new one.
            if (generation != generation_.load()) {
                paths_.erase(path);
                continue;
            }
            if (entry.refs != 0) {
                com_assert_failed(__FILE__, "sfs::FileTable::acquire", __LINE__,
                                  "Creating a record for '%s' with %zu references.\n", path.c_str(), size_t(entry.refs));
            }
            entry.record = std::make_unique<Record>(*context_, std::move(session), path);
            entry.refs = 1;
            PGN_LOG(PGN_LOG_DEBUG, "Created handle for '%s', fi->fh %p.\n", path.c_str(),
                    static_cast<void *>(entry.record.get()));
            return entry.record.get();
        }
    }

    // Drops one reference; the last one closes the record on the appliance when it is open
    // and destroys it. The close's errno, or 0 when nothing was closed.
    int release(Record *record) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = paths_.find(record->path());
        if (it != paths_.end() && it->second.record.get() == record) {
            if (it->second.refs == 0)
                com_assert_failed(__FILE__, "sfs::FileTable::release", __LINE__, "Record %p has no references.\n",
                                  static_cast<void *>(record));
            it->second.refs--;
            PGN_LOG(PGN_LOG_DEBUG, "Dropped refcount to %zu for fi->fh %p.\n", size_t(it->second.refs),
                    static_cast<void *>(record));
            if (it->second.refs != 0) return 0;
            std::unique_ptr<Record> owned = std::move(it->second.record);
            const std::string path = it->first;
            paths_.erase(it);
            auto unlink = take_deferred_unlink_locked(owned.get());
            if (!owned->is_open() && !unlink) return 0;
            closing_.insert(path);
            lock.unlock();
            const int rc = owned->is_open() ? owned->close() : 0;
            owned.reset();
            if (unlink) unlink_released(unlink, path);
            lock.lock();
            closing_.erase(closing_.find(path));
            lock.unlock();
            closed_.notify_all();
            return rc;
        }
        auto inv = invalid_files_.find(record);
        if (inv == invalid_files_.end() || inv->second == 0) {
            com_assert_failed(__FILE__, "sfs::FileTable::release", __LINE__, "Record %p is not in the table.\n",
                              static_cast<void *>(record));
        }
        inv->second--;
        PGN_LOG(PGN_LOG_DEBUG, "Dropped refcount to %zu for (invalid) fi->fh %p.\n", size_t(inv->second),
                static_cast<void *>(record));
        if (inv->second != 0) return 0;
        invalid_files_.erase(inv);
        auto unlink = take_deferred_unlink_locked(record);
        // No handle reaches a cut-off record any more, and new opens of its path get records
        // of their own: it closes without the table.
        lock.unlock();
        const int rc = record->is_open() ? record->close() : 0;
        if (unlink) unlink_released(unlink, record->path());
        delete record;
        return rc;
    }

    // Moves every record into the cut-off set. Returns how many were moved.
    size_t invalidate_all_files() {
        std::lock_guard<std::mutex> lock(mutex_);
        generation_++;
        const size_t n = paths_.size();
        for (auto &[path, entry] : paths_) detach_locked(entry, "sfs::FileTable::invalidate_all_files");
        PGN_LOG(PGN_LOG_WARNING, "Marked %zu files as having invalid session handles.\n", n);
        paths_.clear();
        return n;
    }

    // Moves the record of `old_path` (if any) to `new_path`, and those of the paths below it
    // (a directory's files) to the same places below `new_path`. A record at a new path (one
    // still being opened, or the open destination the rename check missed) keeps its place;
    // the moved record is then detached, still closed by its handles' releases.
    void notify_rename(const std::string &old_path, const std::string &new_path) {
        std::unique_lock<std::mutex> lock(mutex_);
        wait_closed_locked(lock, old_path);
        if (old_path == new_path) return;
        move_locked(old_path, new_path);
        const std::string below = old_path + "/";
        std::vector<std::string> moved;
        for (const auto &[path, entry] : paths_)
            if (path.compare(0, below.size(), below) == 0) moved.push_back(path);
        for (const std::string &path : moved) move_locked(path, new_path + path.substr(old_path.size()));
    }

    // Unlinks `path` with `unlink` (0 or an errno): at the last release of the path's record
    // when it has one (open or being opened), else now, with acquires of the path held back
    // until it is done, so that an open either comes first and keeps the file until its
    // release or comes after and finds it gone. libfuse unlinks a file it hid (renamed away
    // from its name while open) at the release it counts as the last, while an open of the
    // same file may already be on its way here. What an unlink now returned; 0 when left to
    // the release.
    int unlink(const std::string &path, std::function<int(const std::string &)> unlink) {
        std::unique_lock<std::mutex> lock(mutex_);
        wait_closed_locked(lock, path);
        if (auto it = paths_.find(path); it != paths_.end() && it->second.record != nullptr) {
            unlink_at_release_[it->second.record.get()] = std::move(unlink);
            PGN_LOG(PGN_LOG_DEBUG, "Unlink of '%s' left to the last release of fi->fh %p.\n", path.c_str(),
                    static_cast<void *>(it->second.record.get()));
            return 0;
        }
        closing_.insert(path);
        lock.unlock();
        const int rc = unlink(path);
        lock.lock();
        closing_.erase(closing_.find(path));
        lock.unlock();
        closed_.notify_all();
        return rc;
    }

    // References held on a path's record (0 without one) and the number of cut-off records
    // (tests and diagnostics).
    uint64_t refs(const std::string &path) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = paths_.find(path);
        return it == paths_.end() ? 0 : it->second.refs;
    }
    size_t invalid_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return invalid_files_.size();
    }

 private:
    // Waits until no record of `path` is being closed. REQUIRES: `lock` holds mutex_.
    void wait_closed_locked(std::unique_lock<std::mutex> &lock, const std::string &path) {
        closed_.wait(lock, [&] { return closing_.count(path) == 0; });
    }

    struct Entry {
        uint64_t refs = 0;
        std::unique_ptr<Record> record;  // null only while being created
    };

    // Moves the record of exactly `from` (if any) to `to`; see notify_rename. REQUIRES: mutex_
    // held.
    void move_locked(const std::string &from, const std::string &to) {
        auto it = paths_.find(from);
        if (it == paths_.end()) return;
        Entry entry = std::move(it->second);
        paths_.erase(it);
        if (entry.record != nullptr) entry.record->set_path(to);
        if (paths_.count(to) != 0) {
            PGN_LOG(PGN_LOG_WARNING, "Renamed '%s' onto '%s', which is being opened; the moved file is detached.\n",
                    from.c_str(), to.c_str());
            detach_locked(entry, "sfs::FileTable::notify_rename");
            return;
        }
        paths_.emplace(to, std::move(entry));
    }

    // The unlink left to the record's last release, taken out of the table. REQUIRES: mutex_
    // held.
    std::function<int(const std::string &)> take_deferred_unlink_locked(Record *record) {
        auto it = unlink_at_release_.find(record);
        if (it == unlink_at_release_.end()) return {};
        auto unlink = std::move(it->second);
        unlink_at_release_.erase(it);
        return unlink;
    }

    static void unlink_released(const std::function<int(const std::string &)> &unlink, const std::string &path) {
        if (const int rc = unlink(path); rc != 0)
            PGN_LOG(PGN_LOG_ERROR, "Unlink of '%s' at its last release failed: %s\n", path.c_str(), pgn_error_text(rc));
    }

    // Hands the entry's record over to the cut-off set. REQUIRES: mutex_ held.
    void detach_locked(Entry &entry, const char *function) {
        if (entry.record == nullptr) return;
        Record *record = entry.record.release();
        if (!invalid_files_.emplace(record, entry.refs).second) {
            com_assert_failed(__FILE__, function, __LINE__, "Record %p is already invalid.\n",
                              static_cast<void *>(record));
        }
    }

    pgn::Context *context_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> paths_;
    std::map<Record *, uint64_t> invalid_files_;  // owned records cut off by a reconnect or a rename
    std::multiset<std::string> closing_;          // paths whose record a last release is closing
    std::condition_variable closed_;              // a close of closing_ has ended
    // Records whose last release unlinks their path (unlink), also once cut off.
    std::map<Record *, std::function<int(const std::string &)>> unlink_at_release_;
    std::atomic<uint64_t> generation_{0};         // invalidations so far
};

}  // namespace sfs
