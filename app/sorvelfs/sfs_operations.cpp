// The daemon's FUSE operations.
#include "sfs_operations.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "com_util.h"
#include "log.h"
#include "mi_comm.h"
#include "pgn_directory.h"
#include "pgn_directory_ops.h"
#include "pgn_file.h"
#include "pgn_mi.h"
#include "sfs_globals.h"

namespace {

// Above every errno value Linux defines (EHWPOISON is 133).
constexpr int kLastLinuxErrno = 133;

unsigned long long fh_of(const struct fuse_file_info *fi) { return (unsigned long long)fi->fh; }

pgn::File *file_of(const struct fuse_file_info *fi) { return reinterpret_cast<pgn::File *>(fi->fh); }

pgn::Directory *directory_of(const struct fuse_file_info *fi) { return reinterpret_cast<pgn::Directory *>(fi->fh); }

// The path of an operation on an open file as its log lines show it: libfuse gives none for a
// file whose name it can no longer resolve (unlinked, its directory removed).
const char *named(const char *path) { return path != nullptr ? path : "(unlinked)"; }

// The guard of read, write, flush, release and fsync: a handle whose record holds no server
// handle is refused.
pgn::File *guarded_file(const char *path, const struct fuse_file_info *fi) {
    pgn::File *file = file_of(fi);
    if (file == nullptr || !file->is_open()) {
        PGN_LOG(PGN_LOG_ERROR, "Image handle does not exist for path '%s', fi->fh %#llx\n", path, fh_of(fi));
        return nullptr;
    }
    return file;
}

// Runs `by_handle` on the path's open record when it has one, else `by_path`. 0 or an errno.
template <class ByHandle, class ByPath>
int with_open_file(const char *path, ByHandle by_handle, ByPath by_path) {
    sfs::Globals &g = sfs::globals();
    pgn::File *file = g.files.find(path);
    if (file == nullptr) return by_path(g);
    PGN_LOG(PGN_LOG_DEBUG, "Path %s is already open, using fh %p.\n", path, static_cast<void *>(file));
    const int rc = by_handle(*file);
    if (const int released = g.files.release(file); released != 0)
        PGN_LOG(PGN_LOG_ERROR, "Error releasing file: %s\n", pgn_error_text(released));
    return rc;
}

// An open record of the path forgets the attributes it keeps: a change by path moved them.
void forget_open_attributes(const char *path) {
    sfs::Globals &g = sfs::globals();
    if (pgn::File *file = g.files.find(path); file != nullptr) {
        file->forget_attributes();
        if (const int released = g.files.release(file); released != 0)
            PGN_LOG(PGN_LOG_ERROR, "Error releasing file: %s\n", pgn_error_text(released));
    }
}

// One by-path MI request carrying one or two names (MI_UNLINK, MI_RMDIR, MI_RENAME), with one
// reconnect. A name that does not fit the protocol is refused with nothing sent. 0 or errno.
int send_by_path(uint32_t id, const char *message, const char *path, const char *new_path = nullptr) {
    sfs::Globals &g = sfs::globals();
    std::string name;
    std::string new_name;
    mi_path_req_t path_req{};
    mi_rename_req_t rename_req{};
    void *req = &path_req;
    int rc = pgn::mi_path(g, path, &name);
    if (rc == 0 && new_path != nullptr) rc = pgn::mi_path(g, new_path, &new_name);
    if (rc == 0) {
        if (new_path != nullptr) {
            rename_req = {name.data(), new_name.data()};
            req = &rename_req;
        } else {
            path_req = {name.data()};
        }
        rc = pgn::mi_request_fits(id, req);
    }
    if (rc != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Message(%s) send failed: %s\n", message, pgn_error_text(rc));
        return rc;
    }
    mi_status_reply_t reply{};
    pgn::MIRequest request{id, req, &reply};
    const int err = g.exec(request, g.session());
    if (err != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Message(%s) send failed: %s\n", message, pgn_error_text(err));
        rc = EIO;
    } else if (reply.status != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Received error from server: %s\n", pgn_error_text(reply.status));
        rc = pgn::map_mi_error(reply.status);
    }
    mi_free_reply(id, &reply);
    return rc;
}

// True when the last name of `path` is no longer than a directory entry's name may be: a
// longer one is the appliance's to refuse (ENAMETOOLONG), never known missing.
bool name_fits(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return std::strlen(slash != nullptr ? slash + 1 : path) <= NAME_MAX;
}

int exit_line(const char *name, int result) {
    PGN_LOG(PGN_LOG_TRACE, "EXIT %s: rc %d \n", name, result);
    return result;
}

int open_file(const char *path, mode_t mode, struct fuse_file_info *fi, bool create) {
    if (fi->fh != 0) {
        PGN_LOG(PGN_LOG_ERROR, "File '%s' is already open, fi->fh %#llx.\n", path, fh_of(fi));
        return EBADF;
    }
    sfs::Globals &g = sfs::globals();
    pgn::File *file = g.files.acquire(path);
    const int flags = create ? fi->flags | O_CREAT : fi->flags;
    // A create asks for a new name first, so that it knows whether the name is its own: a
    // create that fails after the appliance made the name takes the name away again.
    const bool exclusive = create && !file->is_open();
    // The kernel looked the name up just before: the record starts with what that brought.
    struct stat seen {};
    int64_t seen_ms = 0;
    const bool seen_kept = !create && !file->is_open() && g.directory_attributes.take_file(path, &seen, &seen_ms);
    int rc = file->open(exclusive ? flags | O_EXCL : flags, uint32_t(mode));
    if (exclusive && rc == EEXIST && (flags & O_EXCL) == 0) {
        g.files.release(file);
        file = g.files.acquire(path);
        rc = file->open(flags, uint32_t(mode));
    } else if (exclusive && rc != 0 && file->server_handle() != 0) {
        PGN_LOG(PGN_LOG_ERROR, "sfs_open_file() failed: %s\n", pgn_error_text(rc));
        g.files.release(file);
        if (send_by_path(MI_UNLINK, "MI_UNLINK", path) == 0) g.directories.invalidate_children(path);
        g.directory_attributes.forget_with_parent(path);
        return rc;
    }
    if (rc != 0) {
        PGN_LOG(PGN_LOG_ERROR, "sfs_open_file() failed: %s\n", pgn_error_text(rc));
        g.files.release(file);
        if (create) g.directory_attributes.forget_with_parent(path);
        if (rc == EEXIST) g.directory_attributes.exists(path);  // made beside this daemon
        return rc;
    }
    if (seen_kept) file->seed_attributes(seen, seen_ms);
    if (create) g.directories.invalidate_children(path);
    // A name this open made: its parent changed its times and nothing else.
    if (exclusive) g.directory_attributes.created_in_parent_of(path);
    else if (create) g.directory_attributes.forget_with_parent(path);
    if (!exclusive) g.directory_attributes.exists(path);
    fi->fh = reinterpret_cast<uint64_t>(file);
    return 0;
}

// The stat of an open file. The first one after a create (inside the kernel's create) brings
// the appliance's stamp of it, which is also the parent's new modification and change time.
int open_file_stat(const char *path, pgn::File &file, struct stat *st) {
    const int rc = file.stat(st);
    if (rc == 0 && path != nullptr) sfs::globals().directory_attributes.file_stat(path, *st);
    return rc;
}

// After chmod, chown or utimens: kept attributes of the path take what was set when the
// appliance took it, and go when it did not (it may have taken part of it).
void attributes_set(const char *path, int rc, const sfs::DirectoryAttributes::Change &change) {
    if (rc == 0) sfs::globals().directory_attributes.changed(path, change);
    else sfs::globals().directory_attributes.forget(path);
}

// A time of utimens as the file object takes it: UTIME_OMIT leaves the time alone
// (nanoseconds -1), UTIME_NOW is the current time.
struct timespec time_of(const struct timespec &t) {
    if (t.tv_nsec == UTIME_OMIT) return {0, -1};
    if (t.tv_nsec == UTIME_NOW) {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        return now;
    }
    return t;
}

}  // namespace

