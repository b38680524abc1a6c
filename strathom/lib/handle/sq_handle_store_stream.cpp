/*
 * Offers one store interface over three kinds of stream: a local store stream, a remote BLOB
 * stream and a QNP4 client. Opening chooses one from the session type, the QNP flag and the
 * session's differencing protocol, and fills just the matching pointer; later operations derive
 * the same choice again and forward to that stream. Successful writes add to a stored-byte count,
 * and on remote routes the connection's totals are compared with those saved at open. Operations
 * that a route cannot do return a not-supported error. A store is opened, written, then finished
 * or cancelled, and finally closed, and for QNP4 it is the close that ends the transaction.
 */
#include "handle/sq_handle_store_stream.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_client.h"
#include "engine/sq_error.h"
#include "engine/sq_qnp.h"
#include "engine/sq_server_features.h"
#include "handle/sq_session_handle.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_trans.h"
#include "memory/mem_thin.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_client.h"
#include "blob/sq_store_stream.h"
#include <vector>
#include "trans/sq_trans_stream.h"

static constexpr const char *AS_MODULE = "sq_handle_store_stream";

namespace {

// The values match the handle's `local`, `stream` and `qnp4` pointers. The route is not stored but
// derived on each call, so the session type and `qnp_version` must not change after open.
enum class Route { local, stream_blob, qnp4 };

// Which stream the handle's operations go to.
Route route_of(const sq_handle_store_stream *handle) {
    sq_handle_store_stream_check(handle);
    const uint32_t type = sq_session_handle_get_type(handle->session);
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return Route::local;
    // The two assertions narrow a handle that is not local to a remote session with either no QNP
    // or version 4, which leaves the last line a choice of two.
    TL_ASSERT(type == SQ_SESSION_HANDLE_REMOTE, "Invalid handle type.");
    TL_ASSERT(handle->qnp_version == SQ_QNP_NONE || handle->qnp_version == SQ_QNP_4, "Invalid QNP Version");
    return handle->qnp_version == SQ_QNP_4 ? Route::qnp4 : Route::stream_blob;
}

// The local stream shifts the bytes it is given in place when the store shifts its
// data; the handle's callers keep their buffers, so a shifted store gets a copy.
errstack_t *local_write(sq_handle_store_stream *handle, log_t *log, const void *data, uint64_t carried,
                        uint64_t length, bool final, uint64_t *consumed) {
    sq_store_stream_t *local = handle->local;
    // Declared outside the branch so that the copied bytes live until the write below has
    // returned.
    std::vector<uint8_t> copy;
    void *bytes = const_cast<void *>(data);
    if (local->options.data_shift != 0) {
        // `data` points at the carried tail, with the new bytes right behind it, so both parts are
        // copied: with 100 carried and 4096 new bytes the copy holds 4196.
        copy.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + carried + length);
        bytes = copy.data();
    }
    errstack_t *error = nullptr;
    // A NULL `consumed` selects the buffered write, which takes the whole input, so the full
    // length counts as stored. Otherwise the stream may leave a tail, and only what it consumed is
    // counted: if 4096 new bytes come in and 4000 are reported consumed, the count grows by 4000.
    if (consumed == nullptr)
        error = sq_store_stream_write(local, log, bytes, length, final);
    else
        error = sq_store_stream_write_unbuffered(local, log, bytes, carried, length, final, consumed);
    if (error == nullptr)
        handle->bytes_stored += consumed == nullptr ? length : *consumed;
    return error;
}

// The remote streams' bytes on the connection since open.
void after_remote_write(sq_handle_store_stream *handle, uint64_t stored) {
    // Callers come here only after a write succeeded. A failed write leaves the counters at their
    // last values until something else refreshes them, such as finish or cancel.
    sq_handle_store_stream_update_link_statistics(handle);
    handle->bytes_stored += stored;
}

