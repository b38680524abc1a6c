/*
 * Moves the entries of an observation object to and from transaction channels as fixed-size
 * records copied byte for byte. On the sending side a list is walked object by object: length,
 * then records, then a marker, each on its own channel. The receiving side waits for the marker
 * first, then collects the length and the block and builds a new object from them. Entries are
 * read and replaced under the object's lock, and network failures end up as the transaction's
 * sticky error.
 */
#include "net/tl_trans_observe.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_observe.h"
#include "containers/array.h"
#include "memory/mem_thin.h"
#include "net/transact.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "tl_trans_observe";

// Records are copied with memcpy in both directions, so padding or a resized text in the entry
// type would change what goes over the wire.
static_assert(sizeof(tl_observe_value_t) == TL_TRANS_OBSERVE_RECORD_SIZE, "an entry is one record");

namespace {

constexpr uint32_t RESERVE = 1024;

// Copies `records` records into the first entries of the object (under its lock),
// growing the entry array when it is shorter. Texts are kept terminated so that
// nothing reading the entries runs past them.
void store_records(tl_observe_t *observe, const uint8_t *bytes, uint32_t records) {
    // The array only grows here. With 5 entries present and 2 records arriving, the last 3 stay in
    // the array and value_count hides them.
    if (array_get_length(observe->values) < records)
        array_resize(observe->values, records);
    for (uint32_t i = 0; i < records; ++i) {
        auto *entry = static_cast<tl_observe_value_t *>(array_get(observe->values, i));
        // The offset is widened before the multiplication so it cannot wrap at 32 bits. Record 2
        // starts at byte 418.
        std::memcpy(entry, bytes + static_cast<uwide>(i) * TL_TRANS_OBSERVE_RECORD_SIZE, TL_TRANS_OBSERVE_RECORD_SIZE);
        entry->description[TL_OBSERVE_DESCRIPTION_MAX] = '\0';
        entry->value[TL_OBSERVE_VALUE_MAX] = '\0';
    }
    observe->value_count = records;
}

// Assembles the value byte by byte, so host byte order and alignment do not matter: 00 00 01 A2
// gives 418, the length of two records.
uint32_t read_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Makes the early end of a channel the transaction's failure and raises.
[[noreturn]] void raise_short(transact_t *transaction, uint64_t width) {
    // The error must be stored before the throw, because the exception carries no details. An
    // earlier sticky error stays in place and this one is dropped.
    transact_set_error(transaction, es_create(TL_ERROR_NETWORK, "Error reading %llu byte value.",
                                              static_cast<unsigned long long>(width)));
    throw tl::TransactError();
}

}  // namespace

void tl_trans_observe_set_channels(transact_t *transaction) {
    transact_set_buffering(transaction, TL_TRANS_OBSERVE_LENGTH_CHANNEL, TRANSACT_REGIME_UNBUFFERED, RESERVE);
    transact_set_buffering(transaction, TL_TRANS_OBSERVE_BLOCK_CHANNEL, TRANSACT_REGIME_UNBUFFERED, RESERVE);
    transact_set_buffering(transaction, TL_TRANS_OBSERVE_MARKER_CHANNEL, TRANSACT_REGIME_UNBUFFERED, RESERVE);
}

errstack_t *tl_trans_observe_serialise(tl_observe_t *observe, uint32_t *length, rope_t **block) {
    tl_observe_check(observe, TL_CHECK_LIGHT);
    TL_ASSERT(*block == nullptr, "Argument rope must be NULL.");
    // Count and entries are read under one lock, so the rope's size and its contents belong to the
    // same state of the object.
    tl_mutex_lock(&observe->lock);
    uwide bytes = static_cast<uwide>(observe->value_count) * TL_TRANS_OBSERVE_RECORD_SIZE;
    rope_t *rope = rope_create_length(bytes);
    if (bytes > 0)
        std::memcpy(rope_get_data(rope), array_data(observe->values), bytes);
    tl_mutex_unlock(&observe->lock);
    *length = static_cast<uint32_t>(bytes);
    *block = rope;
    return nullptr;
}

errstack_t *tl_trans_observe_deserialise(uint32_t length, const void *bytes, tl_observe_t **observe) {
    TL_ASSERT(*observe == nullptr, "Argument observe must be NULL");
    // 418 bytes are two records and pass; 420 leave a remainder of 2 and are refused before an
    // object is created. Zero passes and gives an object without entries.
    if (length % TL_TRANS_OBSERVE_RECORD_SIZE != 0)
        return es_create(-1, "Error de-serialising observation data.");
    tl_observe_t *object = nullptr;
    errstack_t *error = tl_observe_create(&object);
    if (error != nullptr)
        return error;
    // The object is not shared yet, but store_records is written to run under the lock.
    tl_mutex_lock(&object->lock);
    store_records(object, static_cast<const uint8_t *>(bytes), length / TL_TRANS_OBSERVE_RECORD_SIZE);
    tl_mutex_unlock(&object->lock);
    *observe = object;
    return nullptr;
}

