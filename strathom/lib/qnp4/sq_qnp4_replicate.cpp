/*
 * Replicates one BLOB by the cheapest step that works: a single tag exchange if the target may
 * already hold it, and the full sending of menus if that does not settle it. The properties
 * look-up comes first, because its length, flags and tag text steer both steps. The replicate
 * request is the shared state: the steps leave their error in it, and the outcome field moves on
 * as the work does. Observations are published at the start, by the step that settles the BLOB,
 * and at the end if no error was kept.
 */
#include "qnp4/sq_qnp4_replicate.h"

#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_observe.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_lock.h"
#include "chunking/sq_tag_calculator.h"
#include "engine/sq_access.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_statistics.h"
#include "handle/sq_replicate_request.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "net/clientsv.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_common.h"
#include "qnp4/sq_qnp4_tag_reply.h"
#include "qnp4/sq_qnp4_tag_request.h"
#include "qnp4/sq_qnp_misc.h"
#include "qnp4/sq_replicate_parsed.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

static constexpr const char *AS_MODULE = "sq_qnp4_replicate";

namespace {

constexpr uint64_t ALL_ONES = 0xFFFFFFFFFFFFFFFFull;

// Takes the error over from the caller and merges it with what the request already carries. NULL
// is passed here too, after a successful send.
void keep_error(sq_replicate_request *request, errstack_t *error) {
    request->error = es_keep_first(request->error, error);
}

void set_number(tl_observe_t *observe, uint32_t index, uint64_t value) {
    // The largest 64-bit value has 20 digits, so 32 characters hold it with its terminator.
    char text[32];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    sq_qnp_observe_set(observe, text, index);
}

const char *yes_no(bool value) { return value ? "Yes" : "No"; }

// Publishes what is known before anything is sent; the traffic figures follow at the end of the
// replication, when they can be measured.
void publish_start(transact_t *transaction, const sq_replicate_request *request,
                   const sq_qnp_blob_properties_t *properties, tl_observe_t *observe) {
    sq_qnp_observe_start_time(observe);
    tl_observe_value_t target{};
    tl_observe_get_value(transact_get_observe(transaction), "Transaction Remote Address", 0, &target);
    tl_observe_set_value(observe, "Replication Target", target.value, 0);
    sq_qnp_observe_set(observe, "QNP4", SQ_QNP_OBSERVE_VERSION);
    sq_qnp_observe_blob_tag(observe, sq_blob_tag_get_data(&request->source), sq_blob_tag_get_length(&request->source));
    set_number(observe, SQ_QNP_OBSERVE_PRE_DEDUP_SIZE, properties->length);
    // A mask of all ones counts as no compression; every other value is shown as enabled.
    tl_observe_set_value(observe, "Compressed Chunklets Enabled", yes_no(request->compression_mask != ALL_ONES), 0);
    tl_observe_set_value(observe, "Update Reference Counts on Target", yes_no(request->update_references != 0), 0);
    tl_observe_set_value(observe, "Skip Compression", yes_no(request->skip_compression != 0), 0);
}

}  // namespace

errstack_t *sq_qnp_blob_properties_get(sq_session_handle *session, log_t *log, const sq_blob_tag_t *tag,
                                       sq_qnp_blob_properties_t *properties) {
    TL_ASSERT(properties != nullptr, "NULL blob properties object.");
    // This clears the transient mark too, and nothing below sets it, so a caller that uses the
    // mark must set it after this call.
    std::memset(properties, 0, sizeof *properties);
    // Refused before the operation starts, so there is nothing to finish on this path.
    if (sq_blob_tag_get_length(tag) != sq_session_handle_get_tag_length(session))
        return es_create(SQ_ERROR_BLOB_NOT_FOUND, "BLOB tag of %llu bytes is not this store's tag width.",
                         static_cast<unsigned long long>(sq_blob_tag_get_length(tag)));
    // Once this succeeds, every path below must reach the finish call at the end; if it fails, no
    // operation is open and the function returns at once.
    errstack_t *error =
        sq_session_handle_start_operation(session, log, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE, SQ_ACCESS_WAIT);
    if (error != nullptr)
        return error;
    sq_blob_t *blob = nullptr;
    sq_strathom *strathom = nullptr;
    error = sq_session_handle_find_blob(session, tag, SQ_BLOB_LOCK_READ, log, &blob, &strathom);
    if (error == nullptr) {
        // The values are copied while the read lock is held, so the caller can use them after the
        // BLOB is unlocked and its handle destroyed.
        properties->reference_count = sq_blob_get_reference_count(blob);
        properties->length = sq_blob_get_length(blob);
        properties->flags = sq_blob_get_flags(blob);
        sq_blob_tag_to_hex(tag, properties->tag_text);
        sq_blob_unlock(blob);
        sq_blob_destroy(blob);
        // A BLOB without references is reported as not found, although the properties stay filled
        // in.
        if (properties->reference_count == 0)
            error = es_create(SQ_ERROR_BLOB_NOT_FOUND, "BLOB %s has no references.", properties->tag_text);
    }
    sq_session_handle_finish_operation(session);
    return error;
}

