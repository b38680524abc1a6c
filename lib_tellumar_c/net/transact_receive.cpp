/*
 * Reads numbered parcels from a connection, checks, deciphers and decompresses them, and queues
 * their data on channels from which readers copy bytes. transact_receive_parcel does this on the
 * reader's own call, or on a background thread that readers wait for. The parcel manager lends the
 * buffers, charges their capacity against a memory limit and keeps spares. Its lock guards the
 * spare lists, the count of queued buffers and the end-of-transaction flag; code needing a
 * channel's lock too takes the manager's first. After a parcel flagged EOT, transact_receive_next
 * must run before parcels of the next transaction are accepted.
 */
#include "net/transact_receive.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "compress/compress.h"
#include "compress/compress_header.h"
#include "containers/tl_queue.h"
#include "crypto/encrypt.h"
#include "engine/sq_wrapper.h"
#include "hash/signature.h"
#include "memory/mem_thin.h"
#include "net/clientsv.h"
#include "net/transact_send.h"
#include "text/misc.h"
#include "threads/condition.h"
#include "threads/mutex_variable.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "transact_receive";

namespace {

constexpr const char *CHANNEL_MUTEX_NAME = "transact receive channel mutex";
constexpr const char *MANAGER_MUTEX_NAME = "transact receive parcel lock";
constexpr const char *BLOCKING_NAME = "parcel manager data blocked mutex";
constexpr const char *MEMORY_NAME = "parcel manager memory allocated variable";
constexpr const char *EOT_VARIABLE_NAME = "transact receive eot variable";
constexpr const char *THREAD_LOCK_NAME = "transact_rx";
// How long a blocked reader sleeps before it looks at the thread's state again.
constexpr uint64_t READER_SLICE_MS = 1000;
// Bounds each read inside a parcel, so a stop request is noticed within about a second even when
// the peer falls silent halfway.
constexpr uint64_t THREAD_READ_SLICE_US = 1000000;
// Between parcels the thread comes back to its stop flag at least every 10 ms while the connection
// is quiet.
constexpr uint64_t THREAD_POLL_US = 10000;
// An unlimited transact_receive_wait_input without a thread wakes this often to see whether the
// program is terminating.
constexpr int64_t WAIT_INPUT_SLICE_US = 1000000;

// The most significant byte comes first: 00 00 01 02 gives 258. The shifted bytes are widened to
// unsigned beforehand, since a byte of 0x80 or more shifted by 24 does not fit in a signed int.
uint32_t get_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Both bytes are promoted to int, so the result is at most 65535 and the cast loses nothing: 12 34
// in hex gives 0x1234.
uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// False (after the assertion, when its handler returns) for a channel of 32 or more.
bool channel_ok(uint32_t channel) {
    TL_ASSERT(channel < TRANSACT_RECEIVE_CHANNELS, "Channel out of range!");
    return channel < TRANSACT_RECEIVE_CHANNELS;
}

// ---- Channels ------------------------------------------------------------------------

void channel_init(transact_receive_channel_t *channel, uint32_t number) {
    // The two marks are set first and last and bracket the fields, so channel_check can notice a
    // channel that is not set up, is already finished or was overwritten at either end.
    channel->magic1 = TRANSACT_RECEIVE_CHANNEL_MAGIC1;
    channel->channel = number;
    // The queue holds pointers; the buffers themselves come from the manager and belong to the
    // channel while queued.
    channel->queue = tl_queue_create(sizeof(parcel_buffer_t *));
    channel->eoc = false;
    tl_mutex_init(&channel->lock, CHANNEL_MUTEX_NAME, TL_MUTEX_RANK_NONE);
    channel->current = nullptr;
    channel->offset = 0;
    channel->woken = false;
    // The condition is tied to the channel's lock, so the lock has to be initialised before it.
    channel->signal = condition_create(&channel->lock);
    channel->waiting = 0;
    channel->magic2 = TRANSACT_RECEIVE_CHANNEL_MAGIC2;
}

void channel_check(const transact_receive_channel_t *channel) {
    TL_ASSERT(channel != nullptr, "Channel is NULL.");
    TL_ASSERT(channel->magic1 == TRANSACT_RECEIVE_CHANNEL_MAGIC1, "Channel MAG1.");
    TL_ASSERT(channel->magic2 == TRANSACT_RECEIVE_CHANNEL_MAGIC2, "Channel MAG2.");
}

// Frees every buffer the channel still holds (the manager is going away).
void channel_fini(transact_receive_channel_t *channel) {
    channel_check(channel);
    // Marked dead before anything is freed, so a second call on the same channel fails
    // channel_check.
    channel->magic1 = TRANSACT_RECEIVE_CHANNEL_DEAD1;
    // A partly read buffer has left the queue already and would be missed by the loop below.
    if (channel->current != nullptr)
        mem_free(channel->current);
    while (tl_queue_length(channel->queue) > 0) {
        parcel_buffer_t *buffer = nullptr;
        tl_queue_pop(channel->queue, &buffer);
        mem_free(buffer);
    }
    tl_queue_destroy(channel->queue);
    condition_destroy(channel->signal);
    tl_mutex_deinit(&channel->lock);
    channel->magic2 = TRANSACT_RECEIVE_CHANNEL_DEAD2;
}

// Under the manager's lock.
void update_blocking(parcel_manager_t *manager) {
    uint64_t state = mutex_variable_get(manager->blocking);
    // Failure is final: a reader that releases buffers after the thread has failed must not turn
    // the state back to READY or EMPTY, since later waits would then block on a thread that is
    // gone.
    if (state == PARCEL_STATE_FAILED)
        return;
    // Reads as (held > 0 || eot) ? READY : EMPTY. An EOT counts as ready even without data, so
    // that a waiting reader wakes up and learns of it.
    uint64_t next = manager->held > 0 || manager->eot ? PARCEL_STATE_READY : PARCEL_STATE_EMPTY;
    if (next != state)
        mutex_variable_set(manager->blocking, next);
}

// Copies (or skips, for a NULL buffer) up to n waiting bytes of one channel.
uint64_t channel_take(parcel_manager_t *manager, uint32_t number, uint8_t *buffer, uint64_t n, bool discard) {
    transact_receive_channel_t *channel = &manager->channels[number];
    uint64_t done = 0;
    while (done < n) {
        // current and offset are used outside the channel's lock, so a channel may have just one
        // reader at a time. The lock protects the queue and the waiting count, which the receiving
        // side changes as well.
        if (channel->current == nullptr) {
            tl_mutex_lock(&channel->lock);
            if (tl_queue_length(channel->queue) == 0) {
                uint64_t waiting = channel->waiting;
                tl_mutex_unlock(&channel->lock);
                // waiting covers the queued buffers and the unread part of current. With the queue
                // empty and no current buffer it must be 0; anything else means the counting has
                // gone wrong.
                TL_ASSERT(waiting == 0, discard ? "Discard data still on channel." : "Retrieve data still on channel.");
                break;
            }
            tl_queue_pop(channel->queue, &channel->current);
            channel->offset = 0;
            tl_mutex_unlock(&channel->lock);
        }
        parcel_buffer_t *current = channel->current;
        // With 60 of 100 bytes already read and 70 wanted, the first round takes 40 and finishes
        // the buffer, and the next round takes up to 30 from the following one.
        uint64_t take = std::min(current->length - channel->offset, n - done);
        if (buffer != nullptr)
            std::memcpy(buffer + done, parcel_buffer_data(current) + channel->offset, take);
        tl_mutex_lock(&channel->lock);
        channel->waiting -= take;
        tl_mutex_unlock(&channel->lock);
        channel->offset += take;
        done += take;
        if (channel->offset == current->length) {
            // Forgotten before the release, since the manager may free the buffer or hand it out
            // again at once. The channel's lock is not held here: release takes the manager's
            // lock, and parcel_manager_add takes the two in the opposite order, so holding it
            // could deadlock.
            channel->current = nullptr;
            channel->offset = 0;
            parcel_manager_release(manager, current, true);
        }
    }
    return done;
}

// The value is a snapshot. With a receive thread it may have grown by the time the caller uses it;
// it shrinks only through the channel's own reader.
uint64_t channel_waiting(transact_receive_channel_t *channel) {
    tl_mutex_lock(&channel->lock);
    uint64_t waiting = channel->waiting;
    tl_mutex_unlock(&channel->lock);
    return waiting;
}

// Discards everything waiting on the channel and forgets its EOC.
void channel_reset(parcel_manager_t *manager, uint32_t number) {
    transact_receive_channel_t *channel = &manager->channels[number];
    channel_take(manager, number, nullptr, UINT64_MAX, true);
    tl_mutex_lock(&channel->lock);
    // Until this is cleared, parcel_manager_add refuses further data for the channel. Clearing
    // woken drops a wake-up meant for the wait that is now over.
    channel->eoc = false;
    channel->woken = false;
    tl_mutex_unlock(&channel->lock);
}

// ---- Receive thread ----------------------------------------------------------------

bool stop_requested(transact_receive_thread_t *state) {
    // The flag is set by the stopping thread and read by the receive thread without a lock, hence
    // the atomic access on a plain field.
    return std::atomic_ref<bool>(state->stop).load(std::memory_order_acquire);
}

// A quick test without the lock. The count is set to 1 after the error pointer has been stored, so
// a non-zero count means there is an error to fetch.
bool thread_has_error(transact_receive_thread_t *state) {
    return std::atomic_ref<uint64_t>(state->error_count).load() != 0;
}

// A copy of the thread's error, or NULL.
errstack_t *thread_error(transact_receive_thread_t *state) {
    if (state == nullptr || !thread_has_error(state))
        return nullptr;
    tl_mutex_lock(state->lock);
    // The original stays with the thread state until thread_free, so each caller gets its own copy
    // to destroy and repeated calls report the same failure.
    errstack_t *copy = state->error != nullptr ? es_copy(state->error) : nullptr;
    tl_mutex_unlock(state->lock);
    return copy;
}

// Reads exactly n bytes for the thread, in one-second slices while it is not stopped.
errstack_t *thread_read(transact_receive_thread_t *state, uint8_t *buffer, uint64_t n) {
    cs_t *connection = state->receiver->connection;
    uint64_t done = 0;
    while (done < n) {
        // A stop in the middle of a parcel is returned as an error, because the stream cannot be
        // taken up again from an unknown place within a parcel.
        if (stop_requested(state))
            return es_create(-1, "Receive thread stopped.");
        int64_t count = 0;
        int result = cs_read_timeout(connection, buffer + done, static_cast<int64_t>(n - done),
                                     THREAD_READ_SLICE_US, &count);
        // Bytes that came in before a timeout or failure are counted, so the next slice goes on
        // behind them.
        if (count > 0)
            done += static_cast<uint64_t>(count);
        if (result == 0)
            break;
        // -2 is handled as a slice that ran out: the loop goes round and looks at the stop flag
        // again. Zero ends the read as complete, and other results are failures.
        if (result == -2)
            continue;
        errstack_t *error = cs_get_read_error(connection);
        return error != nullptr ? error : es_create(TL_ERROR_NETWORK, "Socket has been closed at remote.");
    }
    return nullptr;
}

void wake_every_channel(parcel_manager_t *manager) {
    for (auto &channel : manager->channels) {
        tl_mutex_lock(&channel.lock);
        // The flag is set under the lock together with the broadcast, so a reader that has tested
        // its condition but not yet gone to sleep cannot miss the wake-up.
        channel.woken = true;
        condition_broadcast(channel.signal);
        tl_mutex_unlock(&channel.lock);
    }
}

// Body of the background thread. It takes parcels until it is stopped or one fails; the first
// failure ends it, is kept in the state for readers to copy, and wakes them all.
void receive_thread_main(void *argument) {
    auto *state = static_cast<transact_receive_thread_t *>(argument);
    transact_receive_t *receiver = state->receiver;
    // A thread started while an EOT is pending waits here until the count falls below 2.
    mutex_variable_wait_below(state->eot, 2);
    errstack_t *error = nullptr;
    while (!stop_requested(state) && error == nullptr) {
        int ready = cs_wait_readable(receiver->connection, THREAD_POLL_US);
        if (ready < 0) {
            error = cs_get_read_error(receiver->connection);
            // Without an error object the loop would go on and the failure would go unreported, so
            // a substitute is made if the assertion handler returns.
            TL_ASSERT(error != nullptr, "Client server read error not set.");
            if (error == nullptr)
                error = es_create(TL_ERROR_NETWORK, "Client server read error not set.");
        } else if (ready > 0) {
            uint32_t transaction = 0;
            bool eot = false;
            error = transact_receive_parcel(receiver, state, &transaction, &eot);
            if (error == nullptr && eot)
                mutex_variable_wait_below(state->eot, 2);  // until the transaction is finished
        }
    }
    if (error != nullptr) {
        tl_mutex_lock(state->lock);
        // The state takes ownership of the error. It is stored before the count is raised, because
        // thread_has_error tests the count without the lock.
        state->error = error;
        std::atomic_ref<uint64_t>(state->error_count).store(1);
        tl_mutex_unlock(state->lock);
        parcel_manager_t *manager = receiver->manager;
        tl_mutex_lock(&manager->lock);
        // Set under the manager's lock because update_blocking reads the state and then writes it;
        // in between, FAILED could be overwritten with READY.
        mutex_variable_set(manager->blocking, PARCEL_STATE_FAILED);
        tl_mutex_unlock(&manager->lock);
        wake_every_channel(manager);
    }
    // Also reached on a plain stop without an error. Readers in a condition wait test this flag,
    // so they are woken once more after it is set.
    state->finished = true;
    wake_every_channel(receiver->manager);
}

// Also serves a state whose setup failed halfway, hence the tests for NULL. A launched thread must
// have been joined first, as it uses the state up to its end.
void thread_free(transact_receive_thread_t *state) {
    if (state->eot != nullptr)
        mutex_variable_destroy(state->eot);
    if (state->error != nullptr)
        es_destroy(state->error);
    tl_mutex_destroy(state->lock);
    state->magic2 = TRANSACT_RECEIVE_THREAD_DEAD2;
    mem_free(state);
}

errstack_t *start_thread(transact_receive_t *receiver) {
    auto *state = static_cast<transact_receive_thread_t *>(mem_alloc(sizeof(transact_receive_thread_t)));
    *state = {};
    state->magic1 = TRANSACT_RECEIVE_THREAD_MAGIC1;
    state->magic2 = TRANSACT_RECEIVE_THREAD_MAGIC2;
    state->receiver = receiver;
    state->lock = tl_mutex_create(THREAD_LOCK_NAME, false, TL_MUTEX_RANK_NONE);
    // The count paces the thread, which runs while it is below 2. Normally it starts at 1, an EOT
    // raises it to 2 and pauses the thread, and transact_receive_next brings it back to 1.
    // Starting at 2 covers an EOT received before the thread existed.
    state->eot = mutex_variable_create(receiver->manager->eot ? 2 : 1, EOT_VARIABLE_NAME);
    if (state->eot == nullptr) {
        thread_free(state);
        return es_create(TL_ERROR_OUT_OF_RESOURCES, "Error creating mutex variable.");
    }
    errstack_t *error = sq_wrap_thread_launch(nullptr, receive_thread_main, state, "trans_receive", &state->thread);
    if (error == nullptr && state->thread == nullptr)
        error = es_create(-1, "Receive thread creation error.");
    if (error != nullptr) {
        thread_free(state);
        return error;
    }
    tl_thread_set_priority(state->thread, 1);
    // Set after the launch, when the thread may already be running; the thread works from the
    // state passed to it and does not read this field.
    receiver->thread = state;
    return nullptr;
}

// Stops, joins and frees the thread. The caller owns the returned error, which is NULL if the
// thread had not failed.
errstack_t *stop_thread(transact_receive_t *receiver) {
    transact_receive_thread_t *state = receiver->thread;
    TL_ASSERT(state->magic1 == TRANSACT_RECEIVE_THREAD_MAGIC1 && state->magic2 == TRANSACT_RECEIVE_THREAD_MAGIC2,
              "Receive thread state magic.");
    if (!thread_has_error(state)) {
        // The flag has to be set before the count is lowered: a thread released first could find
        // no stop request and start on another parcel.
        std::atomic_ref<bool>(state->stop).store(true, std::memory_order_release);
        if (mutex_variable_get(state->eot) > 0)
            mutex_variable_decrement(state->eot);  // releases a thread paused after an EOT
    }
    tl_thread_join(state->thread);
    // Fetched after the join, so a failure in the thread's last parcel is included, as is the
    // error from a read cut short by the stop.
    errstack_t *error = thread_error(state);
    tl_mutex_lock(state->lock);
    state->magic1 = TRANSACT_RECEIVE_THREAD_DEAD1;
    tl_mutex_unlock(state->lock);
    thread_free(state);
    receiver->thread = nullptr;
    return error;
}

// A short read: the connection's recorded error, or `text`.
errstack_t *short_read(cs_t *connection, const char *text) {
    errstack_t *error = cs_get_read_error(connection);
    return error != nullptr ? error : es_create(TL_ERROR_NETWORK, "%s", text);
}

// Picks the way to read by caller: the thread reads in slices so that it can be stopped, while a
// direct caller makes a single cs_read and treats any other count than n as a failure. short_text
// is used only for the latter.
errstack_t *read_exact(transact_receive_t *receiver, transact_receive_thread_t *thread, uint8_t *buffer,
                       uint64_t n, const char *short_text) {
    if (thread != nullptr) {
        errstack_t *error = thread_read(thread, buffer, n);
        if (error != nullptr)
            return error;
        return nullptr;
    }
    int64_t count = cs_read(receiver->connection, buffer, static_cast<int64_t>(n));
    if (count != static_cast<int64_t>(n))
        return short_read(receiver->connection, short_text);
    return nullptr;
}

errstack_t *decipher(transact_receive_t *receiver, const uint8_t *input, uint8_t *output, uint64_t n) {
    uwide produced = 0;
    if (!encrypt_process(receiver->cipher, input, n, output, n, &produced))
        return es_create(TL_ERROR_NETWORK, "Inbound parcel could not be deciphered.");
    // Input and output have the same length here, so n must be made up of whole cipher blocks; the
    // header prefix and the parcel padding see to that.
    TL_ASSERT(produced == n, "Decrypted wrong number of bytes.");
    return nullptr;
}

}  // namespace

