/*
 * Manages the life of a server-side record: creation stamps two magic words, builds a transaction
 * on the client connection and makes the record's terminate byte the calling thread's stop flag.
 * Functions taking a record check the magic words first and reach the client connection through
 * the transaction. Registration lends the record to the observation object as callback context, so
 * deregistration has to come before destruction.
 */
#include "engine/sq_connection.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/tl_observe.h"
#include "engine/sq_config.h"
#include "engine/sq_server_transaction.h"
#include "memory/mem_thin.h"
#include "net/clientsv.h"
#include "net/transact.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_connection";

namespace {

// Copies at most 127 bytes of `text` into the zero-filled value buffer.
void put_value(char *buffer, const char *text) {
    // strncpy writes no terminator when the text fills the limit; the zeros laid down first supply
    // it, so a 200-byte ID shows as its first 127 bytes.
    std::memset(buffer, 0, TL_OBSERVE_VALUE_SIZE);
    std::strncpy(buffer, text, TL_OBSERVE_VALUE_MAX);
}

errstack_t *observe_virtual_server(void *context, char *buffer) {
    const auto *record = static_cast<const sq_connection_t *>(context);
    put_value(buffer, record->server != nullptr && record->server->id != nullptr ? rope_get_string(record->server->id)
                                                                                 : TL_OBSERVE_UNAVAILABLE);
    return nullptr;
}

errstack_t *observe_kind(void *context, char *buffer) {
    const auto *record = static_cast<const sq_connection_t *>(context);
    put_value(buffer, sq_server_transaction_display_name(static_cast<uint32_t>(record->kind.load())));
    return nullptr;
}

}  // namespace

sq_connection_t *sq_connection_create(cs_t *connection) {
    // Constructed in place because the atomic members cannot be assigned; the empty braces also
    // zero every field not set below.
    auto *record = new (mem_alloc(sizeof(sq_connection_t))) sq_connection_t{};
    record->kind.store(static_cast<int32_t>(SQ_TRANS_IDLE));
    record->magic1 = SQ_CONNECTION_MAGIC1;
    record->magic2 = SQ_CONNECTION_MAGIC2;
    record->transaction = transact_create(connection);
    record->state = SQ_STATE_NEW;
    link_init(&record->node);
    ms_set_thread_stop_flag(&record->terminate);
    return record;
}

void sq_connection_check(const sq_connection_t *record) {
    TL_ASSERT(record != nullptr, "sq_connection_check: Connection is null.");
    TL_ASSERT(record->magic1 == SQ_CONNECTION_MAGIC1, "sq_connection_check: Mag1.");
    TL_ASSERT(record->magic2 == SQ_CONNECTION_MAGIC2, "sq_connection_check: Mag2.");
}

void sq_connection_destroy(sq_connection_t *record) {
    sq_connection_check(record);
    // The stop flag points into this record and would dangle after the free. Another flag of the
    // thread is left alone.
    if (ms_get_thread_stop_flag() == &record->terminate)
        ms_set_thread_stop_flag(nullptr);
    transact_t *transaction = record->transaction;
    record->transaction = nullptr;
    record->server = nullptr;
    record->store = nullptr;
    record->session = nullptr;
    record->remote = nullptr;
    record->transaction_log = nullptr;
    record->state = SQ_STATE_NEW;
    record->kind.store(static_cast<int32_t>(SQ_TRANS_IDLE));
    // The dead words are the bitwise complements of the live ones, so a later check of this record
    // fails, even while the transaction is being destroyed.
    record->magic1 = SQ_CONNECTION_DEAD1;
    record->magic2 = SQ_CONNECTION_DEAD2;
    transact_destroy(transaction);
    mem_free(record);
}

rope_t *sq_connection_get_virtual_server_name(const sq_connection_t *record) {
    sq_connection_check(record);
    if (record->server == nullptr || record->server->id == nullptr)
        return nullptr;
    return rope_create(rope_get_string(record->server->id));
}

uint64_t sq_connection_get_id(const sq_connection_t *record) {
    sq_connection_check(record);
    return cs_get_id(transact_get_connection(record->transaction));
}

void sq_connection_set_deadline(sq_connection_t *record, uint32_t seconds) {
    sq_connection_check(record);
    cs_set_deadline(transact_get_connection(record->transaction), seconds);
    // The flag is a plain byte whose address serves as a stop flag, so the store from another
    // thread goes through an atomic reference.
    std::atomic_ref<uint8_t>(record->terminate).store(1);
}

errstack_t *sq_connection_observe_register(sq_connection_t *record) {
    sq_connection_check(record);
    tl_observe_t *observe = transact_get_observe(record->transaction);
    tl_observe_attach_context(observe, record);
    errstack_t *error = tl_observe(observe, observe_virtual_server, record, SQ_CONNECTION_OBSERVE_SERVER, 0);
    // Tried even when the first registration failed, so one observation can exist without the
    // other.
    error = es_keep_first(error, tl_observe(observe, observe_kind, record, SQ_CONNECTION_OBSERVE_KIND, 0));
    return error;
}

void sq_connection_observe_deregister(sq_connection_t *record) {
    sq_connection_check(record);
    tl_observe_t *observe = transact_get_observe(record->transaction);
    if (observe == nullptr)
        return;
    // Dropping each error lets the second removal run when the first observation was never
    // registered.
    for (const char *description : {SQ_CONNECTION_OBSERVE_SERVER, SQ_CONNECTION_OBSERVE_KIND})
        if (errstack_t *error = tl_observe_deregister(observe, record, description, true, 0))
            es_destroy(error);
    tl_observe_detach_context(observe, record);
}

sq_connection_t *sq_connection_of_node(link_t *node) {
    // Steps back from the embedded node to the start of its record; valid only for a node inside a
    // record, not for a bare list head.
    return reinterpret_cast<sq_connection_t *>(reinterpret_cast<char *>(node) - offsetof(sq_connection_t, node));
}
