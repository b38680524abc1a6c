/*
 * Cuts buffers or whole files into chunklets with a chunk parser, appends each one to an array and
 * computes its digest, using extra threads for the cutting, the hashing or both, depending on the
 * mode. Each cut passes through add_chunklet, which either notifies a hash thread or lets the
 * cutting thread digest a batch; finish_cut then pushes out what is left. The counter ties the
 * threads together: it holds the parsed and hashed counts and an idle flag, and a new parse, a
 * reset or a destroy first waits on it. Chunklets point into the input bytes, so these must stay
 * in place until the digests are done.
 */
#include "chunking/chunklets.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "base/assertion.h"
#include "chunking/chunklet_parser.h"
#include "chunking/chunklets_array.h"
#include "chunking/chunklets_counter.h"
#include "chunking/chunklets_hash_thread.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "hash/signature.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "chunklets";

namespace {

// Bytes asked of the file per read by `chunklets_parse_file` (at least the parser's
// maximum).
constexpr uint64_t kFilePiece = 1 << 20;

// The count stays 0 unless the mode is FPBH or BPBH, whatever thread count was passed to creation,
// so this also tells whether `batch` (no threads) or `lanes` and `hash_threads` were allocated.
bool has_hash_threads(const chunklets_t *chunklets) { return chunklets->hash_thread_count != 0; }

// Digests the chunklets cut but not yet hashed, in batches of min(B, 256), on the
// calling (cutting) thread. Modes 0 and 1.
void hash_pending(chunklets_t *chunklets) {
    uint32_t parsed = 0;
    uint32_t hashed = 0;
    chunklets_counter_counts(chunklets->counter, &parsed, &hashed);
    TL_ASSERT(hashed <= parsed, "Hashed count greater than parsed count.");
    // The same minimum sizes `batch` in create(), so the records filled below stay inside it. With
    // a batch size of 256 and 600 chunklets pending, the loop digests 256, 256 and then 88.
    const uint64_t batch_size = std::min(chunklets->hash_block_count, CHUNKLETS_MAX_BATCH);
    chunklets_array_read_lock(chunklets->array);
    for (uint64_t k = hashed; k < parsed;) {
        const uint64_t n = std::min<uint64_t>(parsed - k, batch_size);
        for (uint64_t j = 0; j < n; ++j)
            chunklets_array_batch_entry(chunklets->array, k + j, &chunklets->batch[j]);
        sg_digest_batch(chunklets->signature_type, chunklets->batch, n);
        // Raised only after the batch is digested, because a reader waiting in chunklets_get
        // fetches the hash as soon as the count covers its index.
        chunklets_counter_add_hashed(chunklets->counter, static_cast<uint32_t>(n));
        k += n;
    }
    chunklets_array_read_unlock(chunklets->array);
}

// Records one chunklet cut and passes it on for hashing.
void add_chunklet(chunklets_t *chunklets, const uint8_t *data, uint64_t length) {
    // The entry must be in the array before the parsed count rises, since a waiting reader or a
    // hash thread may use it as soon as it is counted.
    chunklets_array_append(chunklets->array, data, length);
    chunklets_counter_add_parsed(chunklets->counter, 1);
    const uint64_t parsed = chunklets_counter_parsed(chunklets->counter);
    // Hash threads take turns by chunklet index, which is parsed - 1: with 3 threads the seventh
    // chunklet has index 6 and goes to thread 0. Without threads the cutter itself hashes each
    // time the count reaches a multiple of the block count, so with 16 it does so after chunklets
    // 16, 32 and so on.
    if (has_hash_threads(chunklets))
        chunklets_hash_thread_notify(chunklets->hash_threads[(parsed - 1) % chunklets->hash_thread_count], 1);
    else if (parsed % chunklets->hash_block_count == 0)
        hash_pending(chunklets);
}

// The end of a cut: the rest goes to hashing.
void finish_cut(chunklets_t *chunklets) {
    // Idle is set before the remaining hashing, so it marks the end of the cutting and does not by
    // itself mean that the last digests exist. A hash thread nudged below finds the cut already
    // marked as ended.
    chunklets_counter_set_idle(chunklets->counter, true);
    if (has_hash_threads(chunklets)) {
        for (uint64_t t = 0; t < chunklets->hash_thread_count; ++t)
            chunklets_hash_thread_nudge(chunklets->hash_threads[t]);
    } else {
        hash_pending(chunklets);
    }
}

// Cuts the n bytes at `data`. `count` boundary offsets force cuts; one closer than
// `distance` to the previous cut is dropped.
void cut(chunklets_t *chunklets, const uint8_t *data, uint64_t n, const uint64_t *boundaries, uint64_t count,
         uint64_t distance) {
    TL_ASSERT(data != nullptr, "NULL input block.");
    chunklet_parser_t *parser = chunklets->parser;
    const uint64_t minimum = chunklet_parser_get_minimum(parser);
    const uint64_t maximum = chunklet_parser_get_maximum(parser);
    // Called before any cut with the full byte count of the block, so the array can prepare for
    // what the loop will append.
    chunklets_array_reserve(chunklets->array, n);
    if (boundaries == nullptr)
        count = 0;
    // A boundary at the position just cut is no boundary: with distance 0 the next one
    // must still lie beyond it, or it would ask for an empty chunklet.
    const uint64_t gap = std::max<uint64_t>(distance, 1);
    // `b` is the next boundary still to be honoured. Those too near the start of the block are
    // dropped at once: with distance 100 and boundaries 50 and 300, the first one used is 300.
    // From here on boundaries[b] lies beyond `s`, which keeps the subtraction for `e` from
    // wrapping.
    uint64_t b = 0;
    while (b < count && boundaries[b] < gap)
        ++b;

    uint64_t s = 0;
    // Another thread may raise `abandon` during the loop, hence the atomic access; relaxed order
    // is enough because the flag carries no other data. It is read between chunklets, so an
    // abandoned cut leaves only whole chunklets behind.
    while (s < n && std::atomic_ref<uint8_t>(chunklets->abandon).load(std::memory_order_relaxed) == 0) {
        const uint64_t r = n - s;
        uint64_t length;
        if (b < count) {
            const uint64_t e = boundaries[b] - s;  // the boundary lies beyond s
            // When the boundary is no farther than the minimum, the parser could not cut before
            // it, so it is not asked. With minimum 512, s = 1000 and a boundary at 1300, the
            // length is 300, shorter than the minimum. With a boundary at 3000, e is 2000: a
            // parser answer of 1500 stands, while 2400 is shortened to 2000. A boundary past the
            // end of the block gives at most r.
            if (minimum >= e) {
                length = std::min(e, r);
            } else {
                const uint64_t f = chunklet_parser_parse(parser, data + s, r);
                // Only the tail of the block may be shorter than the minimum; then the parser must
                // have taken all the remaining bytes.
                TL_ASSERT(f >= minimum || f == r, "Chunklet too short.");
                length = std::min(e, f);
            }
        } else {
            length = chunklet_parser_parse(parser, data + s, r);
        }
        TL_ASSERT(length != 0, "Chunklet length is 0.");
        TL_ASSERT(length <= r, "Chunklet length out of bounds.");
        TL_ASSERT(length <= maximum, "Chunklet too long.");
        // The cut has reached the boundary or come so close that a cut there would leave too short
        // a piece, so the boundary is used up. With distance 100, a cut ending at 1950 uses up a
        // boundary at 2000; `next` is then 2050, so 2040 is dropped too and 2060 is kept. Order is
        // checked only for boundaries handled here, not for those skipped before the loop.
        if (b < count && s + length + distance >= boundaries[b]) {
            const uint64_t g = boundaries[b];
            const uint64_t next = s + length + gap;
            uint64_t previous = g;
            ++b;
            while (b < count && boundaries[b] < next) {
                TL_ASSERT(boundaries[b] > previous, "Boundary offsets are not increasing.");
                previous = boundaries[b];
                ++b;
            }
            TL_ASSERT(b == count || boundaries[b] > previous, "Boundary offsets are not increasing.");
        }
        add_chunklet(chunklets, data + s, length);
        TL_ASSERT(s + length <= n, "Ran past end of block.");
        s += length;
    }
    // Runs for an empty or abandoned block as well; without it the idle flag would stay down and
    // later callers would wait for ever.
    finish_cut(chunklets);
}

// Body of the cutting thread. It holds the stage mutex except while waiting on the condition, and
// it tests has_work before it waits, so a job posted before the thread got going is not missed.
void background_parser(void *argument) {
    auto *chunklets = static_cast<chunklets_t *>(argument);
    chunklets_parse_data_t *stage = chunklets->parse_data;
    tl_mutex_lock(stage->mutex);
    for (;;) {
        while (stage->has_work == 0 && stage->stop == 0)
            condition_wait(stage->condition);
        if (stage->stop != 0)
            break;
        cut(chunklets, stage->data, stage->length, stage->boundaries, stage->boundary_count, stage->distance);
        // cut() has already set idle, so the next chunklets_parse may by now be trying to post a
        // job. It blocks on the mutex, which is still held here; releasing it before these lines
        // would let them wipe out the new job.
        stage->has_work = 0;
        stage->data = nullptr;
        stage->boundaries = nullptr;
    }
    tl_mutex_unlock(stage->mutex);
}

// Also takes a stage whose creation stopped halfway, hence the null tests. The thread is joined
// before the condition and mutex it uses are destroyed.
void destroy_parse_data(chunklets_parse_data_t *stage) {
    if (stage->thread != nullptr) {
        tl_mutex_lock(stage->mutex);
        // Set under the mutex so that the thread cannot test `stop`, miss the signal and then
        // sleep for good, which would hang the join.
        stage->stop = 1;
        condition_signal(stage->condition);
        tl_mutex_unlock(stage->mutex);
        tl_thread_join(stage->thread);
    }
    if (stage->condition != nullptr)
        condition_destroy(stage->condition);
    if (stage->mutex != nullptr)
        tl_mutex_destroy(stage->mutex);
    mem_free(stage);
}

errstack_t *launch_background(chunklets_t *chunklets) {
    errstack_t *error = sq_wrap_thread_launch(chunklets->log, background_parser, chunklets, "background_parser",
                                              &chunklets->parse_data->thread);
    if (error != nullptr)
        es_push(error, "Error creating chunklets parse thread.");
    return error;
}

// Whether a buffer of `length` bytes is cut on the background thread, starting it
// when this buffer is the first long enough.
bool cut_in_background(chunklets_t *chunklets, uint64_t length) {
    if (chunklets->background == 0)
        return false;
    // Once the thread runs it gets each later buffer, even a short one. With a threshold of 65536,
    // buffers of 4000 bytes are cut by the caller until one of at least 65536 arrives; after that
    // a 4000-byte buffer goes to the thread too.
    if (chunklets->parse_data->thread != nullptr)
        return true;
    if (length < chunklets->background_from)
        return false;
    // A failed late start is only a warning, as the caller can cut the buffer itself. Raising the
    // threshold to the largest value keeps later buffers from trying again.
    if (errstack_t *error = launch_background(chunklets)) {
        log_printf_optional(chunklets->log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Cutting chunklets without a background thread: %s", es_text(error, ES_STYLE_LINES));
        es_destroy(error);
        chunklets->background_from = UINT64_MAX;
        return false;
    }
    return true;
}

errstack_t *create_parse_data(chunklets_t *chunklets) {
    auto *stage = static_cast<chunklets_parse_data_t *>(mem_alloc(sizeof(chunklets_parse_data_t)));
    *stage = chunklets_parse_data_t{};
    errstack_t *error = sq_wrap_mutex_create(chunklets->log, &stage->mutex, TL_MUTEX_RANK_NONE,
                                             "Chunklets parse data mutex.");
    if (error == nullptr)
        error = sq_wrap_condition_create(chunklets->log, stage->mutex, &stage->condition);
    if (error == nullptr) {
        // Must be set before the launch, because background_parser reads the stage through
        // `chunklets` as soon as it starts. A threshold of 0 means start now, and then a failed
        // launch fails the whole creation.
        chunklets->parse_data = stage;
        if (chunklets->background != 0 && chunklets->background_from == 0)
            error = launch_background(chunklets);
    }
    if (error != nullptr) {
        // Cleared because the stage is freed here; otherwise free_pipeline would free it a second
        // time.
        chunklets->parse_data = nullptr;
        destroy_parse_data(stage);
    }
    return error;
}

// Frees whatever a (possibly partial) creation made. Threads are idle.
void free_pipeline(chunklets_t *chunklets) {
    // The order follows who uses what: the cutting thread feeds the hash threads, so it ends
    // first, and the hash threads end before the lanes, array and counter they share are freed.
    // The parser is not freed here; it still belongs to whoever created it.
    if (chunklets->parse_data != nullptr)
        destroy_parse_data(chunklets->parse_data);
    for (uint64_t t = 0; t < chunklets->hash_thread_count; ++t) {
        // Entries are null from the point where creating the hash threads failed.
        if (chunklets->hash_threads[t] != nullptr)
            chunklets_hash_thread_destroy(chunklets->hash_threads[t]);
    }
    mem_free(chunklets->hash_threads);
    if (chunklets->lanes != nullptr) {
        for (uint64_t t = 0; t < chunklets->hash_thread_count; ++t)
            chunklets->lanes[t].~atomic();
        mem_free(chunklets->lanes);
    }
    if (chunklets->array != nullptr)
        chunklets_array_destroy(chunklets->array);
    if (chunklets->counter != nullptr)
        chunklets_counter_destroy(chunklets->counter);
    mem_free(chunklets->batch);
    chunklets->magic1 = CHUNKLETS_DEAD1;
    chunklets->magic2 = CHUNKLETS_DEAD2;
    mem_free(chunklets);
}

// Waits until every chunklet cut so far has its digest (the cutter is the caller).
void settle(chunklets_t *chunklets) {
    if (has_hash_threads(chunklets)) {
        for (uint64_t t = 0; t < chunklets->hash_thread_count; ++t)
            chunklets_hash_thread_nudge(chunklets->hash_threads[t]);
        // Waiting for the last index covers the chunklets before it: after 5 cuts the wait is for
        // index 4. With nothing cut, parsed - 1 would wrap to a huge index, hence the test.
        const uint32_t parsed = chunklets_counter_parsed(chunklets->counter);
        if (parsed != 0)
            chunklets_counter_wait_hashed(chunklets->counter, parsed - 1);
    } else {
        hash_pending(chunklets);
    }
}

}  // namespace

namespace {

// Broken preconditions are assertions, while a resource that cannot be made gives an error stack,
// with `*out` left null and everything built so far freed.
errstack_t *create(log_t *log, chunklet_parser_t *parser, int32_t signature_type, uint32_t mode,
                   uint64_t hash_block_count, uint64_t hash_thread_count, uint64_t background_from,
                   chunklets_t **out) {
    *out = nullptr;
    chunklet_parser_check(parser);
    TL_ASSERT(mode <= CHUNKLETS_MODE_BPBH, "Unknown chunklets mode.");
    TL_ASSERT(sg_width_of_type(signature_type) >= CHUNKLETS_MIN_HASH_WIDTH, "Hash width too small.");
    if (mode == CHUNKLETS_MODE_FPBH)
        TL_ASSERT(hash_thread_count > 0, "No hash threads for FPBH.");
    if (mode == CHUNKLETS_MODE_BPBH)
        TL_ASSERT(hash_thread_count > 0, "No hash threads for BPBH.");
    TL_ASSERT(hash_block_count > 0, "Zero hash block count.");

    // The value-initialised object has null pointers and a zero thread count, which is what lets
    // free_pipeline run after a failure at any later step.
    auto *chunklets = static_cast<chunklets_t *>(mem_alloc(sizeof(chunklets_t)));
    *chunklets = chunklets_t{};
    chunklets->magic1 = CHUNKLETS_MAGIC1;
    chunklets->parser = parser;
    chunklets->signature_type = signature_type;
    chunklets->background = (mode == CHUNKLETS_MODE_BACKGROUND || mode == CHUNKLETS_MODE_BPBH) ? 1 : 0;
    chunklets->hash_block_count = hash_block_count;
    chunklets->mode = mode;
    chunklets->log = log;
    chunklets->background_from = background_from;
    chunklets->magic2 = CHUNKLETS_MAGIC2;

    errstack_t *error = chunklets_array_create(log, sg_width_of_type(signature_type),
                                               chunklet_parser_get_expected(parser), &chunklets->array);
    if (error == nullptr)
        error = chunklets_counter_create(log, &chunklets->counter);
    if (error == nullptr && (mode == CHUNKLETS_MODE_FPBH || mode == CHUNKLETS_MODE_BPBH)) {
        const uint64_t count = hash_thread_count;
        chunklets->hash_threads =
            static_cast<chunklets_hash_thread_t **>(mem_alloc(count * sizeof(chunklets_hash_thread_t *)));
        chunklets->lanes = static_cast<std::atomic<uint64_t> *>(mem_alloc(count * sizeof(std::atomic<uint64_t>)));
        // Each slot is filled before the first thread starts, since every hash thread receives the
        // whole `lanes` array. Lane t begins at t, the index of the first chunklet that
        // add_chunklet hands to thread t. The null pointers let free_pipeline walk the full count
        // when a later thread fails to start.
        for (uint64_t t = 0; t < count; ++t) {
            chunklets->hash_threads[t] = nullptr;
            new (&chunklets->lanes[t]) std::atomic<uint64_t>(t);
        }
        chunklets->hash_thread_count = count;
        for (uint64_t t = 0; t < count && error == nullptr; ++t)
            error = chunklets_hash_thread_create(log, chunklets->array, chunklets->counter, t, hash_block_count,
                                                 count, signature_type, chunklets->lanes,
                                                 &chunklets->hash_threads[t]);
    } else if (error == nullptr) {
        chunklets->batch = static_cast<sg_batch_record *>(
            mem_alloc(std::min(hash_block_count, CHUNKLETS_MAX_BATCH) * sizeof(sg_batch_record)));
    }
    // Comes last because it may start the cutting thread, which uses the array, the counter and
    // the hash threads or batch made above.
    if (error == nullptr)
        error = create_parse_data(chunklets);
    if (error != nullptr) {
        free_pipeline(chunklets);
        return error;
    }
    *out = chunklets;
    return nullptr;
}

}  // namespace

errstack_t *chunklets_create(log_t *log, chunklet_parser_t *parser, int32_t signature_type, uint32_t mode,
                             uint64_t hash_block_count, uint64_t hash_thread_count, chunklets_t **out) {
    // The 0 makes a mode with background cutting start its thread during creation instead of at
    // the first long buffer.
    return create(log, parser, signature_type, mode, hash_block_count, hash_thread_count, 0, out);
}

errstack_t *chunklets_create_background_from(log_t *log, chunklet_parser_t *parser, int32_t signature_type,
                                             uint64_t hash_block_count, uint64_t from, chunklets_t **out) {
    TL_ASSERT(from > 0, "A deferred background thread needs a buffer length.");
    // The thread count of 1 has no effect, because this mode creates no hash threads; digests are
    // made by whichever thread does the cutting.
    return create(log, parser, signature_type, CHUNKLETS_MODE_BACKGROUND, hash_block_count, 1, from, out);
}

void chunklets_destroy(chunklets_t *chunklets) {
    chunklets_check(chunklets, TL_CHECK_MEDIUM);
    // A running cut is waited for, not stopped. A caller that does not need the result can call
    // chunklets_abandon first to end it sooner.
    chunklets_counter_wait_idle(chunklets->counter, true);
    free_pipeline(chunklets);
}

// Each strength adds to the one before: light tests the magic words, medium also the pointers to
// the parts, full also the parts themselves. The calls that start or end work use medium, which
// costs only a few comparisons.
void chunklets_check(const chunklets_t *chunklets, uint32_t strength) {
    if (strength != TL_CHECK_LIGHT && strength != TL_CHECK_MEDIUM && strength != TL_CHECK_FULL) {
        TL_FAIL("Invalid check strength.");
        return;
    }
    if (chunklets == nullptr) {
        TL_FAIL("Chunklets is NULL.");
        return;
    }
    TL_ASSERT(chunklets->magic1 == CHUNKLETS_MAGIC1, "Chunklets MAG1.");
    TL_ASSERT(chunklets->magic2 == CHUNKLETS_MAGIC2, "Chunklets MAG2.");
    if (strength == TL_CHECK_LIGHT)
        return;
    TL_ASSERT(chunklets->array != nullptr, "Chunklets array is NULL.");
    TL_ASSERT(chunklets->counter != nullptr, "Chunklets counter is NULL.");
    TL_ASSERT(chunklets->parse_data != nullptr, "Chunklets parse data is NULL");
    if (strength == TL_CHECK_MEDIUM)
        return;
    chunklets_array_check(chunklets->array);
    chunklets_counter_check(chunklets->counter);
    chunklet_parser_check(chunklets->parser);
    for (uint64_t t = 0; t < chunklets->hash_thread_count; ++t)
        chunklets_hash_thread_check(chunklets->hash_threads[t], strength);
}

void chunklets_reset(chunklets_t *chunklets) {
    chunklets_check(chunklets, TL_CHECK_MEDIUM);
    chunklets_counter_wait_idle(chunklets->counter, true);
    // Hash threads first: each reports its progress under its own mutex, so once all
    // are reset no late report can reach the fresh counter.
    for (uint64_t t = 0; t < chunklets->hash_thread_count; ++t)
        chunklets_hash_thread_reset(chunklets->hash_threads[t], t);
    chunklets_counter_reset(chunklets->counter);
    // Cleared last, when neither the hash threads nor the counter refer to its entries any more.
    // The next chunklet then has index 0 again.
    chunklets_array_clear(chunklets->array);
}

void chunklets_abandon(chunklets_t *chunklets) {
    chunklets_check(chunklets, TL_CHECK_MEDIUM);
    // Raised before the reset, whose wait for idle would otherwise last until the whole buffer is
    // cut. The chunklets already cut are discarded by that reset.
    std::atomic_ref<uint8_t>(chunklets->abandon).store(1, std::memory_order_relaxed);
    chunklets_reset(chunklets);
    // The cut has ended: no cutting thread reads the flag until the next parse.
    std::atomic_ref<uint8_t>(chunklets->abandon).store(0, std::memory_order_relaxed);
}

// Chunklets are appended to those of earlier calls, so indexes run on until a reset. When the
// background thread cuts, this returns at once, and both `data` and `boundaries` must stay valid
// because the stage keeps only the pointers.
void chunklets_parse(chunklets_t *chunklets, const void *data, uint64_t length, const uint64_t *boundaries,
                     uint64_t boundary_count, uint64_t distance) {
    chunklets_check(chunklets, TL_CHECK_MEDIUM);
    TL_ASSERT(data != nullptr, "NULL input block.");
    chunklets_counter_wait_idle(chunklets->counter, true);
    // The caller lowers the flag itself, before the job is posted. If the background thread did
    // it, a reader asking straight after this call could still see the old idle state and take the
    // cut as finished.
    chunklets_counter_set_idle(chunklets->counter, false);
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (!cut_in_background(chunklets, length)) {
        cut(chunklets, bytes, length, boundaries, boundary_count, distance);
        return;
    }
    chunklets_parse_data_t *stage = chunklets->parse_data;
    tl_mutex_lock(stage->mutex);
    stage->data = bytes;
    stage->length = length;
    stage->boundaries = boundaries;
    stage->boundary_count = boundary_count;
    stage->distance = distance;
    stage->has_work = 1;
    condition_signal(stage->condition);
    tl_mutex_unlock(stage->mutex);
}

bool chunklets_wait_parsed(chunklets_t *chunklets, uint64_t i) {
    return chunklets_counter_wait_parsed(chunklets->counter, i);
}

bool chunklets_ready(chunklets_t *chunklets, uint64_t i, bool with_next) {
    return chunklets_counter_ready(chunklets->counter, i, with_next);
}

void chunklets_get(chunklets_t *chunklets, uint64_t i, uint64_t *length, uint8_t *hash) {
    // Waiting for the hash of a chunklet that will never be cut would never end.
    if (!chunklets_counter_wait_parsed(chunklets->counter, i)) {
        TL_FAIL("Chunklet index out of range.");
        *length = 0;
        return;
    }
    // A caller that passes no hash buffer gets the length as soon as the chunklet is cut, without
    // waiting for its digest.
    if (hash != nullptr)
        chunklets_counter_wait_hashed(chunklets->counter, i);
    chunklets_array_get(chunklets->array, i, length, hash);
}

void chunklets_finish(chunklets_t *chunklets) {
    chunklets_check(chunklets, TL_CHECK_MEDIUM);
    chunklets_counter_wait_idle(chunklets->counter, true);
}

uint64_t chunklets_count(chunklets_t *chunklets) {
    chunklets_check(chunklets, TL_CHECK_MEDIUM);
    // The total is final only once the cutting has ended; it covers all parse calls since the last
    // reset.
    chunklets_counter_wait_idle(chunklets->counter, false);
    return chunklets_counter_parsed(chunklets->counter);
}

// Cutting runs on the calling thread in every mode, though hash threads are used when there are
// any. Chunklets cut before a read error stay recorded, and the error is returned.
errstack_t *chunklets_parse_file(chunklets_t *chunklets, const char *path) {
    chunklets_check(chunklets, TL_CHECK_MEDIUM);
    chunklets_counter_wait_idle(chunklets->counter, true);
    file_t *file = nullptr;
    errstack_t *error = file_open(&file, path, FILE_RDONLY | FILE_BINARY);
    if (error != nullptr)
        return error;

    chunklet_parser_t *parser = chunklets->parser;
    const uint64_t minimum = chunklet_parser_get_minimum(parser);
    const uint64_t maximum = chunklet_parser_get_maximum(parser);
    // With a maximum of 8192 the piece is 1048576 bytes and the buffer 1056768. The bound below is
    // needed because file_read takes a 32-bit count.
    const uint64_t piece = std::max(kFilePiece, maximum);
    TL_ASSERT(piece <= UINT32_MAX, "Chunklet too long.");
    // Fewer than `maximum` unparsed bytes are kept before each read, so a read of one
    // piece always fits.
    auto *buffer = static_cast<uint8_t *>(mem_alloc(maximum + piece));
    uint64_t start = 0;  // first unparsed byte
    uint64_t end = 0;    // bytes held
    bool at_end = false;
    bool busy = false;
    for (;;) {
        // The parser must see at least `maximum` bytes unless the file has ended; with fewer it
        // could take the edge of a read for the end of the data, and cuts would depend on how the
        // reads fell. The loop also makes up for short reads.
        while (!at_end && end - start < maximum) {
            if (start != 0) {
                // The chunklets cut so far point into the bytes about to move.
                settle(chunklets);
                memmove(buffer, buffer + start, end - start);
                end -= start;
                start = 0;
            }
            uint32_t count = 0;
            error = file_read(file, buffer + end, static_cast<uint32_t>(piece), &count);
            if (error != nullptr)
                break;
            if (count == 0) {
                at_end = true;
                break;
            }
            end += count;
            chunklets_array_reserve(chunklets->array, count);
            // Lowered only once bytes have arrived, so an empty file, or an error on the first
            // read, leaves the counter idle. `busy` records this, and finish_cut then runs only
            // when there is a cut to end.
            chunklets_counter_set_idle(chunklets->counter, false);
            busy = true;
        }
        // After the fill loop nothing is left only when the file has ended and its last byte has
        // been cut.
        if (error != nullptr || start == end)
            break;
        const uint64_t rest = end - start;
        const uint64_t length = chunklet_parser_parse(parser, buffer + start, rest);
        TL_ASSERT(length != 0, "chunklet_length==0.");
        TL_ASSERT(length >= minimum || length == rest, "Chunklet too short.");
        TL_ASSERT(length <= rest, "Chunklet base.");
        TL_ASSERT(length <= maximum, "Chunklet too long.");
        add_chunklet(chunklets, buffer + start, length);
        start += length;
    }
    if (busy) {
        finish_cut(chunklets);
        // The digests are made from bytes in `buffer`, so they must be complete before it is
        // freed.
        settle(chunklets);
    }
    mem_free(buffer);
    // The file is closed on both paths, and a read error takes precedence over an error from
    // closing.
    return es_keep_first(error, file_close(file));
}
