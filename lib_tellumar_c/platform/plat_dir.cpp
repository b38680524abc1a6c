/*
 * Wraps the host's directory streams, status queries, opens and link copies so that callers see
 * plain results with the reason in errno. Most calls first ask a per-operation failure rule
 * whether to fail, and only then reach the system. Opens share one helper that adds close-on-exec
 * and repeats after EINTR. Where clean-up follows a failure, errno is saved around it so that the
 * first error is the one reported.
 */
#include "platform/plat_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// The stream is the C library's DIR itself behind the opaque type.
DIR *stream_of(plat_dir_t *dir) { return reinterpret_cast<DIR *>(dir); }

// A rule is active while `count` is above 0, and `skip` is used up before `count`. With skip 2 and
// count 1, two calls go through, the third fails with `error`, and the fourth goes through again.
struct fail_rule_t {
    std::atomic<int> error{0};
    std::atomic<uint32_t> skip{0};
    std::atomic<uint32_t> count{0};
};

fail_rule_t g_rules[PLAT_DIR_OP_COUNT];

// Answers whether the test hook makes this call of `op` fail; then errno holds the
// error.
bool injected(plat_dir_op op) {
    fail_rule_t &rule = g_rules[op];
    if (rule.count.load(std::memory_order_relaxed) == 0) [[likely]]
        return false;
    if (rule.skip.load(std::memory_order_relaxed) > 0) {
        rule.skip.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    rule.count.fetch_sub(1, std::memory_order_relaxed);
    errno = rule.error.load(std::memory_order_relaxed);
    return true;
}

// 2 seconds and 5 nanoseconds give 2000000005.
int64_t nanoseconds(const struct statx_timestamp &time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + static_cast<int64_t>(time.tv_nsec);
}

int open_retrying(const char *path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

}  // namespace

plat_dir_t *plat_dir_open(const char *path) {
    if (injected(PLAT_DIR_OP_OPEN))
        return nullptr;
    int fd = open_retrying(path, O_RDONLY | O_DIRECTORY, 0);
    if (fd == -1)
        return nullptr;
    // On success the stream owns the descriptor and closedir releases it; on failure it is still
    // ours to close.
    DIR *stream = fdopendir(fd);
    if (stream == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    return reinterpret_cast<plat_dir_t *>(stream);
}

int plat_dir_read(plat_dir_t *dir, plat_dir_entry_t *entry) {
    if (injected(PLAT_DIR_OP_READ))
        return -1;
    // readdir returns NULL both at the end and on failure; only errno tells them apart, so it must
    // be 0 beforehand.
    errno = 0;
    struct dirent *found = readdir(stream_of(dir));
    if (found == nullptr)
        return errno == 0 ? 0 : -1;
    size_t length = std::strlen(found->d_name);
    // The NUL needs a byte too: 255 bytes fit the 256-byte field, 256 do not.
    if (length >= sizeof entry->name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(entry->name, found->d_name, length + 1);
    bool is_directory = found->d_type == DT_DIR;
    // Some file systems do not report the entry type. The status is then read relative to the open
    // stream, without following links, so a link to a directory still counts as no directory.
    if (found->d_type == DT_UNKNOWN) {
        struct stat status;
        if (fstatat(dirfd(stream_of(dir)), found->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        is_directory = S_ISDIR(status.st_mode);
    }
    entry->is_directory = is_directory ? 1 : 0;
    return 1;
}

bool plat_dir_close(plat_dir_t *dir) {
    bool failed = injected(PLAT_DIR_OP_CLOSE);
    // closedir may change errno, so an injected error is kept across it. The stream is closed in
    // both cases and must not be used again.
    int saved = errno;
    bool closed = closedir(stream_of(dir)) == 0;
    if (failed) {
        errno = saved;
        return false;
    }
    return closed;
}

uint32_t plat_dir_stat(const char *path, bool follow, plat_dir_status_t *status) {
    // An injected failure gives PLAT_DIR_STAT_ERROR even when its error is ENOENT; the mapping to
    // MISSING applies to the real call only.
    if (injected(PLAT_DIR_OP_STAT))
        return PLAT_DIR_STAT_ERROR;
    struct statx system_status;
    int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (statx(AT_FDCWD, path, flags, STATX_BASIC_STATS | STATX_BTIME, &system_status) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PLAT_DIR_STAT_MISSING : PLAT_DIR_STAT_ERROR;
    status->device = makedev(system_status.stx_dev_major, system_status.stx_dev_minor);
    status->inode = system_status.stx_ino;
    status->mode = system_status.stx_mode;
    status->link_count = system_status.stx_nlink;
    status->user_id = system_status.stx_uid;
    status->group_id = system_status.stx_gid;
    status->raw_device = makedev(system_status.stx_rdev_major, system_status.stx_rdev_minor);
    status->size = static_cast<int64_t>(system_status.stx_size);
    status->access_ns = nanoseconds(system_status.stx_atime);
    status->modification_ns = nanoseconds(system_status.stx_mtime);
    status->change_ns = nanoseconds(system_status.stx_ctime);
    // The returned mask tells whether the file system supplied a creation time; without that bit
    // the field holds no usable value.
    status->birth_ns = (system_status.stx_mask & STATX_BTIME) != 0 ? nanoseconds(system_status.stx_btime) : -1;
    status->is_directory = S_ISDIR(system_status.stx_mode);
    status->is_regular = S_ISREG(system_status.stx_mode);
    status->is_link = S_ISLNK(system_status.stx_mode);
    return PLAT_DIR_STAT_OK;
}

int plat_dir_get_current_directory(char *buffer, size_t size) {
    return getcwd(buffer, size) != nullptr ? 0 : errno;
}

bool plat_dir_remove_directory(const char *path) {
    if (injected(PLAT_DIR_OP_RMDIR))
        return false;
    return rmdir(path) == 0;
}

int plat_dir_open_source(const char *path, bool follow) {
    if (injected(PLAT_DIR_OP_CREATE))
        return -1;
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO. It is cleared below so that
    // later reads block as usual.
    int fd = open_retrying(path, O_RDONLY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW), 0);
    if (fd == -1)
        return -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int plat_dir_open_destination(const char *path) {
    if (injected(PLAT_DIR_OP_CREATE))
        return -1;
    return open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

int plat_dir_create_file(const char *path) {
    if (injected(PLAT_DIR_OP_CREATE))
        return -1;
    return open_retrying(path, O_RDWR | O_CREAT, S_IRUSR | S_IWUSR);
}

bool plat_dir_copy_link(const char *source, const char *destination) {
    if (injected(PLAT_DIR_OP_CREATE))
        return false;
    char target[PATH_MAX];
    ssize_t length = readlink(source, target, sizeof target);
    if (length < 0)
        return false;
    // readlink adds no NUL and cuts silently, so a completely filled buffer may hold a shortened
    // target. Refusing it also leaves room for the NUL.
    if (static_cast<size_t>(length) >= sizeof target) {
        errno = ENAMETOOLONG;
        return false;
    }
    target[length] = '\0';
    // symlink does not replace an existing `destination`; it fails with EEXIST.
    return symlink(target, destination) == 0;
}

void plat_dir_test_fail(plat_dir_op op, int error, uint32_t skip, uint32_t count) {
    if (op >= PLAT_DIR_OP_COUNT)
        return;
    fail_rule_t &rule = g_rules[op];
    // Count is what activates a rule, so it is cleared before the other fields change and set
    // last.
    rule.count.store(0, std::memory_order_relaxed);
    rule.error.store(error, std::memory_order_relaxed);
    rule.skip.store(skip, std::memory_order_relaxed);
    rule.count.store(count, std::memory_order_relaxed);
}