// ---- Parcel manager ----------------------------------------------------------------

void parcel_manager_check(const parcel_manager_t *manager) {
    TL_ASSERT(manager != nullptr, "Parcel manager is NULL.");
    TL_ASSERT(manager->magic1 == PARCEL_MANAGER_MAGIC1, "Parcel manager MAG1.");
    TL_ASSERT(manager->magic2 == PARCEL_MANAGER_MAGIC2, "Parcel manager MAG2.");
}

errstack_t *parcel_manager_create(parcel_manager_t **out) {
    *out = nullptr;
    auto *manager = static_cast<parcel_manager_t *>(mem_alloc(sizeof(parcel_manager_t)));
    manager->magic1 = PARCEL_MANAGER_MAGIC1;
    manager->transaction = 1;
    tl_mutex_init(&manager->lock, MANAGER_MUTEX_NAME, TL_MUTEX_RANK_NONE);
    manager->spares = tl_queue_create(sizeof(parcel_buffer_t *));
    std::fill(std::begin(manager->large_spares), std::end(manager->large_spares), nullptr);
    manager->large_spare_count = 0;
    for (uint32_t i = 0; i < TRANSACT_RECEIVE_CHANNELS; ++i)
        channel_init(&manager->channels[i], i);
    manager->held = 0;
    manager->blocking = mutex_variable_create(PARCEL_STATE_EMPTY, BLOCKING_NAME);
    manager->memory = mutex_variable_create(0, MEMORY_NAME);
    manager->limit = PARCEL_DEFAULT_LIMIT;
    manager->eot = false;
    // The second mark is set before the check below, since parcel_manager_destroy tests both marks
    // and must also accept a manager without its variables.
    manager->magic2 = PARCEL_MANAGER_MAGIC2;
    if (manager->blocking == nullptr || manager->memory == nullptr) {
        parcel_manager_destroy(manager);
        return es_create(TL_ERROR_OUT_OF_RESOURCES, "Error creating mutex variable.");
    }
    *out = manager;
    return nullptr;
}

