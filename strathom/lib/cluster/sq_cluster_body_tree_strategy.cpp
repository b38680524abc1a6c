// Storage strategies of the cluster body tree: bodies as files, or nothing at all.
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_body_tree.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "files/filemisc.h"
#include "files/filetype.h"
#include "files/fs_info.h"
#include "platform/plat_file.h"
#include "hash/cityhash.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "storage/tl_quarantine.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "sq_cluster_body_tree";

namespace {

constexpr uint32_t FS_MAGIC1 = 0xBA838B43, FS_MAGIC2 = 0xBFCD35BC, FS_DEAD1 = 0x457C74BC, FS_DEAD2 = 0x4032CA43;
constexpr uint32_t AN_MAGIC1 = 0x23DEF381, AN_MAGIC2 = 0x545853B2, AN_DEAD1 = 0xDC210C7E, AN_DEAD2 = 0xABA7AC4D;
// Bodies written in place are compared in pieces of this size, and at most this many
// bodies are remembered (a few kilobytes each).
constexpr uint64_t kWrittenPiece = 16384;
constexpr size_t kWrittenBodies = 256;
// Body files kept open between the in-place writes of their clusters: a cluster being
// filled takes one write per small BLOB, and its open and close were a share of each.
constexpr size_t kOpenBodies = 16;
// Body files kept open for range reads: a random read of a few kilobytes of a BLOB reads
// one chunklet of its cluster, and opening and closing the body was a share of each. A
// BLOB of a gigabyte spans about a hundred and thirty clusters.
constexpr size_t kReadBodies = 128;

bool not_found(const errstack_t *error) { return error != nullptr && es_get_code(error) == TL_ERROR_NOT_FOUND; }

std::string directory_of(const std::string &file) { return file.substr(0, file.rfind('/') + 1); }

class Analysis final : public sq_cluster_body_tree_strategy_t {
public:
    explicit Analysis(uint64_t capacity) : capacity_(capacity) {
        magic1 = AN_MAGIC1;
        magic2 = AN_MAGIC2;
    }
    ~Analysis() override {
        magic1 = AN_DEAD1;
        magic2 = AN_DEAD2;
    }
    bool supports_truncation() override { return true; }
    uint64_t get_body_capacity() override { return capacity_; }
    errstack_t *write_body(log_t *, uint32_t, bool, sq_cluster_body_t *, int64_t *, int64_t *) override {
        return nullptr;
    }
    errstack_t *read_body(log_t *, uint32_t, sq_cluster_body_t *, uint64_t *read) override {
        *read = capacity_;
        return nullptr;
    }
    errstack_t *read_body_range(log_t *, uint32_t, uint64_t, uint64_t, void *, uint64_t *read) override {
        *read = 0;
        return nullptr;
    }
    errstack_t *truncate_body(log_t *, uint32_t, uint64_t) override { return nullptr; }
    errstack_t *delete_temporary_body(log_t *, uint32_t) override { return nullptr; }
    errstack_t *sync(log_t *) override { return nullptr; }
    errstack_t *preserve_original_body(tl_quarantine_event_t *, log_t *, uint32_t) override { return nullptr; }
    void print_info(uint32_t, std::string *out) override { *out += "  Strategy: Analysis\n"; }

private:
    uint64_t capacity_;
};

class FileSystem final : public sq_cluster_body_tree_strategy_t {
public:
    FileSystem(sq_cluster_body_tree_path_t *path, sq_statistics_t *statistics, sq_settings *settings)
        : path_(path), statistics_(statistics) {
        magic1 = FS_MAGIC1;
        magic2 = FS_MAGIC2;
        capacity_ = sq_cluster_body_capacity(settings);
        direct_ = sq_settings_get_integer(settings, SQ_SETTINGS_DIRECT_IO) == 1;
        preallocate_ = sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_ALLOCATE_HIGH_THRESHOLD) != 0;
        uint64_t block = 0;
        errstack_t *error = fs_get_block_size(path_->root.c_str(), &block);
        if (error != nullptr)
            es_destroy(error);
        alignment_ = block < SQ_CLUSTER_BODY_ALIGNMENT ? SQ_CLUSTER_BODY_ALIGNMENT : block;
        tl_mutex_init(&io_mutex_, "Cluster body tree filesystem I/O strategy mutex", TL_MUTEX_RANK_NONE);
        tl_mutex_init(&preserve_mutex_, "cluster body tree preserve copy mutex", TL_MUTEX_RANK_NONE);
    }
    ~FileSystem() override {
        for (auto &[cluster, open] : open_)
            close_quietly(open.file);
        readers_.clear();
        tl_mutex_deinit(&io_mutex_);
        tl_mutex_deinit(&preserve_mutex_);
        magic1 = FS_DEAD1;
        magic2 = FS_DEAD2;
    }
    bool supports_truncation() override { return true; }
    uint64_t get_body_capacity() override { return capacity_; }
    errstack_t *write_body(log_t *log, uint32_t cluster, bool safe, sq_cluster_body_t *body, int64_t *size_change,
                           int64_t *size_change_done) override;
    errstack_t *read_body(log_t *log, uint32_t cluster, sq_cluster_body_t *body, uint64_t *read) override;
    errstack_t *read_body_range(log_t *log, uint32_t cluster, uint64_t offset, uint64_t length, void *destination,
                                uint64_t *read) override;
    errstack_t *truncate_body(log_t *log, uint32_t cluster, uint64_t length) override;
    errstack_t *delete_temporary_body(log_t *log, uint32_t cluster) override;
    void remove_partial(log_t *log, const std::string &temporary);
    errstack_t *sync(log_t *log) override;
    errstack_t *preserve_original_body(tl_quarantine_event_t *event, log_t *log, uint32_t cluster) override;
    void print_info(uint32_t cluster, std::string *out) override {
        *out += "  Strategy     : File system\n  Body location: " +
                sq_cluster_body_tree_path_file(path_, cluster, false) + "\n";
    }

private:
    // Direct I/O only where length, offset and address meet the file system's own
    // alignment; otherwise the same bytes go through the page cache.
    bool use_direct(uint64_t length, uint64_t offset, const void *address) const {
        return direct_ && length % alignment_ == 0 && offset % alignment_ == 0 &&
               reinterpret_cast<uintptr_t>(address) % alignment_ == 0;
    }
    // `keep`: the file is the ".dat" of `cluster`, taken from and left in the open files.
    errstack_t *write_file(const std::string &target, const sq_cluster_body_t *body, bool reserve, bool shrink,
                           uint64_t from, uint64_t *written, uint32_t cluster = 0, bool keep = false);
    // The open ".dat" of `cluster` when it was opened with `flags` and still has its
    // name, taken out of the open files (the caller's until put back), or NULL.
    file_t *take_open(uint32_t cluster, uint32_t flags);
    // Leaves `file` open for the next write of `cluster`; the least recently used file
    // past kOpenBodies is closed.
    void put_open(uint32_t cluster, file_t *file, uint32_t flags);
    // The ".dat" of `cluster` open for range reads with `flags`: the kept one while its
    // name still leads to it, else opened now and kept (the least recently used one past
    // kReadBodies is closed once its last reader is done). NULL when it cannot be opened.
    std::shared_ptr<file_t> reader(uint32_t cluster, uint32_t flags);
    // Closes the kept reader of `cluster` once its last reader is done, when it is `file`
    // (any kept reader when `file` is NULL).
    void drop_reader(uint32_t cluster, const file_t *file);
    static void close_quietly(file_t *file) {
        errstack_t *error = file_close(file);
        if (error != nullptr)
            es_destroy(error);
    }
    // Where an in-place write of `body` over what this tree last wrote of `cluster`
    // has to start (0 when that is not known), and the piece digests of `body` when
    // they were needed to tell.
    uint64_t unchanged_prefix(uint32_t cluster, const sq_cluster_body_t *body, std::vector<tl_uint128_t> *digests);
    void remember_written(uint32_t cluster, const sq_cluster_body_t *body, std::vector<tl_uint128_t> digests);
    // Notes that the directory entry of `cluster`'s body must reach the disk with the
    // next sync: always after a rename (`fresh`), otherwise only while no sync has
    // covered it since this tree first wrote the body, so that rewrites of a body in
    // place cost no directory sync.
    void remember_directory(const std::string &file, uint32_t cluster, bool fresh) {
        tl_mutex_lock(&io_mutex_);
        if (fresh)
            durable_.erase(cluster);
        if (durable_.count(cluster) == 0) {
            pending_.insert(directory_of(file));
            unsynced_.push_back(cluster);
        }
        tl_mutex_unlock(&io_mutex_);
    }
    bool close_open_files() override {
        std::unordered_map<uint32_t, OpenBody> open;
        std::unordered_map<uint32_t, ReadBody> readers;
        tl_mutex_lock(&io_mutex_);
        open.swap(open_);
        readers.swap(readers_);
        tl_mutex_unlock(&io_mutex_);
        for (auto &[cluster, body] : open)
            close_quietly(body.file);
        return !open.empty() || !readers.empty();
    }
    void forget_body(uint32_t cluster) override {
        file_t *open = nullptr;
        tl_mutex_lock(&io_mutex_);
        durable_.erase(cluster);
        written_.erase(cluster);
        auto found = open_.find(cluster);
        if (found != open_.end()) {
            open = found->second.file;
            open_.erase(found);
        }
        tl_mutex_unlock(&io_mutex_);
        if (open != nullptr)
            close_quietly(open);
        drop_reader(cluster, nullptr);
    }

