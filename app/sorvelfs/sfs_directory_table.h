// Every open directory handle by path, so that changes made through the file system (create,
// unlink, rmdir, rename) drop the cached listings of the directories concerned and move the
// handles of a directory that a rename moves.
//
// Thread-safe. Lock order: the table's mutex, then a directory's; callers never hold a
// directory's mutex while calling in.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "pgn_directory.h"

namespace sfs {

// The directory that holds `path`: the text before its last '/', "/" for a path directly
// below the root (the root is opened as "/"), empty for a path without '/'.
std::string parent_of(const std::string &path);

class DirectoryTable {
 public:
    DirectoryTable() = default;
    DirectoryTable(const DirectoryTable &) = delete;
    DirectoryTable &operator=(const DirectoryTable &) = delete;

    // Adds an open directory under its path. The table does not own it.
    void insert(pgn::Directory *dir);
    // Removes exactly that directory; a directory that is not in the table ends the process.
    void remove(pgn::Directory *dir);
    // Drops the cached listings of every directory open at the parent of `path`.
    void invalidate_children(const std::string &path);
    // After a rename: drops the cached listings at both parents, and moves the directories
    // open at exactly `old_path` to `new_path`, to be reopened at their next read.
    void notify_rename(const std::string &old_path, const std::string &new_path);

    // Directories open at `path` (tests and diagnostics).
    size_t count(const std::string &path);

 private:
    void invalidate_locked(const std::string &dir_path);

    std::mutex mutex_;
    std::unordered_multimap<std::string, pgn::Directory *> map_;
};

}  // namespace sfs
