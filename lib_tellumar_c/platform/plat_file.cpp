#include "platform/plat_file.h"

#include "platform/plat_file_fault.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "threads/tl_sync_group.h"

namespace {

// Largest piece handed to one read or write: Linux moves at most about 2 GiB a call.
constexpr uint32_t kMaxTransfer = 0x40000000;

struct fail_rule_t {
    std::atomic<int> error{0};
    std::atomic<uint32_t> skip{0};
    std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> partial{0};
};

fail_rule_t g_rules[PLAT_FILE_OP_COUNT];
std::atomic<uint64_t> g_calls[PLAT_FILE_OP_COUNT];

// Counts a call of `op` and answers whether the test hook or a fault rule makes it
// fail; then errno holds the error and `*partial` (when given) the bytes a failing
// write still writes. The call acts on `path` (and `other`), else on the file of `fd`.
bool injected(plat_file_op op, uint32_t *partial = nullptr, const char *path = nullptr, int fd = -1,
              const char *other = nullptr) {
    g_calls[op].fetch_add(1, std::memory_order_relaxed);
    fail_rule_t &rule = g_rules[op];
    if (rule.count.load(std::memory_order_relaxed) == 0) [[likely]]
        return plat_file_fault_check(op, path, fd, other, partial);
    if (rule.skip.load(std::memory_order_relaxed) > 0) {
        rule.skip.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    rule.count.fetch_sub(1, std::memory_order_relaxed);
    if (partial != nullptr)
        *partial = rule.partial.load(std::memory_order_relaxed);
    errno = rule.error.load(std::memory_order_relaxed);
    return true;
}

bool fd_is_direct(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_DIRECT) != 0;
}

// Direct I/O refuses buffers, offsets and lengths that are not aligned to the file
// system's unit (EINVAL). Such a transfer goes through the page cache instead: the
// description is switched to buffered for the call and back afterwards.
template <typename Transfer>
ssize_t transfer_with_fallback(int fd, Transfer transfer) {
    ssize_t result;
    do {
        result = transfer();
    } while (result < 0 && errno == EINTR);
    if (result >= 0 || errno != EINVAL || !fd_is_direct(fd))
        return result;
    int flags = fcntl(fd, F_GETFL);
    if (fcntl(fd, F_SETFL, flags & ~O_DIRECT) == -1) {
        errno = EINVAL;
        return -1;
    }
    do {
        result = transfer();
    } while (result < 0 && errno == EINTR);
    int saved = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return result;
}

// Copies `path` into `buffer` (PATH_MAX bytes); false with ENAMETOOLONG when it does
// not fit, never cut.
bool copy_path(const char *path, char *buffer) {
    size_t length = std::strlen(path);
    if (length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(buffer, path, length + 1);
    return true;
}

// Cuts `path` (in place) to the directory that holds its last component: "." for a
// bare name, "/" for a name right under the root. False when nothing is above it.
bool cut_to_parent(char *path) {
    size_t length = std::strlen(path);
    while (length > 1 && path[length - 1] == '/')
        --length;
    if (length == 1 && path[0] == '/')
        return false;
    while (length > 0 && path[length - 1] != '/')
        --length;
    if (length == 0) {
        if (std::strcmp(path, ".") == 0)
            return false;
        std::strcpy(path, ".");
        return true;
    }
    while (length > 1 && path[length - 1] == '/')
        --length;
    path[length] = '\0';
    return true;
}

bool sync_directory_fd(int fd) {
    int result;
    do {
        result = fsync(fd);
    } while (result == -1 && errno == EINTR);
    // Some file systems cannot sync a directory at all; nothing is pending there.
    return result == 0 || errno == EINVAL;
}

bool sync_directory_path_now(const char *path) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1)
        return false;
    bool ok = sync_directory_fd(fd);
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// The sync group of the directory `path`, one per path for the life of the process
// (never freed: threads may sync until the very end).
tl_sync_group_t &directory_group(const char *path) {
    static auto *lock = new std::mutex;
    static auto *groups = new std::unordered_map<std::string, std::unique_ptr<tl_sync_group_t>>;
    std::lock_guard<std::mutex> hold(*lock);
    std::unique_ptr<tl_sync_group_t> &group = (*groups)[path];
    if (group == nullptr)
        group = std::make_unique<tl_sync_group_t>();
    return *group;
}

// fsync of the directory `path` after the caller changed its entries: threads that
// sync the same directory at once share one fsync that began after their changes.
bool sync_directory_path(const char *path) {
    tl_sync_group_t &group = directory_group(path);
    bool ran = false;
    int failure = 0;
    const bool ok = group.sync(group.changed(), [&] {
        ran = true;
        const bool synced = sync_directory_path_now(path);
        failure = synced ? 0 : errno;
        return synced;
    });
    if (!ok)
        errno = ran ? failure : EIO;
    return ok;
}

// Removes `name` below `dirfd` without following symbolic links.
bool remove_tree_at(int dirfd, const char *name) {
    struct stat status;
    if (fstatat(dirfd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISDIR(status.st_mode))
        return unlinkat(dirfd, name, 0) == 0;
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        return false;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (entry == nullptr) {
            ok = errno == 0;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (!remove_tree_at(::dirfd(dir), entry->d_name)) {
            ok = false;
            break;
        }
    }
    int saved = errno;
    closedir(dir);
    errno = saved;
    return ok && unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

}  // namespace

// ---- Primitives named by the file package -------------------------------------------

int os_file_create(const char *path, uint32_t access, uint32_t disposition, uint32_t attributes) {
    if (injected(PLAT_FILE_OP_OPEN, nullptr, path))
        return -1;
    int flags = O_CLOEXEC;
    bool read = (access & PLAT_FILE_ACCESS_READ) != 0;
    bool write = (access & PLAT_FILE_ACCESS_WRITE) != 0;
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    switch (disposition) {
    case PLAT_FILE_OPEN_ALWAYS: flags |= O_CREAT; break;
    case PLAT_FILE_CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case PLAT_FILE_CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    default: break;
    }
    // Opened without blocking, so that a FIFO without a partner cannot hang the
    // caller (regular files ignore the flag); blocking is restored below. A file this
    // open makes (O_CREAT | O_EXCL) is a new regular file: it opens blocking, without
    // the two calls that restore it, as every file a restore writes does.
    const bool made_here = disposition == PLAT_FILE_CREATE_NEW;
    int fd;
    do {
        fd = open(path, made_here ? flags : flags | O_NONBLOCK, 0666);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1)
        return -1;
    int status_flags = 0;  // the file status flags to keep when O_DIRECT is added
    if (!made_here) {
        if (!write) {
            // A directory opens for reading on Linux; as a file it does not exist.
            struct stat status;
            if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
                close(fd);
                errno = EISDIR;
                return -1;
            }
        }
        // The status flags are the ones this open gave (F_SETFL ignores the access
        // mode and the creation flags among them): no F_GETFL to learn them.
        status_flags = flags;
        if (fcntl(fd, F_SETFL, status_flags) == -1) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
    }
    if ((attributes & PLAT_FILE_ATTRIBUTE_RANDOM) != 0)
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    if ((attributes & PLAT_FILE_ATTRIBUTE_DIRECT) != 0) {
        // Switched on after opening, so that a file system that refuses it (EINVAL)
        // leaves a buffered descriptor and the creation is not repeated.
        fcntl(fd, F_SETFL, status_flags | O_DIRECT);
    }
    return fd;
}

uint32_t os_file_write(int fd, const void *data, uint32_t n) {
    uint32_t written = 0;
    plat_file_write(fd, data, n, &written);
    return written;
}

int os_file_move(const char *from, const char *to) {
    if (injected(PLAT_FILE_OP_RENAME, nullptr, from, -1, to))
        return -1;
    if (rename(from, to) != 0)
        return -1;
    return plat_file_sync_rename(from, to) ? 0 : -1;
}

int os_file_move_unsynced(const char *from, const char *to) {
    if (injected(PLAT_FILE_OP_RENAME, nullptr, from, -1, to))
        return -1;
    return rename(from, to) == 0 ? 0 : -1;
}

int os_file_create_directory(const char *path) {
    if (injected(PLAT_FILE_OP_MKDIR, nullptr, path))
        return -1;
    return mkdir(path, 0777) == 0 ? 0 : -1;
}

int os_file_open(const char *path, int flags, int mode) {
    if (injected(PLAT_FILE_OP_OPEN, nullptr, path))
        return -1;
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

namespace {

int open_at(int directory, const char *name, int flags, int mode) {
    int fd;
    do {
        fd = openat(directory, name, flags | O_CLOEXEC, mode);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

// -1 with errno EXDEV (a refused name), after closing `fd` when it is open.
int refuse(int fd) {
    if (fd != -1)
        close(fd);
    errno = EXDEV;
    return -1;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

namespace {

// Walks `relative` below `root` to the directory holding its last component, one
// component at a time without following symbolic links: that directory (O_PATH) and
// the last component in `*last`, or -1 (errno EXDEV for a refused name, see
// plat_file_open_beneath).
int walk_to_parent(const char *root, const char *relative, const char *avoid, std::string *last) {
    if (relative == nullptr || relative[0] == '/' || relative[0] == '\0')
        return refuse(-1);
    // The components, refusing "..": nothing below may lead above `root`.
    std::string name(relative);
    std::vector<std::string> parts;
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string part = name.substr(start, end - start);
        if (part == "..")
            return refuse(-1);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    if (parts.empty())
        return refuse(-1);
    struct stat avoided {};
    const bool avoiding = avoid != nullptr && stat(avoid, &avoided) == 0;
    int directory = open_at(AT_FDCWD, root, O_PATH | O_DIRECTORY, 0);
    if (directory == -1)
        return -1;
    struct stat status {};
    for (size_t i = 0;; ++i) {
        if (fstat(directory, &status) != 0) {
            const int saved = errno;
            close(directory);
            errno = saved;
            return -1;
        }
        if (avoiding && same_file(status, avoided))
            return refuse(directory);
        if (i + 1 == parts.size())
            break;
        const int next = open_at(directory, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
        const int saved = errno;
        close(directory);
        if (next == -1) {
            // A symbolic link opened without following is not a directory.
            if (saved == ENOTDIR || saved == ELOOP)
                return refuse(-1);
            errno = saved;
            return -1;
        }
        directory = next;
    }
    *last = parts.back();
    return directory;
}

// A plain name for one directory entry: no '/', not "." nor "..".
bool plain_name(const char *name) {
    return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

}  // namespace

int plat_file_open_beneath(const char *root, const char *relative, int flags, int mode, const char *avoid) {
    if (injected(PLAT_FILE_OP_OPEN, nullptr, (std::string(root) + "/" + relative).c_str()))
        return -1;
    std::string last_name;
    const int directory = walk_to_parent(root, relative, avoid, &last_name);
    if (directory == -1)
        return -1;
    struct stat status {};
    const char *last = last_name.c_str();
    // A regular file with a second link may be the same file as one outside `root`
    // (a hard link needs no access to its target): it is refused like a symbolic link.
    auto own_regular = [&status]() { return S_ISREG(status.st_mode) && status.st_nlink <= 1; };
    // Looked at before opening, so that opening has no effect on a device or FIFO.
    const int probe = open_at(directory, last, O_PATH | O_NOFOLLOW, 0);
    if (probe != -1) {
        const bool regular = fstat(probe, &status) == 0 && own_regular();
        close(probe);
        if (!regular)
            return refuse(directory);
    }
    // Truncation waits for the checks on the file actually opened.
    const int fd = open_at(directory, last, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK, mode);
    const int saved = errno;
    close(directory);
    if (fd == -1) {
        if (saved == ELOOP || saved == ENXIO || saved == EISDIR)
            return refuse(-1);
        errno = saved;
        return -1;
    }
    if (fstat(fd, &status) != 0 || !own_regular())
        return refuse(fd);
    if ((flags & O_TRUNC) != 0 && ftruncate(fd, 0) != 0) {
        const int failed = errno;
        close(fd);
        errno = failed;
        return -1;
    }
    if ((flags & O_NONBLOCK) == 0)
        (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool plat_file_rename_beneath(const char *root, const char *relative, const char *new_name, const char *avoid) {
    if (!plain_name(new_name)) {
        errno = EXDEV;
        return false;
    }
    std::string last;
    const int directory = walk_to_parent(root, relative, avoid, &last);
    if (directory == -1)
        return false;
    const bool renamed = renameat2(directory, last.c_str(), directory, new_name, RENAME_NOREPLACE) == 0;
    const int saved = errno;
    close(directory);
    errno = saved;
    return renamed;
}

bool plat_file_remove_beneath(const char *root, const char *relative, const char *avoid) {
    std::string last;
    const int directory = walk_to_parent(root, relative, avoid, &last);
    if (directory == -1)
        return false;
    const bool removed = unlinkat(directory, last.c_str(), 0) == 0;
    const int saved = errno;
    close(directory);
    errno = saved;
    return removed;
}

int os_file_close(int fd) { return plat_file_close(fd) ? 0 : -1; }

int64_t os_file_write_all(int fd, const void *data, size_t n) {
    errno = 0;
    const auto *bytes = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < n) {
        if (injected(PLAT_FILE_OP_WRITE, nullptr, nullptr, fd))
            return done == 0 ? -1 : static_cast<int64_t>(done);
        ssize_t result = write(fd, bytes + done, std::min<size_t>(n - done, kMaxTransfer));
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return done == 0 ? result : static_cast<int64_t>(done);
        }
        done += static_cast<size_t>(result);
    }
    return static_cast<int64_t>(done);
}

// ---- Descriptor operations ------------------------------------------------------------

int64_t plat_file_read(int fd, void *buffer, uint32_t n) {
    if (injected(PLAT_FILE_OP_READ, nullptr, nullptr, fd))
        return -1;
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < n) {
        uint32_t piece = std::min(n - done, kMaxTransfer);
        ssize_t result = transfer_with_fallback(fd, [&] { return read(fd, bytes + done, piece); });
        if (result < 0)
            return -1;
        done += static_cast<uint32_t>(result);
        if (static_cast<uint32_t>(result) < piece)
            break;  // the end of the file, or all a pipe or terminal had ready
    }
    return done;
}

namespace {

// The pieces from byte `skip` of the piece list on, as at most IOV_MAX system pieces of
// at most kMaxTransfer bytes together; the bytes they hold.
uint64_t gather(const plat_file_piece_t *pieces, uint32_t count, uint64_t skip, struct iovec *out, int *used) {
    uint64_t total = 0;
    *used = 0;
    for (uint32_t i = 0; i < count && *used < IOV_MAX && total < kMaxTransfer; ++i) {
        uint64_t length = pieces[i].length;
        if (skip >= length) {
            skip -= length;
            continue;
        }
        uint64_t take = std::min<uint64_t>(length - skip, kMaxTransfer - total);
        out[*used].iov_base = static_cast<uint8_t *>(pieces[i].base) + skip;
        out[*used].iov_len = take;
        *used += 1;
        total += take;
        skip = 0;
    }
    return total;
}

uint64_t total_length(const plat_file_piece_t *pieces, uint32_t count) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i)
        total += pieces[i].length;
    return total;
}

}  // namespace

int64_t plat_file_read_vector_at(int fd, const plat_file_piece_t *pieces, uint32_t count, uint64_t offset) {
    if (injected(PLAT_FILE_OP_READ, nullptr, nullptr, fd))
        return -1;
    const uint64_t n = total_length(pieces, count);
    struct iovec vector[IOV_MAX];
    uint64_t done = 0;
    while (done < n) {
        int used = 0;
        gather(pieces, count, done, vector, &used);
        ssize_t result = transfer_with_fallback(
            fd, [&] { return preadv(fd, vector, used, static_cast<off_t>(offset + done)); });
        if (result < 0)
            return -1;
        if (result == 0)
            break;  // the end of the file
        done += static_cast<uint64_t>(result);
    }
    return static_cast<int64_t>(done);
}

bool plat_file_write_vector_at(int fd, const plat_file_piece_t *pieces, uint32_t count, uint64_t offset,
                               uint64_t *written) {
    *written = 0;
    const uint64_t n = total_length(pieces, count);
    struct iovec vector[IOV_MAX];
    while (*written < n) {
        uint32_t partial = 0;
        if (injected(PLAT_FILE_OP_WRITE, &partial, nullptr, fd)) {
            int error = errno;
            uint64_t left = std::min<uint64_t>(partial, n - *written);
            while (left > 0) {
                int used = 0;
                uint64_t want = std::min(gather(pieces, count, *written, vector, &used), left);
                ssize_t result = pwrite(fd, vector[0].iov_base, std::min<uint64_t>(want, vector[0].iov_len),
                                        static_cast<off_t>(offset + *written));
                if (result <= 0)
                    break;
                *written += static_cast<uint64_t>(result);
                left -= static_cast<uint64_t>(result);
            }
            errno = error;
            return false;
        }
        int used = 0;
        gather(pieces, count, *written, vector, &used);
        ssize_t result = transfer_with_fallback(
            fd, [&] { return pwritev(fd, vector, used, static_cast<off_t>(offset + *written)); });
        if (result < 0)
            return false;
        if (result == 0) {
            errno = EIO;  // a regular file never takes nothing without a reason
            return false;
        }
        *written += static_cast<uint64_t>(result);
    }
    return true;
}

bool plat_file_write(int fd, const void *data, uint32_t n, uint32_t *written) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    *written = 0;
    while (*written < n) {
        uint32_t partial = 0;
        if (injected(PLAT_FILE_OP_WRITE, &partial, nullptr, fd)) {
            int error = errno;
            uint32_t piece = std::min(partial, n - *written);
            if (piece > 0) {
                ssize_t result = write(fd, bytes + *written, piece);
                if (result > 0)
                    *written += static_cast<uint32_t>(result);
            }
            errno = error;
            return false;
        }
        uint32_t piece = std::min(n - *written, kMaxTransfer);
        ssize_t result = transfer_with_fallback(fd, [&] { return write(fd, bytes + *written, piece); });
        if (result < 0)
            return false;
        if (result == 0) {
            errno = EIO;  // a regular file never takes nothing without a reason
            return false;
        }
        *written += static_cast<uint32_t>(result);
    }
    return true;
}

int64_t plat_file_read_at(int fd, void *buffer, uint32_t n, uint64_t offset) {
    if (injected(PLAT_FILE_OP_READ, nullptr, nullptr, fd))
        return -1;
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < n) {
        uint32_t piece = std::min(n - done, kMaxTransfer);
        ssize_t result = transfer_with_fallback(
            fd, [&] { return pread(fd, bytes + done, piece, static_cast<off_t>(offset + done)); });
        if (result < 0)
            return -1;
        if (result == 0)
            break;  // the end of the file
        done += static_cast<uint32_t>(result);
    }
    return done;
}

bool plat_file_write_at(int fd, const void *data, uint32_t n, uint64_t offset, uint32_t *written) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    *written = 0;
    while (*written < n) {
        uint32_t partial = 0;
        if (injected(PLAT_FILE_OP_WRITE, &partial, nullptr, fd)) {
            int error = errno;
            uint32_t piece = std::min(partial, n - *written);
            if (piece > 0) {
                ssize_t result = pwrite(fd, bytes + *written, piece, static_cast<off_t>(offset + *written));
                if (result > 0)
                    *written += static_cast<uint32_t>(result);
            }
            errno = error;
            return false;
        }
        uint32_t piece = std::min(n - *written, kMaxTransfer);
        ssize_t result = transfer_with_fallback(
            fd, [&] { return pwrite(fd, bytes + *written, piece, static_cast<off_t>(offset + *written)); });
        if (result < 0)
            return false;
        if (result == 0) {
            errno = EIO;  // a regular file never takes nothing without a reason
            return false;
        }
        *written += static_cast<uint32_t>(result);
    }
    return true;
}

bool plat_file_seek(int fd, int64_t offset, uint32_t whence, uint64_t *position) {
    if (injected(PLAT_FILE_OP_SEEK, nullptr, nullptr, fd))
        return false;
    int system_whence = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
    off_t result = lseek(fd, offset, system_whence);
    if (result == static_cast<off_t>(-1))
        return false;
    *position = static_cast<uint64_t>(result);
    return true;
}

bool plat_file_length(int fd, uint64_t *length) {
    if (injected(PLAT_FILE_OP_LENGTH, nullptr, nullptr, fd))
        return false;
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    *length = static_cast<uint64_t>(status.st_size);
    return true;
}

bool plat_file_truncate(int fd, uint64_t length) {
    if (injected(PLAT_FILE_OP_TRUNCATE, nullptr, nullptr, fd))
        return false;
    if (length > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return false;
    }
    int result;
    do {
        result = ftruncate(fd, static_cast<off_t>(length));
    } while (result == -1 && errno == EINTR);
    return result == 0;
}

bool plat_file_sync(int fd) {
    if (injected(PLAT_FILE_OP_SYNC, nullptr, nullptr, fd))
        return false;
    // The data and what reading it back needs (the length, the blocks); not the
    // times, whose update would cost a journal commit of their own on every
    // overwrite of an already allocated file.
    int result;
    do {
        result = fdatasync(fd);
    } while (result == -1 && errno == EINTR);
    return result == 0;
}

int plat_file_lock(int fd, uint64_t offset, uint64_t length) {
    if (injected(PLAT_FILE_OP_LOCK, nullptr, nullptr, fd))
        return -1;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = static_cast<off_t>(length);
    lock.l_pid = 0;  // required for open-file-description locks
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return 0;
    return errno == EAGAIN || errno == EACCES ? 1 : -1;
}

bool plat_file_unlock(int fd, uint64_t offset, uint64_t length) {
    if (injected(PLAT_FILE_OP_LOCK, nullptr, nullptr, fd))
        return false;
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = static_cast<off_t>(length);
    lock.l_pid = 0;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool plat_file_close(int fd) {
    if (injected(PLAT_FILE_OP_CLOSE, nullptr, nullptr, fd)) {
        // The descriptor is released all the same, as after a real failing close.
        int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    // Linux releases the descriptor even when close reports EINTR: never retry.
    return close(fd) == 0 || errno == EINTR;
}

int plat_file_standard(uint32_t which) {
    switch (which) {
    case 1: return STDIN_FILENO;
    case 2: return STDERR_FILENO;
    default: return STDOUT_FILENO;
    }
}

bool plat_file_is_standard_output(int fd) { return fd == STDOUT_FILENO || fd == STDERR_FILENO; }

namespace {

// Whether `path` names the file open at `fd`; false (errno set) when either cannot be
// looked at.
bool names_open_file(int fd, const char *path, bool *same) {
    struct stat open_status;
    struct stat named_status;
    if (fstat(fd, &open_status) != 0 || lstat(path, &named_status) != 0)
        return false;
    *same = open_status.st_dev == named_status.st_dev && open_status.st_ino == named_status.st_ino;
    return true;
}

}  // namespace

bool plat_file_rename_open(int fd, const char *from, const char *to) {
    if (injected(PLAT_FILE_OP_RENAME, nullptr, from, -1, to))
        return false;
    bool same = false;
    if (!names_open_file(fd, from, &same))
        return false;
    if (!same) {
        errno = ENOENT;  // the name now leads elsewhere: the open file has no name there
        return false;
    }
    return rename(from, to) == 0;
}

bool plat_file_exchange(const char *a, const char *b) {
    if (injected(PLAT_FILE_OP_RENAME, nullptr, a, -1, b))
        return false;
    return renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0;
}

bool plat_file_is_named(int fd, const char *path, bool *named) {
    *named = false;
    if (injected(PLAT_FILE_OP_STAT, nullptr, path, -1))
        return false;
    // A name that leads nowhere is an answer (not named), not a failure.
    return names_open_file(fd, path, named) || errno == ENOENT || errno == ENOTDIR;
}

bool plat_file_sync_rename(const char *from, const char *to) {
    // Written through: the new and the old directory entries reach the disk.
    if (!plat_file_sync_parent(to))
        return false;
    char from_parent[PATH_MAX];
    char to_parent[PATH_MAX];
    if (copy_path(from, from_parent) && copy_path(to, to_parent) && cut_to_parent(from_parent) &&
        cut_to_parent(to_parent) && std::strcmp(from_parent, to_parent) != 0)
        return plat_file_sync_parent(from);
    return true;
}

int plat_file_create_temporary(char *path_template, bool *named) {
    *named = false;
    if (injected(PLAT_FILE_OP_OPEN, nullptr, path_template))
        return -1;
    int fd = mkostemp(path_template, O_CLOEXEC);
    if (fd == -1)
        *named = errno != EINVAL && errno != EEXIST;
    return fd;
}

// ---- Names -------------------------------------------------------------------------------

int plat_file_reserve(int fd, uint64_t length) {
    if (injected(PLAT_FILE_OP_TRUNCATE, nullptr, nullptr, fd))
        return errno;
    if (length == 0)
        return 0;
    for (;;) {
        if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

int plat_file_allocate(int fd, uint64_t length) {
    if (injected(PLAT_FILE_OP_TRUNCATE, nullptr, nullptr, fd))
        return errno;
    if (length == 0)
        return 0;
    for (;;) {
        if (fallocate(fd, 0, 0, static_cast<off_t>(length)) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

int plat_file_punch(int fd, uint64_t offset, uint64_t length) {
    if (injected(PLAT_FILE_OP_TRUNCATE, nullptr, nullptr, fd))
        return errno;
    if (length == 0)
        return 0;
    while (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length)) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

int plat_file_release_beyond(int fd, uint64_t keep, uint64_t end) {
    if (injected(PLAT_FILE_OP_TRUNCATE, nullptr, nullptr, fd))
        return errno;
    struct stat status;
    if (fstat(fd, &status) != 0)
        return errno;
    if (end > keep) {
        int punched = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(keep),
                                static_cast<off_t>(end - keep));
        if (punched != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
            return errno;
    }
    while (ftruncate(fd, status.st_size) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

uint32_t plat_file_stat(const char *path, plat_file_status_t *status) {
    if (injected(PLAT_FILE_OP_STAT, nullptr, path))
        return PLAT_FILE_STAT_ERROR;
    if (path == nullptr) {
        errno = EINVAL;
        return PLAT_FILE_STAT_ERROR;
    }
    struct stat system_status;
    if (stat(path, &system_status) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PLAT_FILE_STAT_MISSING : PLAT_FILE_STAT_ERROR;
    status->size = static_cast<uint64_t>(system_status.st_size);
    status->allocated = static_cast<uint64_t>(system_status.st_blocks) * 512;
    status->device = static_cast<uint64_t>(system_status.st_dev);
    status->is_directory = S_ISDIR(system_status.st_mode);
    status->is_regular = S_ISREG(system_status.st_mode);
    status->permissions = static_cast<uint32_t>(system_status.st_mode & 07777);
    status->links = static_cast<uint64_t>(system_status.st_nlink);
    return PLAT_FILE_STAT_OK;
}

void plat_file_create_private() { (void)umask(077); }

bool plat_file_modification_time(int fd, int64_t *nanoseconds) {
    struct stat system_status;
    if (fstat(fd, &system_status) != 0)
        return false;
    *nanoseconds = static_cast<int64_t>(system_status.st_mtim.tv_sec) * 1000000000 + system_status.st_mtim.tv_nsec;
    return true;
}

bool plat_file_is_linked(int fd, bool *linked) {
    struct stat system_status;
    if (fstat(fd, &system_status) != 0)
        return false;
    *linked = system_status.st_nlink > 0;
    return true;
}

bool plat_file_real_path(const char *path, char *out, size_t size) {
    char *resolved = realpath(path, nullptr);
    if (resolved == nullptr)
        return false;
    const size_t length = std::strlen(resolved);
    const bool fits = length < size;
    if (fits)
        std::memcpy(out, resolved, length + 1);
    free(resolved);
    return fits;
}

bool plat_file_sync_directory(const char *path) {
    if (injected(PLAT_FILE_OP_SYNC, nullptr, path))
        return false;
    return sync_directory_path(path);
}

bool plat_file_sync_parent(const char *path) {
    if (injected(PLAT_FILE_OP_SYNC, nullptr, path))
        return false;
    char parent[PATH_MAX];
    if (!copy_path(path, parent))
        return false;
    if (!cut_to_parent(parent))
        std::strcpy(parent, parent[0] == '/' ? "/" : ".");
    return sync_directory_path(parent);
}

bool plat_file_remove(const char *path) {
    if (injected(PLAT_FILE_OP_REMOVE, nullptr, path))
        return false;
    return remove(path) == 0;
}

bool plat_file_remove_tree(const char *path) {
    if (injected(PLAT_FILE_OP_REMOVE, nullptr, path))
        return false;
    return remove_tree_at(AT_FDCWD, path);
}

// ---- Volumes -----------------------------------------------------------------------------

namespace {
std::atomic<uint64_t> free_limit{UINT64_MAX};
}  // namespace

void plat_volume_test_limit_free(uint64_t bytes) { free_limit.store(bytes, std::memory_order_relaxed); }

bool plat_volume_query(const char *path, plat_volume_t *volume) {
    if (injected(PLAT_FILE_OP_VOLUME, nullptr, path))
        return false;
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    char probe[PATH_MAX];
    if (!copy_path(path, probe))
        return false;
    if (probe[0] == '\0')
        std::strcpy(probe, ".");
    struct statvfs system_volume;
    while (statvfs(probe, &system_volume) != 0) {
        if (errno != ENOENT || !cut_to_parent(probe))
            return false;
    }
    struct stat status;
    if (stat(probe, &status) != 0)
        return false;
    uint64_t unit = system_volume.f_frsize != 0 ? system_volume.f_frsize : system_volume.f_bsize;
    volume->block_size = unit;
    volume->free_bytes = std::min(static_cast<uint64_t>(system_volume.f_bavail) * unit,
                                  free_limit.load(std::memory_order_relaxed));
    volume->device = static_cast<uint64_t>(status.st_dev);
    return true;
}

// ---- Test hook ---------------------------------------------------------------------------

void plat_file_test_fail(plat_file_op op, int error, uint32_t skip, uint32_t count, uint32_t partial) {
    if (op >= PLAT_FILE_OP_COUNT)
        return;
    fail_rule_t &rule = g_rules[op];
    rule.count.store(0, std::memory_order_relaxed);
    rule.error.store(error, std::memory_order_relaxed);
    rule.skip.store(skip, std::memory_order_relaxed);
    rule.partial.store(partial, std::memory_order_relaxed);
    rule.count.store(count, std::memory_order_relaxed);
}

uint64_t plat_file_test_calls(plat_file_op op) {
    return op < PLAT_FILE_OP_COUNT ? g_calls[op].load(std::memory_order_relaxed) : 0;
}
