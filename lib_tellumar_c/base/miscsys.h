// Process-level operating-system services (prefix `ms_`).
#pragma once

#include <cstdint>

// Physical memory currently available to the machine in bytes; all ones when it
// cannot be read. Any thread.
uint64_t ms_available_memory();
