// Attributes of directories the daemon stat'ed lately.
#include "sfs_directory_attributes.h"

#include <algorithm>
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

template <class Table>
void DirectoryAttributes::prune(Table &table, int64_t now) {
    if (table.size() < kPruneAt) return;
    std::erase_if(table, [&](const auto &e) { return now - taken_of(e.second) >= pgn::attributes_kept_ms(); });
    if (table.size() >= kPruneAt) table.clear();
}

uint64_t DirectoryAttributes::generation() {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

void DirectoryAttributes::keep(const std::string &path, const struct stat &st, uint64_t generation) {
    if (!(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) || pgn::attributes_kept_ms() <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;
    const int64_t now = steady_ms();
    if (S_ISREG(st.st_mode)) {
        prune(files_, now);
        files_[path] = Entry{st, now, {}};
        return;
    }
    // Entries are dropped when found stale; a long walk over many directories drops the
    // stale ones here, so the table stays as large as what the kernel may still ask for.
    prune(entries_, now);
    entries_[path] = Entry{st, now, {}};
}

void DirectoryAttributes::keep_absent(const std::string &path, uint64_t generation) {
    if (pgn::attributes_kept_ms() <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;
    const int64_t now = steady_ms();
    prune(absent_, now);
    absent_[path] = now;
}

bool DirectoryAttributes::absent(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = steady_ms();
    if (auto it = absent_.find(path); it != absent_.end()) {
        if (now - it->second < pgn::attributes_kept_ms()) return true;
        absent_.erase(it);
    }
    auto made = made_.find(parent_of(path));
    if (made == made_.end()) return false;
    if (now - made->second.taken_ms >= pgn::attributes_kept_ms()) {
        made_.erase(made);
        return false;
    }
    return made->second.names.count(path) == 0;
}

void DirectoryAttributes::note_name(const std::string &path) {
    absent_.erase(path);
    if (auto made = made_.find(parent_of(path)); made != made_.end()) made->second.names.insert(path);
}

void DirectoryAttributes::made_directory(const std::string &path) {
    if (pgn::attributes_kept_ms() <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    generation_++;
    note_name(path);
    const int64_t now = steady_ms();
    prune(made_, now);
    made_[path] = MadeDirectory{now, {}};
}

void DirectoryAttributes::exists(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    note_name(path);
}

bool DirectoryAttributes::find(const std::string &path, struct stat *st) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return false;
    if (steady_ms() - it->second.taken_ms >= pgn::attributes_kept_ms()) {
        entries_.erase(it);
        return false;
    }
    if (!it->second.awaited.empty()) return false;  // its times are not known yet
    *st = it->second.st;
    return true;
}

bool DirectoryAttributes::take_file(const std::string &path, struct stat *st, int64_t *taken_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stat of the path still on its way was asked before the open: the file may change
    // through the open record before the next open, so that answer is not kept.
    generation_++;
    auto it = files_.find(path);
    if (it == files_.end()) return false;
    const Entry entry = it->second;
    files_.erase(it);
    if (steady_ms() - entry.taken_ms >= pgn::attributes_kept_ms()) return false;
    *st = entry.st;
    *taken_ms = entry.taken_ms;
    return true;
}

void DirectoryAttributes::created_in_parent_of(const std::string &path) {
    const std::string parent = parent_of(path);
    std::lock_guard<std::mutex> lock(mutex_);
    generation_++;
    note_name(path);
    files_.erase(path);
    auto it = entries_.find(parent);
    if (it == entries_.end()) return;
    // The appliance stamped the directory while it made the name, with its own clock: the
    // file's attributes will say when.
    std::vector<std::string> &awaited = it->second.awaited;
    if (std::find(awaited.begin(), awaited.end(), path) == awaited.end()) awaited.push_back(path);
}

void DirectoryAttributes::file_stat(const std::string &path, const struct stat &file) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.empty()) return;
    auto it = entries_.find(parent_of(path));
    if (it == entries_.end()) return;
    std::vector<std::string> &awaited = it->second.awaited;
    auto name = std::find(awaited.begin(), awaited.end(), path);
    if (name == awaited.end()) return;
    awaited.erase(name);
    // Files made at once may be answered in any order: the latest stamp is the directory's.
    struct stat &st = it->second.st;
    const auto later = [](const struct timespec &a, const struct timespec &b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    if (later(file.st_ctim, st.st_mtim)) st.st_mtim = file.st_ctim;
    if (later(file.st_ctim, st.st_ctim)) st.st_ctim = file.st_ctim;
}

void DirectoryAttributes::forget_with_parent(const std::string &path) {
    const std::string parent = parent_of(path);
    std::lock_guard<std::mutex> lock(mutex_);
    generation_++;
    entries_.erase(path);
    entries_.erase(parent);
    absent_.erase(path);
    files_.erase(path);
    made_.erase(path);  // removed, or made again
}

void DirectoryAttributes::forget(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    generation_++;
    entries_.erase(path);
    absent_.erase(path);
    files_.erase(path);
}

void DirectoryAttributes::changed(const std::string &path, const Change &change) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    std::lock_guard<std::mutex> lock(mutex_);
    generation_++;  // an answer asked for before the change is not kept after it
    absent_.erase(path);
    files_.erase(path);
    auto it = entries_.find(path);
    if (it == entries_.end()) return;
    struct stat &st = it->second.st;
    if (change.set_mode) st.st_mode = (st.st_mode & S_IFMT) | (change.mode & 07777);
    if (change.set_uid) st.st_uid = change.uid;
    if (change.set_gid) st.st_gid = change.gid;
    if (change.atime != nullptr) st.st_atim = *change.atime;
    if (change.mtime != nullptr) st.st_mtim = *change.mtime;
    // The appliance stamped the change just before now: never report an older time than kept.
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
        st.st_ctim = now;
}

void DirectoryAttributes::forget_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    generation_++;
    entries_.clear();
    absent_.clear();
    files_.clear();
    made_.clear();
}

}  // namespace sfs
