#include "handle/sq_handle.h"

#include <atomic>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_observe.h"
#include "engine/sq_error.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_handle";

namespace {

std::atomic<const sq_handle_local_engine_t *> g_engine{nullptr};

void check_local(const sq_handle *handle) {
    sq_handle_check(handle);
    TL_ASSERT(handle->type == SQ_HANDLE_LOCAL, "Not local!");
}

}  // namespace

void sq_handle_set_local_engine(const sq_handle_local_engine_t *engine) { g_engine.store(engine); }

void sq_handle_check(const sq_handle *handle) {
    TL_ASSERT(handle != nullptr, "NULL handle!");
    if (handle == nullptr)
        return;
    TL_ASSERT(handle->magic == SQ_HANDLE_MAGIC1, "Invalid handle magic!");
    TL_ASSERT(handle->magic2 == SQ_HANDLE_MAGIC2, "Invalid handle magic2!");
    TL_ASSERT(handle->type == SQ_HANDLE_LOCAL || handle->type == SQ_HANDLE_REMOTE, "Invalid handle type.");
}

sq_handle *sq_handle_create(uint32_t type, dg_tuple_t *tuple, const char *event_source, o_stream_t *stream) {
    TL_ASSERT(type == SQ_HANDLE_LOCAL || type == SQ_HANDLE_REMOTE, "Invalid handle type.");
    TL_ASSERT(type == SQ_HANDLE_LOCAL, "Remote handles need a client connection.");
    auto *handle = static_cast<sq_handle *>(mem_alloc(sizeof(sq_handle)));
    handle->magic = SQ_HANDLE_MAGIC1;
    handle->type = type;
    handle->root = nullptr;
    handle->observe = nullptr;
    handle->store = nullptr;
    handle->qnp = 0;
    handle->log = log_create(tuple, event_source, stream);
    handle->magic2 = SQ_HANDLE_MAGIC2;
    return handle;
}

errstack_t *sq_handle_connect(sq_handle *handle, const sq_connect_info_t *info) {
    sq_handle_check(handle);
    TL_ASSERT(info != nullptr && info->type == handle->type, "Handle type does not match connection information type");
    check_local(handle);
    TL_ASSERT(handle->root == nullptr, "Handle is already connected.");
    tl_observe_t *observe = nullptr;
    if (errstack_t *error = tl_observe_create(&observe))
        return error;
    handle->observe = observe;
    handle->root = rope_copy(info->root_directory);
    return nullptr;
}

errstack_t *sq_handle_open(sq_handle *handle, uint32_t mode, uint32_t argument, log_t *log) {
    check_local(handle);
    TL_ASSERT(handle->root != nullptr, "Handle is not connected.");
    TL_ASSERT(handle->store == nullptr, "Strathom is already open.");
    const sq_handle_local_engine_t *engine = g_engine.load();
    if (engine == nullptr)
        return sq_error_feature_unsupported(nullptr, nullptr, nullptr);
    return engine->open(rope_get_string(handle->root), mode, argument, log, &handle->store);
}

errstack_t *sq_handle_close(sq_handle *handle, bool close, bool save, log_t *log) {
    check_local(handle);
    TL_ASSERT(close, "Only a remote handle can be left unclosed");
    if (handle->store == nullptr)
        return nullptr;
    const sq_handle_local_engine_t *engine = g_engine.load();
    TL_ASSERT(engine != nullptr, "Strathom open without an engine.");
    void *store = handle->store;
    handle->store = nullptr;
    return engine->close(store, save, log);
}

errstack_t *sq_handle_disconnect(sq_handle *handle) {
    check_local(handle);
    return nullptr;
}

void sq_handle_destroy(sq_handle *handle) {
    sq_handle_check(handle);
    handle->magic = SQ_HANDLE_DEAD1;
    if (handle->observe != nullptr)
        tl_observe_destroy(handle->observe);
    if (handle->root != nullptr)
        rope_destroy(handle->root);
    log_destroy(handle->log);
    handle->magic2 = SQ_HANDLE_DEAD2;
    mem_free(handle);
}

uint32_t sq_handle_get_type(const sq_handle *handle) {
    sq_handle_check(handle);
    return handle->type;
}

log_t *sq_handle_get_log(const sq_handle *handle) {
    sq_handle_check(handle);
    return handle->log;
}

const char *sq_handle_get_root(const sq_handle *handle) {
    check_local(handle);
    return handle->root != nullptr ? rope_get_string(handle->root) : "";
}

bool sq_handle_is_open(const sq_handle *handle) {
    check_local(handle);
    return handle->store != nullptr;
}

errstack_t *sq_handle_attach_observe(sq_handle *handle, tl_observe_t *observe) {
    sq_handle_check(handle);
    TL_ASSERT(handle->type == SQ_HANDLE_LOCAL, "Cannot attach observe on remote handle!");
    TL_ASSERT(handle->observe != nullptr, "Handle is not connected.");
    return tl_observe_attach(handle->observe, observe);
}

errstack_t *sq_handle_detach_observe(sq_handle *handle, tl_observe_t *observe) {
    sq_handle_check(handle);
    TL_ASSERT(handle->type == SQ_HANDLE_LOCAL, "Cannot detach observe on remote handle!");
    TL_ASSERT(handle->observe != nullptr, "Handle is not connected.");
    return tl_observe_detach(handle->observe, observe);
}