// A false result has two meanings, told apart by the request's error: with an error the exchange
// failed, without one the target answered absent or corrupt and needs the chunklets.
bool sq_qnp4_replicate_tag(sq_session_handle *session, transact_t *transaction, sq_replicate_request *request,
                           uint64_t blob_length, bool source_corrupt, tl_observe_t *observe, log_t *log) {
    sq_qnp4_tag_request_t tag_request;
    sq_qnp4_tag_request_init(&tag_request, source_corrupt ? 0x1 : 0, &request->source, blob_length,
                             static_cast<uint32_t>(request->update_references));
    errstack_t *error = sq_qnp4_tag_request_write(&tag_request, transaction, SQ_QNP4_CHANNEL_TAG);
    sq_qnp4_tag_request_clear(&tag_request);
    // The request must leave before the reply is awaited, or both ends would wait for each other.
    if (error == nullptr)
        error = transact_flush_channel(transaction, SQ_QNP4_CHANNEL_TAG);
    if (error != nullptr) {
        keep_error(request, error);
        return false;
    }
    sq_qnp4_tag_reply_t reply;
    // Initialised before the read so that the clear at the end is valid even when the read fails.
    sq_qnp4_tag_reply_init(&reply, nullptr, 0, nullptr);
    error = sq_qnp4_tag_reply_read(transaction, SQ_QNP4_CHANNEL_TAG, &reply);
    if (error == nullptr && !sq_blob_tag_equal(&reply.tag, &request->source))
        error = es_create(SQ_ERROR_PROTOCOL, "Unexpected BLOB tag.");
    // The branches below treat every status other than error, absent and corrupt as settled.
    // Without this check an unknown status such as 7 would count as a BLOB the target holds.
    if (error == nullptr && (reply.result < SQ_QNP4_TAG_HELD || reply.result > SQ_QNP4_TAG_HELD_UNCHANGED))
        error = es_create(SQ_ERROR_PROTOCOL, "Invalid replicate tag result.");
    bool settled = false;
    if (error != nullptr) {
        keep_error(request, error);
    } else if (reply.result == SQ_QNP4_TAG_ERROR) {
        keep_error(request, reply.error != nullptr ? reply.error
                                                   : es_create(SQ_ERROR_PROTOCOL, "Tag reply without its error."));
        // The error now belongs to the request; unless the pointer is dropped, the clear below
        // would still reach it.
        reply.error = nullptr;
    } else if (reply.result != SQ_QNP4_TAG_ABSENT && reply.result != SQ_QNP4_TAG_CORRUPT) {
        // Each added reference counts the full length: a BLOB of 1000 bytes with 3 new references
        // gives 3000, and with none gives 0.
        const uint64_t added = blob_length * static_cast<uint64_t>(request->update_references);
        if (observe != nullptr) {
            sq_operation_statistics_t statistics;
            sq_operation_statistics_init(&statistics);
            // A plain held status leaves the statistics as initialised. The other settled statuses
            // mark them valid, but only an incremented one reports input bytes.
            if (reply.result != SQ_QNP4_TAG_HELD) {
                statistics.valid = 1;
                statistics.input_bytes = reply.result == SQ_QNP4_TAG_HELD_INCREMENTED ? added : 0;
            }
            sq_qnp4_observe_operation_statistics(observe, &statistics);
        }
        sq_blob_tag_set(&request->target, sq_blob_tag_get_data(&request->source),
                        sq_blob_tag_get_length(&request->source));
        if (request->update_references != 0)
            sq_session_handle_add_statistic(session, log, SQ_STAT_REPLICATE_BLOB_DATA_SENT_SIZE,
                                            static_cast<int64_t>(added));
        settled = true;
    }
    sq_qnp4_tag_reply_clear(&reply);
    return settled;
}