errstack_t *tl_trans_observe_receive(tl_observe_t *observe, transact_t *transaction, uint32_t channel) {
    tl_observe_check(observe, TL_CHECK_LIGHT);
    errstack_t *error = nullptr;
    tl_mutex_lock(&observe->lock);
    uint64_t available = transact_get_available(transaction, channel);
    if (available > 0) {
        auto *bytes = static_cast<uint8_t *>(mem_alloc(available));
        // Sizes below come from the count actually read, not from the earlier figure.
        uint64_t count = transact_read_available(transaction, channel, bytes, available);
        // The second test keeps the record count within the 32 bits store_records takes.
        if (count % TL_TRANS_OBSERVE_RECORD_SIZE != 0 || count / TL_TRANS_OBSERVE_RECORD_SIZE > UINT32_MAX)
            error = es_create(-1, "Error receiving observation data.");
        else
            store_records(observe, bytes, static_cast<uint32_t>(count / TL_TRANS_OBSERVE_RECORD_SIZE));
        mem_free(bytes);
    }
    tl_mutex_unlock(&observe->lock);
    return error;
}

errstack_t *tl_trans_observe_send(tl_observe_t *observe, transact_t *transaction, uint32_t channel) {
    tl_observe_check(observe, TL_CHECK_LIGHT);
    tl_mutex_lock(&observe->lock);
    uwide bytes = static_cast<uwide>(observe->value_count) * TL_TRANS_OBSERVE_RECORD_SIZE;
    // The last argument flushes buffered bytes first, which keeps them ahead of the records. The
    // lock stays held during the write because the parcels are built straight from the entry
    // array.
    errstack_t *error = transact_write_direct(transaction, channel, array_data(observe->values),
                                              static_cast<uint32_t>(bytes), true);
    tl_mutex_unlock(&observe->lock);
    return error;
}

errstack_t *tl_trans_observe_receive_list(array_t *list, transact_t *transaction) {
    const uint32_t length_channel = TL_TRANS_OBSERVE_LENGTH_CHANNEL;
    const uint32_t block_channel = TL_TRANS_OBSERVE_BLOCK_CHANNEL;
    // The sender writes the marker last, so once it is here the length and block of the same
    // object have already been sent.
    while (tr_wait_available(transaction, TL_TRANS_OBSERVE_MARKER_CHANNEL, 1)) {
        tr_skip(transaction, TL_TRANS_OBSERVE_MARKER_CHANNEL, 1);
        if (!tr_wait_available(transaction, length_channel, 4))
            raise_short(transaction, 4);
        uint8_t header[4];
        transact_read_available(transaction, length_channel, header, 4);
        uint32_t length = read_be32(header);
        // A length of 0 is satisfied at once and leads to an object with no entries.
        if (!tr_wait_available(transaction, block_channel, length))
            raise_short(transaction, length);
        auto *bytes = static_cast<uint8_t *>(mem_alloc(length > 0 ? length : 1));
        transact_read_available(transaction, block_channel, bytes, length);
        tl_observe_t *object = nullptr;
        errstack_t *error = tl_trans_observe_deserialise(length, bytes, &object);
        mem_free(bytes);
        // Objects appended in earlier rounds stay in the list and remain the caller's to destroy.
        if (error != nullptr)
            return error;
        array_append(list, &object);
    }
    return nullptr;
}

void tl_trans_observe_send_list(array_t *list, transact_t *transaction) {
    uwide count = array_get_length(list);
    for (uwide i = 0; i < count; ++i) {
        tl_observe_t *observe = *static_cast<tl_observe_t **>(array_get(list, i));
        rope_t *block = nullptr;
        uint32_t length = 0;
        errstack_t *error = tl_trans_observe_serialise(observe, &length, &block);
        rope_destroy(block);  // only its length is needed; the records go from the entries
        if (error != nullptr)
            es_destroy(error);
        tl_trans_observe_set_channels(transaction);
        // Most significant byte first, matching read_be32: one entry gives 209, sent as 00 00 00
        // D1.
        uint8_t header[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        tr_write(transaction, TL_TRANS_OBSERVE_LENGTH_CHANNEL, header, 4);
        error = tl_trans_observe_send(observe, transaction, TL_TRANS_OBSERVE_BLOCK_CHANNEL);
        if (error != nullptr)
            es_destroy(error);  // it is the sticky error: the next write raises
        const uint8_t marker = 1;
        // Must follow the length and the block, since the receiver takes the marker as the sign
        // that an object is there.
        tr_write(transaction, TL_TRANS_OBSERVE_MARKER_CHANNEL, &marker, 1);
    }
}
