// Attributes of directories the daemon stat'ed lately, so that the kernel's stat of a parent
// after each file created in it (the kernel drops the parent's attributes on every create)
// is answered without a round trip to the appliance; and names the appliance said do not
// exist, so that the kernel's second lookup of a name it is about to create (cp: a stat of
// the target, then an exclusive open, which looks the name up again) is answered too.
// An entry answers for as long as the kernel keeps attributes (pgn::attributes_kept_ms) from
// the appliance's answer, as the kernel's own entries would for a name that exists; a file
// created by the daemon moves its parent's modification and change times to the file's own
// change time, which the appliance stamped in the same step (the parent does not answer until
// the file's first stat, inside the kernel's create, brought it), and every other change the
// daemon makes to a directory or its entries drops the entries concerned (a name made by
// create, mkdir or symlink is no longer absent; a rename drops everything).
// A directory this daemon made was empty then: for the same time, a name in it that the
// daemon has not made since (and the appliance has not shown) is missing without asking.
//
// Thread-safe. An answer taken before a change is not kept after it (generation count).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sfs {

class DirectoryAttributes {
 public:
    // The generation to pass to keep() for an answer asked for now.
    uint64_t generation();
    // Keeps a directory's attributes from the appliance, unless something changed since
    // `generation`. A regular file's are kept for its next open alone (take_file), never to
    // answer a stat by path: the kernel looks a file up, then opens it, and the open record
    // then knows the size and times the lookup brought for as long as the kernel keeps them.
    void keep(const std::string &path, const struct stat &st, uint64_t generation);
    // The regular file's attributes kept by keep() while they are fresh, with the steady-clock
    // milliseconds they were taken at; the entry goes in any case. Called by every open of a
    // path without an open record (an answer asked for before it is not kept after it).
    bool take_file(const std::string &path, struct stat *st, int64_t *taken_ms);
    // The kept attributes of `path` while they are fresh.
    bool find(const std::string &path, struct stat *st);
    // Keeps the appliance's answer that `path` does not exist, unless something changed
    // since `generation`.
    void keep_absent(const std::string &path, uint64_t generation);
    // True while `path` is known not to exist.
    bool absent(const std::string &path);
    // A regular file was created in the directory of `path` (the file's path): the kept
    // parent waits for the file's attributes from the appliance before it answers again.
    void created_in_parent_of(const std::string &path);
    // The appliance's attributes of `path`, as an open file's stat brought them: a parent that
    // waits for them takes the file's change time as its modification and change times.
    void file_stat(const std::string &path, const struct stat &st);
    // This daemon's mkdir made the (empty) directory `path`.
    void made_directory(const std::string &path);
    // `path` exists: this daemon made it (symlink) or the appliance showed it.
    void exists(const std::string &path);
    // `path` changed, and so did its parent's listing: both entries go.
    void forget_with_parent(const std::string &path);
    // `path`'s own attributes changed.
    void forget(const std::string &path);
    // What a change of attributes set; the rest stayed as it was.
    struct Change {
        bool set_mode = false, set_uid = false, set_gid = false;
        uint32_t mode = 0, uid = 0, gid = 0;
        const struct timespec *atime = nullptr;  // null: left alone
        const struct timespec *mtime = nullptr;
    };
    // The daemon set `path`'s attributes as `change` says, and the appliance took them: a kept
    // entry takes the values (its change time moves to now) and stays no longer than it would
    // have, so the kernel's stat right after chmod, chown or utimens of a directory needs no
    // round trip.
    void changed(const std::string &path, const Change &change);
    // Everything goes (renames move whole subtrees).
    void forget_all();

 private:
    struct Entry {
        struct stat st;
        int64_t taken_ms;
        // Files made in the directory whose first stat has not come yet: the entry does not
        // answer while there are any.
        std::vector<std::string> awaited;
    };
    // A directory made by this daemon, with the names made in it since.
    struct MadeDirectory {
        int64_t taken_ms;
        std::unordered_set<std::string> names;
    };
    static int64_t taken_of(const Entry &e) { return e.taken_ms; }
    static int64_t taken_of(int64_t taken_ms) { return taken_ms; }
    static int64_t taken_of(const MadeDirectory &d) { return d.taken_ms; }
    // Notes `path` as a name of its parent if the parent is a made directory. REQUIRES: mutex_.
    void note_name(const std::string &path);
    static constexpr size_t kPruneAt = 4096;
    // Drops the stale entries of `table` when it has grown to kPruneAt (all when they are
    // all fresh). REQUIRES: mutex_ held.
    template <class Table>
    static void prune(Table &table, int64_t now);
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<std::string, int64_t> absent_;  // path -> taken_ms
    // Regular files stat'ed by path, for their next open (no `awaited` names).
    std::unordered_map<std::string, Entry> files_;
    std::unordered_map<std::string, MadeDirectory> made_;
    uint64_t generation_ = 0;
};

}  // namespace sfs
