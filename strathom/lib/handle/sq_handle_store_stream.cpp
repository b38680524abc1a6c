#include "handle/sq_handle_store_stream.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_client.h"
#include "engine/sq_error.h"
#include "engine/sq_qnp.h"
#include "engine/sq_server_features.h"
#include "handle/sq_session_handle.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_handle_store_stream";

namespace {

enum class Route { local, stream_blob, qnp4 };

// Which stream the handle's operations go to.
Route route_of(const sq_handle_store_stream *handle) {
    sq_handle_store_stream_check(handle);
    const uint32_t type = sq_session_handle_get_type(handle->session);
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return Route::local;
    TL_ASSERT(type == SQ_SESSION_HANDLE_REMOTE, "Invalid handle type.");
    TL_ASSERT(handle->qnp_version == SQ_QNP_NONE || handle->qnp_version == SQ_QNP_4, "Invalid QNP Version");
    return handle->qnp_version == SQ_QNP_4 ? Route::qnp4 : Route::stream_blob;
}

// The streams this program does not hold yet: code 7 naming the one asked for.
errstack_t *not_available(Route route) {
    switch (route) {
    case Route::local:
        return sq_error_not_supported("3E6A91C4", "The local store stream is not available in this program.");
    case Route::stream_blob:
        return sq_error_not_supported("3E6A91C5",
                                      "The StreamBLOB transaction stream is not available in this program.");
    case Route::qnp4:
        break;
    }
    return sq_error_not_supported("3E6A91C6", "The QNP4 client store stream is not available in this program.");
}

errstack_t *unsupported_shared(Route route) {
    if (route == Route::local)
        return sq_error_not_supported("3E6A91C7", "The shared memory interface is not supported in local mode.");
    return sq_error_not_supported("3E6A91C8", "The shared memory interface is not supported in a QNP store.");
}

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
    const int streams = (handle->local != nullptr) + (handle->stream != nullptr) + (handle->qnp4 != nullptr);
    TL_ASSERT(streams != 0, "Store stream is NULL.");
    TL_ASSERT(streams < 2, "Store stream is mixed.");
}

errstack_t *sq_handle_store_stream_open(sq_session_handle *session, log_t *, const sq_store_attributes_t *,
                                        const sq_store_options_t *options, bool, bool colocated, bool qnp,
                                        tl_observe_t *, sq_handle_store_stream **out) {
    *out = nullptr;
    const uint32_t type = sq_session_handle_get_type(session);
    if (qnp) {
        TL_ASSERT(!options->check_data, "Cannot specify both QNP and check data.");
        TL_ASSERT(options->initial_reference_count == 1, "QNP currently does not support this feature.");
        TL_ASSERT(!options->skip_deduplication, "Cannot specify both QNP and skip de-dupe.");
    }
    auto *handle = static_cast<sq_handle_store_stream *>(mem_alloc(sizeof(sq_handle_store_stream)));
    *handle = sq_handle_store_stream{};
    handle->magic = SQ_HANDLE_STORE_STREAM_MAGIC1;
    handle->magic2 = SQ_HANDLE_STORE_STREAM_MAGIC2;
    handle->session = session;
    handle->colocated = colocated;
    if (qnp && type == SQ_SESSION_HANDLE_REMOTE)
        handle->qnp_version = sq_session_handle_get_differencing_protocol(session);
    Route route = Route::local;
    if (type != SQ_SESSION_HANDLE_TYPE_LOCAL) {
        TL_ASSERT(type == SQ_SESSION_HANDLE_REMOTE, "Invalid handle type.");
        TL_ASSERT(handle->qnp_version == SQ_QNP_NONE || handle->qnp_version == SQ_QNP_4, "Invalid QNP Version");
        route = handle->qnp_version == SQ_QNP_4 ? Route::qnp4 : Route::stream_blob;
        const sq_client_t *client = sq_session_handle_get_client(session);
        handle->written_at_open = sq_client_get_bytes_written(client);
        handle->read_at_open = sq_client_get_bytes_read(client);
    }
    // Each route opens its stream here once that stream exists; none does yet.
    errstack_t *error = not_available(route);
    if (error != nullptr) {
        free_handle(handle);
        return error;
    }
    sq_handle_store_stream_check(handle);
    *out = handle;
    return nullptr;
}