// No other thread may still use the manager. Buffers left in channels or among the spares are
// freed directly, without adjusting the memory count, which is destroyed as well.
void parcel_manager_destroy(parcel_manager_t *manager) {
    parcel_manager_check(manager);
    manager->magic1 = PARCEL_MANAGER_DEAD1;
    for (auto &channel : manager->channels)
        channel_fini(&channel);
    while (tl_queue_length(manager->spares) > 0) {
        parcel_buffer_t *buffer = nullptr;
        tl_queue_pop(manager->spares, &buffer);
        mem_free(buffer);
    }
    tl_queue_destroy(manager->spares);
    for (uint32_t i = 0; i < manager->large_spare_count; ++i)
        mem_free(manager->large_spares[i]);
    if (manager->blocking != nullptr)
        mutex_variable_destroy(manager->blocking);
    if (manager->memory != nullptr)
        mutex_variable_destroy(manager->memory);
    tl_mutex_deinit(&manager->lock);
    manager->magic2 = PARCEL_MANAGER_DEAD2;
    mem_free(manager);
}

// Counts the full capacity of the buffers lent out or queued; spares are not included.
uint64_t parcel_manager_memory_in_use(parcel_manager_t *manager) {
    parcel_manager_check(manager);
    return mutex_variable_get(manager->memory);
}

uint64_t parcel_manager_spare_bytes(parcel_manager_t *manager) {
    parcel_manager_check(manager);
    tl_mutex_lock(&manager->lock);
    // Standard spares all have the same capacity, so their number is enough; large ones differ and
    // are added up one by one.
    uint64_t bytes = tl_queue_length(manager->spares) * PARCEL_BUFFER_STANDARD;
    for (uint32_t i = 0; i < manager->large_spare_count; ++i)
        bytes += manager->large_spares[i]->capacity;
    tl_mutex_unlock(&manager->lock);
    return bytes;
}

