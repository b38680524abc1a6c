/*
 * Answers huge-page requests without any huge pages: plain allocation and reallocation fail an
 * assertion, the try form returns NULL, and the aligned calls pass through to the mem_aligned heap
 * functions with a byte count kept on top. All state sits in one static record behind one mutex,
 * which the operations between initialise and finalise take through a scoped lock. Initialise has
 * to come first, as the lock's constructor tests the flag it sets before touching the mutex.
 * Finalise dumps leaks, drops the table and only then ends the mutex.
 */
#include "memory/mem_huge_page.h"

#include <cstdint>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/progparam.h"
#include "containers/hash_table.h"
#include "low/low_log.h"
#include "memory/mem_aligned.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "mem_huge_page";

namespace {

struct huge_page_state_t {
    tl_mutex_t mutex;          // "mem_huge_page"
    hash_table_t *blocks;      // huge-page block address -> length (128 entries); made with
                               // the first huge-page block, so NULL on this platform and the
                               // empty state holds no bank memory
    uint64_t limit;
    uint64_t bytes_reserved;   // always 0: no huge-page memory here
    uint64_t bytes_allocated;  // through the aligned calls
};

huge_page_state_t g_state;
bool g_initialised = false;

// Holds the state mutex for a scope; asserts "Not initialised." first.
class StateLock {
public:
    // The flag is read outside the mutex, so initialise and finalise must not run alongside other
    // calls.
    StateLock() {
        TL_ASSERT(g_initialised, "Not initialised.");
        tl_mutex_lock(&g_state.mutex);
    }
    ~StateLock() { tl_mutex_unlock(&g_state.mutex); }
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;
};

void check_size(uwide size) { TL_ASSERT(size != 0, "Can't allocate 0 bytes."); }

}  // namespace

bool mem_huge_page_initialise() {
    tl_mutex_init(&g_state.mutex, "mem_huge_page", TL_MUTEX_RANK_NONE);
    g_state.blocks = nullptr;
    g_state.limit = UINT64_MAX;
    g_state.bytes_reserved = 0;
    g_state.bytes_allocated = 0;
    // Set last, so that the state passes the lock's test only once the mutex and the fields are
    // filled in.
    g_initialised = true;
    return true;
}

void mem_huge_page_finalise() {
    TL_ASSERT(g_initialised, "Not initialised.");
    // Called with no lock held: the dump takes the state mutex for itself and has released it
    // before the table and the mutex go away.
    mb_hp_leak_dump();
    if (g_state.blocks != nullptr)
        hash_table_destroy(g_state.blocks);
    g_state.blocks = nullptr;
    tl_mutex_deinit(&g_state.mutex);
    g_initialised = false;
}

errstack_t *mem_huge_page_set_limit(uint64_t bytes) {
    StateLock lock;
    // The bytes reserved stay 0 here, so this test refuses no limit, not even 0.
    if (bytes < g_state.bytes_reserved)
        return es_create(-1, "Huge page memory limit too low.");
    g_state.limit = bytes;
    return nullptr;
}

void *mem_huge_page_alloc(uwide size) {
    check_size(size);
    StateLock lock;
    // The lock comes first so that a call before initialise reports the missing state and not this
    // failure.
    TL_FAIL("Can't allocate huge page memory of size %llu.", static_cast<unsigned long long>(size));
    return nullptr;
}

void *mem_huge_page_try_alloc(uwide size) {
    check_size(size);
    StateLock lock;
    return nullptr;
}

void *mem_huge_page_alloc_aligned(uwide size) {
    check_size(size);
    StateLock lock;
    void *block = mem_aligned_alloc(size, MEM_HUGE_PAGE_ALIGNMENT);
    g_state.bytes_allocated += size;
    return block;
}

void *mem_huge_page_try_alloc_aligned(uwide size) {
    check_size(size);
    StateLock lock;
    // Only a successful allocation may be counted; a NULL result leaves the total as it was.
    void *block = mem_aligned_try_alloc(size, MEM_HUGE_PAGE_ALIGNMENT);
    if (block != nullptr)
        g_state.bytes_allocated += size;
    return block;
}

uwide mem_huge_page_usable_size(uwide size) {
    StateLock lock;
    return mem_aligned_usable_size(size, MEM_HUGE_PAGE_ALIGNMENT);
}

void mem_huge_page_realloc(void **block, uwide size) {
    (void)block;
    (void)size;
    StateLock lock;
    TL_FAIL("Can't re-allocate memory.");
}

uwide mem_huge_page_block_size(const void *block) {
    StateLock lock;
    return mem_aligned_size(block);
}

void mem_huge_page_free(void *block) {
    if (block == nullptr)
        return;
    StateLock lock;
    // The size must be read while the block still exists. The subtraction is capped at the running
    // total: with 4,096 bytes counted, freeing a block that reports 8,192 leaves 0 and does not
    // wrap round.
    uwide size = mem_aligned_size(block);
    // Never below 0, even for a block that another path allocated.
    g_state.bytes_allocated -= size <= g_state.bytes_allocated ? size : g_state.bytes_allocated;
    mem_aligned_free(block);
}

uint64_t mem_huge_page_bytes_reserved() {
    StateLock lock;
    return g_state.bytes_reserved;
}

uint64_t mem_huge_page_bytes_allocated() {
    StateLock lock;
    return g_state.bytes_allocated;
}

bool mb_hp_leak_dump() {
    StateLock lock;
    bool found = false;
    uwide iterator = 0;
    if (g_state.blocks == nullptr || !hash_table_iterate_begin(g_state.blocks, &iterator))
        return false;
    void *value = nullptr;
    while (void *key = hash_table_iterate_next(g_state.blocks, &iterator, &value)) {
        // Key and value come back as pointers to stored 64-bit words; the address is kept as an
        // integer and cast back for printing.
        uint64_t address = *static_cast<const uint64_t *>(key);
        uint64_t length = *static_cast<const uint64_t *>(value);
        low_log_printf(LOG_LEVEL_WARNING, progparam_event_source(),
                       "A HUGE PAGE LEAK HAS OCCURRED\n=============================\nmb_hp_leak_dump: %p length %llu\n",
                       reinterpret_cast<void *>(address), static_cast<unsigned long long>(length));
        found = true;
    }
    return found;
}
