#include "base/miscsys.h"

#include "platform/plat_memory.h"

static constexpr const char *AS_MODULE = "miscsys";

uint64_t ms_available_memory() {
    uint64_t bytes = plat_available_physical_memory();
    return bytes != 0 ? bytes : UINT64_MAX;
}
