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

uint64_t plat_available_physical_memory() {
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}
