#include "platform/plat_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void *plat_heap_alloc(size_t size) { return malloc(size); }
void *plat_heap_alloc_zeroed(size_t size) { return calloc(1, size); }
void *plat_heap_realloc(void *block, size_t size) { return realloc(block, size); }
void plat_heap_free(void *block) { free(block); }

bool plat_heap_limit_retention(unsigned arenas, size_t mapped_from) {
    if (getenv("MALLOC_ARENA_MAX") != nullptr || getenv("MALLOC_MMAP_THRESHOLD_") != nullptr)
        return false;
    if (const char *tunables = getenv("GLIBC_TUNABLES"); tunables != nullptr && strstr(tunables, "glibc.malloc.") != nullptr)
        return false;
    if (arenas == 0 || mapped_from == 0 || mapped_from > static_cast<size_t>(INT_MAX))
        return false;
    // A fixed threshold also stops glibc from raising the trim threshold after it.
    const bool capped = mallopt(M_ARENA_MAX, static_cast<int>(arenas)) == 1;
    return mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapped_from)) == 1 && capped;
}

namespace {

// Gives `advice` for the whole units of `unit` bytes inside [address, address +
// length); false when the range holds none or the system refused.
[[maybe_unused]] bool advise_whole_units(void *address, size_t length, uintptr_t unit, int advice) {
    const auto start = reinterpret_cast<uintptr_t>(address);
    if (address == nullptr || unit == 0 || length > UINTPTR_MAX - start)
        return false;
    const uintptr_t first = (start + unit - 1) / unit * unit;
    const uintptr_t end = (start + length) / unit * unit;
    if (end <= first)
        return false;
    return madvise(reinterpret_cast<void *>(first), end - first, advice) == 0;
}

}  // namespace

bool plat_memory_populate(void *address, size_t length) {
#ifdef MADV_POPULATE_WRITE
    const long page_size = sysconf(_SC_PAGESIZE);
    return page_size > 0 && advise_whole_units(address, length, static_cast<uintptr_t>(page_size), MADV_POPULATE_WRITE);
#else
    (void)address;
    (void)length;
    return false;
#endif
}

bool plat_memory_prefer_large_pages(void *address, size_t length) {
#ifdef MADV_HUGEPAGE
    return advise_whole_units(address, length, uintptr_t{2} << 20, MADV_HUGEPAGE);
#else
    (void)address;
    (void)length;
    return false;
#endif
}

uint64_t plat_process_working_set() {
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return 0;
    unsigned long size = 0, resident = 0;
    int fields = fscanf(f, "%lu %lu", &size, &resident);
    fclose(f);
    return fields == 2 ? static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// The kernel's estimate of memory available to new work (free plus reclaimable
// cache), which is what "available physical memory" means to the caller; free pages
// alone when the kernel gives no estimate.
uint64_t plat_available_physical_memory() {
    if (FILE *f = fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kib = 0;
        bool found = false;
        while (!found && fgets(line, sizeof line, f) != nullptr)
            found = sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
        fclose(f);
        if (found)
            return static_cast<uint64_t>(kib) * 1024;
    }
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}
