/*
 * Sets up the bank behind the library's memory and decides what happens when a request fails.
 * Initialisation creates the bank, takes the reserve block, installs the emergency function and
 * then applies the limit. On a failed request the allocator calls that function to reclaim: it
 * records status and size, logs the failure and lets the program's reclaim function decide about a
 * retry. If that gives nothing, the allocator calls it again as exhausted, and the default
 * out-of-memory function frees the reserve to make room for the fatal report. Finalising frees the
 * reserve before it looks for leaks.
 */
#include "memory/usebanks.h"

#include <atomic>

#include "base/assertion.h"
#include "base/miscsys.h"
#include "base/objtable.h"
#include "base/progparam.h"
#include "low/low_log.h"
#include "memory/mem_huge_page.h"

static constexpr const char *AS_MODULE = "usebanks";

namespace {

// Fields written on the failure path may be touched by several failing threads at
// once, so they are atomics; the rest changes only during start-up and finalise.
struct usebanks_state_t {
    bool initialised = false;
    mem_bank_t *default_bank = nullptr;
    mem_bank_t *static_bank = nullptr;
    uint64_t reserve_size = 0;
    std::atomic<void *> reserve{nullptr};
    std::atomic<uint64_t> memory_limit{UINT64_MAX};
    std::atomic<usebanks_reclaim_function_t> reclaim{nullptr};
    std::atomic<usebanks_out_of_memory_function_t> out_of_memory{nullptr};
    std::atomic<uint32_t> last_status{MEM_STATUS_OK};
    std::atomic<uint64_t> last_request{0};
};

usebanks_state_t g;
mem_bank_t g_base;

bool require_initialised() {
    if (g.initialised) [[likely]]
        return true;
    TL_FAIL("Usebanks package is not initialized.");
    return false;
}

// A reserve of 0 bytes would reserve nothing, so none is held.
bool take_reserve() {
    if (g.reserve_size == 0)
        return true;
    // The try form skips the emergency function, so a reserve that does not fit is an ordinary
    // false and not a fatal error. The block counts towards the bank's bytes like any other.
    void *block = mem_bank_try_alloc(g.default_bank, g.reserve_size);
    if (block == nullptr)
        return false;
    g.reserve.store(block);
    return true;
}

const char *status_word(uint32_t status) {
    switch (status) {
    case MEM_STATUS_SOFT:
        return "soft";
    case MEM_STATUS_HARD:
        return "hard";
    default:
        return "unknown";
    }
}

}  // namespace

bool usebanks_initialise(uint64_t reserve_size, uint64_t memory_limit) {
    if (g.initialised) {
        TL_FAIL("This package is already initialised.");
        return false;
    }
    g.reserve_size = reserve_size;
    g.memory_limit.store(memory_limit);
    g.reclaim.store(nullptr);
    g.out_of_memory.store(usebanks_out_of_memory);
    if (!usebanks_base_bank_create())
        return false;
    // Must follow the bank's creation, which resets the limit to UINT64_MAX when it is the first
    // root bank. The reserve is therefore taken before the limit applies.
    mem_thin_set_limit(memory_limit);
    g.last_status.store(MEM_STATUS_OK);
    g.last_request.store(0);
    // Set before the huge-page state starts, because a failed request from here on reaches the
    // emergency function, and the rollback below calls usebanks_reserve_free; both assert when the
    // package is not initialised.
    g.initialised = true;
    if (!mem_huge_page_initialise()) {
        usebanks_reserve_free();
        mem_thin_bank_finalise(g.default_bank);
        g.default_bank = g.static_bank = nullptr;
        g.initialised = false;
        return false;
    }
    return true;
}

void usebanks_finalise() {
    if (!require_initialised())
        return;
    mem_huge_page_finalise();
    // Freed before the leak report, which would otherwise count the reserve as a leak, and while
    // the flag is still set, as usebanks_reserve_free requires.
    usebanks_reserve_free();
    char text[AS_REPORT_SIZE] = {};
    mem_bank_leak_report(g.default_bank, true, text);
    // One bank in both roles must be finalised once, or the count of root banks would drop twice.
    if (g.static_bank != g.default_bank)
        mem_thin_bank_finalise(g.static_bank);
    mem_thin_bank_finalise(g.default_bank);
    g.default_bank = g.static_bank = nullptr;
    g.initialised = false;
}

bool usebanks_is_initialised() { return g.initialised; }

void usebanks_set_memory_limit(uint64_t bytes) {
    if (!require_initialised())
        return;
    g.memory_limit.store(bytes);
    mem_thin_set_limit(bytes);
}

uint64_t usebanks_get_memory_limit() {
    if (!require_initialised())
        return 0;
    uint64_t limit = mem_thin_get_limit();
    TL_ASSERT(limit == g.memory_limit.load(), "Memory limit mismatch between usebanks and mem_thin.");
    return limit;
}

bool usebanks_set_reserve_size(uint64_t bytes) {
    if (!require_initialised())
        return false;
    // An unchanged size returns without looking at the block: after the reserve was released,
    // usebanks_reserve_allocate is the call that takes it again.
    if (bytes == g.reserve_size)
        return true;
    g.reserve_size = bytes;
    // The old block goes first: usebanks_reserve_allocate asserts that none is held, and the two
    // sizes never count against the limit together.
    usebanks_reserve_free();
    return usebanks_reserve_allocate();
}

bool usebanks_reserve_allocate() {
    if (!g.initialised) {
        TL_FAIL("Not init.");
        return false;
    }
    if (g.reserve.load() != nullptr) {
        TL_FAIL("Reserve block is present.");
        return false;
    }
    return take_reserve();
}

