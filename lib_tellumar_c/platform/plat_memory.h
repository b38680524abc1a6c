// Process heap and memory figures.
#pragma once

#include <cstdint>
#include <cstddef>

void *plat_heap_alloc(size_t size);
// A zeroed block: a large one comes from fresh pages, zero already and left untouched
// until used.
void *plat_heap_alloc_zeroed(size_t size);
void *plat_heap_realloc(void *block, size_t size);
void plat_heap_free(void *block);

// Keeps a long-running server's heap near what it uses; call before threads start.
// glibc gives threads up to 8 arenas per core and keeps what is freed in each, and
// every large block freed raises the size from which blocks are mapped alone (and the
// free space an arena keeps at its top with it), so a server whose connection threads
// come and go holds ever more freed memory. Caps the arenas at `arenas` and maps
// blocks of `mapped_from` bytes or more alone, returning them when freed (which keeps
// the default trim of an arena's top). An operator's own malloc settings in the
// environment (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_, glibc.malloc tunables) win: then
// nothing is changed. True when both settings were applied.
bool plat_heap_limit_retention(unsigned arenas, size_t mapped_from);

// Makes the whole pages inside [address, address + length) present and writable in
// one call, where the system can (Linux 5.14 on): a block about to be filled then
// takes no page fault per page, which costs far more than the zeroing on a
// virtualised machine. A hint: false when nothing was done, and the memory is usable
// either way.
bool plat_memory_populate(void *address, size_t length);

// Asks for large pages (2 MiB on x86-64) behind the whole large pages inside
// [address, address + length), where the system offers them on request: a block
// filled front to back then takes one page fault per large page. A hint: false when
// nothing was asked.
bool plat_memory_prefer_large_pages(void *address, size_t length);

// Resident set size of the process in bytes (0 when unknown).
uint64_t plat_process_working_set();
// Physical memory currently available to the machine in bytes (0 when unknown).
uint64_t plat_available_physical_memory();