// A QNP4 store runs in a transaction of its own: once the stream has ended, this side
// ends it and waits for the target's end, unless the connection already failed. The
// target's end came with its finish reply, and it stored the BLOB before: this side's
// end rides with the connection's next request (a small file's next store) instead of
// costing both sides a send and a wake-up of its own.
errstack_t *end_qnp4_transaction(sq_handle_store_stream *handle) {
    transact_t *transaction = sq_client_get_transaction(sq_session_handle_get_client(handle->session));
    // Ending the transaction needs a working connection, so after a connection error there is
    // nothing left to exchange here.
    if (transact_has_error(transaction))
        return nullptr;
    // Output stays held from here until one of the two releases below, so each way out of the code
    // between must lead to a release.
    transact_hold_output(transaction);
    errstack_t *error = nullptr;
    try {
        // When `eot` is already set this side has issued its end, and a second one must not
        // follow.
        if (!transaction->eot)
            tr_end(transaction);
        tr_wait_end(transaction);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        // The exception is turned into an error stack here. Letting it leave the function would
        // skip the release of the held output, and the callers expect errors as return values.
        error = sq_trans_exception_error(transaction);
    }
    // The end may wait for the next request only after a clean finish. The connection is asked
    // again because it can have an error recorded without one having been thrown. After a failure
    // the output is released in the ordinary way.
    if (error == nullptr && !transact_has_error(transaction))
        transact_release_output_carried(transaction);
    else
        transact_release_output(transaction);
    return error;
}

errstack_t *unsupported_shared(Route route) {
    // Callers come here only when the route is not `stream_blob`, so whatever is not local must be
    // QNP4.
    if (route == Route::local)
        return sq_error_not_supported("3E6A91C7", "The shared memory interface is not supported in local mode.");
    return sq_error_not_supported("3E6A91C8", "The shared memory interface is not supported in a QNP store.");
}

// Releases the handle block alone. A stream it points to must have been destroyed before, or never
// opened, as after a failed open.
void free_handle(sq_handle_store_stream *handle) {
    handle->magic = SQ_HANDLE_STORE_STREAM_DEAD1;
    handle->magic2 = SQ_HANDLE_STORE_STREAM_DEAD2;
    mem_free(handle);
}

}  // namespace

void sq_handle_store_stream_check(const sq_handle_store_stream *handle) {
    TL_ASSERT(handle != nullptr, "Store stream handle is NULL.");
    if (handle == nullptr)
        return;
    TL_ASSERT(handle->magic == SQ_HANDLE_STORE_STREAM_MAGIC1, "Store stream handle mag1.");
    TL_ASSERT(handle->magic2 == SQ_HANDLE_STORE_STREAM_MAGIC2, "Store stream handle mag2.");
    // Counts the filled pointers, because a valid handle has just one: none and more than one are
    // reported separately. A handle whose stream is not open yet therefore fails this check, which
    // is why open runs it last.
    const int streams = (handle->local != nullptr) + (handle->stream != nullptr) + (handle->qnp4 != nullptr);
    TL_ASSERT(streams != 0, "Store stream is NULL.");
    TL_ASSERT(streams < 2, "Store stream is mixed.");
}