int sfs_fuse_result(int rc) {
    if (rc < 0) rc = -rc;
    if (rc == 0) return 0;
    return rc <= kLastLinuxErrno ? -rc : -EIO;
}

int sfs_getattr(const char *path, struct stat *st) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s'\n", "sfs_getattr", path);
    const int rc = with_open_file(
        path, [&](pgn::File &f) { return open_file_stat(path, f, st); },
        [&](sfs::Globals &g) {
            // The kernel asks for a parent again after each file made in it, and looks a name
            // up twice before it creates it.
            if (g.directory_attributes.find(path, st)) return 0;
            if (name_fits(path) && g.directory_attributes.absent(path)) return ENOENT;
            const uint64_t generation = g.directory_attributes.generation();
            const int stat_rc = pgn::stat(g, path, st);
            if (stat_rc == 0) {
                g.directory_attributes.keep(path, *st, generation);
                g.directory_attributes.exists(path);
            } else if (stat_rc == ENOENT) {
                g.directory_attributes.keep_absent(path, generation);
            }
            return stat_rc;
        });
    return exit_line("sfs_getattr", sfs_fuse_result(rc));
}

int sfs_fgetattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', fi->fh %#llx\n", "sfs_fgetattr", named(path), fh_of(fi));
    const int rc = fi->fh == 0 ? EBADF : open_file_stat(path, *file_of(fi), st);
    return exit_line("sfs_fgetattr", sfs_fuse_result(rc));
}

