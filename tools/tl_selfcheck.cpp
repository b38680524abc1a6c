// Runs the base runtime's self-checks: sets up memory, exercises each package's
// main path once and reports what it found. Exit status 0 when every check passed.
#include <cstdio>
#include <cstring>

#include "base/objtable.h"
#include "memory/mem_thin.h"
#include "memory/usebanks.h"

namespace {

int g_failures = 0;

void check(bool ok, const char *what) {
    std::printf("%-40s %s\n", what, ok ? "ok" : "FAILED");
    if (!ok)
        ++g_failures;
}

void check_memory() {
    void *block = mem_alloc(100);
    std::memset(block, 0xA5, 100);
    mem_realloc(&block, 1000);
    bool ok = mem_block_size(block) == 1000 && static_cast<unsigned char *>(block)[99] == 0xA5;
    mem_free(block);
    check(ok && mem_bank_is_empty(mem_get_default_bank()), "memory bank: allocate, resize, free");
}

void check_object_table() {
    ot_add(0x12345678, "selfcheck", nullptr);
    char name[32];
    bool ok = ot_is_registered(0x12345678) && ot_get_entry(0, nullptr, name, sizeof name) &&
              std::strcmp(name, "selfcheck") == 0;
    ot_clear();
    check(ok && ot_is_empty(), "object-type table: add, look up, clear");
}

}  // namespace

int main() {
    if (!usebanks_initialise(0, UINT64_MAX)) {
        std::printf("Unable to set up the memory banks.\n");
        return 1;
    }
    check_memory();
    check_object_table();
    usebanks_finalise();
    std::printf("%s\n", g_failures == 0 ? "All self-checks passed." : "Some self-checks FAILED.");
    return g_failures == 0 ? 0 : 1;
}