namespace {

// The smallest large spare of at least `size` bytes, taken off the list; NULL for none.
// Under the manager's lock.
parcel_buffer_t *take_large_spare(parcel_manager_t *manager, uint64_t size) {
    // An index equal to the count stands for nothing found yet.
    uint32_t best = manager->large_spare_count;
    for (uint32_t i = 0; i < manager->large_spare_count; ++i) {
        const uint64_t capacity = manager->large_spares[i]->capacity;
        if (capacity >= size && (best == manager->large_spare_count || capacity < manager->large_spares[best]->capacity))
            best = i;
    }
    if (best == manager->large_spare_count)
        return nullptr;
    parcel_buffer_t *buffer = manager->large_spares[best];
    // The last entry fills the gap, so the list stays dense but loses its order. With capacities
    // 200 and 300 and a size of 150, index 0 is taken, the count drops to 1 and the 300 moves to
    // slot 0.
    manager->large_spares[best] = manager->large_spares[--manager->large_spare_count];
    return buffer;
}

// Keeps a released large buffer when there is room, or in place of a smaller spare (so
// the kept ones grow to the sizes that come); frees what is not kept. Under the lock.
void keep_large_spare(parcel_manager_t *manager, parcel_buffer_t *buffer) {
    // Very large buffers go back to the allocator, so that one unusual parcel does not tie up its
    // memory for good.
    if (buffer->capacity > PARCEL_LARGE_SPARE_CAPACITY) {
        mem_free(buffer);
        return;
    }
    if (manager->large_spare_count < PARCEL_LARGE_SPARE_MAX) {
        manager->large_spares[manager->large_spare_count++] = buffer;
        return;
    }
    // The list is full here, so each slot searched holds a buffer.
    parcel_buffer_t **smallest = std::min_element(
        std::begin(manager->large_spares), std::end(manager->large_spares),
        [](const parcel_buffer_t *a, const parcel_buffer_t *b) { return a->capacity < b->capacity; });
    // After the swap, buffer names the smaller spare that was pushed out, and that one is freed.
    // On equal capacity the newcomer is freed instead.
    if ((*smallest)->capacity < buffer->capacity)
        std::swap(*smallest, buffer);
    mem_free(buffer);
}

}  // namespace

// Lends a buffer with room for n data bytes; the caller returns it with parcel_manager_release or
// passes it on with parcel_manager_add. With wait it sleeps until memory is released, otherwise a
// full manager gives an error at once.
errstack_t *parcel_manager_allocate(parcel_manager_t *manager, uint64_t n, bool wait, parcel_buffer_t **out) {
    parcel_manager_check(manager);
    *out = nullptr;
    // Small requests are rounded up to the standard size so that their buffers are
    // interchangeable. Anything above it takes the large path.
    uint64_t size = std::max(n + PARCEL_BUFFER_OVERHEAD, PARCEL_BUFFER_STANDARD);
    // A request as big as the limit could never fit, and limit - size would wrap around for a
    // bigger one, so it skips the wait and fails below.
    if (wait && size < manager->limit) {
        while (!mutex_variable_wait_below_timeout(manager->memory, static_cast<int32_t>(READER_SLICE_MS),
                                                  manager->limit - size)) {
            // The wait runs in one-second slices so that termination of the program can end it.
            errstack_t *error = ms_check_terminate();
            if (error != nullptr)
                return error;
        }
    }
    tl_mutex_lock(&manager->lock);
    // Read again under the lock, since the wait was done without it.
    uint64_t in_use = mutex_variable_get(manager->memory);
    parcel_buffer_t *buffer = nullptr;
    if (size == PARCEL_BUFFER_STANDARD) {
        // The limit decides whether a new standard buffer is made; a spare already at hand is
        // given out without that test.
        if (tl_queue_length(manager->spares) == 0 && in_use + size < manager->limit) {
            auto *fresh = static_cast<parcel_buffer_t *>(mem_alloc(PARCEL_BUFFER_STANDARD));
            fresh->capacity = PARCEL_BUFFER_STANDARD;
            tl_queue_push(manager->spares, &fresh);
        }
        if (tl_queue_length(manager->spares) > 0)
            tl_queue_pop(manager->spares, &buffer);
    } else {
        buffer = take_large_spare(manager, size);
        // A spare is charged at its whole capacity, which may break the limit where an exact
        // buffer would not. With a limit of 1000, 500 in use and 300 wanted, a spare of 600 is put
        // back (1100) and a fresh 300 is allowed (800).
        if (buffer != nullptr && in_use + buffer->capacity >= manager->limit) {
            keep_large_spare(manager, buffer);
            buffer = nullptr;
        }
        if (buffer == nullptr && in_use + size < manager->limit) {
            buffer = static_cast<parcel_buffer_t *>(mem_alloc(size));
            buffer->capacity = size;
        }
    }
    if (buffer != nullptr) {
        // A provisional length, the room asked for. transact_receive_parcel replaces it with the
        // number of data bytes before queueing.
        buffer->length = n;
        // Charged by capacity, not by n, so that the release can subtract exactly the same amount.
        mutex_variable_add(manager->memory, buffer->capacity);
    }
    tl_mutex_unlock(&manager->lock);
    if (buffer == nullptr)
        return es_create(TL_ERROR_OUT_OF_RESOURCES, "Out of parcel space.");
    *out = buffer;
    return nullptr;
}

// Takes the buffer back for reuse or frees it; the caller must not touch it afterwards.
// from_channel is true just for buffers that went through parcel_manager_add, because only those
// are counted in held.
void parcel_manager_release(parcel_manager_t *manager, parcel_buffer_t *buffer, bool from_channel) {
    parcel_manager_check(manager);
    tl_mutex_lock(&manager->lock);
    mutex_variable_subtract(manager->memory, buffer->capacity);
    if (buffer->capacity == PARCEL_BUFFER_STANDARD) {
        if (tl_queue_length(manager->spares) < PARCEL_SPARE_MAX)
            tl_queue_push(manager->spares, &buffer);
        else
            mem_free(buffer);
    } else {
        keep_large_spare(manager, buffer);
    }
    if (from_channel) {
        TL_ASSERT(manager->held > 0, "Parcel count underflow.");
        manager->held--;
    }
    update_blocking(manager);
    tl_mutex_unlock(&manager->lock);
}

// On success the channel owns the buffer. On an error it stays with the caller, who still has to
// release it.
errstack_t *parcel_manager_add(parcel_manager_t *manager, uint32_t channel, parcel_buffer_t *buffer) {
    parcel_manager_check(manager);
    if (!channel_ok(channel))
        return es_create(-1, "Channel out of range!");
    transact_receive_channel_t *target = &manager->channels[channel];
    tl_mutex_lock(&manager->lock);
    tl_mutex_lock(&target->lock);
    if (target->eoc) {
        tl_mutex_unlock(&target->lock);
        tl_mutex_unlock(&manager->lock);
        return es_create(-1, "Channel has EOC set.");
    }
    // Counted only once queued, so a refused buffer leaves the count sound.
    manager->held++;
    tl_queue_push(target->queue, &buffer);
    // Raised under the same lock as the push, so channel_take finds the waiting count and the
    // queue in agreement.
    target->waiting += buffer->length;
    condition_broadcast(target->signal);
    tl_mutex_unlock(&target->lock);
    update_blocking(manager);
    tl_mutex_unlock(&manager->lock);
    return nullptr;
}

// ---- Receiver ----------------------------------------------------------------------

