// Attributes of directories the daemon stat'ed lately.
#include "sfs_directory_attributes.h"

#include <chrono>
#include <ctime>

#include "pgn_file.h"
#include "sfs_directory_table.h"

namespace sfs {

namespace {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

uint64_t DirectoryAttributes::generation() {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

void DirectoryAttributes::keep(const std::string &path, const struct stat &st, uint64_t generation) {
    if (!S_ISDIR(st.st_mode) || pgn::attributes_kept_ms() <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;
    const int64_t now = steady_ms();
    // Entries are dropped when found stale; a long walk over many directories drops the
    // stale ones here, so the table stays as large as what the kernel may still ask for.
    if (entries_.size() >= kPruneAt) {
        std::erase_if(entries_, [now](const auto &e) { return now - e.second.taken_ms >= pgn::attributes_kept_ms(); });
        if (entries_.size() >= kPruneAt) entries_.clear();
    }
    entries_[path] = Entry{st, now};
}

bool DirectoryAttributes::find(const std::string &path, struct stat *st) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return false;
    if (steady_ms() - it->second.taken_ms >= pgn::attributes_kept_ms()) {
        entries_.erase(it);
        return false;
    }
    *st = it->second.st;
    return true;
}

void DirectoryAttributes::created_in_parent_of(const std::string &path) {
    const std::string parent = parent_of(path);
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    std::lock_guard<std::mutex> lock(mutex_);
    generation_++;
    auto it = entries_.find(parent);
    if (it == entries_.end()) return;
    // The appliance stamped the directory while it made the name, just before now: never
    // report a time older than the one kept.
    struct stat &st = it->second.st;
    const auto later = [](const struct timespec &a, const struct timespec &b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    if (later(now, st.st_mtim)) st.st_mtim = now;
    if (later(now, st.st_ctim)) st.st_ctim = now;
}

void DirectoryAttributes::forget_with_parent(const std::string &path) {
    const std::string parent = parent_of(path);
    std::lock_guard<std::mutex> lock(mutex_);
    generation_++;
    entries_.erase(path);
    entries_.erase(parent);
}

void DirectoryAttributes::forget(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    generation_++;
    entries_.erase(path);
}

void DirectoryAttributes::forget_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    generation_++;
    entries_.clear();
}

}  // namespace sfs