int sfs_readlink(const char *path, char *buffer, size_t size) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: linkpath '%s'\n", "sfs_readlink", path);
    const int rc = sfs_fuse_result(pgn::readlink(sfs::globals(), path, buffer, size));
    PGN_LOG(PGN_LOG_TRACE, "EXIT %s: rc %d target '%s'\n", "sfs_readlink", rc, rc == 0 ? buffer : "");
    return rc;
}

int sfs_mkdir(const char *path, mode_t mode) {
    const int rc = sfs_fuse_result(pgn::mkdir(path, mode));
    sfs::globals().directory_attributes.forget_with_parent(path);
    // Empty when made: names in it are missing until made through this daemon.
    if (rc == 0) sfs::globals().directory_attributes.made_directory(path);
    // An open listing of the parent must show the new directory.
    if (rc == 0) sfs::globals().directories.invalidate_children(path);
    return rc;
}

namespace {

// The names libfuse gives files it hides: an open file unlinked or renamed over.
bool hidden_by_libfuse(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return std::strncmp(slash != nullptr ? slash + 1 : path, ".fuse_hidden", 12) == 0;
}

// The appliance's unlink and what the daemon keeps about the directory; no open record is
// looked at (the file table calls it with the path's acquires held back).
int unlink_now(const std::string &path) {
    const int rc = send_by_path(MI_UNLINK, "MI_UNLINK", path.c_str());
    sfs::globals().directory_attributes.forget_with_parent(path);
    if (rc == 0) sfs::globals().directories.invalidate_children(path);
    return rc;
}

// The share's directory for files libfuse hid (open files unlinked) in a directory being
// removed: it hides such a file beside its name, where the file keeps the directory, empty to
// every listing, from being removed. Each daemon moves them into a directory of its own below
// it, "<host name>-<process id>": libfuse numbers its hidden files per daemon, so the daemons
// of a share's clients would otherwise move files onto each other's, and a daemon's start
// knows which ones a daemon of its host left behind when it was killed.
constexpr const char *kUnlinkedDirectory = "/.sorvelfs-unlinked";

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

const std::string &own_unlinked_directory() {
    static const std::string dir =
        std::string(kUnlinkedDirectory) + "/" + host_name() + "-" + std::to_string(getpid());
    return dir;
}

// The names in `dir` but "." and "..". 0 or an errno.
int list_names(const std::string &dir, std::vector<std::string> *names) {
    pgn::Directory listing(&sfs::globals(), dir);
    {
        std::lock_guard<std::mutex> lock(listing.mutex);
        if (const int rc = listing.open(); rc != 0) return rc;
    }
    for (;;) {
        const char *name = nullptr;
        uint64_t next = 0;
        if (const int rc = listing.read(&name, nullptr, &next); rc != 0) return rc;
        if (next == 0) return 0;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names->emplace_back(name);
    }
}

// Moves the files libfuse hid in `dir` into the daemon's own directory below
// kUnlinkedDirectory, each unlinked at the daemon's last release of it (at once when nothing
// holds it open). False when `dir` holds anything else, or nothing, or a step fails.
bool move_hidden_files_away(const std::string &dir) {
    sfs::Globals &g = sfs::globals();
    std::vector<std::string> hidden;
    if (list_names(dir, &hidden) != 0 || hidden.empty()) return false;
    for (const std::string &name : hidden)
        if (!hidden_by_libfuse(name.c_str())) return false;
    const std::string &own = own_unlinked_directory();
    for (const std::string &d : {std::string(kUnlinkedDirectory), own}) {
        if (const int rc = pgn::mkdir(g, d.c_str(), 0700); rc != 0 && rc != -EEXIST) return false;
        g.directories.invalidate_children(d);  // an open listing of the parent shows it
    }
    for (const std::string &name : hidden) {
        const std::string from = dir + "/" + name;
        const std::string to = own + "/" + name;
        if (send_by_path(MI_RENAME, "MI_RENAME", from.c_str(), to.c_str()) != 0) return false;
        g.files.notify_rename(from, to);
        if (const int rc = g.files.unlink(to, unlink_now); rc != 0)
            PGN_LOG(PGN_LOG_ERROR, "Unlink of '%s' failed: %s\n", to.c_str(), pgn_error_text(rc));
    }
    g.directory_attributes.forget_all();
    g.directories.invalidate_children(dir + "/" + hidden.front());
    return true;
}

// The command name of process `pid` ("self" for this one); empty when it is gone.
std::string command_of(const std::string &pid) {
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    return std::getline(comm, name) ? name : std::string();
}

// Whether `pid` is a daemon still running on this host (another mount of the share): a process
// of that number running the program this daemon runs.
bool daemon_running(const std::string &pid) {
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string name = command_of(pid);
    return !name.empty() && name == command_of("self");
}

}  // namespace