void transact_receive_check(const transact_receive_t *receiver) {
    TL_ASSERT(receiver != nullptr, "Receiver is NULL.");
    TL_ASSERT(receiver->magic1 == TRANSACT_RECEIVE_MAGIC1, "Receiver MAG1.");
    TL_ASSERT(receiver->magic2 == TRANSACT_RECEIVE_MAGIC2, "Receiver MAG2.");
}

// The connection is borrowed: the receiver reads from it but does not close or free it. With
// with_thread set, reading starts before this returns.
errstack_t *transact_receive_create(cs_t *connection, bool with_thread, transact_receive_t **out) {
    *out = nullptr;
    parcel_manager_t *manager = nullptr;
    errstack_t *error = parcel_manager_create(&manager);
    if (error != nullptr)
        return error;
    auto *receiver = static_cast<transact_receive_t *>(mem_alloc(sizeof(transact_receive_t)));
    *receiver = {};
    receiver->magic1 = TRANSACT_RECEIVE_MAGIC1;
    receiver->connection = connection;
    receiver->crc = sg_create(SG_CRC32);
    receiver->block = TRANSACT_PLAIN_BLOCK;
    // The header is sent behind a prefix that fills it up to whole blocks, so it can be deciphered
    // separately from the data. The useful fields therefore begin at offset prefix.
    receiver->prefix = static_cast<uint32_t>(calcpad(TRANSACT_HEADER_SIZE, receiver->block));
    receiver->header_length = receiver->prefix + TRANSACT_HEADER_SIZE;
    receiver->header = static_cast<uint8_t *>(mem_alloc(receiver->header_length));
    receiver->plain_header = static_cast<uint8_t *>(mem_alloc(receiver->header_length));
    receiver->manager = manager;
    // Set before the thread starts, because both the thread and a destroy after a failed start
    // check it.
    receiver->magic2 = TRANSACT_RECEIVE_MAGIC2;
    if (with_thread) {
        error = start_thread(receiver);
        if (error != nullptr) {
            transact_receive_destroy(receiver);
            return error;
        }
    }
    *out = receiver;
    return nullptr;
}

void transact_receive_destroy(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    // The thread uses the manager, the checksum and the header buffers, so it has to be joined
    // before these are freed. Its last error is dropped here.
    if (receiver->thread != nullptr) {
        errstack_t *error = stop_thread(receiver);
        if (error != nullptr)
            es_destroy(error);
    }
    receiver->magic1 = 0;
    parcel_manager_destroy(receiver->manager);
    sg_destroy(receiver->crc);
    if (receiver->cipher != nullptr)
        encrypt_destroy(receiver->cipher);
    mem_free(receiver->header);
    mem_free(receiver->plain_header);
    receiver->magic2 = 0;
    mem_free(receiver);
}

namespace {

errstack_t *finish_parcel(transact_receive_t *receiver, transact_receive_thread_t *thread, uint32_t channel,
                          uint16_t flags, bool is_eot, uint32_t *transaction, bool *eot);

// A parcel's `length` data bytes straight into the receiver's direct target, then its
// padding and trailer (`rest` bytes in all), checked as a buffered parcel's are.
errstack_t *read_direct(transact_receive_t *receiver, transact_receive_thread_t *thread, uint64_t length,
                        uint64_t rest, bool checksummed) {
    // Without a cipher the block is TRANSACT_PLAIN_BLOCK, which bounds the padding; the caller
    // therefore takes this path only when no cipher is set.
    uint8_t tail[TRANSACT_TRAILER_SIZE + 2 * TRANSACT_PLAIN_BLOCK];
    const uint64_t extra = rest - length;
    TL_ASSERT(extra >= TRANSACT_TRAILER_SIZE && extra <= sizeof tail, "Plain parcel padding.");
    const char *text = "Remote server closed connection while reading data block+crc.";
    // The data lands in the caller's memory before its checksum is known, so after an error the
    // contents must not be used.
    errstack_t *error = read_exact(receiver, thread, receiver->direct, length, text);
    if (error == nullptr)
        error = read_exact(receiver, thread, tail, extra, text);
    if (error == nullptr && checksummed) {
        sg_add_bytes(receiver->crc, receiver->direct, length);
        sg_add_bytes(receiver->crc, tail, extra - TRANSACT_TRAILER_SIZE);
        if (sg_retrieve_u32(receiver->crc) != get_be32(tail + extra - TRANSACT_TRAILER_SIZE))
            error = es_create(TL_ERROR_NETWORK, "Inbound parcel trailer CRC check failed.");
    }
    return error;
}

}  // namespace