    sq_cluster_body_tree_path_t *path_;
    sq_statistics_t *statistics_;
    uint64_t capacity_ = 0;
    bool direct_ = false;
    bool preallocate_ = false;
    uint64_t alignment_ = SQ_CLUSTER_BODY_ALIGNMENT;
    tl_mutex_t io_mutex_{};
    // Directories holding bodies written since the last sync: all are synced then.
    std::set<std::string> pending_;
    // Clusters whose body entries those directories hold, and the clusters whose
    // entries a directory sync has made durable since this tree wrote them.
    std::vector<uint32_t> unsynced_;
    std::unordered_set<uint32_t> durable_;
    // The bodies this tree last wrote in place: a body that only grew since is written
    // from its first changed piece instead of from byte 0. A snapshot of the body last
    // written (its `mark`) tells that by itself; any other body by the digests of its
    // pieces, compared with those of the last write.
    struct Written {
        uint64_t length = 0;
        uint64_t mark = 0;
        std::vector<tl_uint128_t> digests;
    };
    std::unordered_map<uint32_t, Written> written_;
    // Open ".dat" files by cluster (io mutex); a write takes its entry out while it runs.
    struct OpenBody {
        file_t *file = nullptr;
        uint32_t flags = 0;
        uint64_t used = 0;
    };
    std::unordered_map<uint32_t, OpenBody> open_;
    uint64_t open_clock_ = 0;
    // Open ".dat" files for range reads by cluster (io mutex); readers share them, and a
    // file dropped here is closed when the last of them is done.
    struct ReadBody {
        std::shared_ptr<file_t> file;
        uint32_t flags = 0;
        uint64_t used = 0;
    };
    std::unordered_map<uint32_t, ReadBody> readers_;
    tl_mutex_t preserve_mutex_{};
};

