/*
 * Runs numbered transactions over one connection, with up to 32 channels that are written, read
 * and ended independently. Written bytes pass through a channel's output stream into its buffer,
 * and channel_send or a direct path cuts them into parcels for the sender; reads take bytes from
 * the receiver, which is fed one parcel at a time. The first failure is kept as a sticky error
 * that stops later traffic: tr_ functions mostly raise on it, transact_ functions mostly return a
 * copy. Both sides must send EOT before transact_finish resets the channels for the next number.
 */
#include "net/transact.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_observe.h"
#include "files/o_stream.h"
#include "memory/mem_thin.h"
#include "net/clientsv.h"
#include "net/tl_net_addr.h"
#include "net/transact_receive.h"
#include "net/transact_send.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "transact";

namespace {

constexpr uint32_t MAX_PARCEL_DATA = 262144;

// The nine statistics observations, in registration order.
constexpr const char *OBSERVATION_NAMES[] = {
    "Transaction Number",        "Transaction Last Touch",  "Transaction Client/Server ID",
    "Transaction Local Address", "Transaction Local Port",  "Transaction Remote Address",
    "Transaction Remote Port",   "Transaction Total Tx",    "Transaction Total Rx",
};

// ---- Sticky error --------------------------------------------------------------------

// Keeps `error` as the sticky error unless one is held (then `error` is dropped).
void record(transact_t *transaction, errstack_t *error) {
    // Accepting NULL lets callers pass the result of a call straight in without testing it.
    if (error == nullptr)
        return;
    if (transaction->error == nullptr)
        transaction->error = error;
    else
        es_destroy(error);
}

// The caller gets its own copy to destroy, while the transaction keeps the original until
// transact_destroy.
errstack_t *sticky_copy(const transact_t *transaction) {
    return transaction->error != nullptr ? es_copy(transaction->error) : nullptr;
}

// The exception carries no error. Whoever raises must have recorded one first, or guarded would
// find nothing to copy and report success.
[[noreturn]] void raise() { throw tl::TransactError(); }

void raise_if_error(const transact_t *transaction) {
    if (transaction->error != nullptr)
        raise();
}

// Records `error` and returns a copy of the sticky error (the first one kept).
errstack_t *record_copy(transact_t *transaction, errstack_t *error) {
    record(transaction, error);
    return sticky_copy(transaction);
}

// Runs a raising body and turns a transaction-package failure into a copy of the
// sticky error; other exceptions pass on.
template <typename Body>
errstack_t *guarded(transact_t *transaction, Body &&body) {
    try {
        body();
    } catch (const tl::TransactError &) {
        return sticky_copy(transaction);
    }
    return nullptr;
}

// ---- Channels ------------------------------------------------------------------------

// The slot of a channel in use; asserts the range. NULL when the assertion handler
// returns for a slot outside the 32.
transact_channel_t *slot_of(transact_t *transaction, uint32_t channel) {
    // The object is checked before the range, because the range test already reads the channel
    // count.
    transact_check(transaction);
    TL_ASSERT(channel < transaction->channel_count, "Channel %llu is out of range [0-%u].",
              static_cast<unsigned long long>(channel), transaction->channel_count - 1);
    // Tests against the array size and not the channel count: with a count of 8, channel 10 still
    // yields a slot if the assertion returns, while 40 yields NULL.
    return channel < TRANSACT_SLOTS ? &transaction->channels[channel] : nullptr;
}

// Any of the 32 slots, without the count check.
transact_channel_t *any_slot(transact_t *transaction, uint32_t channel) {
    transact_check(transaction);
    TL_ASSERT(channel < TRANSACT_SLOTS, "Channel %llu is out of range [0-%u].",
              static_cast<unsigned long long>(channel), TRANSACT_SLOTS - 1);
    return channel < TRANSACT_SLOTS ? &transaction->channels[channel] : nullptr;
}

// Buffered bytes at which a regime sends. UINT32_MAX marks an unknown regime, which
// transact_set_buffering tests for.
uint32_t regime_threshold(uint32_t regime) {
    switch (regime) {
    case TRANSACT_REGIME_UNBUFFERED: return 0;
    case TRANSACT_REGIME_LINE: return 1024;
    case TRANSACT_REGIME_2K: return 2048;
    case TRANSACT_REGIME_DEFAULT: return 20480;
    case TRANSACT_REGIME_128K: return 131072;
    case TRANSACT_REGIME_256K: return 262144;
    default: return UINT32_MAX;
    }
}

// Sends the buffered bytes in parcels, with EOC on the last (or an empty EOC parcel)
// when `end`. Nothing goes out once the transaction holds an error. False on failure.
bool channel_send(transact_channel_t *slot, bool end) {
    transact_t *transaction = slot->transaction;
    if (transaction->error != nullptr) {
        // Bytes that can no longer be sent are dropped, so the buffer does not keep filling behind
        // a sticky error.
        slot->buffered = 0;
        return false;
    }
    errstack_t *error = nullptr;
    const uint8_t *data = rope_get_data(slot->buffer);
    if (slot->buffered > 0) {
        TL_ASSERT(!slot->eoc, "EOC set, but buffer non empty!");
        uint32_t offset = 0;
        while (offset < slot->buffered && error == nullptr) {
            // With a max_parcel of 262144, 600000 buffered bytes go out as 262144, 262144 and
            // 75712.
            uint32_t piece = std::min(slot->buffered - offset, transaction->max_parcel);
            bool last = offset + piece == slot->buffered;
            // Only the final piece may carry EOC; on an earlier one the peer would see the channel
            // end with data still to come.
            uint16_t flags = last && end ? TRANSACT_FLAG_EOC : 0;
            error = transact_send_parcel(transaction->sender, slot->channel, transaction->number, flags,
                                         data + offset, piece);
            offset += piece;
        }
        // Cleared after a failed send too, since the error recorded below bars any retry.
        slot->buffered = 0;
    } else if (end) {
        error = transact_send_parcel(transaction->sender, slot->channel, transaction->number, TRANSACT_FLAG_EOC,
                                     data, 0);
    }
    // Set only once the EOC parcel was accepted, so a failed end does not mark the channel as
    // ended.
    if (error == nullptr && end)
        slot->eoc = true;
    record(transaction, error);
    return error == nullptr;
}

// The sink of a channel's output stream.
void channel_write(void *context, const void *data, uint64_t length) {
    // The context is the slot given to os_att in transact_create; its back pointer leads to the
    // transaction.
    auto *slot = static_cast<transact_channel_t *>(context);
    transact_t *transaction = slot->transaction;
    TL_ASSERT(length <= UINT32_MAX, "Overflow.");
    TL_ASSERT(data != nullptr || length == 0, "Attempt to write output stream with NULL data.");
    // A sink has no return value, so under a sticky error the bytes are silently dropped and the
    // caller learns of it from the transaction.
    if (length == 0 || data == nullptr || length > UINT32_MAX || transaction->error != nullptr)
        return;
    TL_ASSERT(!slot->eoc, "Writing when EOC set.");
    if (slot->eoc)
        return;
    // Counts bytes when they are accepted, not when they are sent, so tr_set_compression also
    // notices data that is still buffered.
    slot->written += length;
    // A write that would go out at once in whole parcels anyway is sent from the
    // caller's bytes: the same parcels, one copy fewer.
    if (slot->buffered == 0 && slot->regime != TRANSACT_REGIME_LINE &&
        (slot->regime == TRANSACT_REGIME_UNBUFFERED || length >= regime_threshold(slot->regime))) {
        const auto *bytes = static_cast<const uint8_t *>(data);
        errstack_t *error = nullptr;
        for (uint64_t offset = 0; offset < length && error == nullptr;) {
            const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length - offset, transaction->max_parcel));
            error = transact_send_parcel(transaction->sender, slot->channel, transaction->number, 0, bytes + offset,
                                         piece);
            offset += piece;
        }
        record(transaction, error);
        return;
    }
    rope_write_at(slot->buffer, slot->buffered, data, length);
    slot->buffered += static_cast<uint32_t>(length);
    bool send = false;
    switch (slot->regime) {
    case TRANSACT_REGIME_UNBUFFERED: send = true; break;
    case TRANSACT_REGIME_LINE:
        // One newline anywhere releases the whole buffer, including the start of a following line.
        // Without a newline, 1024 bytes are the limit.
        send = slot->buffered >= 1024 || std::memchr(rope_get_data(slot->buffer), '\n', slot->buffered) != nullptr;
        break;
    case TRANSACT_REGIME_2K:
    case TRANSACT_REGIME_DEFAULT:
    case TRANSACT_REGIME_128K:
    case TRANSACT_REGIME_256K: send = slot->buffered >= regime_threshold(slot->regime); break;
    default: TL_FAIL("Bad buffering regime."); send = true; break;
    }
    if (send)
        channel_send(slot, false);
}

