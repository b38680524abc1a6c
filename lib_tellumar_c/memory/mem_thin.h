// The memory interface and its thin allocator.
//
// Every allocation of the library goes through `mem_alloc`/`mem_realloc`/`mem_free`
// to the default bank: the C heap with a 16-byte header in front of each block,
// byte counters and a peak per bank, one process-wide memory limit, a status word
// per bank and an emergency function that may reclaim memory so a request can be
// retried. `mem_alloc` and `mem_realloc` never return failure: exhaustion ends in
// the assertion "Out of memory." after the emergency function had its chance.
//
// Allocation and freeing are safe from any thread and take no lock. Bank creation,
// emergency functions and the limit are set during start-up and shutdown.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/tl_types.h"

constexpr uint32_t MEM_BANK_MAGIC1 = 0x01A92E21;
constexpr uint32_t MEM_BANK_MAGIC2 = 0x94E18443;
constexpr uint32_t MEM_BANK_DEAD1 = 0xFE56D1DE;
constexpr uint32_t MEM_BANK_DEAD2 = 0x6B1E7BBC;

// Result of a bank's last request.
enum : uint32_t {
    MEM_STATUS_OK = 0x0BACFADD,
    MEM_STATUS_SOFT = 0x09778E24,  // refused: the process memory limit would be passed
    MEM_STATUS_HARD = 0x0C75A9CE,  // refused by the heap, or the size overflowed
};

// Reasons passed to an emergency function.
enum : uint64_t {
    MEM_REASON_RECLAIM = 278320,    // reclaim what you can; answer true to retry
    MEM_REASON_EXHAUSTED = 311296,  // the request now fails fatally
};

constexpr uwide MEM_HEADER_SIZE = 16;

struct mem_bank_t;

// (reason, bank, size, request size): an allocation passes (s, s + 16), a
// reallocation (s + 16, s + 32).
typedef bool (*mem_emergency_function_t)(uint64_t reason, mem_bank_t *bank, uint64_t size, uint64_t request_size);

struct mem_bank_t {
    uint32_t magic1;
    const char *name;
    std::atomic<uint64_t> bytes;  // live blocks including their headers
    std::atomic<uint64_t> peak;
    std::atomic<uint32_t> status;  // every thread's requests write it
    mem_emergency_function_t emergency;
    uint32_t magic2;
};

struct mem_bank_statistics_t {
    uint64_t bytes_allocated;
    uint64_t peak_bytes;
    uint64_t working_set;
};

// Default-bank interface. The `try` forms return NULL (or false) and leave the
// failure in the bank's status word; the others never fail.
void *mem_alloc(uwide size);
void *mem_try_alloc(uwide size);
// A block of zero bytes. A large one is zero without being written, so pages it never
// uses cost nothing (a memset would fault in every one).
void *mem_alloc_zeroed(uwide size);
void *mem_alloc_large(uwide size);
void *mem_try_alloc_large(uwide size);
void *mem_alloc_static(uwide size);
void *mem_try_alloc_static(uwide size);

// Resizes `*block` and updates it. A NULL block is allocated.
void mem_realloc(void **block, uwide size);
// True on success; on failure false with `*block` unchanged.
bool mem_try_realloc(void **block, uwide size);

void mem_free(void *block);
uwide mem_block_size(const void *block);
bool mem_block_is_large(const void *block);
uwide mem_usable_size(uwide size);

void *mem_bank_alloc(mem_bank_t *bank, uwide size);
void *mem_bank_try_alloc(mem_bank_t *bank, uwide size);

void mem_set_default_bank(mem_bank_t *bank);
mem_bank_t *mem_get_default_bank();
void mem_set_static_bank(mem_bank_t *bank);
mem_bank_t *mem_get_static_bank();

// A second installation asserts "Emergency function stack not supported!".
void mem_bank_set_emergency_function(mem_bank_t *bank, mem_emergency_function_t function);

uint64_t mem_bank_bytes_allocated(const mem_bank_t *bank);
uint64_t mem_bank_peak_bytes(const mem_bank_t *bank);
bool mem_bank_is_empty(const mem_bank_t *bank);
void mem_bank_get_statistics(const mem_bank_t *bank, mem_bank_statistics_t *stats);
uint64_t mem_bank_block_count(const mem_bank_t *bank);
void mem_bank_check(const mem_bank_t *bank);
const char *mem_implementation_name();

// The walk of live blocks; the thin allocator keeps no list and answers NULL.
void *mem_first_block();
void *mem_next_block(void *block);

void mem_thin_set_limit(uint64_t bytes);
uint64_t mem_thin_get_limit();
// The first root bank sets the limit to unlimited and becomes the default bank.
void mem_thin_bank_init(mem_bank_t *bank, const char *name);
void mem_thin_bank_finalise(mem_bank_t *bank);
uint32_t mem_thin_bank_get_status(const mem_bank_t *bank);