void sfs_sweep_unlinked_files() {
    // Most shares never had one: asked first, so that no listing of a missing directory is
    // logged as a failure.
    struct stat st {};
    if (pgn::stat(sfs::globals(), kUnlinkedDirectory, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::vector<std::string> owners;
    if (list_names(kUnlinkedDirectory, &owners) != 0) return;
    const std::string host = host_name() + "-";
    size_t left = owners.size();
    for (const std::string &owner : owners) {
        // Other hosts' daemons and the running ones keep theirs.
        if (owner.compare(0, host.size(), host) != 0 || daemon_running(owner.substr(host.size()))) continue;
        const std::string dir = std::string(kUnlinkedDirectory) + "/" + owner;
        std::vector<std::string> files;
        if (list_names(dir, &files) != 0) continue;
        for (const std::string &name : files)
            if (const int rc = unlink_now(dir + "/" + name); rc != 0)
                PGN_LOG(PGN_LOG_WARNING, "Unlink of '%s/%s' left by a stopped daemon failed: %s\n", dir.c_str(),
                        name.c_str(), pgn_error_text(rc));
        if (send_by_path(MI_RMDIR, "MI_RMDIR", dir.c_str()) == 0) {
            PGN_LOG(PGN_LOG_INFO, "Removed %zu unlinked files a stopped daemon left in '%s'.\n", files.size(),
                    dir.c_str());
            left--;
        }
    }
    if (left == 0) (void)send_by_path(MI_RMDIR, "MI_RMDIR", kUnlinkedDirectory);
    // A listing of the root shows the directory gone.
    sfs::globals().directory_attributes.forget_all();
    sfs::globals().directories.invalidate_children(kUnlinkedDirectory);
}

int sfs_unlink(const char *path) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s'\n", "pgn::unlink", path);
    // Attribute changes an open record holds go while the name is there to take them.
    if (pgn::File *file = sfs::globals().files.find(path); file != nullptr) {
        file->send_attributes();
        if (const int released = sfs::globals().files.release(file); released != 0)
            PGN_LOG(PGN_LOG_ERROR, "Error releasing file: %s\n", pgn_error_text(released));
    }
    // libfuse unlinks a hidden file at the release it counts as the last, also while another
    // open of the file is on its way (it counts an open once it has succeeded): that open
    // would find the file gone. The daemon's own last release unlinks it instead.
    const int rc = hidden_by_libfuse(path) ? sfs::globals().files.unlink(path, unlink_now) : unlink_now(path);
    if (rc == 0) forget_open_attributes(path);
    return exit_line("pgn::unlink", sfs_fuse_result(rc));
}

int sfs_rmdir(const char *path) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path: '%s'\n", "sfs_rmdir", path);
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s'\n", "pgn::rmdir", path);
    int rc = send_by_path(MI_RMDIR, "MI_RMDIR", path);
    // A directory whose only entries are files libfuse hid (files still open, unlinked) is
    // empty to its users: the files move out of the way.
    if (rc == ENOTEMPTY && move_hidden_files_away(path)) rc = send_by_path(MI_RMDIR, "MI_RMDIR", path);
    sfs::globals().directory_attributes.forget_with_parent(path);
    exit_line("pgn::rmdir", sfs_fuse_result(rc));
    if (rc == 0) sfs::globals().directories.invalidate_children(path);
    return exit_line("sfs_rmdir", sfs_fuse_result(rc));
}

