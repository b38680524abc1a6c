// I/O statistics: fourteen atomic counters that one composite file operation fills
// (loading a file, opening or writing a disk array or bitmap, one BLOB's tree I/O).
//
// An `iostat_t` lives on the caller's stack (`iostat_initialise`) or on the heap
// (`iostat_create`); the I/O-counting wrappers and the array files add to it, and the
// engine finally carries it into the store statistics (`sq_statistics_add_io_stats`)
// or reads single counters. Every add and the reset are no-operations for a NULL
// object and otherwise run `iostat_check` first. Counters are interlocked adds and
// atomic loads: one object may be shared by any number of threads. Misuse is an
// assertion of module "io_stat".
#pragma once

#include <cstdint>

#include "threads/atomic.h"

constexpr uint32_t IOSTAT_MAGIC1 = 0xEED9C232;
constexpr uint32_t IOSTAT_MAGIC2 = 0xEA67E99A;
constexpr uint32_t IOSTAT_DEAD1 = 0x11263DCD;
constexpr uint32_t IOSTAT_DEAD2 = 0x15981665;

// "io stat" in the object-type registry. Fields belong to this module.
struct iostat_t {
    uint32_t magic1;
    atomic64_t other;                 // open, exists, stat, load
    atomic64_t reads;
    atomic64_t read_bytes;
    atomic64_t seeks;                 // positioned reads and writes
    atomic64_t writes;
    atomic64_t extensions;            // operations that lengthened a file
    atomic64_t write_bytes;
    atomic64_t extension_bytes;       // bytes by which file lengths grew
    atomic64_t allocation_bytes;
    atomic64_t new_allocations;       // files created with allocated space
    atomic64_t existing_allocations;  // allocations on existing files
    atomic64_t unallocation_bytes;
    atomic64_t unallocations;
    atomic64_t unused_allocation_bytes;  // signed running difference
    uint32_t magic2;
};

// A new zeroed object on the heap; free it with `iostat_destroy` (NULL is ignored).
iostat_t *iostat_create();
void iostat_destroy(iostat_t *stat);

// Set the magic words and zero every counter / stamp the dead magic words, on the
// caller's storage. NULL is ignored.
void iostat_initialise(iostat_t *stat);
void iostat_finalise(iostat_t *stat);

// Asserts "iostat_check: NULL.", "iostat_check: MAG1", "iostat_check: MAG2" in this
// order.
void iostat_check(const iostat_t *stat);

// Every counter to 0.
void iostat_reset(iostat_t *stat);

void iostat_add_other(iostat_t *stat, uint64_t n);
void iostat_add_seeks(iostat_t *stat, uint64_t n);
void iostat_add_reads(iostat_t *stat, uint64_t operations, uint64_t bytes);
void iostat_add_writes(iostat_t *stat, uint64_t operations, uint64_t bytes);

// These four add both values only when `bytes` is not 0: a zero-byte event is not
// counted.
void iostat_add_extension(iostat_t *stat, uint64_t operations, uint64_t bytes);
void iostat_add_new_allocation(iostat_t *stat, uint64_t operations, uint64_t bytes);
void iostat_add_existing_allocation(iostat_t *stat, uint64_t operations, uint64_t bytes);
void iostat_add_unallocation(iostat_t *stat, uint64_t operations, uint64_t bytes);

// Adds a signed delta (negative when unused allocated space was consumed).
void iostat_add_unused_allocation(iostat_t *stat, int64_t delta);

// Atomic loads of one counter each; no check. REQUIRES: stat is not NULL.
uint64_t iostat_get_other(const iostat_t *stat);
uint64_t iostat_get_reads(const iostat_t *stat);
uint64_t iostat_get_read_bytes(const iostat_t *stat);
uint64_t iostat_get_seeks(const iostat_t *stat);
uint64_t iostat_get_writes(const iostat_t *stat);
uint64_t iostat_get_extensions(const iostat_t *stat);
uint64_t iostat_get_write_bytes(const iostat_t *stat);
uint64_t iostat_get_extension_bytes(const iostat_t *stat);
uint64_t iostat_get_allocation_bytes(const iostat_t *stat);
uint64_t iostat_get_new_allocations(const iostat_t *stat);
uint64_t iostat_get_existing_allocations(const iostat_t *stat);
uint64_t iostat_get_unallocation_bytes(const iostat_t *stat);
uint64_t iostat_get_unallocations(const iostat_t *stat);
int64_t iostat_get_unused_allocation_bytes(const iostat_t *stat);

// When both are not NULL: checks both and adds each counter of `from` to the same
// counter of `to`. `from` may be changed concurrently (each counter is read once).
void iostat_accumulate(iostat_t *to, const iostat_t *from);
