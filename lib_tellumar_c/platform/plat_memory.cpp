#include "platform/plat_memory.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void *plat_heap_alloc(size_t size) { return malloc(size); }
void *plat_heap_realloc(void *block, size_t size) { return realloc(block, size); }
void plat_heap_free(void *block) { free(block); }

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