void sq_qnp4_replicate(sq_session_handle *session, transact_t *transaction, uint32_t version,
                       sq_replicate_request *request, uint32_t menu_size, uint32_t pending_menus,
                       const sq_qnp_blob_properties_t *properties, uint64_t buffer_size, tl_observe_t *observe,
                       log_t *log) {
    sq_replicate_request_check(request);
    cs_t *connection = transact_get_connection(transaction);
    // The connection's counters run on across BLOBs, so their values at the start are kept and
    // subtracted at the end: 5000 before and 7500 after is reported as 2500.
    const uint64_t received = cs_get_bytes_read(connection);
    const uint64_t sent = cs_get_bytes_written(connection);
    if (observe != nullptr)
        publish_start(transaction, request, properties, observe);
    sq_session_handle_add_statistic(session, log, SQ_STAT_SOURCE_REPLICATE_COUNT, 1);
    request->outcome = SQ_REPLICATE_STARTED;
    const int64_t tag_algorithm =
        sq_settings_get_integer(sq_session_handle_get_settings(session), SQ_SETTINGS_BLOB_TAG);
    bool settled = false;
    // Only these two algorithms derive the tag from the content. With any other, an equal tag
    // would not prove that the target holds the same data, so the tag step is left out.
    if (tag_algorithm == SQ_TAG_ALGORITHM_HASH || tag_algorithm == SQ_TAG_ALGORITHM_HASH_OF_HASHES) {
        settled = sq_qnp4_replicate_tag(session, transaction, request, properties->length,
                                        (properties->flags & SQ_BLOB_FLAG_POSSIBLY_CORRUPT) != 0, observe, log);
        // The tag step adds no error when it returns true, so an error found here was in the
        // request on entry.
        if (settled)
            request->outcome = request->error != nullptr ? SQ_REPLICATE_FAILED_BEFORE_MENUS : SQ_REPLICATE_SETTLED_BY_TAG;
    }
    if (!settled) {
        // An error from the tag step, or one already in the request, stops the replication before
        // any menu is sent.
        if (request->error != nullptr) {
            request->outcome = SQ_REPLICATE_FAILED_BEFORE_MENUS;
        } else {
            request->outcome = SQ_REPLICATE_SENDING_MENUS;
            errstack_t *error = sq_replicate_parsed(session, transaction, version, menu_size, pending_menus,
                                                    buffer_size, request,
                                                    (properties->flags & SQ_BLOB_FLAG_SKIPPED_FILTER) != 0, log,
                                                    observe);
            keep_error(request, error);
            // The error was handed over on the line above, so the pointer is only compared with
            // NULL here and not followed.
            request->outcome = error == nullptr ? SQ_REPLICATE_SENT : SQ_REPLICATE_FAILED_SENDING;
        }
    }
    // With a transient cause, corruption is reported as unavailability, so that a passing
    // condition is not taken for a damaged BLOB. A request without an error gives code 0 and does
    // not enter.
    if (es_get_code_or_zero(request->error) == SQ_ERROR_CORRUPT && properties->transient) {
        log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE,
                            "Transient Strathom issues prevented replicating BLOB %s.", properties->tag_text);
        es_set_code(request->error, SQ_ERROR_UNAVAILABLE);
        es_push(request->error, "Transient Strathom issues prevented replicating BLOB %s.", properties->tag_text);
    }
    // Traffic is published only for a replication without error. The difference includes the tag
    // exchange, which is all there is when the tag settled the BLOB.
    if (observe != nullptr && request->error == nullptr) {
        set_number(observe, SQ_QNP_OBSERVE_ACTUAL_TX, cs_get_bytes_written(connection) - sent);
        set_number(observe, SQ_QNP_OBSERVE_ACTUAL_RX, cs_get_bytes_read(connection) - received);
        set_number(observe, SQ_QNP_OBSERVE_PRE_DEDUP_TX, properties->length);
    }
}