// Writes the body from byte `from` on (the bytes before are on disk already) into
// `target` and syncs it; with `shrink` cuts the file to the body's length. `*written`
// as far as the body is on disk.
file_t *FileSystem::take_open(uint32_t cluster, uint32_t flags) {
    file_t *file = nullptr;
    bool same = false;
    tl_mutex_lock(&io_mutex_);
    auto found = open_.find(cluster);
    if (found != open_.end()) {
        file = found->second.file;
        same = found->second.flags == flags;
        open_.erase(found);
    }
    tl_mutex_unlock(&io_mutex_);
    if (file == nullptr)
        return nullptr;
    // A name removed or replaced behind the tree (a rename over it, a delete) leaves the
    // descriptor on a file nobody reads: open the name again.
    bool linked = false;
    if (!same || !plat_file_is_linked(file->handle, &linked) || !linked) {
        close_quietly(file);
        return nullptr;
    }
    return file;
}

void FileSystem::put_open(uint32_t cluster, file_t *file, uint32_t flags) {
    file_t *evicted = nullptr;
    tl_mutex_lock(&io_mutex_);
    auto [at, added] = open_.try_emplace(cluster, OpenBody{file, flags, ++open_clock_});
    if (!added) {
        evicted = file;  // not expected: writes of one cluster do not overlap
    } else if (open_.size() > kOpenBodies) {
        auto oldest = open_.begin();
        for (auto it = open_.begin(); it != open_.end(); ++it)
            if (it->second.used < oldest->second.used)
                oldest = it;
        evicted = oldest->second.file;
        open_.erase(oldest);
    }
    (void)at;
    tl_mutex_unlock(&io_mutex_);
    if (evicted != nullptr)
        close_quietly(evicted);
}

