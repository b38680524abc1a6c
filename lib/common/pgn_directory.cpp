// One open directory of the share, read from the appliance in batches.
#include "pgn_directory.h"

#include <cerrno>
#include <cstring>

#include "com_util.h"
#include "log.h"
#include "pgn_directory_ops.h"
#include "pgn_mi.h"

namespace pgn {

namespace {

// The appliance's status for a read offset past the end of the directory.
constexpr int32_t kStatusPastEnd = 6;
// The largest encoded entry: a name of 255 bytes with its count and the attributes.
constexpr int kMaxEntryWire = 367;

using ull = unsigned long long;

}  // namespace

// One entry fewer than would fit, which leaves 367 bytes for the rest of the reply. A payload of
// 65536 gives 178 - 1 = 177 entries; it takes at least 734 bytes for a batch of one.
int directory_batch_count() { return ost_mi_get_max_payload() / kMaxEntryWire - 1; }

Directory::Directory(Context *context, std::string dir_path) : path(std::move(dir_path)), context_(context) {}

// A close that fails was logged by close_locked(), and there is nobody to return it to.
Directory::~Directory() {
    std::lock_guard<std::mutex> lock(mutex);
    if (handle_ != 0) (void)close_locked();
    release_batch();
}

// The names that read() hands out point into this reply, so they die here. Emptying the struct
// afterwards makes a repeated release harmless.
void Directory::release_batch() {
    mi_free_reply(MI_READ_DIR, &reply_);
    reply_ = {};
}

// Takes no lock, because fetch_batch() calls it with the mutex held. It leaves read_offset_ alone,
// so a reopened directory goes on from where the reading stood.
int Directory::open() {
    std::string mi;
    int32_t result = mi_path(*context_, path, &mi);
    mi_path_req_t req{mi.data()};
    if (result == 0) result = mi_request_fits(MI_OPEN_DIR, &req);
    // Taken even when the path was already refused, since close_locked() and read() assert that a
    // session is set.
    session_ = context_->session();
    mi_open_dir_reply_t reply{};
    if (result == 0) {
        const int err = miSendRequest(session_ != nullptr ? session_->ostc() : nullptr, MI_OPEN_DIR, &req, &reply);
        result = err != 0 ? err : reply.status;
    }
    if (result != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Failed to open directory '%s': %s\n", path.c_str(), pgn_error_text(result));
    } else {
        // Set only on success; a handle of 0 stands for nothing open on the appliance.
        handle_ = reply.handle;
    }
    mi_free_reply(MI_OPEN_DIR, &reply);
    return map_mi_error(result);
}

// The caller holds the mutex. Afterwards there is neither handle nor session, so open() has to
// come before the next request.
int Directory::close_locked() {
    COM_ASSERT(session_ != nullptr, "Directory '%s' has no MI session.\n", path.c_str());
    int32_t result = 0;
    // A reopen that failed left nothing open to close.
    const bool open_on_appliance = handle_ != 0;
    // The close goes over the session that opened the handle, not the context's current one, which
    // may have been replaced since.
    if (open_on_appliance && ost_mi_is_connected(session_->ostc())) {
        mi_dir_handle_req_t req{handle_};
        mi_status_reply_t reply{};
        const int err = miSendRequest(session_->ostc(), MI_CLOSE_DIR, &req, &reply);
        result = err != 0 ? err : reply.status;
        if (result != 0) {
            PGN_LOG(PGN_LOG_ERROR, "Failed to close directory handle %llu, path '%s': %s\n", ull(handle_),
                    path.c_str(), pgn_error_text(result));
        }
        mi_free_reply(MI_CLOSE_DIR, &reply);
    } else if (open_on_appliance) {
        PGN_LOG(PGN_LOG_WARNING, "Not closing directory handle %llu, its session handle is no longer connected.\n",
                ull(handle_));
    }
    // Cleared even when the close failed, so that the same handle is not closed twice.
    handle_ = 0;
    session_.reset();
    return map_mi_error(result);
}

// Only the offset moves. The batch stays, so a seek back into it is answered without a request.
void Directory::seek(uint64_t offset) {
    std::lock_guard<std::mutex> lock(mutex);
    read_offset_ = offset;
}

// Gets the batch that starts at read_offset_. The loop repeats after one reconnection or one
// restart from offset 0, and two flags bound each of these to a single time, so it ends even if
// the server keeps failing. The value in *rc is meaningful only with Fetch::Failed.
Directory::Fetch Directory::fetch_batch(int *rc) {
    const int count = directory_batch_count();
    bool reconnected = false;
    bool restarted = false;
    for (;;) {
        // The old batch goes before request_ is overwritten, because read() works out positions in
        // the batch from request_.offset. A failure below then leaves no batch that looks usable.
        release_batch();
        batch_valid = false;
        request_ = {handle_, read_offset_, uint32_t(count)};
        PGN_LOG(PGN_LOG_TRACE, "Requesting %d entries of directory handle %llu from offset %llu.\n", count,
                ull(handle_), ull(read_offset_));
        const int err = miSendRequest(session_->ostc(), MI_READ_DIR, &request_, &reply_);
        if (err == EIO) {
            PGN_LOG(PGN_LOG_WARNING,
                    "Received EIO attempting to get %d entries of directory handle %llu from offset %llu. "
                    "Attempting to reconnect and reopen %s.\n",
                    count, ull(handle_), ull(read_offset_), path.c_str());
            *rc = EIO;
            // The failed session is passed on before close_locked() drops it, so the context can
            // tell whether another thread has already replaced it.
            if (reconnected || !context_->reconnect(session_)) return Fetch::Failed;
            reconnected = true;
            (void)close_locked();
            // open() picks up the context's new session and gets a new handle, which the next
            // round puts into the request.
            if (open() != 0) {
                reopen = true;  // the next read tries again
                return Fetch::Failed;
            }
            reopen = false;
            PGN_LOG(PGN_LOG_WARNING, "Reopen was successful, directory handle is now %llu.\n", ull(handle_));
            continue;
        }
        // The status for an offset past the end is no failure yet; it is handled below.
        if (err != 0 || (reply_.status != 0 && reply_.status != kStatusPastEnd)) {
            const int32_t failure = err != 0 ? err : reply_.status;
            PGN_LOG(PGN_LOG_ERROR, "Failed to get directory entries from server for handle %llu, path '%s': %s\n",
                    ull(handle_), path.c_str(), pgn_error_text(failure));
            *rc = map_mi_error(failure);
            return Fetch::Failed;
        }
        if (reply_.status == kStatusPastEnd) {
            // Past the end at offset 0, or again after a restart, would restart without end.
            if (read_offset_ == 0 || restarted) {
                PGN_LOG(PGN_LOG_ERROR,
                        "Server reports reading beyond EOD %s at offset %llu after a restart, giving up.\n",
                        path.c_str(), ull(read_offset_));
                *rc = EIO;
                return Fetch::Failed;
            }
            PGN_LOG(PGN_LOG_INFO,
                    "Attempted to read beyond EOD %s, restarting from offset 0. Request paramaters were: handle: "
                    "%llu, count: %d, offset: %llu.\n",
                    path.c_str(), ull(handle_), count, ull(read_offset_));
            // If the directory shrank from 500 entries to 20 while the offset was 400, the listing
            // starts over at 0 and may return names already seen.
            restarted = true;
            read_offset_ = 0;
            continue;
        }
        // An empty batch counts as valid too: when its next_offset is 0, the following read()
        // finds the end in the cache and sends nothing.
        batch_valid = true;
        if (reply_.entries_len == 0) {
            PGN_LOG(PGN_LOG_TRACE, "End of stream reading directory handle %llu from server.\n", ull(handle_));
            return Fetch::End;
        }
        PGN_LOG(PGN_LOG_TRACE, "Received %u entries from directory handle %llu. Next offset is %llu.\n",
                reply_.entries_len, ull(handle_), ull(reply_.next_offset));
        return Fetch::Entry;
    }
}

// Returns one entry per call. The end is a return of 0 with *name null, and an error is a non-zero
// return. *name points into the current batch and holds only until a later call fetches another.
int Directory::read(const char **name, struct stat *st, uint64_t *next_offset) {
    std::lock_guard<std::mutex> lock(mutex);
    COM_ASSERT(session_ != nullptr, "Directory '%s' read before it was opened.\n", path.c_str());
    if (reopen) {
        (void)close_locked();
        // A failed reopen leaves the flag set, so the next read tries again.
        if (const int rc = open(); rc != 0) return rc;
        reopen = false;
    }
    // Goes round again only when an entry was skipped for its name.
    for (;;) {
        uint64_t index = 0;
        bool in_batch = false;
        // For a batch requested at offset 100 with 50 entries, read offset 120 is entry 20. Offset
        // 150 lies just behind it: the directory ends there if next_offset is 0, otherwise a new
        // batch is fetched. An offset below 100 needs a new batch as well.
        if (batch_valid && read_offset_ >= request_.offset) {
            index = read_offset_ - request_.offset;
            if (index < reply_.entries_len) {
                PGN_LOG(PGN_LOG_TRACE,
                        "Read on directory handle %llu hit in cache. Offset %llu -> offset %zu in cached message.\n",
                        ull(request_.handle), ull(read_offset_), size_t(index));
                in_batch = true;
            } else if (reply_.next_offset == 0) {
                PGN_LOG(PGN_LOG_TRACE, "End of stream reading directory handle %llu from cache.\n",
                        ull(request_.handle));
                break;
            }
        }
        if (!in_batch) {
            int rc = 0;
            const Fetch fetched = fetch_batch(&rc);
            if (fetched == Fetch::Failed) return rc;
            if (fetched == Fetch::End) break;
            // A fetched batch starts at read_offset_, also after a restart moved that to 0.
            index = 0;
        }
        COM_ASSERT(index < reply_.entries_len, "Entry %zu of a batch of %u.\n", size_t(index), reply_.entries_len);
        const mi_dir_entry_t &entry = reply_.entries[index];
        // Advanced before the name is checked, so that a skipped entry is not met again.
        read_offset_++;
        if (!entry_name_acceptable(entry.name)) {
            // The kernel must never see such a name; the listing goes on without it.
            PGN_LOG(PGN_LOG_WARNING, "Skipping an entry of directory '%s' with an invalid name '%.64s' (%zu bytes).\n",
                    path.c_str(), entry.name != nullptr ? entry.name : "", entry.name != nullptr ? strlen(entry.name) : 0);
            continue;
        }
        *name = entry.name;
        // The caller may pass null when it needs names only. The clearing is needed because
        // fill_stat() sets just the members it knows.
        if (st != nullptr) {
            std::memset(st, 0, sizeof *st);
            fill_stat(entry.attributes, st);
        }
        *next_offset = read_offset_;
        return 0;
    }
    *name = nullptr;
    *next_offset = 0;
    return 0;
}

}  // namespace pgn