int sfs_symlink(const char *target, const char *link_path) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: linkpath '%s', target '%s'\n", "sfs_symlink", link_path, target);
    // The link text and its name travel in one payload: a pair too long for it is refused.
    std::string name;
    int rc = pgn::mi_path(sfs::globals(), link_path, &name);
    if (rc == 0) {
        mi_symlink_req_t req{const_cast<char *>(target), name.data(), 0, 0};
        rc = pgn::mi_request_fits(MI_SYMLINK, &req);
    }
    if (rc == 0) rc = pgn::symlink(sfs::globals(), target, link_path);
    sfs::globals().directory_attributes.forget_with_parent(link_path);
    if (rc == 0) {
        sfs::globals().directory_attributes.exists(link_path);
        sfs::globals().directories.invalidate_children(link_path);
    }
    return exit_line("sfs_symlink", sfs_fuse_result(rc));
}

int sfs_link(const char *path, const char *new_path) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', newpath '%s'\n", "sfs_link", path, new_path);
    // MI has no message for a second name of a file: the answer of a file system without
    // hard links.
    return exit_line("sfs_link", -EPERM);
}

int sfs_mknod(const char *path, mode_t mode, dev_t) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', mode %#o\n", "sfs_mknod", path, unsigned(mode));
    // Regular files come through create; MI makes no FIFOs, sockets or device nodes.
    return exit_line("sfs_mknod", -EPERM);
}

int sfs_rename(const char *path, const char *new_path) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', newpath '%s'\n", "sfs_rename", path, new_path);
    sfs::Globals &g = sfs::globals();
    // Replacing a file some handle holds open would leave that handle writing a lost file.
    if (pgn::File *open_destination = g.files.find(new_path); open_destination != nullptr) {
        g.files.release(open_destination);
        return -EACCES;
    }
    const int rc = send_by_path(MI_RENAME, "MI_RENAME", path, new_path);
    g.directory_attributes.forget_all();
    if (rc == 0) {
        g.files.notify_rename(path, new_path);
        forget_open_attributes(new_path);
        g.directories.notify_rename(path, new_path);
    }
    return exit_line("sfs_rename", sfs_fuse_result(rc));
}

