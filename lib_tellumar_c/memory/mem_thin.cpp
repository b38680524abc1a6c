/*
 * Serves memory requests from the platform heap and keeps the byte accounts around each call. An
 * allocation or resize first counts its size plus a 16-byte header against its bank and the
 * process limit, then calls the heap, and takes the bytes back off if the heap refuses. The plain
 * forms wrap that attempt in a loop that asks the bank's emergency function to reclaim and ends in
 * a fatal assertion. The try forms attempt it once and leave the reason in the bank's status word.
 */
#include "memory/mem_thin.h"

#include <cstdlib>
#include <cstring>

#include "base/assertion.h"
#include "platform/plat_memory.h"

static constexpr const char *AS_MODULE = "mem_thin";

namespace {

constexpr uint8_t kFlagLarge = 2;

// The 8 + 1 + 7 bytes make 16, so a block has the same alignment modulo 16 as the heap pointer
// before it.
struct header_t {
    uint64_t total;  // request plus header
    uint8_t flags;
    uint8_t unused[7];
};
static_assert(sizeof(header_t) == MEM_HEADER_SIZE);

mem_bank_t *g_default_bank = nullptr;
std::atomic<uint64_t> g_limit{UINT64_MAX};
uwide g_root_banks = 0;

// `block` must be a pointer these functions returned. NULL is not caught here, so mem_free and the
// reallocations test for it first.
header_t *header_of(const void *block) {
    return reinterpret_cast<header_t *>(const_cast<char *>(static_cast<const char *>(block)) - MEM_HEADER_SIZE);
}

void raise_peak(mem_bank_t *bank, uint64_t total) {
    uint64_t peak = bank->peak.load(std::memory_order_relaxed);
    while (peak < total && !bank->peak.compare_exchange_weak(peak, total, std::memory_order_relaxed)) {
    }
}

mem_bank_t *default_bank() {
    TL_ASSERT(g_default_bank != nullptr, "Memory is used before a memory bank was set up.");
    return g_default_bank;
}

// a + b, or UINT64_MAX when the sum does not fit.
uint64_t saturated_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void set_status(mem_bank_t *bank, uint32_t status) { bank->status.store(status, std::memory_order_relaxed); }

// Counts `size` plus its header against the bank and the limit before the block
// exists (a total equal to the limit is allowed). On refusal the counter is restored.
// A request that alone passes the limit is refused before it is added, so it never
// inflates the shared counter that concurrent requests are measured against.
bool reserve(mem_bank_t *bank, uwide size, uint64_t *total, bool realloc) {
    // Tested apart from the limit because the sum wraps: a size of UINT64_MAX - 15 gives need = 0,
    // which would pass any limit.
    bool overflow = size > UINT64_MAX - MEM_HEADER_SIZE;
    uint64_t need = size + MEM_HEADER_SIZE;
    uint64_t limit = g_limit.load();
    if (overflow || need > limit) {
        set_status(bank, (overflow && !realloc) ? MEM_STATUS_HARD : MEM_STATUS_SOFT);
        return false;
    }
    // Adding before comparing keeps two threads from both taking the last free bytes. With a limit
    // of 1000 and 900 counted, a request for 100 needs 116, reaches 1016 and is taken back off.
    uint64_t t = bank->bytes.fetch_add(need) + need;
    if (t > limit) {
        set_status(bank, MEM_STATUS_SOFT);
        bank->bytes.fetch_sub(need);
        return false;
    }
    *total = t;
    return true;
}

void *core_alloc(mem_bank_t *bank, uwide size, bool large, bool zeroed = false) {
    uint64_t total;
    if (!reserve(bank, size, &total, false))
        return nullptr;
    uint64_t need = size + MEM_HEADER_SIZE;
    auto *h = static_cast<header_t *>(zeroed ? plat_heap_alloc_zeroed(need) : plat_heap_alloc(need));
    if (h == nullptr) {
        set_status(bank, MEM_STATUS_HARD);
        bank->bytes.fetch_sub(need);
        return nullptr;
    }
    raise_peak(bank, total);
    h->total = need;
    h->flags = large ? kFlagLarge : 0;
    set_status(bank, MEM_STATUS_OK);
    return reinterpret_cast<char *>(h) + MEM_HEADER_SIZE;
}

// Counts the new size in full before the old one is released, since both may exist while the heap
// moves the block. Growing 100 bytes to 200 adds 216, then removes 116. With a limit of 300 it is
// refused, as 116 + 216 = 332, although the result alone would fit.
bool core_realloc(mem_bank_t *bank, void **block, uwide size) {
    header_t *old = header_of(*block);
    uint64_t need = size + MEM_HEADER_SIZE;
    if (size <= UINT64_MAX - MEM_HEADER_SIZE && old->total == need)
        return true;
    uint64_t total;
    if (!reserve(bank, size, &total, true))
        return false;
    // Read now, because the old header may be gone once the heap has resized the block.
    uint64_t old_total = old->total;
    auto *h = static_cast<header_t *>(plat_heap_realloc(old, need));
    if (h == nullptr) {
        set_status(bank, MEM_STATUS_HARD);
        bank->bytes.fetch_sub(need);
        return false;
    }
    h->total = need;
    *block = reinterpret_cast<char *>(h) + MEM_HEADER_SIZE;
    raise_peak(bank, total);
    bank->bytes.fetch_sub(old_total);
    set_status(bank, MEM_STATUS_OK);
    return true;
}

// Retries while the emergency function reclaims; then reports exhaustion.
template <typename Attempt>
bool with_recovery(mem_bank_t *bank, uint64_t size, uint64_t request, Attempt attempt) {
    // Each true answer leads to another attempt, with no bound on their number, so an emergency
    // function must answer true only when it has freed something.
    for (;;) {
        if (attempt())
            return true;
        if (bank->emergency == nullptr || !bank->emergency(MEM_REASON_RECLAIM, bank, size, request))
            break;
    }
    if (bank->emergency != nullptr)
        bank->emergency(MEM_REASON_EXHAUSTED, bank, size, request);
    TL_FAIL("Out of memory.");
    return false;
}

// Reports the size without and with its header: 100 gives (100, 116). The sum is saturated so that
// an overflowing request shows as UINT64_MAX, not as a small number.
void *bank_alloc(mem_bank_t *bank, uwide size, bool large, bool zeroed = false) {
    void *block = nullptr;
    with_recovery(bank, size, saturated_add(size, MEM_HEADER_SIZE), [&] { return (block = core_alloc(bank, size, large, zeroed)) != nullptr; });
    return block;
}

}  // namespace