errstack_t *sq_handle_store_stream_write(sq_handle_store_stream *handle, log_t *, const void *, uint64_t, bool) {
    return not_available(route_of(handle));
}

errstack_t *sq_handle_store_stream_write_shared(sq_handle_store_stream *handle, const char *, int32_t, uint64_t,
                                                uint64_t) {
    const Route route = route_of(handle);
    return route == Route::stream_blob ? not_available(route) : unsupported_shared(route);
}

errstack_t *sq_handle_store_stream_release_shared(sq_handle_store_stream *handle, log_t *, const char *) {
    const Route route = route_of(handle);
    return route == Route::stream_blob ? not_available(route) : unsupported_shared(route);
}

errstack_t *sq_handle_store_stream_seek(sq_handle_store_stream *handle, log_t *, uint64_t) {
    const Route route = route_of(handle);
    if (route == Route::qnp4)
        return sq_error_not_supported("3E6A91C9", "Seeking in a QNP store is not supported.");
    return not_available(route);
}

errstack_t *sq_handle_store_stream_tell(sq_handle_store_stream *handle, uint64_t *offset) {
    *offset = 0;
    const Route route = route_of(handle);
    if (route == Route::qnp4)
        return sq_error_not_supported("3E6A91CA", "The tell operation is not supported in a QNP store.");
    return not_available(route);
}

errstack_t *sq_handle_store_stream_flush(sq_handle_store_stream *handle, log_t *) {
    const Route route = route_of(handle);
    return route == Route::local ? not_available(route) : nullptr;
}

errstack_t *sq_handle_store_stream_cancel(sq_handle_store_stream *handle, log_t *) {
    const Route route = route_of(handle);
    errstack_t *error = not_available(route);
    if (route != Route::local) {
        sq_handle_store_stream_update_link_statistics(handle);
        handle->bytes_stored = 0;
        handle->spare = 0;
    }
    return error;
}

bool sq_handle_store_stream_can_tag(const sq_handle_store_stream *handle) {
    if (route_of(handle) == Route::local)
        return true;
    return sq_session_handle_has_server_feature(handle->session, SQ_SERVER_FEATURES_TAG_AND_FINISH);
}

errstack_t *sq_handle_store_stream_finish(sq_handle_store_stream *handle, log_t *, void *) {
    const Route route = route_of(handle);
    if (route != Route::local)
        sq_handle_store_stream_update_link_statistics(handle);
    return not_available(route);
}

errstack_t *sq_handle_store_stream_get_operation_statistics(sq_handle_store_stream *handle,
                                                            sq_operation_statistics_t *) {
    return not_available(route_of(handle));
}

void sq_handle_store_stream_get_link_statistics(const sq_handle_store_stream *handle,
                                                sq_store_link_statistics_t *record) {
    TL_ASSERT(route_of(handle) != Route::local, "Link statistics are only available on remote stores.");
    record->bytes_stored = handle->bytes_stored;
    record->spare = handle->spare;
    record->bytes_written = handle->bytes_written;
    record->bytes_read = handle->bytes_read;
}

bool sq_handle_store_stream_is_colocated(const sq_handle_store_stream *handle) {
    sq_handle_store_stream_check(handle);
    return handle->colocated;
}

errstack_t *sq_handle_store_stream_close(sq_handle_store_stream *handle, log_t *) {
    (void)route_of(handle);
    free_handle(handle);
    return nullptr;
}

void sq_handle_store_stream_update_link_statistics(sq_handle_store_stream *handle) {
    const sq_client_t *client = sq_session_handle_get_client(handle->session);
    handle->bytes_written = sq_client_get_bytes_written(client) - handle->written_at_open;
    handle->bytes_read = sq_client_get_bytes_read(client) - handle->read_at_open;
}