int sfs_chmod(const char *path, mode_t mode) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', mode %#o\n", "sfs_chmod", path, unsigned(mode));
    const int rc = with_open_file(
        path, [&](pgn::File &f) { return f.set_mode(mode); },
        [&](sfs::Globals &g) { return pgn::set_mode(g, path, mode); });
    sfs::DirectoryAttributes::Change change;
    change.set_mode = true;
    change.mode = uint32_t(mode);
    attributes_set(path, rc, change);
    return exit_line("sfs_chmod", sfs_fuse_result(rc));
}

int sfs_chown(const char *path, uid_t uid, gid_t gid) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', uid %u, gid %u\n", "sfs_chown", path, unsigned(uid), unsigned(gid));
    const int rc = with_open_file(
        path, [&](pgn::File &f) { return f.set_owner(uid, gid); },
        [&](sfs::Globals &g) { return pgn::set_owner(g, path, uid, gid); });
    sfs::DirectoryAttributes::Change change;
    change.set_uid = uid != uid_t(-1);
    change.uid = uint32_t(uid);
    change.set_gid = gid != gid_t(-1);
    change.gid = uint32_t(gid);
    attributes_set(path, rc, change);
    return exit_line("sfs_chown", sfs_fuse_result(rc));
}

int sfs_truncate(const char *path, off_t size) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', size %llu\n", "sfs_truncate", path, (unsigned long long)size);
    if (size < 0) return exit_line("sfs_truncate", -EINVAL);
    const int rc = with_open_file(
        path, [&](pgn::File &f) { return f.truncate(uint64_t(size)); },
        [&](sfs::Globals &g) { return pgn::truncate(g, path, uint64_t(size)); });
    sfs::globals().directory_attributes.forget(path);
    return exit_line("sfs_truncate", sfs_fuse_result(rc));
}

int sfs_ftruncate(const char *path, off_t size, struct fuse_file_info *fi) {
    path = named(path);
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', size %llu, fi->fh %#llx\n", "sfs_ftruncate", path,
            (unsigned long long)size, fh_of(fi));
    int rc = EBADF;
    if (size < 0) rc = EINVAL;
    else if (fi->fh != 0) rc = file_of(fi)->truncate(uint64_t(size));
    return exit_line("sfs_ftruncate", sfs_fuse_result(rc));
}

int sfs_utimens(const char *path, const struct timespec times[2]) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s'\n", "sfs_utimens", path);
    const struct timespec wanted[2] = {time_of(times[0]), time_of(times[1])};
    // Bytes still held for an open file are stored first: their extents would otherwise move
    // the modification time after it was set (cp -p sets the times before it closes).
    const int rc = with_open_file(
        path,
        [&](pgn::File &f) {
            const int flushed = f.flush_locked();
            return flushed != 0 ? flushed : f.set_times(wanted);
        },
        [&](sfs::Globals &g) { return pgn::set_times(g, path, wanted); });
    sfs::DirectoryAttributes::Change change;
    if (wanted[0].tv_nsec != -1) change.atime = &wanted[0];
    if (wanted[1].tv_nsec != -1) change.mtime = &wanted[1];
    attributes_set(path, rc, change);
    return exit_line("sfs_utimens", sfs_fuse_result(rc));
}

int sfs_open(const char *path, struct fuse_file_info *fi) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s'\n", "sfs_open", path);
    const int rc = sfs_fuse_result(open_file(path, 0, fi, false));
    PGN_LOG(PGN_LOG_TRACE, "EXIT %s: rc %d fi->fh %#llx, fi->fh->ih %p\n", "sfs_open", rc, fh_of(fi),
            reinterpret_cast<void *>(fi->fh));
    return rc;
}

