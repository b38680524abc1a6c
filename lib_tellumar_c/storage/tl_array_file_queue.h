// The array-file queue: array-file reads, writes and syncs run on worker threads,
// grouped by ticket, so that one request can drive several member files at once.
//
// A caller takes a ticket, queues jobs, does its own share and waits for the ticket;
// each job carries its own `iostat_t`, which the caller adds up afterwards. A failed
// job keeps its error until the waiter collects it; the other jobs still run.
// Concurrency: all operations are thread-safe (one mutex guards the jobs, the counters
// and the stop flag; jobs run outside it). Misuse is an assertion of module
// "tl_array_file_queue".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct condition_t;
struct errstack_t;
struct iostat_t;
struct log_t;
struct tl_array_file_t;
struct tl_mutex_t;

constexpr uint32_t TL_ARRAY_FILE_QUEUE_MAGIC1 = 0xEB6B825C;
constexpr uint32_t TL_ARRAY_FILE_QUEUE_MAGIC2 = 0xDDEDCE9B;
constexpr uint32_t TL_ARRAY_FILE_QUEUE_DEAD1 = 0x14947DA3;
constexpr uint32_t TL_ARRAY_FILE_QUEUE_DEAD2 = 0x22123164;

// "array file queue" in the object-type registry. Fields belong to this module.
struct tl_array_file_queue_t {
    uint32_t magic1;
    array_t *workers;       // tl_thread_t pointers
    tl_mutex_t *mutex;      // "Array File Queue Mutex (%s)"
    condition_t *condition; // wakes workers and waiters alike (always broadcast)
    uint64_t ticket;        // last ticket handed out
    array_t *jobs;          // job pointers in the order queued
    uint64_t queued;
    uint64_t running;
    uint8_t stop;
    uint32_t magic2;
};

// Asserts "Array file queue is NULL.", "Array file queue MAG1.", "Array file queue
// MAG2." in this order.
void tl_array_file_queue_check(const tl_array_file_queue_t *queue);

// Starts `threads` workers "array_file_queue" (asserts "Thread count is 0." for 0).
[[nodiscard]] errstack_t *tl_array_file_queue_create(log_t *log, uint32_t threads, const char *name,
                                                     tl_array_file_queue_t **out);
// Stops and joins the workers and frees the queue. No job may be pending.
void tl_array_file_queue_destroy(tl_array_file_queue_t *queue);

// A new ticket; the first is 1.
uint64_t tl_array_file_queue_new_ticket(tl_array_file_queue_t *queue);

// Queue one job of `ticket`. Buffers, files and iostats stay the caller's and must
// live until the ticket has been waited for.
void tl_array_file_queue_write(tl_array_file_queue_t *queue, uint64_t ticket, tl_array_file_t *file, iostat_t *io,
                               uint64_t block, uint32_t offset, const void *data, uwide length);
void tl_array_file_queue_read(tl_array_file_queue_t *queue, uint64_t ticket, tl_array_file_t *file, iostat_t *io,
                              uint64_t block, uint32_t offset, bool *short_read, void *buffer, uwide length);
void tl_array_file_queue_sync(tl_array_file_queue_t *queue, uint64_t ticket, tl_array_file_t *file);

// Waits until every job of `ticket` has finished and removes them; NULL or the first
// error among them.
[[nodiscard]] errstack_t *tl_array_file_queue_wait(tl_array_file_queue_t *queue, uint64_t ticket);