void usebanks_reserve_free() {
    if (!require_initialised())
        return;
    // Threads that run out of memory together each try to free it; one wins.
    if (void *block = g.reserve.exchange(nullptr))
        mem_free(block);
}

bool usebanks_reserve_released() {
    if (!require_initialised())
        return true;
    return g.reserve.load() == nullptr;
}

void usebanks_set_reclaim_function(usebanks_reclaim_function_t function) {
    if (require_initialised())
        g.reclaim.store(function);
}

void usebanks_set_out_of_memory_function(usebanks_out_of_memory_function_t function) {
    if (require_initialised())
        g.out_of_memory.store(function);
}

uint64_t usebanks_bytes_allocated() { return require_initialised() ? mem_bank_bytes_allocated(g.default_bank) : 0; }
// Includes the header: a failed mem_alloc of 100 bytes shows 116, a failed mem_realloc to 100
// bytes shows 132.
uint64_t usebanks_last_request_size() { return require_initialised() ? g.last_request.load() : 0; }
uint32_t usebanks_last_failure_reason() { return require_initialised() ? g.last_status.load() : MEM_STATUS_OK; }

void usebanks_check_banks() {
    if (require_initialised())
        mem_bank_check(g.default_bank);
}

const char *usebanks_failure_reason_text() {
    if (!require_initialised())
        return nullptr;
    switch (g.last_status.load()) {
    case MEM_STATUS_SOFT:
        return "The application ran into its self-imposed memory limit.";
    case MEM_STATUS_HARD:
        return "The machine ran out of memory. The application is within its memory budget.";
    // Either no failure was recorded, or another thread's success overwrote the bank's status word
    // before the emergency function read it.
    case MEM_STATUS_OK:
        return "The application ran into an unknown memory limit. Internal reference #7D4703D9.";
    default:
        return nullptr;
    }
}

bool usebanks_default_bank_emergency(uint64_t reason, mem_bank_t *bank, uint64_t size, uint64_t request_size) {
    if (!g.initialised) {
        TL_FAIL("Not init!");
        return false;
    }
    switch (reason) {
    case MEM_REASON_RECLAIM: {
        uint32_t status = mem_thin_bank_get_status(bank);
        g.last_status.store(status);
        g.last_request.store(request_size);
        low_log_printf(LOG_LEVEL_WARNING, progparam_event_source(),
                       "Memory handler reclaiming memory. Reason: %s. Requested: %llu bytes.", status_word(status),
                       static_cast<unsigned long long>(size));
        // Loaded once into a local so that the pointer tested is the pointer called, even if a
        // setter runs in between.
        usebanks_reclaim_function_t reclaim = g.reclaim.load();
        // True makes the allocator retry; without a reclaim function the request goes straight on
        // to exhaustion.
        return reclaim != nullptr && reclaim();
    }
    case MEM_REASON_EXHAUSTED: {
        usebanks_out_of_memory_function_t out_of_memory = g.out_of_memory.load();
        if (out_of_memory == nullptr) {
            TL_FAIL("Out of memory.");
            return false;
        }
        out_of_memory();
        // The allocator ignores this answer and raises its own fatal assertion next.
        return false;
    }
    default:
        TL_FAIL("Switch defaulted.");
        return false;
    }
}

bool usebanks_static_bank_emergency(uint64_t reason, mem_bank_t *, uint64_t, uint64_t) {
    switch (reason) {
    case MEM_REASON_RECLAIM:
        return false;
    case MEM_REASON_EXHAUSTED:
        TL_FAIL("Static heap memory is exhausted!");
        return false;
    default:
        TL_FAIL("Switch defaulted.");
        return false;
    }
}

void usebanks_out_of_memory() {
    usebanks_reserve_free();  // so that the report itself can be produced
    const char *reason = usebanks_failure_reason_text();
    // The byte count is read after the reserve was freed, so it no longer includes it: with a
    // reserve of 1000 bytes held, it is 1016 lower than at the failure if nothing else changed.
    TL_FAIL("Out of memory.\n%s\nBytes allocated (malloc)  = %llu.\nBytes available from OS   = %llu.\n"
            "Bytes in failed request   = %llu.\n",
            reason != nullptr ? reason : "", static_cast<unsigned long long>(usebanks_bytes_allocated()),
            static_cast<unsigned long long>(ms_available_memory()),
            static_cast<unsigned long long>(usebanks_last_request_size()));
}

bool usebanks_base_bank_create() {
    mem_thin_bank_init(&g_base, "Base");
    mem_set_default_bank(&g_base);
    mem_set_static_bank(&g_base);
    g.default_bank = mem_get_default_bank();
    g.static_bank = mem_get_static_bank();
    if (!take_reserve()) {
        mem_thin_bank_finalise(&g_base);
        g.default_bank = g.static_bank = nullptr;
        return false;
    }
    mem_bank_set_emergency_function(g.default_bank, usebanks_default_bank_emergency);
    // With one bank in both roles a second installation would assert "Emergency function stack not
    // supported!".
    if (g.static_bank != g.default_bank)
        mem_bank_set_emergency_function(g.static_bank, usebanks_static_bank_emergency);
    return true;
}

void mem_bank_leak_report(mem_bank_t *bank, bool with_dump, char *text) {
    // The counter includes headers, so even a live block of 0 bytes counts 16 and is reported.
    if (mem_bank_bytes_allocated(bank) == 0)
        return;
    if (with_dump && text != nullptr)
        ot_dmp(bank, text);
    low_log_printf(LOG_LEVEL_WARNING, progparam_event_source(),
                   "%s\nA memory leak was detected just before termination.\nThe memory bank still contains %llu block(s).",
                   text != nullptr ? text : "", static_cast<unsigned long long>(mem_bank_block_count(bank)));
}