int sfs_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', mode %#o\n", "sfs_create", path, unsigned(mode));
    const int rc = sfs_fuse_result(open_file(path, mode, fi, true));
    PGN_LOG(PGN_LOG_TRACE, "EXIT %s: rc %d fi->fh %#llx, fi->fh->ih %p\n", "sfs_create", rc, fh_of(fi),
            reinterpret_cast<void *>(fi->fh));
    return rc;
}

int sfs_read(const char *path, char *buffer, size_t size, off_t offset, struct fuse_file_info *fi) {
    path = named(path);
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', size %zd, offset %llu, fi->fh %#llx\n", "sfs_read", path,
            ssize_t(size), (unsigned long long)offset, fh_of(fi));
    pgn::File *file = guarded_file(path, fi);
    int64_t n = -EBADF;
    if (file != nullptr) n = offset < 0 ? -EINVAL : file->read(buffer, size, uint64_t(offset));
    const int rc = n >= 0 ? int(n) : sfs_fuse_result(int(n));
    return exit_line("sfs_read", rc);
}

int sfs_write(const char *path, const char *data, size_t size, off_t offset, struct fuse_file_info *fi) {
    path = named(path);
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', size %zd, offset %llu, fi->fh %#llx\n", "sfs_write", path,
            ssize_t(size), (unsigned long long)offset, fh_of(fi));
    pgn::File *file = guarded_file(path, fi);
    int64_t n = -EBADF;
    if (file != nullptr) n = offset < 0 ? -EINVAL : file->write(data, size, uint64_t(offset));
    const int rc = n >= 0 ? int(n) : sfs_fuse_result(int(n));
    return exit_line("sfs_write", rc);
}

int sfs_statfs(const char *path, struct statvfs *out) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s'\n", "sfs_statfs", path);
    return exit_line("sfs_statfs", sfs_fuse_result(pgn::statfs(sfs::globals(), path, out)));
}

int sfs_flush(const char *path, struct fuse_file_info *fi) {
    path = named(path);
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', fi->fh %#llx\n", "sfs_flush", path, fh_of(fi));
    pgn::File *file = guarded_file(path, fi);
    int rc = EBADF;
    if (file != nullptr) rc = file->session_connected() ? file->close_flush() : EIO;
    return exit_line("sfs_flush", sfs_fuse_result(rc));
}

int sfs_release(const char *path, struct fuse_file_info *fi) {
    path = named(path);
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', fi->fh %#llx\n", "sfs_release", path, fh_of(fi));
    // A record whose open failed is never stored in a handle; a record cut off by a reconnect
    // still holds its server handle until this release.
    pgn::File *file = guarded_file(path, fi);
    int rc = EBADF;
    if (file != nullptr) {
        rc = sfs::globals().files.release(file);
        fi->fh = 0;
    }
    return exit_line("sfs_release", sfs_fuse_result(rc));
}

int sfs_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
    path = named(path);
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', isdatasync %d, fi->fh %#llx\n", "sfs_fsync", path, datasync,
            fh_of(fi));
    pgn::File *file = guarded_file(path, fi);
    const int rc = file != nullptr ? file->fsync(datasync != 0) : EBADF;
    return exit_line("sfs_fsync", sfs_fuse_result(rc));
}

int sfs_setxattr(const char *path, const char *name, const char *, size_t, int) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', name=%s\n", "sfs_setxattr", path, name);
    return exit_line("sfs_setxattr", -ENOTSUP);
}

int sfs_opendir(const char *path, struct fuse_file_info *fi) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s'\n", "sfs_opendir", path);
    sfs::Globals &g = sfs::globals();
    auto *dir = new pgn::Directory(&g, path);
    int rc;
    {
        std::lock_guard<std::mutex> lock(dir->mutex);
        rc = dir->open();
    }
    if (rc != 0) {
        delete dir;  // closes a handle that the failed open left
    } else {
        fi->fh = reinterpret_cast<uint64_t>(dir);
        g.directories.insert(dir);
    }
    rc = sfs_fuse_result(rc);
    PGN_LOG(PGN_LOG_TRACE, "EXIT %s: rc %d fi->fh %#llx\n", "sfs_opendir", rc, fh_of(fi));
    return rc;
}

