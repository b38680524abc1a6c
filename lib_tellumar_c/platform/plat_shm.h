// Named shared memory of the host: POSIX shared-memory objects (shm_open) mapped
// with mmap. Names are "/" followed by a name without further '/'.
//
// Every call reports failure through its result and leaves the reason in the
// thread's last system error (errno). Descriptors are close-on-exec. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Creates the object `name` exclusively with mode 0600 (owner read and write only)
// and gives it `size` bytes. The descriptor, or -1: errno EEXIST when the name is
// taken (nothing is changed then); after a failed sizing the new object is unlinked.
int plat_shm_create(const char *name, uint64_t size);

// Opens the existing object `name` for reading, or for reading and writing. The
// descriptor, or -1.
int plat_shm_open(const char *name, bool writable);

// The object's size in bytes (fstat). False on failure.
bool plat_shm_size(int fd, uint64_t *size);
// Copies `n` bytes at `offset` of the object through its descriptor, not a mapping:
// an object shrunk below the range gives false (errno ERANGE), never SIGBUS. A write
// first checks the present size, so it does not grow the object.
bool plat_shm_read_at(int fd, uint64_t offset, void *data, uint64_t n);
bool plat_shm_write_at(int fd, uint64_t offset, const void *data, uint64_t n);

// Maps `size` bytes of the object shared, readable (and writable with `writable`).
// The address, or NULL.
void *plat_shm_map(int fd, uint64_t size, bool writable);

// Unmaps a mapping made by `plat_shm_map`. False on failure.
bool plat_shm_unmap(void *address, uint64_t size);

// Closes a descriptor; it is gone even when this answers false.
bool plat_shm_close(int fd);

// Removes the name; mappings and descriptors still open keep the memory alive.
// False on failure.
bool plat_shm_unlink(const char *name);

// The system's page size in bytes.
uint64_t plat_shm_page_size();
