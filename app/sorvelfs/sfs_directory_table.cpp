// Open directory handles by path.
#include "sfs_directory_table.h"

#include <vector>

#include "com_util.h"

namespace sfs {

// Files open directory handles in a multimap by path and uses it to reach the handles that a
// change touches. A handle's own path field names the key it is filed under: insert and remove
// read the key from it, and a rename changes both while holding the table's mutex. Changes arrive
// as the path of an entry; parent_of gives the directory whose handles then lose their cached
// batch.
std::string parent_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    // Changes in the share's root must reach the root's listings, opened as "/".
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void DirectoryTable::insert(pgn::Directory *dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string path;
    {
        std::lock_guard<std::mutex> dir_lock(dir->mutex);
        path = dir->path;
    }
    map_.emplace(std::move(path), dir);
}

void DirectoryTable::remove(pgn::Directory *dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string path;
    {
        std::lock_guard<std::mutex> dir_lock(dir->mutex);
        path = dir->path;
    }
    // Several handles can share one path, so the pointer picks the entry; erasing by key would
    // drop the others too.
    auto [first, last] = map_.equal_range(path);
    for (auto it = first; it != last; ++it) {
        if (it->second == dir) {
            map_.erase(it);
            return;
        }
    }
    com_assert_failed(__FILE__, "sfs::DirectoryTable::remove", __LINE__, "Directory '%s' is not in the table.\n",
                      path.c_str());
}

// The caller holds mutex_; each directory's mutex is taken inside it, one at a time, which keeps
// the lock order.
void DirectoryTable::invalidate_locked(const std::string &dir_path) {
    auto [first, last] = map_.equal_range(dir_path);
    for (auto it = first; it != last; ++it) {
        std::lock_guard<std::mutex> dir_lock(it->second->mutex);
        it->second->batch_valid = false;
    }
}

void DirectoryTable::invalidate_children(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (map_.empty()) return;
    invalidate_locked(parent_of(path));
}

void DirectoryTable::notify_rename(const std::string &old_path, const std::string &new_path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (map_.empty()) return;
    const std::string old_parent = parent_of(old_path);
    const std::string new_parent = parent_of(new_path);
    invalidate_locked(old_parent);
    if (new_parent != old_parent) invalidate_locked(new_parent);

    // The handles are copied out first, because erasing their entries ends the iterators and the
    // new entries may go under another key.
    std::vector<pgn::Directory *> moved;
    auto [first, last] = map_.equal_range(old_path);
    for (auto it = first; it != last; ++it) moved.push_back(it->second);
    map_.erase(old_path);
    for (pgn::Directory *dir : moved) {
        {
            std::lock_guard<std::mutex> dir_lock(dir->mutex);
            dir->path = new_path;
            dir->reopen = true;
        }
        map_.emplace(new_path, dir);
    }
}

size_t DirectoryTable::count(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_.count(path);
}

}  // namespace sfs