errstack_t *sq_handle_store_stream_open(sq_session_handle *session, log_t *log, const sq_store_attributes_t *attributes,
                                        const sq_store_options_t *options, bool skip_source_compression,
                                        bool colocated, bool qnp, tl_observe_t *observe, sq_handle_store_stream **out) {
    *out = nullptr;
    const uint32_t type = sq_session_handle_get_type(session);
    // None of these three options is among the arguments of the QNP4 open, so a caller who set one
    // would not get it. The assertions hold for local sessions too, although the flag changes the
    // route of a remote session only.
    if (qnp) {
        TL_ASSERT(!options->check_data, "Cannot specify both QNP and check data.");
        TL_ASSERT(options->initial_reference_count == 1, "QNP currently does not support this feature.");
        TL_ASSERT(!options->skip_deduplication, "Cannot specify both QNP and skip de-dupe.");
    }
    // The new block is overwritten with a value-initialised handle before use, so the pointer
    // count in the check never sees leftover memory.
    auto *handle = static_cast<sq_handle_store_stream *>(mem_alloc(sizeof(sq_handle_store_stream)));
    *handle = sq_handle_store_stream{};
    handle->magic = SQ_HANDLE_STORE_STREAM_MAGIC1;
    handle->magic2 = SQ_HANDLE_STORE_STREAM_MAGIC2;
    handle->session = session;
    handle->colocated = colocated;
    // The flag is only a request; the session's protocol decides. If the session reports
    // `SQ_QNP_NONE`, the store goes through the plain remote stream as if the flag had not been
    // given.
    if (qnp && type == SQ_SESSION_HANDLE_REMOTE)
        handle->qnp_version = sq_session_handle_get_differencing_protocol(session);
    errstack_t *error = nullptr;
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL) {
        // The local stream takes its own options struct, derived from the attributes.
        // `skip_source_compression` has no effect on this route; only the QNP4 open receives it.
        sq_stream_options_t stream_options{};
        sq_stream_options_from_attributes(attributes, &stream_options);
        error = sq_store_stream_open(session, log, &stream_options, options, observe, &handle->local);
    } else {
        TL_ASSERT(type == SQ_SESSION_HANDLE_REMOTE, "Invalid handle type.");
        TL_ASSERT(handle->qnp_version == SQ_QNP_NONE || handle->qnp_version == SQ_QNP_4, "Invalid QNP Version");
        sq_client_t *client = sq_session_handle_get_client(session);
        // The totals belong to the connection, which may have carried earlier traffic. Saving them
        // before the open request makes the cost of opening count towards this store.
        handle->written_at_open = sq_client_get_bytes_written(client);
        handle->read_at_open = sq_client_get_bytes_read(client);
        if (handle->qnp_version == SQ_QNP_4)
            error = sq_qnp4_client_open(client, attributes->filter_data_type, options->skip_compression,
                                        skip_source_compression, options->skip_compaction,
                                        static_cast<uint32_t>(attributes->shift_word), log,
                                        SQ_HANDLE_STORE_STREAM_QNP4_BUFFER, &handle->qnp4);
        else
            error = sq_trans_stream_open(client, SQ_TRANS_STREAM_CREATE_BLOB, SQ_TRANS_STREAM_WRITE_ONLY, attributes,
                                         options, 1, nullptr, log, &handle->stream);
    }
    // No stream exists after a failed open, so freeing the block is enough, and `*out` is still
    // NULL.
    if (error != nullptr) {
        free_handle(handle);
        return error;
    }
    sq_handle_store_stream_check(handle);
    *out = handle;
    return nullptr;
}

errstack_t *sq_handle_store_stream_write(sq_handle_store_stream *handle, log_t *log, const void *data,
                                         uint64_t length, bool final) {
    errstack_t *error = nullptr;
    switch (route_of(handle)) {
    case Route::local:
        // Returns directly because the helper has already counted the bytes and a local store has
        // no link statistics.
        return local_write(handle, log, data, 0, length, final, nullptr);
    case Route::stream_blob:
        // `final` is not passed on here: the remote BLOB stream learns of the end from the finish
        // call.
        error = sq_trans_stream_write_memory(handle->stream, data, length);
        break;
    case Route::qnp4:
        // QNP4 carries the end mark in the kind of write, so the last write must be made with
        // `final` set, even if it has no bytes left to send.
        error = sq_qnp4_client_write(handle->qnp4, data, length, final ? SQ_QNP4_WRITE_FINISH : SQ_QNP4_WRITE_DATA);
        break;
    }
    if (error == nullptr)
        after_remote_write(handle, length);
    return error;
}