errstack_t *FileSystem::write_file(const std::string &target, const sq_cluster_body_t *body, bool reserve, bool shrink,
                                   uint64_t from, uint64_t *written, uint32_t cluster, bool keep) {
    *written = 0;
    const uint64_t length = sq_cluster_body_get_length(body);
    const uint8_t *data = sq_cluster_body_get_bytes(body);
    TL_ASSERT(from <= length, "Body write starts past its end.");
    errstack_t *error = nullptr;
    if (reserve)
        error = sq_wrap_file_create_allocated(statistics_, nullptr, false, target.c_str(), length, false);
    if (error != nullptr)
        return error;
    uint32_t flags = FILE_RDWR | FILE_CREATE | FILE_BINARY;
    if (use_direct(length - from, from, data + from))
        flags |= FILE_DIRECT;
    file_t *file = keep ? take_open(cluster, flags) : nullptr;
    if (file == nullptr) {
        error = file_open(&file, target.c_str(), flags);
        if (error != nullptr)
            return error;
    }
    *written = from;
    if (length > from) {
        int64_t count = 0;
        error = file_write_at(file, data + from, static_cast<uint32_t>(length - from), from, &count);
        *written = from + (count > 0 ? static_cast<uint64_t>(count) : 0);
        if (statistics_ != nullptr)
            sq_statistics_add_2(statistics_, nullptr, SQ_STAT_WRITE_COUNT, 1, SQ_STAT_WRITE_BYTES,
                                count > 0 ? count : 0);
    }
    if (error == nullptr && shrink)
        error = file_set_length(file, *written);
    if (error == nullptr)
        error = file_sync(file);
    if (keep && error == nullptr) {
        put_open(cluster, file, flags);
        return nullptr;
    }
    return es_keep_first(error, file_close(file));
}

errstack_t *FileSystem::write_body(log_t *log, uint32_t cluster, bool safe, sq_cluster_body_t *body,
                                   int64_t *size_change, int64_t *size_change_done) {
    const uint64_t length = sq_cluster_body_get_length(body);
    const std::string target = sq_cluster_body_tree_path_file(path_, cluster, safe);
    const int64_t delta = *size_change;
    // A safe write replaces the whole file, so its ".tmp" starts empty; an in-place
    // write that shrinks the body must not leave a stale tail.
    const bool shrink = safe || delta < 0;
    std::vector<tl_uint128_t> digests;
    if (safe)
        forget_body(cluster);
    const uint64_t from = safe ? 0 : unchanged_prefix(cluster, body, &digests);
    uint64_t written = 0;
    errstack_t *error = write_file(target, body, safe && preallocate_, shrink, from, &written, cluster, !safe);
    if (not_found(error)) {
        es_destroy(error);
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
                            directory_of(target).c_str(), "50FF6D26");
        error = sq_cluster_body_tree_path_recreate_directories(path_, log, cluster);
        if (error == nullptr)
            error = write_file(target, body, safe && preallocate_, shrink, 0, &written, cluster, !safe);
        forget_body(cluster);
    }
    if (error == nullptr && !safe)
        remember_written(cluster, body, std::move(digests));
    const int64_t done = delta + static_cast<int64_t>(written) - static_cast<int64_t>(length);
    *size_change_done = error != nullptr && done < 0 ? 0 : done;
    *size_change = static_cast<int64_t>(length) - static_cast<int64_t>(written);
    if (error == nullptr && safe) {
        // Replace ".dat" in one rename (never delete it first): a crash leaves the old
        // body or the new one. A failed rename fails the write, so that it is retried.
        const std::string final_path = sq_cluster_body_tree_path_file(path_, cluster, false);
        error = sq_wrap_file_rename(statistics_, log, true, target.c_str(), final_path.c_str());
        if (error != nullptr)
            *size_change = delta;
    }
    if (error != nullptr) {
        if (safe)
            remove_partial(log, target);
        return sq_wrap_error_classify(error, true);
    }
    remember_directory(target, cluster, safe);
    return nullptr;
}