// Reads one whole parcel and applies it. An error may leave the connection in the middle of a
// parcel, so the stream cannot be continued after one. thread is NULL when a reader calls
// directly; allocation then fails instead of waiting, as that reader is the one who would free
// memory.
errstack_t *transact_receive_parcel(transact_receive_t *receiver, transact_receive_thread_t *thread,
                                    uint32_t *transaction, bool *eot) {
    transact_receive_check(receiver);
    parcel_manager_t *manager = receiver->manager;
    *eot = false;
    *transaction = manager->transaction;
    sg_reset(receiver->crc);

    const uint32_t header_length = receiver->header_length;
    errstack_t *error = read_exact(receiver, thread, receiver->header, header_length,
                                   "Remote server closed connection while reading header.");
    if (error != nullptr)
        return error;
    const uint8_t *header = receiver->header;
    if (receiver->cipher != nullptr) {
        error = decipher(receiver, receiver->header, receiver->plain_header, header_length);
        if (error != nullptr)
            return error;
        header = receiver->plain_header;
    }

    const uint8_t *fields = header + receiver->prefix;
    uint32_t number = get_be32(fields + TRANSACT_OFFSET_PARCEL);
    uint32_t parcel_transaction = get_be32(fields + TRANSACT_OFFSET_TRANSACTION);
    uint32_t channel = get_be16(fields + TRANSACT_OFFSET_CHANNEL);
    uint16_t flags = get_be16(fields + TRANSACT_OFFSET_FLAGS);
    uint32_t length = get_be32(fields + TRANSACT_OFFSET_LENGTH);
    uint32_t header_crc = get_be32(fields + TRANSACT_OFFSET_HEADER_CRC);

    // The header's own checksum covers the prefix and the fields in front of it, and is tested
    // even if the parcel goes without a trailer checksum. No field is acted on before it matches.
    sg_add_bytes(receiver->crc, header, receiver->prefix + TRANSACT_OFFSET_HEADER_CRC);
    if (sg_retrieve_u32(receiver->crc) != header_crc)
        return es_create(TL_ERROR_NETWORK, "Inbound parcel header CRC check failed.");
    const bool checksummed = (flags & TRANSACT_FLAG_NO_CHECKSUM) == 0;
    // The checksum keeps running: the trailer covers prefix, header fields, this header CRC, data
    // and padding, so it also ties the data to its header.
    if (checksummed)
        sg_add_bytes(receiver->crc, fields + TRANSACT_OFFSET_HEADER_CRC, 4);

    // Counted before the comparison, so the first parcel must carry number 1. The count runs on
    // across transactions and is not reset by transact_receive_next, which shows up lost or
    // repeated parcels.
    receiver->received++;
    if (number != receiver->received)
        return es_create(TL_ERROR_NETWORK, "Parcel has bad parcel num.");
    // The manager moves to the next number in transact_receive_next, so a parcel of the following
    // transaction is refused if it is read before that call.
    if (parcel_transaction != manager->transaction)
        return es_create(TL_ERROR_NETWORK, "Parcel has bad transact number.");
    if (channel >= TRANSACT_RECEIVE_CHANNELS)
        return es_create(TL_ERROR_NETWORK, "Parcel has bad channel number.");
    const bool is_eot = (flags & TRANSACT_FLAG_EOT) != 0;
    const bool compressed = (flags & TRANSACT_FLAG_COMPRESSED) != 0;
    // An EOT belongs to the transaction rather than to a channel, so it carries no data or channel
    // flags and is exempt from the compression match below.
    if (is_eot) {
        if (length > 0)
            return es_create(TL_ERROR_NETWORK, "Parcel has EOT + non-zero block length.");
        if ((flags & TRANSACT_FLAG_EOC) != 0)
            return es_create(TL_ERROR_NETWORK, "Parcel has EOT + EOC.");
        if (compressed)
            return es_create(TL_ERROR_NETWORK, "Parcel has EOT + Compress.");
    } else if (compressed && !receiver->decompress[channel]) {
        return es_create(TL_ERROR_NETWORK, "Received compressed inbound parcel for an uncompressed channel.");
    } else if (!compressed && receiver->decompress[channel]) {
        return es_create(TL_ERROR_NETWORK, "Received uncompressed inbound parcel for a compressed channel.");
    }
    if (length > TRANSACT_MAX_RECEIVE_LENGTH)
        return es_create(TL_ERROR_NETWORK, "Parcel has length that is too big (sanity check).");

    // Data, padding and trailer. Nothing is reserved for bytes a peer under a read
    // limit (one not yet authenticated) could never send.
    const uint64_t rest = length + TRANSACT_TRAILER_SIZE + calcpad(length + TRANSACT_TRAILER_SIZE, receiver->block);
    if (rest > cs_get_read_allowance(receiver->connection))
        return es_create(TL_ERROR_NETWORK, "Parcel has length beyond what the peer may send.");
    // Data may go straight to the caller only if it needs no further work and fits whole. Nothing
    // may be waiting on the channel either, as the new bytes would overtake older ones. An
    // uncompressed parcel here also means an uncompressed channel, by the checks above.
    if (receiver->direct != nullptr && channel == receiver->direct_channel && !is_eot && !compressed &&
        receiver->cipher == nullptr && length > 0 && length <= receiver->direct_room &&
        channel_waiting(&manager->channels[channel]) == 0) {
        error = read_direct(receiver, thread, length, rest, checksummed);
        if (error != nullptr)
            return error;
        // Set after the checks have passed, so a failed parcel leaves it at 0. These bytes bypass
        // the manager and do not show up in waiting or held.
        receiver->direct_placed = length;
        return finish_parcel(receiver, thread, channel, flags, is_eot, transaction, eot);
    }
    const bool wait = thread != nullptr;
    parcel_buffer_t *buffer = nullptr;
    error = parcel_manager_allocate(manager, rest, wait, &buffer);
    if (error != nullptr)
        return error;
    error = read_exact(receiver, thread, parcel_buffer_data(buffer), rest,
                       "Remote server closed connection while reading data block+crc.");
    if (error == nullptr && receiver->cipher != nullptr) {
        parcel_buffer_t *plain = nullptr;
        // Both buffers are charged to the limit until the enciphered one is released, so an
        // enciphered parcel briefly needs about twice its size.
        error = parcel_manager_allocate(manager, rest, wait, &plain);
        if (error == nullptr) {
            error = decipher(receiver, parcel_buffer_data(buffer), parcel_buffer_data(plain), rest);
            parcel_manager_release(manager, buffer, false);
            // buffer names whichever one is still owned, even after a failed decipher, so the
            // single release at the end covers every path.
            buffer = plain;
        }
    }
    if (error == nullptr && checksummed) {
        const uint8_t *data = parcel_buffer_data(buffer);
        // The checksum was made over deciphered but still compressed bytes, so it has to be tested
        // between those two steps.
        sg_add_bytes(receiver->crc, data, rest - TRANSACT_TRAILER_SIZE);
        if (sg_retrieve_u32(receiver->crc) != get_be32(data + rest - TRANSACT_TRAILER_SIZE))
            error = es_create(TL_ERROR_NETWORK, "Inbound parcel trailer CRC check failed.");
    }
    if (error == nullptr && !is_eot && receiver->decompress[channel]) {
        uwide expanded = 0;
        // The compressed data starts with its own header, whose stated full size decides how big
        // the second buffer must be.
        error = compress_header_read_lengths(parcel_buffer_data(buffer), length, &expanded, nullptr);
        if (error != nullptr) {
            es_push(error, "Inbound parcel did not decompress properly.");
        } else {
            parcel_buffer_t *plain = nullptr;
            error = parcel_manager_allocate(manager, expanded, wait, &plain);
            if (error == nullptr) {
                uwide produced = 0;
                error = compress_buffer_decompress(parcel_buffer_data(buffer), length, parcel_buffer_data(plain),
                                                   plain->capacity - sizeof(parcel_buffer_t), &produced);
                // The compressed input is no longer needed once the call is over, whether it
                // succeeded or not; the final release then handles plain.
                parcel_manager_release(manager, buffer, false);
                buffer = plain;
                if (error != nullptr)
                    es_push(error, "Inbound parcel did not decompress properly.");
                else
                    buffer->length = produced;
            }
        }
    } else if (error == nullptr) {
        // Cuts padding and trailer off, so that readers see the data bytes alone.
        buffer->length = length;
    }
    // Empty parcels, such as an EOT or a bare EOC, are not queued; their flags are still applied
    // by finish_parcel.
    if (error == nullptr && buffer->length > 0) {
        error = parcel_manager_add(manager, channel, buffer);
        // The channel owns the buffer now, and clearing the pointer keeps the release below from
        // returning it a second time.
        if (error == nullptr)
            buffer = nullptr;
    }
    if (buffer != nullptr)
        parcel_manager_release(manager, buffer, false);
    if (error != nullptr)
        return error;
    // Flags come after the data: a parcel may carry both data and EOC, and parcel_manager_add
    // refuses data once eoc is set.
    return finish_parcel(receiver, thread, channel, flags, is_eot, transaction, eot);
}

namespace {

// A received parcel's flags take effect: its channel's end, the transaction's end.
errstack_t *finish_parcel(transact_receive_t *receiver, transact_receive_thread_t *thread, uint32_t channel,
                          uint16_t flags, bool is_eot, uint32_t *transaction, bool *eot) {
    parcel_manager_t *manager = receiver->manager;
    tl_mutex_lock(&manager->lock);
    if ((flags & TRANSACT_FLAG_EOC) != 0) {
        transact_receive_channel_t *target = &manager->channels[channel];
        tl_mutex_lock(&target->lock);
        target->eoc = true;
        condition_broadcast(target->signal);
        tl_mutex_unlock(&target->lock);
    }
    if (is_eot) {
        manager->eot = true;
        // The end of the transaction ends each channel too, so readers blocked on any of them wake
        // up even if no EOC was sent for it.
        for (auto &target : manager->channels) {
            tl_mutex_lock(&target.lock);
            target.eoc = true;
            condition_broadcast(target.signal);
            tl_mutex_unlock(&target.lock);
        }
        update_blocking(manager);
        // Raised while the manager's lock is held. A reader must take that lock to see eot, so the
        // count is already up when it calls transact_receive_next and lowers it.
        if (thread != nullptr)
            mutex_variable_increment(thread->eot);
    }
    *transaction = manager->transaction;
    *eot = is_eot;
    tl_mutex_unlock(&manager->lock);
    return nullptr;
}

}  // namespace