errstack_t *sq_handle_store_stream_write_at(sq_handle_store_stream *handle, log_t *log, const void *buffer,
                                            uint64_t carried, uint64_t length, bool final, uint64_t *consumed) {
    *consumed = 0;
    if (route_of(handle) == Route::local)
        return local_write(handle, log, buffer, carried, length, final, consumed);
    // A remote write takes its whole input or fails, so it leaves no tail. A caller that carries
    // only unconsumed bytes thus arrives here with 0 each time.
    TL_ASSERT(carried == 0, "Not supported.");
    // A file whose size is a multiple of the read size ends with an empty read; the
    // QNP4 client takes no empty data write.
    if (length == 0 && !final)
        return nullptr;
    // An empty write gets this far only when it is final, and must go on so that QNP4 receives its
    // end mark.
    errstack_t *error = sq_handle_store_stream_write(handle, log, buffer, length, final);
    if (error == nullptr)
        *consumed = length;
    return error;
}

errstack_t *sq_handle_store_stream_write_shared(sq_handle_store_stream *handle, const char *segment, int32_t type,
                                                uint64_t offset, uint64_t length) {
    const Route route = route_of(handle);
    if (route != Route::stream_blob)
        return unsupported_shared(route);
    // The segment is not released by writing from it; that is a separate call.
    errstack_t *error = sq_trans_stream_write_from_segment(handle->stream, segment, type, offset, length);
    if (error == nullptr)
        after_remote_write(handle, length);
    return error;
}

errstack_t *sq_handle_store_stream_write_from_tag(sq_handle_store_stream *handle, log_t *log, const void *source,
                                                  bool accept_corrupt, uint64_t offset, uint64_t length,
                                                  uint64_t *stored, bool *corrupt_matched) {
    *stored = 0;
    *corrupt_matched = false;
    errstack_t *error = nullptr;
    switch (route_of(handle)) {
    case Route::local:
        // `*stored` comes from the stream and is what gets counted, not the requested length. This
        // case returns early because the refresh below needs a client connection.
        error = sq_store_stream_write_blob(handle->local, log, source, accept_corrupt, offset, length, stored,
                                           corrupt_matched);
        if (error == nullptr)
            handle->bytes_stored += *stored;
        return error;
    case Route::stream_blob:
        error = sq_trans_stream_write_from_tag(handle->stream, source, accept_corrupt, offset, length, stored,
                                               corrupt_matched);
        break;
    case Route::qnp4: {
        // The client wants a tag object rather than raw bytes, so `source` must hold as many bytes
        // as the client's tag width.
        sq_blob_tag_t *tag = sq_blob_tag_create(source, handle->qnp4->tag_width);
        uint8_t flag = 0;
        error = sq_qnp4_client_stitch(handle->qnp4, tag, accept_corrupt, offset, length, stored, &flag);
        *corrupt_matched = flag != 0;
        // The temporary tag is destroyed before the error is looked at, so success and failure
        // both free it.
        sq_blob_tag_destroy(tag);
        break;
    }
    }
    if (error == nullptr)
        after_remote_write(handle, *stored);
    return error;
}

errstack_t *sq_handle_store_stream_release_shared(sq_handle_store_stream *handle, log_t *, const char *segment) {
    const Route route = route_of(handle);
    if (route != Route::stream_blob)
        return unsupported_shared(route);
    return sq_trans_stream_release_segment(handle->stream, segment);
}

errstack_t *sq_handle_store_stream_seek(sq_handle_store_stream *handle, log_t *, uint64_t offset) {
    switch (route_of(handle)) {
    case Route::local:
        // Setting the offset of a local stream reports no failure, so this route returns NULL
        // without a check.
        sq_store_stream_set_offset(handle->local, offset);
        return nullptr;
    case Route::stream_blob:
        return sq_trans_stream_set_offset(handle->stream, offset);
    case Route::qnp4:
        break;
    }
    return sq_error_not_supported("3E6A91C9", "Seeking in a QNP store is not supported.");
}