// A failed safe write leaves the old ".dat" as it was; its partial ".tmp" would only be
// taken for the body by a later read that misses the ".dat". Removing it is best
// effort: the write is retried whole, and the open after an unclean stop settles the
// ".tmp" of every cluster the journals left open.
void FileSystem::remove_partial(log_t *log, const std::string &temporary) {
    errstack_t *error = file_delete(temporary.c_str(), temporary.size(), FT_FILE);
    if (error == nullptr || not_found(error)) {
        if (error != nullptr)
            es_destroy(error);
        return;
    }
    if (log != nullptr)
        log_printf_error_stack(log, LOG_LEVEL_WARNING, error, AS_MODULE, "", 0,
                               "The partial cluster body \"%s\" of a failed write could not be removed.",
                               temporary.c_str());
    es_destroy(error);
}

uint64_t FileSystem::unchanged_prefix(uint32_t cluster, const sq_cluster_body_t *body,
                                      std::vector<tl_uint128_t> *digests) {
    const uint64_t length = sq_cluster_body_get_length(body);
    digests->clear();
    tl_mutex_lock(&io_mutex_);
    auto found = written_.find(cluster);
    if (found != written_.end() && body->base != 0 && found->second.mark == body->base) {
        // A later snapshot of the body last written: its kept bytes are on disk.
        const uint64_t kept = std::min({body->kept, length, found->second.length});
        written_.erase(found);
        tl_mutex_unlock(&io_mutex_);
        return kept / kWrittenPiece * kWrittenPiece;
    }
    tl_mutex_unlock(&io_mutex_);
    const uint8_t *data = sq_cluster_body_get_bytes(body);
    for (uint64_t at = 0; at < length; at += kWrittenPiece)
        digests->push_back(tl_cityhash128(data + at, std::min(kWrittenPiece, length - at)));
    tl_mutex_lock(&io_mutex_);
    uint64_t from = 0;
    found = written_.find(cluster);
    if (found != written_.end()) {
        const Written &last = found->second;
        // A piece is unchanged when both bodies hold it whole and its digests agree.
        for (size_t i = 0; i < digests->size() && i < last.digests.size(); ++i) {
            const uint64_t end = (i + 1) * kWrittenPiece;
            const tl_uint128_t &a = (*digests)[i], &b = last.digests[i];
            if (end > length || end > last.length || a.low != b.low || a.high != b.high)
                break;
            from = end;
        }
        // Until this write is known to have succeeded, the file is not what it says.
        written_.erase(found);
    }
    tl_mutex_unlock(&io_mutex_);
    return from;
}

void FileSystem::remember_written(uint32_t cluster, const sq_cluster_body_t *body,
                                  std::vector<tl_uint128_t> digests) {
    tl_mutex_lock(&io_mutex_);
    if (written_.size() >= kWrittenBodies)
        written_.clear();
    written_[cluster] = Written{sq_cluster_body_get_length(body), body->mark, std::move(digests)};
    tl_mutex_unlock(&io_mutex_);
}

errstack_t *FileSystem::read_body(log_t *log, uint32_t cluster, sq_cluster_body_t *body, uint64_t *read) {
    *read = 0;
    const std::string path = sq_cluster_body_tree_path_file(path_, cluster, false);
    const uint32_t flags = use_direct(capacity_, 0, sq_cluster_body_get_data(body)) ? static_cast<uint32_t>(FILE_DIRECT) : 0u;
    bool missing = false;
    uint32_t length = 0;
    errstack_t *error = sq_wrap_file_load(statistics_, log, true, path.c_str(), static_cast<uint32_t>(capacity_),
                                          flags, &missing, sq_cluster_body_get_data(body), &length);
    if (error != nullptr && missing) {
        es_destroy(error);
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Cluster body \"%s\" is missing. Checking temporary cluster.",
                            path.c_str());
        const std::string temporary = sq_cluster_body_tree_path_file(path_, cluster, true);
        errstack_t *renamed = sq_wrap_file_rename(statistics_, log, true, temporary.c_str(), path.c_str());
        if (renamed != nullptr)
            es_destroy(renamed);
        missing = false;
        error = sq_wrap_file_load(statistics_, log, true, path.c_str(), static_cast<uint32_t>(capacity_), flags,
                                  &missing, sq_cluster_body_get_data(body), &length);
        if (error != nullptr && missing) {
            es_destroy(error);
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Cluster file \"%s\" is missing.", path.c_str());
            return nullptr;
        }
    }
    if (error == nullptr)
        *read = length;
    return error;
}