void *mem_alloc(uwide size) { return bank_alloc(default_bank(), size, false); }
void *mem_try_alloc(uwide size) { return core_alloc(default_bank(), size, false); }
void *mem_alloc_zeroed(uwide size) { return bank_alloc(default_bank(), size, false, true); }
void *mem_alloc_large(uwide size) { return bank_alloc(default_bank(), size, true); }
void *mem_try_alloc_large(uwide size) { return core_alloc(default_bank(), size, true); }
void *mem_alloc_static(uwide size) { return mem_alloc(size); }
void *mem_try_alloc_static(uwide size) { return mem_try_alloc(size); }

void *mem_bank_alloc(mem_bank_t *bank, uwide size) { return bank_alloc(bank, size, false); }
void *mem_bank_try_alloc(mem_bank_t *bank, uwide size) { return core_alloc(bank, size, false); }

void mem_realloc(void **block, uwide size) {
    if (*block == nullptr) {
        *block = mem_alloc(size);
        return;
    }
    mem_bank_t *bank = default_bank();
    with_recovery(bank, saturated_add(size, MEM_HEADER_SIZE), saturated_add(size, 2 * MEM_HEADER_SIZE), [&] { return core_realloc(bank, block, size); });
}

bool mem_try_realloc(void **block, uwide size) {
    if (*block == nullptr)
        return (*block = mem_try_alloc(size)) != nullptr;
    return core_realloc(default_bank(), block, size);
}

void mem_free(void *block) {
    if (block == nullptr)
        return;
    header_t *h = header_of(block);
    // The header does not name a bank, so the bytes come off the default bank's counter. The total
    // is read before the heap gets the header back.
    default_bank()->bytes.fetch_sub(h->total);
    plat_heap_free(h);
}

uwide mem_block_size(const void *block) { return header_of(block)->total - MEM_HEADER_SIZE; }
bool mem_block_is_large(const void *block) { return (header_of(block)->flags & kFlagLarge) != 0; }
uwide mem_usable_size(uwide size) { return size; }

void mem_set_default_bank(mem_bank_t *bank) { g_default_bank = bank; }
mem_bank_t *mem_get_default_bank() { return g_default_bank; }
// No separate static bank exists here: the setter is ignored and the getter answers the default
// bank.
void mem_set_static_bank(mem_bank_t *) {}
mem_bank_t *mem_get_static_bank() { return g_default_bank; }

void mem_bank_set_emergency_function(mem_bank_t *bank, mem_emergency_function_t function) {
    TL_ASSERT(bank->emergency == nullptr, "Emergency function stack not supported!");
    bank->emergency = function;
}

uint64_t mem_bank_bytes_allocated(const mem_bank_t *bank) { return bank->bytes.load(); }
uint64_t mem_bank_peak_bytes(const mem_bank_t *bank) { return bank->peak.load(); }
bool mem_bank_is_empty(const mem_bank_t *bank) { return bank->bytes.load() == 0; }

void mem_bank_get_statistics(const mem_bank_t *bank, mem_bank_statistics_t *stats) {
    stats->bytes_allocated = bank->bytes.load();
    stats->peak_bytes = bank->peak.load();
    stats->working_set = plat_process_working_set();
}

uint64_t mem_bank_block_count(const mem_bank_t *bank) { return bank->bytes.load(); }
void mem_bank_check(const mem_bank_t *) {}
const char *mem_implementation_name() { return "thin"; }

void *mem_first_block() { return nullptr; }
void *mem_next_block(void *) { return nullptr; }

// Lowering the limit frees nothing; requests are refused until the bank's counter has dropped far
// enough.
void mem_thin_set_limit(uint64_t bytes) { g_limit.store(bytes); }
uint64_t mem_thin_get_limit() { return g_limit.load(); }

void mem_thin_bank_init(mem_bank_t *bank, const char *name) {
    bank->magic1 = MEM_BANK_MAGIC1;
    bank->name = name;
    bank->bytes.store(0);
    bank->peak.store(0);
    set_status(bank, MEM_STATUS_OK);
    bank->emergency = nullptr;
    bank->magic2 = MEM_BANK_MAGIC2;
    // Only the bank that raises the count from 0 resets the limit and becomes the default, so a
    // limit set before that call is lost.
    if (g_root_banks++ == 0) {
        g_limit.store(UINT64_MAX);
        g_default_bank = bank;
    }
}

// Frees no blocks. Once the default bank is finalised, default_bank asserts until another is set.
void mem_thin_bank_finalise(mem_bank_t *bank) {
    TL_ASSERT(g_root_banks != 0, "All root banks are already finalised.");
    --g_root_banks;
    if (g_default_bank == bank)
        g_default_bank = nullptr;
    bank->magic1 = MEM_BANK_DEAD1;
    bank->magic2 = MEM_BANK_DEAD2;
}

uint32_t mem_thin_bank_get_status(const mem_bank_t *bank) { return bank->status.load(std::memory_order_relaxed); }
