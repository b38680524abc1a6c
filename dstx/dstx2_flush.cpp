// Flush exports: a context that writes out (or empties) a chosen set of the store's
// structures, the interface's flush type bits translated to the store's.
#include "dstx2_operation.h"
#include "handle/sq_session_flush.h"
#include "maintenance/sq_flush.h"
#include "memory/mem_thin.h"
#include "threads/tl_mutex_hold.h"

// Lets a caller flush chosen store structures any number of times between start and finish. Those
// two only switch the started byte; the store is reached in dstx2_flush alone, which translates
// the type bits and passes them to sq_session_flush. Create enters the session's operation and
// destroy leaves it, so each created context needs its destroy. Calls on an existing context go
// through on_flush, which checks the context first, and start, flush and finish hold its mutex
// while they read or change the state.
struct dstx_flush {
    uint32_t magic1;
    uint8_t started;
    tl_mutex_t *mutex;  // "DSTX Flush"
    dstx_handle *handle;
    dstx_session *session;
    uint32_t magic2;
};

namespace {

constexpr uint32_t kFlushMagic1 = 0xDDEBE341;
constexpr uint32_t kFlushMagic2 = 0xE0BB90FE;
// Bitwise complements of the live values, as 0xDDEBE341 and 0x22141CBE show, so a context marked
// dead cannot match either test in check().
constexpr uint32_t kFlushDead1 = 0x22141CBE;
constexpr uint32_t kFlushDead2 = 0x1F446F01;

// Null is tested first because the magic comparison dereferences the pointer; a mismatch at either
// end of the struct is enough to refuse.
uint32_t check(const char *name, const dstx_flush *flush, char **text) {
    if (flush == nullptr)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: NULL flush context passed.", name);
    if (flush->magic1 != kFlushMagic1 || flush->magic2 != kFlushMagic2)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: Corrupted flush context passed.", name);
    return 0;
}

// Runs the check inside the frame, after the flag check, so the work can use flush without testing
// it again.
template <typename Work>
uint32_t on_flush(const char *name, dstx_flush *flush, uint64_t flags, uint64_t mask, char **text, Work &&work) {
    return dstx2_api_call(name, text, true, flags, mask, [&]() -> uint32_t {
        if (uint32_t status = check(name, flush, text)) return status;
        return work();
    });
}

// The store's flush types of the interface's bits; 0x40 and 0x80 name nothing.
uint32_t store_types(uint64_t interface_types) {
    // The order of rows does not matter, since the results are combined with OR. A new interface
    // bit needs a row here, or it is dropped without an error.
    static constexpr struct {
        uint64_t from;
        uint32_t to;
    } kMap[] = {{DSTX2_FLUSH_BLOB_TREE, SQ_FLUSH_BLOB_TREE_ALL},
                {DSTX2_FLUSH_INDEX, SQ_FLUSH_INDEX},
                {DSTX2_FLUSH_STATES, SQ_FLUSH_STATES},
                {DSTX2_FLUSH_STATISTICS, SQ_FLUSH_STATISTICS},
                {DSTX2_FLUSH_CLUSTER_TABLE, SQ_FLUSH_CLUSTER_TABLE},
                {DSTX2_FLUSH_CLUSTER_HEADER_INDEX, SQ_FLUSH_CLUSTER_HEADER_INDEX},
                {DSTX2_FLUSH_CLUSTER_CACHE, SQ_FLUSH_CLUSTER_CACHE},
                {DSTX2_FLUSH_CLUSTER_QUEUE, SQ_FLUSH_CLUSTER_QUEUE}};
    uint32_t types = 0;
    // DSTX2_FLUSH_BLOB_TREE | DSTX2_FLUSH_INDEX becomes SQ_FLUSH_BLOB_TREE_ALL | SQ_FLUSH_INDEX,
    // while 0x40 alone matches no row and yields 0.
    for (const auto &bit : kMap)
        if ((interface_types & bit.from) != 0) types |= bit.to;
    return types;
}

}  // namespace

extern "C" uint32_t dstx2_flush_create(dstx_session *session, uint64_t flags, dstx_flush **p_dstx_flush,
                                       char **message) {
    static constexpr const char *kName = "dstx2_flush_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_flush, "p_dstx_flush", message)) return status;
        // Comes after the out pointer test, so a refused call has entered nothing. Once it
        // succeeds, dstx2_flush_destroy has to undo it.
        if (uint32_t status = dstx2_operation_enter(kName, session, message)) return status;
        // Filled by position below, so the values must follow the order of the struct's fields.
        auto *flush = static_cast<dstx_flush *>(mem_alloc(sizeof(dstx_flush)));
        *flush = dstx_flush{kFlushMagic1, 0, tl_mutex_create("DSTX Flush", false, TL_MUTEX_RANK_NONE), session->handle,
                            session, kFlushMagic2};
        *p_dstx_flush = flush;
        return 0;
    });
}

extern "C" uint32_t dstx2_flush_start(dstx_flush *flush, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_flush_start";
    return on_flush(kName, flush, flags, 0, message, [&]() -> uint32_t {
        tl_mutex_hold hold(flush->mutex);
        if (flush->started != 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_ALREADY_STARTED, "%s() failed: Flush already started.", kName);
        flush->started = 1;
        return 0;
    });
}

extern "C" uint32_t dstx2_flush(dstx_flush *flush, uint64_t flush_type, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_flush";
    return on_flush(kName, flush, flags, DSTX2_FLAG_EMPTY, message, [&]() -> uint32_t {
        // Needs no lock, as it looks only at the argument. It is a range test and not a mask test:
        // a value up to the maximum passes even if some of its bits have no row in store_types.
        if (flush_type == 0 || flush_type > DSTX2_FLUSH_TYPE_MAX)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: An invalid flush type was requested.", kName);
        // Kept until the store has finished, so a finish or a second flush on the same context
        // waits for this one.
        tl_mutex_hold hold(flush->mutex);
        if (flush->started == 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Flush not started.", kName);
        return dstx2_api_status_from(sq_session_flush(flush->session->session_handle, store_types(flush_type),
                                                      (flags & DSTX2_FLAG_EMPTY) != 0, flush->handle->log),
                                     kName, message);
    });
}

extern "C" uint32_t dstx2_flush_finish(dstx_flush *flush, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_flush_finish";
    return on_flush(kName, flush, flags, 0, message, [&]() -> uint32_t {
        tl_mutex_hold hold(flush->mutex);
        if (flush->started == 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Flush not started.", kName);
        // Unlike dstx2_delete_finish, this writes nothing: each dstx2_flush has already done its
        // own work. The context may be started again afterwards.
        flush->started = 0;
        return 0;
    });
}

// Accepts a context that is still started. No lock is taken because the mutex is destroyed here,
// so no other call may be using the context.
extern "C" uint32_t dstx2_flush_destroy(dstx_flush *flush, uint64_t flags, char **message) {
    return on_flush("dstx2_flush_destroy", flush, flags, 0, message, [&]() -> uint32_t {
        // Reads flush->session and so has to precede mem_free.
        dstx2_operation_leave(flush->session);
        tl_mutex_destroy(flush->mutex);
        flush->magic1 = kFlushDead1;
        flush->magic2 = kFlushDead2;
        mem_free(flush);
        return 0;
    });
}