// The flush callback of the stream. The result can be ignored because channel_send has recorded
// any failure.
void channel_flush(void *context) { channel_send(static_cast<transact_channel_t *>(context), false); }

// Back to the state of a new transaction.
void channel_renew(transact_channel_t *slot) {
    slot->eoc = false;
    slot->written = 0;
    slot->buffered = 0;
    slot->regime = TRANSACT_REGIME_DEFAULT;
    // Only a buffer grown for a larger regime is cut back; the others are left alone
    // (a transaction per small BLOB touched all 32 of them).
    if (rope_get_length(slot->buffer) != TRANSACT_BUFFER_CAPACITY)
        rope_set_length(slot->buffer, TRANSACT_BUFFER_CAPACITY);
}

// ---- Observations --------------------------------------------------------------------

errstack_t *print_count(char *buffer, unsigned long long value) {
    // The size bound matches the value text of an observation, so longer text is cut and still
    // terminated.
    std::snprintf(buffer, TL_OBSERVE_VALUE_SIZE, "%llu", value);
    return nullptr;
}

errstack_t *print_address(tl_net_addr_t *address, char *buffer) {
    rope_t *text = rope_create(nullptr);
    // On failure the buffer is left untouched and the error goes to the caller; the temporary rope
    // is freed either way.
    errstack_t *error = tl_net_addr_to_text(address, TL_NET_ADDR_NUMERIC, text);
    if (error == nullptr)
        std::snprintf(buffer, TL_OBSERVE_VALUE_SIZE, "%s", rope_get_string(text));
    rope_destroy(text);
    return error;
}

// An observation function receives only a context and a buffer, so the index of the value is fixed
// at compile time, with one instance per entry of OBSERVATION_NAMES.
template <int Which>
errstack_t *observe_value(void *context, char *buffer) {
    auto *transaction = static_cast<transact_t *>(context);
    // A failed transaction reports its sticky error in place of a value, for all nine
    // observations.
    if (transaction->error != nullptr)
        return es_copy(transaction->error);
    cs_t *connection = transaction->connection;
    switch (Which) {
    case 0: return print_count(buffer, transaction->number);
    case 1: {
        char text[DATETIME_TEXT_SIZE];
        // Another connection's thread touches it: the status transaction reads it from here.
        datetime_format(std::atomic_ref<datetime_t>(transaction->touched).load(std::memory_order_relaxed), text);
        std::snprintf(buffer, TL_OBSERVE_VALUE_SIZE, "%s", text);
        return nullptr;
    }
    case 2: return print_count(buffer, cs_get_id(connection));
    case 3: return print_address(cs_get_local_address(connection), buffer);
    case 4: return print_count(buffer, cs_get_local_port(connection));
    case 5: return print_address(cs_get_peer_address(connection), buffer);
    case 6: return print_count(buffer, cs_get_peer_port(connection));
    case 7: return print_count(buffer, cs_get_bytes_written(connection));
    default: return print_count(buffer, cs_get_bytes_read(connection));
    }
}

// Order must match OBSERVATION_NAMES, since registration pairs the two tables by index.
constexpr tl_observe_function_t OBSERVATION_FUNCTIONS[] = {
    observe_value<0>, observe_value<1>, observe_value<2>, observe_value<3>, observe_value<4>,
    observe_value<5>, observe_value<6>, observe_value<7>, observe_value<8>,
};