errstack_t *sq_handle_store_stream_tell(sq_handle_store_stream *handle, uint64_t *offset) {
    *offset = 0;
    switch (route_of(handle)) {
    case Route::local:
        *offset = sq_store_stream_get_offset(handle->local);
        return nullptr;
    case Route::stream_blob:
        *offset = sq_trans_stream_get_offset(handle->stream);
        return nullptr;
    case Route::qnp4:
        break;
    }
    // `*offset` is 0 on this path, which is only the cleared value and not a position.
    return sq_error_not_supported("3E6A91CA", "The tell operation is not supported in a QNP store.");
}

errstack_t *sq_handle_store_stream_get_length(sq_handle_store_stream *handle, uint64_t *length) {
    *length = 0;
    // Unlike seek and tell, the length is available on all three routes, so the result is NULL
    // whichever one is taken.
    switch (route_of(handle)) {
    case Route::local:
        *length = sq_store_stream_get_length(handle->local);
        break;
    case Route::stream_blob:
        *length = sq_trans_stream_get_length(handle->stream);
        break;
    case Route::qnp4:
        *length = sq_qnp4_client_get_length(handle->qnp4);
        break;
    }
    return nullptr;
}

errstack_t *sq_handle_store_stream_flush(sq_handle_store_stream *handle, log_t *log) {
    // Only a local store has something to flush here. On remote routes NULL comes back without a
    // request being made, so it says nothing about what the server has written.
    return route_of(handle) == Route::local ? sq_store_stream_flush(handle->local, log) : nullptr;
}

errstack_t *sq_handle_store_stream_cancel(sq_handle_store_stream *handle, log_t *log) {
    errstack_t *error = nullptr;
    switch (route_of(handle)) {
    case Route::local:
        error = sq_store_stream_cancel(handle->local, log);
        // The counts are reset even when the cancel itself failed. A local store returns here,
        // ahead of the link refresh that needs a connection.
        handle->bytes_stored = 0;
        handle->spare = 0;
        return error;
    case Route::stream_blob:
        error = sq_trans_stream_cancel_store(handle->stream);
        break;
    case Route::qnp4:
        error = sq_qnp4_client_cancel(handle->qnp4);
        break;
    }
    // Only the stored counts go back to zero. The bytes written and read stay, now including the
    // cancel, since that traffic did take place.
    sq_handle_store_stream_update_link_statistics(handle);
    handle->bytes_stored = 0;
    handle->spare = 0;
    return error;
}

bool sq_handle_store_stream_can_tag(const sq_handle_store_stream *handle) {
    // A local store can give a tag before it is finished without further conditions; both remote
    // routes depend on a server feature. The tag function does not test this itself, so ask here
    // first.
    if (route_of(handle) == Route::local)
        return true;
    return sq_session_handle_has_server_feature(handle->session, SQ_SERVER_FEATURES_TAG_AND_FINISH);
}

errstack_t *sq_handle_store_stream_tag(sq_handle_store_stream *handle, log_t *log, void *tag) {
    switch (route_of(handle)) {
    case Route::local:
        return sq_store_stream_get_tag(handle->local, log, tag);
    case Route::stream_blob:
        return sq_trans_stream_tag(handle->stream, tag);
    case Route::qnp4:
        break;
    }
    // Two steps on QNP4: the first obtains the tag and the second copies it out, so `tag` is left
    // untouched when the first fails.
    errstack_t *error = sq_qnp4_client_tag(handle->qnp4);
    if (error == nullptr)
        sq_qnp4_client_get_tag(handle->qnp4, tag);
    return error;
}

