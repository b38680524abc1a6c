#include "memory/mem_huge_page.h"

#include <cstdint>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "mem_huge_page";

namespace {

struct huge_page_state_t {
    uint64_t limit;
    uint64_t bytes_reserved;   // always 0: no huge-page memory here
    uint64_t bytes_allocated;  // through the aligned calls
};

huge_page_state_t g_state;
bool g_initialised = false;

}  // namespace

bool mem_huge_page_initialise() {
    g_state = {UINT64_MAX, 0, 0};
    g_initialised = true;
    return true;
}

void mem_huge_page_finalise() {
    TL_ASSERT(g_initialised, "Not initialised.");
    // The leak dump walks the huge-page blocks, of which this platform has none.
    g_initialised = false;
}