// Like transact_receive_next_parcel, but may put one parcel's data directly into buffer. If placed
// comes back as 0 without an error, any data went to the channels as usual and has to be read from
// there.
errstack_t *transact_receive_parcel_into(transact_receive_t *receiver, uint32_t channel, void *buffer,
                                         uint64_t room, uint64_t *placed, uint32_t *transaction, bool *eot) {
    transact_receive_check(receiver);
    *placed = 0;
    // With a thread the parcels are read elsewhere, so a direct target cannot be offered and the
    // call becomes an ordinary wait.
    if (receiver->thread != nullptr || buffer == nullptr || !channel_ok(channel))
        return transact_receive_next_parcel(receiver, transaction, eot);
    receiver->direct = static_cast<uint8_t *>(buffer);
    receiver->direct_room = room;
    receiver->direct_channel = channel;
    receiver->direct_placed = 0;
    errstack_t *error = transact_receive_parcel(receiver, nullptr, transaction, eot);
    // Withdrawn on success and failure alike, since the memory belongs to the caller and a later
    // parcel must not be written to it.
    receiver->direct = nullptr;
    receiver->direct_room = 0;
    *placed = error == nullptr ? receiver->direct_placed : 0;
    receiver->direct_placed = 0;
    return error;
}

errstack_t *transact_receive_next_parcel(transact_receive_t *receiver, uint32_t *transaction, bool *eot) {
    transact_receive_check(receiver);
    if (receiver->thread == nullptr)
        return transact_receive_parcel(receiver, nullptr, transaction, eot);
    // Wakes on READY as well as FAILED, which relies on both being above EMPTY. Nothing is
    // consumed, so while data stays queued further calls return at once.
    mutex_variable_wait_above(receiver->manager->blocking, PARCEL_STATE_EMPTY);
    *transaction = receiver->manager->transaction;
    *eot = transact_receive_eot_received(receiver);
    return thread_error(receiver->thread);
}

// Returns when the channel has data or has ended, but may also return without either, so callers
// have to look at the channel and call again if needed.
errstack_t *transact_receive_for_channel(transact_receive_t *receiver, uint32_t channel, uint32_t *transaction,
                                         bool *eot) {
    transact_receive_check(receiver);
    if (!channel_ok(channel))
        return es_create(-1, "Channel out of range!");
    parcel_manager_t *manager = receiver->manager;
    transact_receive_channel_t *target = &manager->channels[channel];
    transact_receive_thread_t *state = receiver->thread;
    if (state == nullptr) {
        tl_mutex_lock(&target->lock);
        bool idle = target->waiting == 0 && !target->eoc;
        tl_mutex_unlock(&target->lock);
        // A single parcel is read, and it may belong to another channel; its data is then kept
        // there.
        if (idle)
            return transact_receive_parcel(receiver, nullptr, transaction, eot);
        *transaction = manager->transaction;
        *eot = transact_receive_eot_received(receiver);
        return nullptr;
    }
    for (;;) {
        tl_mutex_lock(&target->lock);
        // woken and finished end the wait as well. The time limit makes the loop look at finished
        // again each second, even without a signal.
        while (!target->eoc && target->waiting == 0 && !target->woken && !state->finished)
            condition_wait_timeout(target->signal, READER_SLICE_MS);
        bool woken = target->woken;
        // One wake-up ends one wait: it is used up here so that the next call blocks again.
        target->woken = false;
        bool done = target->eoc || target->waiting > 0;
        tl_mutex_unlock(&target->lock);
        if (done || woken || state->finished)
            break;
    }
    *transaction = manager->transaction;
    *eot = transact_receive_eot_received(receiver);
    return thread_error(state);
}

// Without a thread, parcels are read until the channel ends, and their data stays queued under the
// memory limit. With a thread, ended can come back false after a wake-up or when the thread has
// finished.
errstack_t *transact_receive_wait_channel_end(transact_receive_t *receiver, uint32_t channel, bool *ended) {
    transact_receive_check(receiver);
    if (!channel_ok(channel))
        return es_create(-1, "Channel out of range!");
    transact_receive_channel_t *target = &receiver->manager->channels[channel];
    transact_receive_thread_t *state = receiver->thread;
    *ended = false;
    if (state == nullptr) {
        while (!transact_receive_channel_ended(receiver, channel)) {
            uint32_t transaction = 0;
            bool eot = false;
            errstack_t *error = transact_receive_parcel(receiver, nullptr, &transaction, &eot);
            if (error != nullptr)
                return error;
            if (eot)
                break;
        }
        *ended = true;
        return nullptr;
    }
    tl_mutex_lock(&target->lock);
    // Arriving data does signal this condition, but does not end the loop, which waits for the end
    // of the channel.
    while (!target->eoc && !target->woken && !state->finished)
        condition_wait_timeout(target->signal, READER_SLICE_MS);
    target->woken = false;
    *ended = target->eoc;
    tl_mutex_unlock(&target->lock);
    return thread_error(state);
}

namespace {

bool any_channel_waiting(parcel_manager_t *manager) {
    for (auto &channel : manager->channels)
        if (channel_waiting(&channel) > 0)
            return true;
    return false;
}

// The thread's error comes first. A connection error is held back while something is ready, so the
// caller can still fetch that data; it is reported once nothing is left.
errstack_t *poll_result(transact_receive_t *receiver, bool ready) {
    if (receiver->thread != nullptr) {
        errstack_t *error = thread_error(receiver->thread);
        if (error != nullptr)
            return error;
    }
    if (!ready && cs_has_read_error(receiver->connection))
        return es_create(-1, "Client server read error detected during receive poll");
    return nullptr;
}

}  // namespace

errstack_t *transact_receive_poll(transact_receive_t *receiver, bool *ready) {
    transact_receive_check(receiver);
    // Without a thread, ready means that the connection has input, which may be less than a
    // parcel. With one, it means that data is queued on some channel.
    if (receiver->thread == nullptr)
        *ready = cs_poll(receiver->connection) == 1;
    else
        *ready = any_channel_waiting(receiver->manager);
    return poll_result(receiver, *ready);
}

errstack_t *transact_receive_wait_input(transact_receive_t *receiver, int64_t timeout_us, bool *ready) {
    transact_receive_check(receiver);
    *ready = false;
    if (receiver->thread == nullptr) {
        int result = 0;
        // A negative timeout waits without limit, in slices, and ends on input, on a failure or
        // when the program terminates.
        if (timeout_us >= 0) {
            result = cs_wait_readable(receiver->connection, static_cast<uint64_t>(timeout_us));
        } else {
            do {
                result = cs_wait_readable(receiver->connection, WAIT_INPUT_SLICE_US);
            } while (result == 0 && !ms_is_terminating());
        }
        *ready = result == 1;
    } else {
        mutex_variable_t *blocking = receiver->manager->blocking;
        // The variable counts whole milliseconds: 2500 us waits 2 ms, and anything below 1000 us
        // does not wait at all.
        if (timeout_us < 0)
            mutex_variable_wait_above(blocking, PARCEL_STATE_EMPTY);
        else if (timeout_us >= 1000)
            (void)mutex_variable_wait_above_timeout(
                blocking, static_cast<int32_t>(std::min<int64_t>(timeout_us / 1000, INT32_MAX)), PARCEL_STATE_EMPTY);
        *ready = any_channel_waiting(receiver->manager);
    }
    return poll_result(receiver, *ready);
}