std::shared_ptr<file_t> FileSystem::reader(uint32_t cluster, uint32_t flags) {
    std::shared_ptr<file_t> file;
    tl_mutex_lock(&io_mutex_);
    auto found = readers_.find(cluster);
    if (found != readers_.end() && found->second.flags == flags) {
        file = found->second.file;
        found->second.used = ++open_clock_;
    }
    tl_mutex_unlock(&io_mutex_);
    // A safe write renames a new body over the name, and a deleted body may come back as
    // a new file: a kept descriptor whose file lost its name would read the old bytes.
    bool linked = false;
    if (file != nullptr && plat_file_is_linked(file->handle, &linked) && linked)
        return file;
    if (file != nullptr)
        drop_reader(cluster, file.get());
    const std::string path = sq_cluster_body_tree_path_file(path_, cluster, false);
    file_t *opened = nullptr;
    errstack_t *error = file_open(&opened, path.c_str(), flags | FILE_RDONLY | FILE_BINARY);
    if (error != nullptr) {
        es_destroy(error);
        return nullptr;
    }
    if (statistics_ != nullptr)
        sq_statistics_add(statistics_, nullptr, SQ_STAT_OPEN_COUNT, 1);
    file = std::shared_ptr<file_t>(opened, close_quietly);
    std::shared_ptr<file_t> replaced, evicted;  // closed outside the mutex
    tl_mutex_lock(&io_mutex_);
    ReadBody &kept = readers_[cluster];
    replaced = std::move(kept.file);
    kept = ReadBody{file, flags, ++open_clock_};
    if (readers_.size() > kReadBodies) {
        auto oldest = readers_.begin();
        for (auto it = readers_.begin(); it != readers_.end(); ++it)
            if (it->second.used < oldest->second.used)
                oldest = it;
        evicted = std::move(oldest->second.file);
        readers_.erase(oldest);
    }
    tl_mutex_unlock(&io_mutex_);
    return file;
}

void FileSystem::drop_reader(uint32_t cluster, const file_t *file) {
    std::shared_ptr<file_t> dropped;  // closed outside the mutex
    tl_mutex_lock(&io_mutex_);
    auto found = readers_.find(cluster);
    if (found != readers_.end() && (file == nullptr || found->second.file.get() == file)) {
        dropped = std::move(found->second.file);
        readers_.erase(found);
    }
    tl_mutex_unlock(&io_mutex_);
}

errstack_t *FileSystem::read_body_range(log_t *log, uint32_t cluster, uint64_t offset, uint64_t length,
                                        void *destination, uint64_t *read) {
    *read = 0;
    const bool direct = direct_ && length % SQ_CLUSTER_BODY_ALIGNMENT == 0;
    if (direct) {
        TL_ASSERT(offset % SQ_CLUSTER_BODY_ALIGNMENT == 0, "Offset is not aligned for a direct I/O random cluster body read.");
        TL_ASSERT(reinterpret_cast<uintptr_t>(destination) % SQ_CLUSTER_BODY_ALIGNMENT == 0,
                  "Buffer is not aligned for a direct I/O.");
    }
    const uint32_t flags = use_direct(length, offset, destination) ? static_cast<uint32_t>(FILE_DIRECT) : 0u;
    uint32_t bytes = 0;
    const std::shared_ptr<file_t> file = reader(cluster, flags);
    if (file == nullptr) {
        // Missing, or failing to open: read by name, which tells the one from the other.
        const std::string path = sq_cluster_body_tree_path_file(path_, cluster, false);
        errstack_t *error = sq_wrap_file_read_part(statistics_, log, true, path.c_str(), offset,
                                                   static_cast<uint32_t>(length), flags, destination, &bytes);
        if (error == nullptr)
            *read = bytes;
        return error;
    }
    errstack_t *error = sq_wrap_file_read_at(statistics_, log, true, file.get(), offset, destination,
                                             static_cast<uint32_t>(length), &bytes);
    if (error != nullptr) {
        // The next read opens the body again rather than trusting this descriptor.
        drop_reader(cluster, file.get());
        return error;
    }
    if (bytes != length && log != nullptr)
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "File \"%s\" is truncated.",
                   file_get_name(file.get()));
    *read = bytes;
    return nullptr;
}

