// Disk cache cycle: the in-memory record of one slot of the index disk cache, the
// parked new and deleted entries of one cycle, and their application to a cycle image
// or to a write cache in the order of the file's version (version 1: new entries
// first; version 2: deletions first).
//
// Caller storage; used by one thread. Misuse is an assertion of module
// "sq_disk_cache_cycle".
#pragma once

#include <cstdint>

#include "index/sq_index_types.h"

struct log_t;
struct sq_cycle_t;
struct sq_index_write_cache_t;

constexpr uint32_t SQ_DISK_CACHE_CYCLE_MAGIC1 = 0xD2B1DB3D;
constexpr uint32_t SQ_DISK_CACHE_CYCLE_MAGIC2 = 0xE1A5E422;
constexpr uint32_t SQ_DISK_CACHE_CYCLE_DEAD1 = 0x2D4E24C2;
constexpr uint32_t SQ_DISK_CACHE_CYCLE_DEAD2 = 0x1E5A1BDD;

// "disk cache cycle" in the registry. Fields belong to this module and the index disk
// cache that fills it.
struct sq_disk_cache_cycle_t {
    uint32_t magic1;
    uint32_t new_first;  // 1: a version 1 file (new entries applied before deletions)
    sq_index_entry_t *new_entries;
    uint64_t new_count;
    sq_index_entry_t *deleted_entries;
    uint64_t deleted_count;
    uint32_t magic2;
};

// An empty record. NULL asserts "Index disk cache cycle is NULL.".
void sq_disk_cache_cycle_init(sq_disk_cache_cycle_t *record, uint32_t new_first);
// Asserts "Index disk cache cycle is NULL.", "... mag1.", "... new entry array is
// inconsistent.", "... deleted entry array is inconsistent.", "... mag2.".
void sq_disk_cache_cycle_check(const sq_disk_cache_cycle_t *record);
// New plus deleted entries.
uint64_t sq_disk_cache_cycle_get_count(const sq_disk_cache_cycle_t *record);
// In the record's order inserts each new entry the cycle does not hold and deletes the
// deleted ones; then both counts are 0.
void sq_disk_cache_cycle_apply_to_cycle(sq_disk_cache_cycle_t *record, log_t *log, sq_cycle_t *cycle);
// In the record's order adds each new entry as pending new when `cycle` does not hold
// it or it is pending as deleted, and each deletion as pending; then both counts are 0.
// REQUIRES: the write cache has room for all of them.
void sq_disk_cache_cycle_apply_to_write_cache(sq_disk_cache_cycle_t *record, const sq_cycle_t *cycle,
                                              sq_index_write_cache_t *cache);
// Frees both arrays and writes the release magics.
void sq_disk_cache_cycle_release(sq_disk_cache_cycle_t *record);
