// Huge-page layer beneath the huge pool. This platform offers the library no
// huge-page memory: plain allocation and reallocation are fatal, the try allocation
// answers NULL, and the aligned calls hand out 4,096-byte-aligned heap blocks that
// the layer counts. The state is created and ended by the memory set-up with the
// memory banks.
//
// Every operation but initialise asserts "Not initialised." before the state exists
// and runs under the mutex "mem_huge_page"; a size of 0 asserts "Can't allocate 0
// bytes.". Any thread.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;

// Alignment of the aligned blocks of this layer.
constexpr uwide MEM_HUGE_PAGE_ALIGNMENT = 4096;

// Creates the state (limit unlimited, nothing reserved or allocated). True on
// success. Called once by the memory set-up, before other threads run.
bool mem_huge_page_initialise();
// Runs the leak dump, then ends the state.
void mem_huge_page_finalise();

// Code -1 "Huge page memory limit too low." when `bytes` is below the bytes reserved;
// otherwise stores the limit and answers NULL.
[[nodiscard]] errstack_t *mem_huge_page_set_limit(uint64_t bytes);

// No huge-page memory here: asserts "Can't allocate huge page memory of size %llu.".
void *mem_huge_page_alloc(uwide size);
// NULL (no huge-page memory here).
void *mem_huge_page_try_alloc(uwide size);
// A 4,096-byte-aligned heap block, counted in the bytes allocated. The plain form
// never fails; the try form answers NULL.
void *mem_huge_page_alloc_aligned(uwide size);
void *mem_huge_page_try_alloc_aligned(uwide size);
// Bytes usable for an aligned request of `size`.
uwide mem_huge_page_usable_size(uwide size);
// Asserts "Can't re-allocate memory.".
void mem_huge_page_realloc(void **block, uwide size);
// The aligned block's size.
uwide mem_huge_page_block_size(const void *block);
// Uncounts and frees an aligned block of this layer.
void mem_huge_page_free(void *block);

uint64_t mem_huge_page_bytes_reserved();
uint64_t mem_huge_page_bytes_allocated();

// Writes each leaked huge-page block to the event log (warning) under the event-log
// source name; true when any was written.
bool mb_hp_leak_dump();