errstack_t *sq_handle_store_stream_finish(sq_handle_store_stream *handle, log_t *log, void *tag) {
    errstack_t *error = nullptr;
    switch (route_of(handle)) {
    case Route::local:
        return sq_store_stream_finish(handle->local, log, tag);
    case Route::stream_blob:
        error = sq_trans_stream_finish(handle->stream, tag);
        break;
    case Route::qnp4:
        // Finishing does not end the QNP4 transaction. That is left to the close, which therefore
        // has to follow even a successful finish.
        error = sq_qnp4_client_finish(handle->qnp4);
        if (error == nullptr)
            sq_qnp4_client_get_tag(handle->qnp4, tag);
        break;
    }
    // Runs whether or not the finish worked, so the link statistics cover a failed attempt too.
    sq_handle_store_stream_update_link_statistics(handle);
    return error;
}

errstack_t *sq_handle_store_stream_get_operation_statistics(sq_handle_store_stream *handle,
                                                            sq_operation_statistics_t *record) {
    switch (route_of(handle)) {
    case Route::local:
        sq_store_stream_get_statistics(handle->local, record);
        return nullptr;
    case Route::stream_blob:
        return sq_trans_stream_copy_operation_statistics(handle->stream, record);
    case Route::qnp4:
        break;
    }
    return sq_qnp4_client_get_statistics(handle->qnp4, record);
}

void sq_handle_store_stream_get_link_statistics(const sq_handle_store_stream *handle,
                                                sq_store_link_statistics_t *record) {
    // The figures are those of the last refresh, not a fresh reading of the connection. Writes,
    // finish and cancel refresh them; asking for a tag does not.
    TL_ASSERT(route_of(handle) != Route::local, "Link statistics are only available on remote stores.");
    record->bytes_stored = handle->bytes_stored;
    record->spare = handle->spare;
    record->bytes_written = handle->bytes_written;
    record->bytes_read = handle->bytes_read;
}

bool sq_handle_store_stream_has_ended(const sq_handle_store_stream *handle) {
    switch (route_of(handle)) {
    case Route::local:
        return sq_store_stream_is_ended(handle->local);
    case Route::stream_blob:
        // For the remote BLOB stream, ended means that the stream is closed.
        return sq_trans_stream_is_closed(handle->stream);
    case Route::qnp4:
        break;
    }
    return sq_qnp4_client_has_ended(handle->qnp4);
}

bool sq_handle_store_stream_is_colocated(const sq_handle_store_stream *handle) {
    sq_handle_store_stream_check(handle);
    return handle->colocated;
}

errstack_t *sq_handle_store_stream_close(sq_handle_store_stream *handle, log_t *log) {
    errstack_t *error = nullptr;
    switch (route_of(handle)) {
    case Route::local:
        // Destroying a local stream can fail and the error is passed on, whereas the remote BLOB
        // stream's destroy reports nothing.
        error = sq_store_stream_destroy(handle->local, log);
        break;
    case Route::stream_blob:
        sq_trans_stream_destroy(handle->stream, log);
        break;
    case Route::qnp4:
        // The transaction is ended before the client is destroyed. An error from it is kept and
        // returned, but the client is destroyed all the same.
        error = end_qnp4_transaction(handle);
        sq_qnp4_client_destroy(handle->qnp4);
        break;
    }
    // The handle is freed even when an error is returned, so a failed close must not be repeated.
    free_handle(handle);
    return error;
}

void sq_handle_store_stream_update_link_statistics(sq_handle_store_stream *handle) {
    // Needs a session with a client connection, so the local routes return before they would call
    // this.
    const sq_client_t *client = sq_session_handle_get_client(handle->session);
    // The difference counts everything the connection carried since open: with 5000 bytes written
    // at open and 7500 now, the result is 2500. It is recomputed from the totals each time, so
    // repeated calls do not add up.
    handle->bytes_written = sq_client_get_bytes_written(client) - handle->written_at_open;
    handle->bytes_read = sq_client_get_bytes_read(client) - handle->read_at_open;
}
