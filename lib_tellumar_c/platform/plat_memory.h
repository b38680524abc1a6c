// Process heap and memory figures.
#pragma once

#include <cstdint>
#include <cstddef>

void *plat_heap_alloc(size_t size);
void *plat_heap_realloc(void *block, size_t size);
void plat_heap_free(void *block);

// Resident set size of the process in bytes (0 when unknown).
uint64_t plat_process_working_set();
// Physical memory currently available to the machine in bytes (0 when unknown).
uint64_t plat_available_physical_memory();
