/*
 * Wraps POSIX shared-memory objects in calls that work on a plain descriptor and leave the reason
 * for a failure in errno. An object is created with its size or opened by name, then used through
 * a mapping or through offset-based copies. No state is kept here, so the caller owns each
 * descriptor and each mapping and must release them separately.
 */
#include "platform/plat_shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

int plat_shm_create(const char *name, uint64_t size) {
    int fd;
    do {
        fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1)
        return -1;
    // The umask may have cleared bits, never added any; set the mode exactly anyway.
    int result;
    do {
        result = fchmod(fd, 0600);
        if (result == 0)
            result = ftruncate(fd, static_cast<off_t>(size));
    } while (result == -1 && errno == EINTR);
    if (result == -1) {
        // Both cleanup calls can overwrite errno, so the reason for the failed sizing is kept
        // across them.
        int saved = errno;
        close(fd);
        shm_unlink(name);
        errno = saved;
        return -1;
    }
    return fd;
}

int plat_shm_open(const char *name, bool writable) {
    int fd;
    do {
        fd = shm_open(name, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

bool plat_shm_size(int fd, uint64_t *size) {
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    *size = static_cast<uint64_t>(status.st_size);
    return true;
}

bool plat_shm_read_at(int fd, uint64_t offset, void *data, uint64_t n) {
    auto *bytes = static_cast<uint8_t *>(data);
    for (uint64_t done = 0; done < n;) {
        // Each call asks for at most 1 GiB, so 2.5 GiB takes at least three passes; a short count
        // just moves `done` forward.
        const ssize_t got = pread(fd, bytes + done, static_cast<size_t>(std::min<uint64_t>(n - done, 1u << 30)),
                                  static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero bytes means the object ends before the range does. It sets no errno itself, so
        // ERANGE is supplied.
        if (got <= 0) {
            if (got == 0)
                errno = ERANGE;
            return false;
        }
        done += static_cast<uint64_t>(got);
    }
    return true;
}

bool plat_shm_write_at(int fd, uint64_t offset, const void *data, uint64_t n) {
    uint64_t size = 0;
    if (!plat_shm_size(fd, &size))
        return false;
    // Testing `offset` first keeps the subtraction from wrapping, and `offset + n` is never
    // formed. With size 4096 and offset 4000, 96 bytes pass and 97 are refused.
    if (offset > size || n > size - offset) {
        errno = ERANGE;
        return false;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (uint64_t done = 0; done < n;) {
        const ssize_t put = pwrite(fd, bytes + done, static_cast<size_t>(std::min<uint64_t>(n - done, 1u << 30)),
                                   static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<uint64_t>(put);
    }
    return true;
}

void *plat_shm_map(int fd, uint64_t size, bool writable) {
    int protection = PROT_READ | (writable ? PROT_WRITE : 0);
    void *address = mmap(nullptr, static_cast<size_t>(size), protection, MAP_SHARED, fd, 0);
    // MAP_FAILED is not a null pointer, so it is translated for callers that test for NULL.
    return address == MAP_FAILED ? nullptr : address;
}

bool plat_shm_unmap(void *address, uint64_t size) { return munmap(address, static_cast<size_t>(size)) == 0; }

bool plat_shm_close(int fd) {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    return close(fd) == 0;
}

bool plat_shm_unlink(const char *name) { return shm_unlink(name) == 0; }

uint64_t plat_shm_page_size() {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uint64_t>(size) : 4096;
}