errstack_t *register_observations(transact_t *transaction) {
    errstack_t *error = tl_observe_create(&transaction->observe);
    if (error != nullptr)
        return error;
    tl_observe_attach_context(transaction->observe, transaction);
    for (uint32_t i = 0; i < std::size(OBSERVATION_NAMES); ++i) {
        // The index is passed along with the name, and transact_destroy has to deregister with the
        // same pair. A failure part way leaves the object in place for transact_destroy to take
        // down.
        error = tl_observe(transaction->observe, OBSERVATION_FUNCTIONS[i], transaction, OBSERVATION_NAMES[i], i);
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

// ---- Receiving -----------------------------------------------------------------------

// Takes up to n waiting bytes (copied at `buffer`, or discarded for NULL).
uint64_t take(transact_t *transaction, uint32_t channel, uint8_t *buffer, uint64_t n) {
    // Handled before the NULL test, so asking for nothing never reaches the receiver as a discard.
    if (n == 0)
        return 0;
    if (buffer == nullptr)
        return transact_receive_discard(transaction->receiver, channel, n);
    return transact_receive_read_available(transaction->receiver, channel, buffer, n);
}

// Reads n bytes of the channel, receiving parcels as needed. The failure (owned by
// the caller) is dropped when the bytes were complete.
errstack_t *read_bytes(transact_t *transaction, uint32_t channel, uint8_t *buffer, uint64_t n, bool *complete,
                       uint64_t *count) {
    transact_receive_t *receiver = transaction->receiver;
    uint64_t done = 0;
    errstack_t *failure = nullptr;
    for (;;) {
        // Asking for 10 bytes with 4 waiting takes 4, receives a parcel, then takes up to 6 more.
        // Anything beyond that stays with the receiver for the next read.
        done += take(transaction, channel, buffer != nullptr ? buffer + done : nullptr, n - done);
        // Taking comes before the end test, so bytes left on an ended channel are still delivered.
        if (done == n || transact_receive_channel_ended(receiver, channel))
            break;
        uint32_t number = 0;
        bool eot = false;
        failure = transact_receive_for_channel(receiver, channel, &number, &eot);
        if (failure != nullptr)
            break;
    }
    // After a failure only a discarding read goes on to take what has arrived; a read into a
    // buffer stops with what it has.
    if (buffer == nullptr || failure == nullptr)
        done += take(transaction, channel, buffer != nullptr ? buffer + done : nullptr, n - done);
    TL_ASSERT(done <= n, "Received bytes exceeds requested.");
    *count = done;
    *complete = done == n;
    // The request was met in full, so the caller sees success and nothing becomes sticky from this
    // failure.
    if (*complete && failure != nullptr) {
        es_destroy(failure);
        failure = nullptr;
    }
    return failure;
}

// Reads N bytes as a big-endian value.
errstack_t *read_value(transact_t *transaction, uint32_t channel, uint32_t width, uint64_t *value) {
    *value = 0;
    // Reached only when the assertion handler returns. The error is not recorded, so a bad channel
    // number does not spoil the transaction.
    if (slot_of(transaction, channel) == nullptr)
        return es_create(TL_ERROR_NETWORK, "Channel out of range.");
    if (transaction->error != nullptr && transact_get_available(transaction, channel) < width)
        return sticky_copy(transaction);
    uint8_t bytes[8];
    bool complete = false;
    uint64_t count = 0;
    // The width must not exceed 8, the size of the local array.
    errstack_t *failure = read_bytes(transaction, channel, bytes, width, &complete, &count);
    if (failure != nullptr)
        return record_copy(transaction, failure);
    // A channel that ends inside a value is a failure here, unlike in transact_read, where it is
    // reported as an incomplete read.
    if (!complete)
        return record_copy(transaction, es_create(TL_ERROR_NETWORK, "Error reading %llu byte value.",
                                                  static_cast<unsigned long long>(width)));
    // Each step moves the earlier bytes up by one: 01 then 02 becomes 1, then 258.
    for (uint32_t i = 0; i < width; ++i)
        *value = *value << 8 | bytes[i];
    return nullptr;
}

errstack_t *write_value(transact_t *transaction, uint32_t channel, uint64_t value, uint32_t width) {
    uint8_t bytes[8];
    // The highest byte goes first. For 258 in width 2 the shifts are 8 and 0, giving 01 02, which
    // read_value turns back into 258.
    for (uint32_t i = 0; i < width; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    return transact_write(transaction, channel, bytes, width);
}

// Required before anything that changes the state of the connection between transactions: both
// directions must be at their end, so the change cannot fall in the middle of one.
void check_both_eots(transact_t *transaction) {
    TL_ASSERT(transact_receive_eot_received(transaction->receiver), "EOT not yet received.");
    TL_ASSERT(transaction->eot, "EOT not yet sent.");
}

}  // namespace

// ---- Object --------------------------------------------------------------------------

void transact_check(const transact_t *transaction) {
    // NULL is tested first because the two tests after it read through the pointer.
    TL_ASSERT(transaction != nullptr, "Transaction is NULL.");
    TL_ASSERT(transaction->magic1 == TRANSACT_MAGIC1, "Transaction MAG1.");
    TL_ASSERT(transaction->magic2 == TRANSACT_MAGIC2, "Transaction MAG2.");
}

transact_t *transact_create(cs_t *connection) {
    auto *transaction = static_cast<transact_t *>(mem_alloc(sizeof(transact_t)));
    *transaction = {};
    // The two magic numbers are checked on nearly every entry point. Destruction overwrites the
    // first early and the second just before the memory is freed.
    transaction->magic1 = TRANSACT_MAGIC1;
    transaction->connection = connection;
    transaction->number = 1;
    transaction->touched = datetime_now();
    transaction->max_parcel = MAX_PARCEL_DATA;
    transaction->channel_count = TRANSACT_DEFAULT_CHANNELS;
    transaction->label = rope_create(nullptr);
    for (uint32_t i = 0; i < TRANSACT_SLOTS; ++i) {
        transact_channel_t *slot = &transaction->channels[i];
        // Slots point back into this allocation and the streams point at the slots, so the object
        // must stay at its address for its whole life.
        slot->transaction = transaction;
        slot->channel = static_cast<uint16_t>(i);
        slot->buffer = rope_create_length(TRANSACT_BUFFER_CAPACITY);
        slot->regime = TRANSACT_REGIME_DEFAULT;
        slot->stream = o_stream_create();
        // Ties the stream to this slot: whatever is written to the stream ends in channel_write,
        // whether it came from tr_write or through transact_channel_stream.
        os_att(slot->stream, slot, channel_write, channel_flush);
    }
    transaction->magic2 = TRANSACT_MAGIC2;
    errstack_t *error = register_observations(transaction);
    transaction->sender = transact_send_create(connection);
    // The receiver is made even after a failure so that every query has one to ask.
    error = es_keep_first(error, transact_receive_create(connection, false, &transaction->receiver));
    // Creation has no error return. A failure becomes the sticky error, so the caller has to query
    // it, and later operations meet it as they would any other failure.
    transaction->error = error;
    return transaction;
}

void transact_destroy(transact_t *transaction) {
    transact_check(transaction);
    if (transaction->observe != nullptr) {
        // Observations go first, because their functions read the transaction, its error and its
        // connection, all of which must still be intact.
        for (uint32_t i = 0; i < std::size(OBSERVATION_NAMES); ++i) {
            errstack_t *error = tl_observe_deregister(transaction->observe, transaction, OBSERVATION_NAMES[i], false, i);
            // Names that were never registered, after a creation that failed half way, may give
            // errors here; they have no one to go to and are dropped.
            if (error != nullptr)
                es_destroy(error);
        }
        tl_observe_detach_context(transaction->observe, transaction);
        tl_observe_destroy(transaction->observe);
    }
    transaction->magic1 = TRANSACT_DEAD1;
    for (auto &slot : transaction->channels) {
        rope_destroy(slot.buffer);
        o_stream_destroy(slot.stream);
    }
    // The one place where the sticky error is released. No call clears it earlier, so a failed
    // transaction object stays failed.
    if (transaction->error != nullptr)
        es_destroy(transaction->error);
    if (transaction->receiver != nullptr)
        transact_receive_destroy(transaction->receiver);
    transact_send_destroy(transaction->sender);
    // Only the secure layer is shut down. The connection itself is not destroyed here and outlives
    // the transaction.
    if (transaction->connection != nullptr && cs_is_secure(transaction->connection)) {
        errstack_t *error = cs_secure_shutdown(transaction->connection);
        if (error != nullptr)
            es_destroy(error);
    }
    rope_destroy(transaction->label);
    transaction->magic2 = TRANSACT_DEAD2;
    mem_free(transaction);
}

uint32_t transact_set_channel_count(transact_t *transaction, uint32_t count) {
    transact_check(transaction);
    TL_ASSERT(count > 0, "Must have some channels.");
    // A count of 0 or above 32 leaves the old value in force, and the returned number tells the
    // caller which count applies.
    if (count > 0 && count <= TRANSACT_SLOTS)
        transaction->channel_count = count;
    return transaction->channel_count;
}

uint32_t transact_get_channel_count(const transact_t *transaction) {
    transact_check(transaction);
    return transaction->channel_count;
}

void transact_set_label(transact_t *transaction, const char *text) {
    transact_check(transaction);
    rope_set_string(transaction->label, text);
}

const char *transact_get_label(const transact_t *transaction) {
    transact_check(transaction);
    return rope_get_string(transaction->label);
}

cs_t *transact_get_connection(const transact_t *transaction) {
    transact_check(transaction);
    return transaction->connection;
}

errstack_t *transact_get_error(const transact_t *transaction) {
    transact_check(transaction);
    return transaction->error;
}

bool transact_has_error(const transact_t *transaction) {
    transact_check(transaction);
    return transaction->error != nullptr;
}

// Takes ownership: the error is either kept as the sticky one or destroyed, so the caller must not
// use it afterwards.
void transact_set_error(transact_t *transaction, errstack_t *error) {
    transact_check(transaction);
    record(transaction, error);
}

void transact_hold_output(transact_t *transaction) {
    transact_check(transaction);
    cs_hold_output(transaction->connection);
}

namespace {

// A failed send of held output becomes the sticky error.
void record_held_send_failure(transact_t *transaction) {
    // Prefers the connection's own write error as the cause and adds a general one only when it
    // has none, then puts the transaction's context on top.
    errstack_t *cause = cs_get_write_error(transaction->connection);
    errstack_t *error = cause != nullptr ? cause : es_create(TL_ERROR_NETWORK, "Error writing to the connection.");
    es_push(error, "Error writing parcel to client server.");
    record(transaction, error);
}

}  // namespace

void transact_release_output(transact_t *transaction) {
    transact_check(transaction);
    // The held bytes go out only now, so a write failure that earlier calls could not see turns up
    // here and is recorded, not returned.
    if (!cs_release_output(transaction->connection))
        record_held_send_failure(transaction);
}

void transact_release_output_carried(transact_t *transaction) {
    transact_check(transaction);
    cs_release_output_carried(transaction->connection);
}

void transact_send_held_output(transact_t *transaction) {
    transact_check(transaction);
    if (!cs_send_held_output(transaction->connection))
        record_held_send_failure(transaction);
}

tl::TransactOutputHold::TransactOutputHold(transact_t *transaction) : transaction_(transaction) {
    transact_hold_output(transaction_);
}

// A failed send is recorded and not thrown, which matters because this may run while an exception
// is already unwinding. Callers look at the sticky error after the scope.
tl::TransactOutputHold::~TransactOutputHold() { transact_release_output(transaction_); }

uint32_t transact_get_number(const transact_t *transaction) {
    transact_check(transaction);
    return transaction->number;
}

errstack_t *transact_get_parcel_counts(transact_t *transaction, uint32_t *received, uint32_t *sent) {
    transact_check(transaction);
    // On an error both outputs are left as they were.
    if (transaction->error != nullptr)
        return sticky_copy(transaction);
    *received = transact_receive_get_count(transaction->receiver);
    *sent = transact_send_get_count(transaction->sender);
    return nullptr;
}

void transact_touch(transact_t *transaction) {
    transact_check(transaction);
    // Relaxed order is enough, as the time stands alone and orders no other data. The reader in
    // observe_value uses the same kind of atomic access.
    std::atomic_ref<datetime_t>(transaction->touched).store(datetime_now(), std::memory_order_relaxed);
}

tl_observe_t *transact_get_observe(transact_t *transaction) {
    transact_check(transaction);
    return transaction->observe;
}

void transact_set_receive_limit(transact_t *transaction, uwide bytes) {
    transact_check(transaction);
    // After a failed creation there may be no receiver to limit.
    if (transaction->receiver != nullptr)
        transact_receive_set_limit(transaction->receiver, bytes);
}

// ---- Writing -------------------------------------------------------------------------

void tr_write(transact_t *transaction, uint32_t channel, const void *data, uint64_t n) {
    transact_channel_t *slot = slot_of(transaction, channel);
    // Tests for errors from earlier calls only. A failure during this write is recorded and raises
    // at the next tr_ call, so a last write needs an end or a flush after it to be noticed.
    raise_if_error(transaction);
    if (slot != nullptr && n > 0)
        o_stream_write(slot->stream, data, n);
}

errstack_t *transact_write(transact_t *transaction, uint32_t channel, const void *data, uint64_t n) {
    transact_channel_t *slot = slot_of(transaction, channel);
    if (transaction->error == nullptr && slot != nullptr && n > 0)
        o_stream_write(slot->stream, data, n);
    // Copied after the write, so unlike tr_write this reports a failure of the write itself.
    return sticky_copy(transaction);
}

void tr_write_string(transact_t *transaction, uint32_t channel, const char *text) {
    tr_write(transaction, channel, text, std::strlen(text));
}

errstack_t *transact_write_string(transact_t *transaction, uint32_t channel, const char *text) {
    return transact_write(transaction, channel, text, std::strlen(text));
}

void tr_write_end(transact_t *transaction, uint32_t channel, const void *data, uint64_t n) {
    // A zero-length write is skipped, but the channel is still ended, with an empty EOC parcel. If
    // the write fails, tr_end_channel raises.
    tr_write(transaction, channel, data, n);
    tr_end_channel(transaction, channel);
}

void tr_write_string_end(transact_t *transaction, uint32_t channel, const char *text) {
    tr_write_end(transaction, channel, text, std::strlen(text));
}

errstack_t *transact_write_string_end(transact_t *transaction, uint32_t channel, const char *text) {
    errstack_t *error = transact_write_string(transaction, channel, text);
    if (error != nullptr)
        return error;
    return transact_end_channel(transaction, channel);
}

// Gives out the slot's own stream. It still belongs to the transaction and is destroyed with it.
o_stream_t *transact_channel_stream(transact_t *transaction, uint32_t channel) {
    transact_channel_t *slot = slot_of(transaction, channel);
    return slot != nullptr ? slot->stream : nullptr;
}

void transact_set_buffering(transact_t *transaction, uint32_t channel, uint32_t regime, uint32_t reserve) {
    transact_channel_t *slot = slot_of(transaction, channel);
    if (slot == nullptr)
        return;
    uint32_t threshold = regime_threshold(regime);
    TL_ASSERT(threshold != UINT32_MAX, "Arg.");
    // When the assertion returns, an unknown regime falls back to unbuffered.
    if (threshold == UINT32_MAX) {
        regime = TRANSACT_REGIME_UNBUFFERED;
        threshold = 0;
    }
    slot->regime = regime;
    // Bytes still waiting are dropped, so a channel has to be flushed before its regime changes.
    slot->buffered = 0;
    // The buffer only grows here (the transaction's end cuts a grown one back): a
    // stream sets three channels unbuffered for every BLOB, and cutting their buffers
    // to a byte only to grow them again at the transaction's end cost a small BLOB's
    // retrieve two reallocations a channel.
    const uwide capacity = static_cast<uwide>(reserve) + threshold + 1;
    if (rope_get_length(slot->buffer) < capacity)
        rope_set_length(slot->buffer, capacity);
}

void tr_flush_channel(transact_t *transaction, uint32_t channel) {
    transact_channel_t *slot = slot_of(transaction, channel);
    raise_if_error(transaction);
    // channel_send has already recorded the cause when it returns false.
    if (slot != nullptr && !channel_send(slot, false))
        raise();
}

errstack_t *transact_flush_channel(transact_t *transaction, uint32_t channel) {
    transact_channel_t *slot = slot_of(transaction, channel);
    if (transaction->error == nullptr && slot != nullptr)
        channel_send(slot, false);
    return sticky_copy(transaction);
}

errstack_t *transact_write_direct(transact_t *transaction, uint32_t channel, const void *data, uint32_t length,
                                  bool flush) {
    // Any of the 32 slots is accepted here, even one above the channel count.
    transact_channel_t *slot = any_slot(transaction, channel);
    if (transaction->error != nullptr)
        return sticky_copy(transaction);
    if (slot == nullptr)
        return es_create(TL_ERROR_NETWORK, "Channel out of range.");
    TL_ASSERT(!slot->eoc, "Writing when EOC set.");
    if (flush) {
        // Buffered bytes were written earlier, so they must leave before the direct ones. The
        // flush reports through the sticky error, hence the test after it.
        o_stream_flush(slot->stream);
        if (transaction->error != nullptr)
            return sticky_copy(transaction);
    } else {
        // Without a flush the caller must know that the buffer is empty; otherwise the direct
        // bytes would overtake those waiting in it.
        TL_ASSERT(slot->buffered == 0, "Direct write to unflushed channel.");
    }
    TL_ASSERT(data != nullptr || length == 0, "Attempt to write output stream with NULL data.");
    slot->written += length;
    // The buffer address stands in for NULL data, so the sender gets a real pointer even for an
    // empty parcel.
    const auto *bytes = static_cast<const uint8_t *>(data != nullptr ? data : rope_get_data(slot->buffer));
    uint32_t offset = 0;
    // The body runs at least once, so a length of 0 still sends one empty parcel.
    do {
        uint32_t piece = std::min(length - offset, transaction->max_parcel);
        errstack_t *error =
            transact_send_parcel(transaction->sender, slot->channel, transaction->number, 0, bytes + offset, piece);
        if (error != nullptr)
            return record_copy(transaction, error);
        offset += piece;
    } while (offset < length);
    return nullptr;
}

void tr_end_channel(transact_t *transaction, uint32_t channel) {
    transact_channel_t *slot = slot_of(transaction, channel);
    raise_if_error(transaction);
    if (slot == nullptr)
        return;
    TL_ASSERT(!slot->eoc, "EOC already sent.");
    // Buffered bytes leave with this call and the last parcel carries the EOC; with nothing
    // buffered an empty parcel carries it.
    if (!channel_send(slot, true))
        raise();
}

errstack_t *transact_end_channel(transact_t *transaction, uint32_t channel) {
    transact_channel_t *slot = slot_of(transaction, channel);
    if (transaction->error != nullptr || slot == nullptr)
        return sticky_copy(transaction);
    TL_ASSERT(!slot->eoc, "EOC already sent.");
    channel_send(slot, true);
    return sticky_copy(transaction);
}

errstack_t *transact_end(transact_t *transaction) {
    transact_check(transaction);
    TL_ASSERT(!transaction->eot, "EOT already sent.");
    // Covers all 32 slots and not just the channel count, because transact_write_direct can use
    // the higher ones.
    for (auto &slot : transaction->channels) {
        if (transaction->error != nullptr)
            break;
        // Flushed without EOC: the EOT that follows closes the channels, so separate end parcels
        // would be redundant.
        if (slot.buffered > 0)
            channel_send(&slot, false);
        slot.eoc = true;  // the EOT stands for every channel's end
    }
    if (transaction->error == nullptr)
        record(transaction, transact_send_parcel(transaction->sender, 0, transaction->number, TRANSACT_FLAG_EOT,
                                                 rope_get_data(transaction->channels[0].buffer), 0));
    // Set even after a failure, so that ending a second time asserts in either case.
    transaction->eot = true;
    return sticky_copy(transaction);
}

void tr_end(transact_t *transaction) {
    errstack_t *error = transact_end(transaction);
    if (error != nullptr) {
        // The exception carries no error, so the copy is freed here; the original stays with the
        // transaction.
        es_destroy(error);
        raise();
    }
}

errstack_t *transact_reset_channel(transact_t *transaction, uint32_t channel) {
    transact_channel_t *slot = any_slot(transaction, channel);
    if (transaction->error != nullptr)
        return sticky_copy(transaction);
    if (slot == nullptr)
        return es_create(TL_ERROR_NETWORK, "Channel out of range.");
    // Flushing has to come before the renewal, which sets the buffered count to 0 and would lose
    // those bytes.
    if (!channel_send(slot, false))
        return sticky_copy(transaction);
    // Clears EOC and the written count and restores the default regime, so a special buffering
    // must be set again after a reset.
    channel_renew(slot);
    transact_receive_reset_channel(transaction->receiver, channel);
    return nullptr;
}

// ---- Reading -------------------------------------------------------------------------

uint64_t transact_get_available(transact_t *transaction, uint32_t channel) {
    // Reports 0 under a sticky error even if bytes are waiting. transact_read_available does not
    // make that test and can still hand them out.
    if (slot_of(transaction, channel) == nullptr || transaction->error != nullptr)
        return 0;
    return transact_receive_get_available(transaction->receiver, channel);
}

uint64_t transact_read_available(transact_t *transaction, uint32_t channel, void *buffer, uint64_t n) {
    if (slot_of(transaction, channel) == nullptr || transaction->receiver == nullptr)
        return 0;
    // A NULL buffer turns the length into 0, because take would otherwise discard the bytes.
    // Discarding on purpose is what tr_skip does.
    return take(transaction, channel, static_cast<uint8_t *>(buffer), buffer != nullptr ? n : 0);
}

uint64_t tr_skip(transact_t *transaction, uint32_t channel, uint64_t n) {
    transact_channel_t *slot = slot_of(transaction, channel);
    raise_if_error(transaction);
    // Discards only what is already waiting and returns how much that was. To skip an exact count,
    // wait for it first with tr_wait_available.
    return slot != nullptr ? take(transaction, channel, nullptr, n) : 0;
}

char *tr_read_string(transact_t *transaction, uint32_t channel, uint64_t *length) {
    transact_channel_t *slot = slot_of(transaction, channel);
    raise_if_error(transaction);
    *length = 0;
    // Takes what has arrived so far without waiting, so one call may return only part of what the
    // peer wrote.
    uint64_t available = slot != nullptr ? transact_receive_get_available(transaction->receiver, channel) : 0;
    if (available == 0)
        return nullptr;
    // One extra byte for the terminator. The text goes to the caller to free, and the length
    // matters if the data contains NUL bytes.
    auto *text = static_cast<char *>(mem_alloc(available + 1));
    *length = take(transaction, channel, reinterpret_cast<uint8_t *>(text), available);
    text[*length] = '\0';
    return text;
}

bool tr_wait_available(transact_t *transaction, uint32_t channel, uint64_t n) {
    if (slot_of(transaction, channel) == nullptr)
        return false;
    raise_if_error(transaction);
    transact_receive_t *receiver = transaction->receiver;
    for (;;) {
        uint64_t available = transact_receive_get_available(receiver, channel);
        // Tested before the channel's end, so an ended channel with enough bytes still gives true,
        // and n of 0 is true at once. False means it ended short; the bytes it did have stay
        // readable.
        if (available >= n)
            return true;
        if (transact_receive_channel_ended(receiver, channel))
            return false;
        // Some bytes may wait already: take the next parcel whatever its channel.
        tr_receive_parcel(transaction);
    }
}

errstack_t *transact_read(transact_t *transaction, uint32_t channel, void *buffer, uint64_t n, bool *complete,
                          uint64_t *count) {
    *complete = false;
    *count = 0;
    if (slot_of(transaction, channel) == nullptr)
        return es_create(TL_ERROR_NETWORK, "Channel out of range.");
    TL_ASSERT(n > 0, "Receive length zero.");
    // n of 0 gets past this test and returns success below, with count 0 and complete false.
    if (transaction->error != nullptr && transact_get_available(transaction, channel) < n)
        return sticky_copy(transaction);
    if (n == 0)
        return nullptr;
    // A channel that ends early is not an error here: with 6 of 10 bytes, count is 6, complete is
    // false and the result is NULL. Callers must look at complete.
    errstack_t *failure = read_bytes(transaction, channel, static_cast<uint8_t *>(buffer), n, complete, count);
    if (failure != nullptr)
        return record_copy(transaction, failure);
    return nullptr;
}

errstack_t *transact_wait_channel_end(transact_t *transaction, uint32_t channel) {
    if (slot_of(transaction, channel) == nullptr)
        return es_create(TL_ERROR_NETWORK, "Channel out of range.");
    if (transaction->error != nullptr)
        return sticky_copy(transaction);
    bool ended = false;
    errstack_t *error = transact_receive_wait_channel_end(transaction->receiver, channel, &ended);
    return error != nullptr ? record_copy(transaction, error) : nullptr;
}

void tr_wait_channel_end(transact_t *transaction, uint32_t channel) {
    errstack_t *error = transact_wait_channel_end(transaction, channel);
    if (error != nullptr) {
        es_destroy(error);
        raise();
    }
}

void tr_receive_parcel(transact_t *transaction) {
    transact_check(transaction);
    raise_if_error(transaction);
    uint32_t number = 0;
    bool eot = false;
    // record ignores a NULL result, so the line below raises only if this receive failed.
    record(transaction, transact_receive_next_parcel(transaction->receiver, &number, &eot));
    raise_if_error(transaction);
}

uint64_t tr_receive_parcel_into(transact_t *transaction, uint32_t channel, void *buffer, uint64_t room) {
    transact_check(transaction);
    raise_if_error(transaction);
    if (slot_of(transaction, channel) == nullptr) {
        // A parcel is still taken, so a caller looping until the peer ends makes progress even
        // with a bad channel number.
        tr_receive_parcel(transaction);
        return 0;
    }
    uint32_t number = 0;
    bool eot = false;
    uint64_t placed = 0;
    record(transaction,
           transact_receive_parcel_into(transaction->receiver, channel, buffer, room, &placed, &number, &eot));
    raise_if_error(transaction);
    return placed;
}

errstack_t *transact_receive_parcel_guarded(transact_t *transaction) {
    // The raising form records before it throws, so guarded always finds an error to copy.
    return guarded(transaction, [&] { tr_receive_parcel(transaction); });
}

void tr_wait_end(transact_t *transaction) {
    transact_check(transaction);
    raise_if_error(transaction);
    // Parcels of every channel are received on the way to the EOT; their bytes stay readable until
    // they are taken or discarded.
    while (!transact_peer_ended(transaction))
        tr_receive_parcel(transaction);
}

errstack_t *transact_wait_end(transact_t *transaction) {
    transact_check(transaction);
    if (transaction->error != nullptr)
        return sticky_copy(transaction);
    while (!transact_peer_ended(transaction)) {
        errstack_t *error = transact_receive_parcel_guarded(transaction);
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

// Takes at most one parcel, and only when the poll says input is there. False means nothing was
// received, not that the peer has ended.
bool tr_receive_pending(transact_t *transaction) {
    transact_check(transaction);
    TL_ASSERT(!transact_peer_ended(transaction), "Called when input stream in EOT state.");
    raise_if_error(transaction);
    bool ready = false;
    record(transaction, transact_receive_poll(transaction->receiver, &ready));
    raise_if_error(transaction);
    if (ready)
        tr_receive_parcel(transaction);
    return ready;
}

int tr_poll(transact_t *transaction) {
    transact_check(transaction);
    TL_ASSERT(!transact_peer_ended(transaction), "tr_poll: Called when input stream in EOT state.");
    raise_if_error(transaction);
    // Asks the connection only and receives nothing, so the state of the channels does not change.
    return cs_poll(transaction->connection);
}

errstack_t *transact_wait_input(transact_t *transaction, int64_t timeout_us, bool *ready) {
    transact_check(transaction);
    *ready = false;
    if (transaction->error != nullptr)
        return sticky_copy(transaction);
    errstack_t *error = transact_receive_wait_input(transaction->receiver, timeout_us, ready);
    if (error != nullptr)
        return record_copy(transaction, error);
    // The parcel is received as part of this call. If that fails, ready is true and an error is
    // returned as well, so the error has to be tested first.
    if (*ready)
        return transact_receive_parcel_guarded(transaction);
    TL_ASSERT(!transact_peer_ended(transaction), "Called when input stream in EOT state.");
    return nullptr;
}

bool transact_channel_ended(transact_t *transaction, uint32_t channel) {
    if (slot_of(transaction, channel) == nullptr || transaction->receiver == nullptr)
        return true;
    return transact_receive_channel_ended(transaction->receiver, channel);
}

bool transact_peer_ended(transact_t *transaction) {
    transact_check(transaction);
    // A missing receiver counts as ended for the same reason: the loops in tr_wait_end and
    // transact_wait_end would otherwise never finish.
    return transaction->receiver == nullptr || transact_receive_eot_received(transaction->receiver);
}

// Waiting bytes win over the end: 2 while there is something to read, even on an ended channel, 1
// when open but empty, 0 when ended and drained.
int transact_channel_status(transact_t *transaction, uint32_t channel) {
    if (slot_of(transaction, channel) == nullptr || transaction->receiver == nullptr)
        return 0;
    if (transact_receive_get_available(transaction->receiver, channel) > 0)
        return 2;
    return transact_receive_channel_ended(transaction->receiver, channel) ? 0 : 1;
}

// Works under a sticky error too, as it neither raises nor returns one.
void tr_discard_all(transact_t *transaction) {
    transact_check(transaction);
    if (transaction->receiver != nullptr)
        transact_receive_discard_all(transaction->receiver);
}

void transact_wake_channel(transact_t *transaction, uint32_t channel) {
    if (any_slot(transaction, channel) != nullptr && transaction->receiver != nullptr)
        transact_receive_wake_channel(transaction->receiver, channel);
}

// ---- Typed values --------------------------------------------------------------------

errstack_t *transact_write_u8(transact_t *transaction, uint32_t channel, uint8_t value) {
    return write_value(transaction, channel, value, 1);
}

errstack_t *transact_write_be16(transact_t *transaction, uint32_t channel, uint16_t value) {
    return write_value(transaction, channel, value, 2);
}

errstack_t *transact_write_be32(transact_t *transaction, uint32_t channel, uint32_t value) {
    return write_value(transaction, channel, value, 4);
}

errstack_t *transact_write_be64(transact_t *transaction, uint32_t channel, uint64_t value) {
    return write_value(transaction, channel, value, 8);
}

errstack_t *transact_read_u8(transact_t *transaction, uint32_t channel, uint8_t *value) {
    uint64_t wide = 0;
    // A width of 1 keeps the result within 0 to 255, so the cast loses nothing. On failure the
    // value is 0.
    errstack_t *error = read_value(transaction, channel, 1, &wide);
    *value = static_cast<uint8_t>(wide);
    return error;
}

errstack_t *transact_read_be16(transact_t *transaction, uint32_t channel, uint16_t *value) {
    uint64_t wide = 0;
    errstack_t *error = read_value(transaction, channel, 2, &wide);
    *value = static_cast<uint16_t>(wide);
    return error;
}

errstack_t *transact_read_be32(transact_t *transaction, uint32_t channel, uint32_t *value) {
    uint64_t wide = 0;
    errstack_t *error = read_value(transaction, channel, 4, &wide);
    *value = static_cast<uint32_t>(wide);
    return error;
}

errstack_t *transact_read_be64(transact_t *transaction, uint32_t channel, uint64_t *value) {
    return read_value(transaction, channel, 8, value);
}

errstack_t *transact_read_be32_available(transact_t *transaction, uint32_t channel, uint32_t *value) {
    *value = 0;
    uint8_t bytes[4];
    // Never receives a parcel. Fewer than 4 waiting bytes are consumed and give an error, so it
    // fits where the 4 bytes are known to be there.
    uint64_t count = transact_read_available(transaction, channel, bytes, 4);
    // Returned to the caller without being recorded, so the transaction stays usable.
    if (count < 4)
        return es_create(TL_ERROR_NETWORK, "Error reading %llu byte value.", 4ULL);
    *value = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
             static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    return nullptr;
}

void tr_write_rope(transact_t *transaction, uint32_t channel, const rope_t *rope) {
    // NULL and an empty rope look the same on the wire, four zero bytes. A rope of 5 bytes is sent
    // as 00 00 00 05 and then its data.
    uint32_t length = rope != nullptr ? static_cast<uint32_t>(rope_get_length(rope)) : 0;
    uint8_t bytes[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                        static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    tr_write(transaction, channel, bytes, 4);
    if (length > 0)
        tr_write(transaction, channel, rope_get_data(rope), length);
}

errstack_t *transact_write_rope(transact_t *transaction, uint32_t channel, const rope_t *rope) {
    errstack_t *error = guarded(transaction, [&] { tr_write_rope(transaction, channel, rope); });
    // The last tr_write can record a failure without raising it, so the sticky error is asked for
    // again after the body has finished.
    return error != nullptr ? error : sticky_copy(transaction);
}

void tr_read_rope(transact_t *transaction, uint32_t channel, rope_t *rope) {
    TL_ASSERT(rope_is_empty(rope), "Not empty.");
    // A channel that ends early is a failure of its own, so the error-returning form
    // never reports a short rope as success.
    if (!tr_wait_available(transaction, channel, 4)) {
        record(transaction, es_create(TL_ERROR_NETWORK, "Error reading %llu byte value.", 4ULL));
        raise();
    }
    uint8_t bytes[4];
    take(transaction, channel, bytes, 4);
    uint32_t length = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                      static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    if (length == 0)
        return;
    // The whole body must be waiting before the rope is sized, so a channel that ends early leaves
    // the rope empty.
    if (!tr_wait_available(transaction, channel, length)) {
        record(transaction, es_create(TL_ERROR_NETWORK, "Error reading %llu byte value.",
                                      static_cast<unsigned long long>(length)));
        raise();
    }
    rope_set_length(rope, length);
    take(transaction, channel, rope_get_data(rope), length);
}

errstack_t *transact_read_rope(transact_t *transaction, uint32_t channel, rope_t *rope) {
    return guarded(transaction, [&] { tr_read_rope(transaction, channel, rope); });
}

// ---- Switches ------------------------------------------------------------------------

void tr_set_compression(transact_t *transaction, uint32_t channel, uint32_t compression) {
    transact_channel_t *slot = slot_of(transaction, channel);
    raise_if_error(transaction);
    if (slot == nullptr)
        return;
    TL_ASSERT(compression != 0, "Compress type \"none\" not supported.");
    // A peer could not decode a channel whose first bytes went out plain, so this must come before
    // any write, buffered ones included.
    TL_ASSERT(slot->written == 0, "Channel used.");
    transact_send_set_compression(transaction->sender, channel, compression);
}

void tr_set_decompression(transact_t *transaction, uint32_t channel) {
    if (slot_of(transaction, channel) == nullptr)
        return;
    raise_if_error(transaction);
    // The receiving counterpart of the rule in tr_set_compression: it must be set before bytes of
    // the channel are waiting.
    TL_ASSERT(transact_receive_get_available(transaction->receiver, channel) == 0, "Channel used.");
    transact_receive_set_decompression(transaction->receiver, channel);
}

errstack_t *transact_set_no_checksum(transact_t *transaction, uint32_t channel) {
    if (slot_of(transaction, channel) == nullptr)
        return es_create(TL_ERROR_NETWORK, "Channel out of range.");
    if (transaction->error != nullptr)
        return sticky_copy(transaction);
    // Lasts for the current transaction, as transact_finish resets it.
    transact_send_set_no_checksum(transaction->sender, channel);
    return nullptr;
}

void tr_set_encryption(transact_t *transaction, uint32_t cipher_id, const void *key, uwide key_length) {
    transact_check(transaction);
    raise_if_error(transaction);
    check_both_eots(transaction);
    // Both directions switch together with the same cipher and key, so the peer has to make its
    // own switch at the same point between two transactions.
    transact_send_encrypt(transaction->sender, cipher_id, key, key_length);
    transact_receive_set_decryption(transaction->receiver, cipher_id, key, key_length);
}

errstack_t *tr_secure_client(transact_t *transaction, const tl_secure_socket_t *credentials) {
    transact_check(transaction);
    raise_if_error(transaction);
    check_both_eots(transaction);
    // A failure of the secure start is returned but not made sticky, although an earlier sticky
    // error raises; callers have to handle both ways.
    return cs_secure_client(transaction->connection, credentials);
}

errstack_t *transact_secure_server(transact_t *transaction, const tl_secure_socket_t *credentials) {
    transact_check(transaction);
    if (transaction->error != nullptr)
        return sticky_copy(transaction);
    check_both_eots(transaction);
    return cs_secure_server(transaction->connection, credentials);
}

// ---- Finishing -----------------------------------------------------------------------

errstack_t *transact_finish(transact_t *transaction) {
    transact_check(transaction);
    // A failed transaction is not renewed: the number and the channels stay as they are.
    if (transaction->error != nullptr)
        return sticky_copy(transaction);
    check_both_eots(transaction);
    transaction->number++;
    // Each channel starts again in the default regime with EOC cleared, so buffering, compression
    // and checksum switches have to be set anew for every transaction.
    for (auto &slot : transaction->channels)
        channel_renew(&slot);
    transact_send_reset_compression(transaction->sender);
    transact_receive_reset_decompression(transaction->receiver);
    transact_send_reset_checksum(transaction->sender);
    transact_receive_next(transaction->receiver);
    // Allows transact_end for the new number; while it was set, a second end would have asserted.
    transaction->eot = false;
    return nullptr;
}

void tr_finish(transact_t *transaction) {
    transact_check(transaction);
    // Raises before transact_finish is entered, so the copy freed below comes only from a failure
    // inside it.
    raise_if_error(transaction);
    errstack_t *error = transact_finish(transaction);
    if (error != nullptr) {
        es_destroy(error);
        raise();
    }
}