int sfs_readdir(const char *path, void *buffer, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info *fi) {
    path = named(path);
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', fi->fh %#llx\n", "sfs_readdir", path, fh_of(fi));
    pgn::Directory *dir = directory_of(fi);
    if (dir == nullptr) {
        PGN_LOG(PGN_LOG_WARNING, "Directory has not been opened.\n");
        return exit_line("sfs_readdir", -EBADF);
    }
    dir->seek(uint64_t(offset));
    int status = 0;
    for (;;) {
        const char *name = nullptr;
        struct stat st {};
        uint64_t next = 0;
        status = dir->read(&name, &st, &next);
        if (status != 0) {
            std::string where;
            {
                std::lock_guard<std::mutex> lock(dir->mutex);
                where = dir->path;
            }
            PGN_LOG(PGN_LOG_ERROR, "Error %d reading directory entry for path '%s', offset %ld.\n", status,
                    where.c_str(), long(offset));
            break;
        }
        if (next == 0) {
            PGN_LOG(PGN_LOG_DEBUG, "Reached the end of the directory.\n");
            break;
        }
        if (filler(buffer, name, &st, off_t(next)) == 1) {
            PGN_LOG(PGN_LOG_DEBUG, "FUSE has had enough for now. Offset: %ld\n", long(next));
            break;
        }
    }
    return exit_line("sfs_readdir", sfs_fuse_result(status));
}

int sfs_releasedir(const char *path, struct fuse_file_info *fi) {
    path = named(path);
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', fi->fh %#llx\n", "sfs_releasedir", path, fh_of(fi));
    pgn::Directory *dir = directory_of(fi);
    if (dir == nullptr) {
        PGN_LOG(PGN_LOG_WARNING, "Directory has not been opened.\n");
        return exit_line("sfs_releasedir", -EBADF);
    }
    int rc;
    {
        std::lock_guard<std::mutex> lock(dir->mutex);
        rc = dir->close_locked();
    }
    sfs::globals().directories.remove(dir);
    delete dir;
    fi->fh = 0;
    return exit_line("sfs_releasedir", sfs_fuse_result(rc));
}

void *sfs_init(struct fuse_conn_info *) {
    // No capability is asked for beyond libfuse's defaults: listings come with attributes
    // through the filler already.
    return fsp_fuse_get_context()->private_data;
}

const struct fuse_operations &sfs_operations() {
    static const struct fuse_operations table = [] {
        struct fuse_operations op {};
        op.getattr = sfs_getattr;
        op.readlink = sfs_readlink;
        op.mkdir = sfs_mkdir;
        op.unlink = sfs_unlink;
        op.rmdir = sfs_rmdir;
        op.symlink = sfs_symlink;
        op.link = sfs_link;
        op.mknod = sfs_mknod;
        op.rename = sfs_rename;
        op.chmod = sfs_chmod;
        op.chown = sfs_chown;
        op.truncate = sfs_truncate;
        op.open = sfs_open;
        op.read = sfs_read;
        op.write = sfs_write;
        op.statfs = sfs_statfs;
        op.flush = sfs_flush;
        op.release = sfs_release;
        op.fsync = sfs_fsync;
        op.setxattr = sfs_setxattr;
        op.opendir = sfs_opendir;
        op.readdir = sfs_readdir;
        op.releasedir = sfs_releasedir;
        op.init = sfs_init;
        op.create = sfs_create;
        op.ftruncate = sfs_ftruncate;
        op.fgetattr = sfs_fgetattr;
        op.utimens = sfs_utimens;
        // UTIME_OMIT and UTIME_NOW reach utimens as they are (touch -m, tar).
        op.flag_utime_omit_ok = 1;
        // An open file whose name libfuse can no longer resolve (unlinked, its directory
        // removed) is still read, written and closed through its handle.
        op.flag_nullpath_ok = 1;
        return op;
    }();
    return table;
}