errstack_t *FileSystem::truncate_body(log_t *log, uint32_t cluster, uint64_t length) {
    (void)log;
    const std::string path = sq_cluster_body_tree_path_file(path_, cluster, false);
    forget_body(cluster);
    errstack_t *error = file_set_length_by_name(path.c_str(), length);
    if (error == nullptr)
        remember_directory(path, cluster, true);
    return error;  // unclassified: the tree tells a missing file from other failures
}

errstack_t *FileSystem::delete_temporary_body(log_t *log, uint32_t cluster) {
    forget_body(cluster);
    const std::string path = sq_cluster_body_tree_path_file(path_, cluster, false);
    const std::string temporary = sq_cluster_body_tree_path_file(path_, cluster, true);
    bool exists = false;
    errstack_t *error = file_exists(path.c_str(), &exists);
    if (error == nullptr)
        error = exists ? file_delete(temporary.c_str(), temporary.size(), FT_FILE)
                       : sq_wrap_file_rename(statistics_, log, true, temporary.c_str(), path.c_str());
    if (error != nullptr && (not_found(error) || !exists)) {
        // A ".tmp" that is not there is nothing to settle.
        bool present = false;
        errstack_t *probe = file_exists(temporary.c_str(), &present);
        if (probe != nullptr)
            es_destroy(probe);
        if (!present) {
            es_destroy(error);
            error = nullptr;
        }
    }
    return sq_wrap_error_classify(error, true);
}

errstack_t *FileSystem::sync(log_t *log) {
    (void)log;
    tl_mutex_lock(&io_mutex_);
    std::set<std::string> directories;
    directories.swap(pending_);
    std::vector<uint32_t> clusters;
    clusters.swap(unsynced_);
    tl_mutex_unlock(&io_mutex_);
    errstack_t *error = nullptr;
    for (const std::string &directory : directories) {
        errstack_t *synced = file_sync_directory(directory.c_str());
        if (synced != nullptr && es_get_code(synced) == TL_ERROR_NOT_FOUND) {
            es_destroy(synced);
            continue;
        }
        error = es_keep_first(error, synced);
    }
    tl_mutex_lock(&io_mutex_);
    if (error != nullptr) {
        // Keep them for the next sync.
        pending_.insert(directories.begin(), directories.end());
        unsynced_.insert(unsynced_.end(), clusters.begin(), clusters.end());
    } else {
        durable_.insert(clusters.begin(), clusters.end());
    }
    tl_mutex_unlock(&io_mutex_);
    return sq_wrap_error_classify(error, true);
}

errstack_t *FileSystem::preserve_original_body(tl_quarantine_event_t *event, log_t *log, uint32_t cluster) {
    tl_mutex_lock(&preserve_mutex_);
    forget_body(cluster);  // the ".dat" is replaced below
    sq_cluster_body_t *body = nullptr;
    errstack_t *error = sq_cluster_body_create_sized(log, "AC226B15", capacity_, &body);
    uint64_t read = 0;
    if (error == nullptr)
        error = read_body(log, cluster, body, &read);
    const std::string temporary = sq_cluster_body_tree_path_file(path_, cluster, true);
    const std::string path = sq_cluster_body_tree_path_file(path_, cluster, false);
    if (error == nullptr) {
        sq_cluster_body_resize(body, read);
        uint64_t written = 0;
        error = write_file(temporary, body, false, true, 0, &written);
    }
    sq_cluster_body_destroy(body);
    tl_mutex_unlock(&preserve_mutex_);
    if (error == nullptr) {
        if (statistics_ != nullptr)
            sq_statistics_add(statistics_, log, SQ_STAT_CLUSTER_BODY_WRITE_COUNT, 1);
        char description[64];
        snprintf(description, sizeof description, "original cluster body %u", cluster);
        error = tl_quarantine_event_preserve(event, log, description, path.c_str());
    }
    if (error == nullptr)
        error = sq_wrap_file_rename(statistics_, log, true, temporary.c_str(), path.c_str());
    if (error != nullptr)
        es_push(error, "Error preserving cluster body %u.", cluster);
    return error;
}

}  // namespace

sq_cluster_body_tree_strategy_t *sq_cluster_body_tree_strategy_filesystem_create(sq_cluster_body_tree_path_t *path,
                                                                                 sq_statistics_t *statistics,
                                                                                 sq_settings *settings) {
    return new FileSystem(path, statistics, settings);
}

sq_cluster_body_tree_strategy_t *sq_cluster_body_tree_strategy_analysis_create(uint64_t capacity) {
    return new Analysis(capacity);
}