uint64_t transact_receive_get_available(transact_receive_t *receiver, uint32_t channel) {
    transact_receive_check(receiver);
    if (!channel_ok(channel))
        return 0;
    return channel_waiting(&receiver->manager->channels[channel]);
}

// Copies what is there, up to n bytes, and returns the number; 0 means that nothing was waiting,
// not that the channel has ended.
uint64_t transact_receive_read_available(transact_receive_t *receiver, uint32_t channel, void *buffer, uint64_t n) {
    transact_receive_check(receiver);
    if (!channel_ok(channel))
        return 0;
    TL_ASSERT(buffer != nullptr || n == 0, "Buffer is NULL.");
    return channel_take(receiver->manager, channel, static_cast<uint8_t *>(buffer), n, false);
}

uint64_t transact_receive_discard(transact_receive_t *receiver, uint32_t channel, uint64_t n) {
    transact_receive_check(receiver);
    if (!channel_ok(channel))
        return 0;
    return channel_take(receiver->manager, channel, nullptr, n, true);
}

void transact_receive_discard_all(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    parcel_manager_t *manager = receiver->manager;
    for (uint32_t i = 0; i < TRANSACT_RECEIVE_CHANNELS; ++i)
        channel_take(manager, i, nullptr, UINT64_MAX, true);
    tl_mutex_lock(&manager->lock);
    // Holds only if no parcel is queued between the emptying and this check, so a receive thread
    // must be paused after an EOT or absent.
    TL_ASSERT(manager->held == 0, "Data still in parcel manager.");
    update_blocking(manager);
    tl_mutex_unlock(&manager->lock);
}

bool transact_receive_channel_ended(transact_receive_t *receiver, uint32_t channel) {
    transact_receive_check(receiver);
    // An invalid channel counts as ended, so a loop waiting for its end cannot run forever.
    if (!channel_ok(channel))
        return true;
    transact_receive_channel_t *target = &receiver->manager->channels[channel];
    tl_mutex_lock(&target->lock);
    bool ended = target->eoc;
    tl_mutex_unlock(&target->lock);
    return ended || transact_receive_eot_received(receiver);
}

bool transact_receive_eot_received(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    parcel_manager_t *manager = receiver->manager;
    tl_mutex_lock(&manager->lock);
    bool eot = manager->eot;
    tl_mutex_unlock(&manager->lock);
    return eot;
}

// From here on each parcel for the channel must be flagged as compressed, or it is refused. The
// switch therefore has to match the point at which the sender starts compressing.
void transact_receive_set_decompression(transact_receive_t *receiver, uint32_t channel) {
    transact_receive_check(receiver);
    if (!channel_ok(channel))
        return;
    TL_ASSERT(!receiver->decompress[channel], "Twice.");
    TL_ASSERT(transact_receive_get_available(receiver, channel) == 0,
              "Decompression cannot be turned on with data waiting.");
    receiver->decompress[channel] = true;
}

void transact_receive_reset_decompression(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    tl_mutex_lock(&receiver->manager->lock);
    std::fill(std::begin(receiver->decompress), std::end(receiver->decompress), false);
    tl_mutex_unlock(&receiver->manager->lock);
}

// Takes effect with the next header, for all later parcels, and can be done once per receiver. It
// frees the header buffers without a lock, so no parcel may be in the middle of being read, by a
// thread or otherwise.
void transact_receive_set_decryption(transact_receive_t *receiver, uint32_t cipher_id, const void *key,
                                     uwide key_length) {
    transact_receive_check(receiver);
    TL_ASSERT(receiver->cipher == nullptr, "Decryption already on.");
    receiver->cipher = encrypt_create(cipher_id, CRYPT_ACTION_DECRYPT, key, key_length);
    // The cipher's block replaces the plain one, which changes the prefix and with it the header
    // length, so both header buffers are allocated anew.
    receiver->block = static_cast<uint32_t>(encrypt_block_length(receiver->cipher));
    receiver->prefix = static_cast<uint32_t>(calcpad(TRANSACT_HEADER_SIZE, receiver->block));
    receiver->header_length = receiver->prefix + TRANSACT_HEADER_SIZE;
    mem_free(receiver->header);
    mem_free(receiver->plain_header);
    receiver->header = static_cast<uint8_t *>(mem_alloc(receiver->header_length));
    receiver->plain_header = static_cast<uint8_t *>(mem_alloc(receiver->header_length));
}

void transact_receive_set_limit(transact_receive_t *receiver, uint64_t bytes) {
    transact_receive_check(receiver);
    tl_mutex_lock(&receiver->manager->lock);
    // Values below the minimum are raised to it. Lowering the limit takes nothing back; it just
    // holds up or refuses new buffers until enough are released.
    receiver->manager->limit = std::max(bytes, PARCEL_MINIMUM_LIMIT);
    tl_mutex_unlock(&receiver->manager->lock);
}

// Closes a finished transaction: unread data is dropped, channels reopen and the next transaction
// number is expected. Before an EOT has arrived, channels and number stay as they are.
void transact_receive_next(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    parcel_manager_t *manager = receiver->manager;
    if (transact_receive_eot_received(receiver)) {
        for (uint32_t i = 0; i < TRANSACT_RECEIVE_CHANNELS; ++i)
            channel_reset(manager, i);
        tl_mutex_lock(&manager->lock);
        uint64_t in_use = mutex_variable_get(manager->memory);
        // With the channels empty and the thread paused, no buffer should be on loan; spares are
        // not part of this count.
        TL_ASSERT(in_use == 0, "Memory not accounted for: %llu bytes.", static_cast<unsigned long long>(in_use));
        manager->transaction++;
        manager->eot = false;
        update_blocking(manager);
        tl_mutex_unlock(&manager->lock);
    }
    // Done last, so that a released thread checks its next parcel against the new number and finds
    // the channels open again.
    if (receiver->thread != nullptr && mutex_variable_get(receiver->thread->eot) > 0)
        mutex_variable_decrement(receiver->thread->eot);
}

void transact_receive_reset_channel(transact_receive_t *receiver, uint32_t channel) {
    transact_receive_check(receiver);
    if (!channel_ok(channel))
        return;
    // Unlike transact_receive_next this touches one channel and leaves the transaction as it is;
    // more data for the channel is accepted afterwards, even if it had ended.
    channel_reset(receiver->manager, channel);
}

// Makes a reader blocked on the channel return without data. The flag stays set until a wait uses
// it up, so a wake-up that comes before the reader sleeps is not lost.
void transact_receive_wake_channel(transact_receive_t *receiver, uint32_t channel) {
    transact_receive_check(receiver);
    if (!channel_ok(channel))
        return;
    TL_ASSERT(receiver->thread != nullptr, "Transact receive threads not enabled");
    transact_receive_channel_t *target = &receiver->manager->channels[channel];
    tl_mutex_lock(&target->lock);
    target->woken = true;
    condition_broadcast(target->signal);
    tl_mutex_unlock(&target->lock);
}

// Includes a parcel that failed its number check or a later one, since the count is raised before
// those checks.
uint32_t transact_receive_get_count(const transact_receive_t *receiver) {
    transact_receive_check(receiver);
    return receiver->received;
}

uint32_t transact_receive_get_transaction(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    tl_mutex_lock(&receiver->manager->lock);
    uint32_t transaction = receiver->manager->transaction;
    tl_mutex_unlock(&receiver->manager->lock);
    return transaction;
}
