// A chunklets hash thread: one of T threads "chunklets_hasher" that digest the
// chunklets of a pipeline while they are being cut. Thread i digests chunklets i,
// i + T, i + 2T, ... in batches of up to min(B, 256) (one `sg_digest_batch` call
// each), where B is the pipeline's hash block count.
//
// The cutter tells thread (k mod T) of chunklet k with `notify`; the thread wakes
// when B chunklets are pending, or at the end of a buffer by `nudge`. Each thread
// publishes its next index in the pipeline's lane table; the counter's hashed count
// is raised to the smallest lane, which is the length of the prefix of chunklets that
// are all digested, so a wait for one chunklet's hash is exact for any T. The thread
// holds the array's shared lock except while it sleeps. Broken invariants are
// assertions of module "chunklets_hash_thread".
#pragma once

#include <atomic>
#include <cstdint>

#include "base/errstack.h"
#include "base/tl_types.h"

struct chunklets_array_t;
struct chunklets_counter_t;
struct condition_t;
struct log_t;
struct sg_batch_record;
struct tl_mutex_t;
struct tl_thread_t;

constexpr uint32_t CHUNKLETS_HASH_THREAD_MAGIC1 = 0xD1F30905;
constexpr uint32_t CHUNKLETS_HASH_THREAD_MAGIC2 = 0xF910CE20;
constexpr uint32_t CHUNKLETS_HASH_THREAD_DEAD1 = 0x2E0CF6FA;
constexpr uint32_t CHUNKLETS_HASH_THREAD_DEAD2 = 0x06EF31DF;

// Largest batch handed to one digest call.
constexpr uint64_t CHUNKLETS_MAX_BATCH = 256;

struct chunklets_hash_thread_t {
    uint32_t magic1;
    tl_mutex_t *mutex;               // "Chunklets hash thread mutex."; guards the fields to `waiting`
    condition_t *condition;
    sg_batch_record *batch;          // batch size records
    uint64_t batch_size;             // min(B, 256)
    uint8_t stop;
    uint64_t pending;                // chunklets told of and not yet digested
    uint64_t next;                   // next chunklet index to digest
    uint8_t waiting;                 // the thread sleeps on the condition
    chunklets_array_t *array;        // borrowed
    chunklets_counter_t *counter;    // borrowed
    uint64_t wake;                   // B: pending count that wakes a sleeping thread
    uint64_t stride;                 // T
    uint64_t index;                  // i
    int32_t signature_type;
    std::atomic<uint64_t> *lanes;    // T slots of the pipeline; slot i mirrors `next`
    tl_thread_t *thread;
    uint32_t magic2;
};

// Starts hash thread `index` of `stride` into `*out`. `lanes` (T slots, borrowed)
// must outlive it; slot `index` is set to `index`. Failures destroy what was made,
// push "Error creating chunklets hash thread." and leave `*out` NULL.
[[nodiscard]] errstack_t *chunklets_hash_thread_create(log_t *log, chunklets_array_t *array,
                                                       chunklets_counter_t *counter, uint64_t index,
                                                       uint64_t block_count, uint64_t stride, int32_t signature_type,
                                                       std::atomic<uint64_t> *lanes, chunklets_hash_thread_t **out);
// Adds n to the pending count; wakes a sleeping thread once B are pending.
void chunklets_hash_thread_notify(chunklets_hash_thread_t *thread, uint64_t n);
// Wakes a sleeping thread (the end of a buffer: fewer than B may be pending).
void chunklets_hash_thread_nudge(chunklets_hash_thread_t *thread);
// Restarts the thread at chunklet `index` for a new buffer. Asserts "Resetting hash
// thread which has not finished working." while chunklets are pending.
void chunklets_hash_thread_reset(chunklets_hash_thread_t *thread, uint64_t index);
// Stops and joins the thread and frees it. REQUIRES nothing pending.
void chunklets_hash_thread_destroy(chunklets_hash_thread_t *thread);
// Asserts "Chunklets hash thread is NULL.", "Chunklets hash thread MAG1." and, except
// at the lowest strength 0x31EC0A15, "Chunklets hash thread MAG2.".
void chunklets_hash_thread_check(const chunklets_hash_thread_t *thread, uint32_t strength);
