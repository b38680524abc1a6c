// Liberate exports: a context that starts the store's liberate run (in the background
// on the store), reports its progress in percent, cancels and finishes it.
#include "dstx2_operation.h"
#include "dstx2_progress.h"
#include "handle/sq_handle_liberate.h"
#include "memory/mem_thin.h"
#include "threads/tl_mutex_hold.h"

// Drives one liberate run of a session through a context that goes from not started to started to
// finished. Create registers the context as an operation on the session and destroy ends that
// registration, so each created context must be destroyed. In between, the exports check the magic
// words, take the context's mutex and pass the call to the engine's liberate object. Cancelling
// does not end the run as far as the context is concerned: finish is still required before destroy
// accepts it.
struct dstx_liberate {
    uint32_t magic1;
    // Borrowed, and used again by start and destroy, so the session must outlive the context.
    dstx_session *session;
    uint32_t state;     // kNotStarted, kStarted or kFinished
    tl_mutex_t *mutex;  // "DSTX Liberate"
    sq_handle_liberate *liberate;
    uint32_t magic2;
};

namespace {

constexpr uint32_t kLiberateMagic1 = 0xB87231C0;
constexpr uint32_t kLiberateMagic2 = 0x8832C6A3;
// The dead values are the bitwise complements of the live ones, so a destroyed context differs
// from a live one in every bit of both words.
constexpr uint32_t kLiberateDead1 = 0x478DCE3F;
constexpr uint32_t kLiberateDead2 = 0x77CD395C;
// None of the three states is 0, so cleared memory does not pass for a valid state.
constexpr uint32_t kNotStarted = 0x7C3C264;
constexpr uint32_t kStarted = 0xA8D798F;
constexpr uint32_t kFinished = 0x2421AD7;

// There is no table of live contexts as there is for handles. The magic words are read straight
// from the passed memory, so the pointer must still refer to an allocated context.
uint32_t check(const char *name, const dstx_liberate *liberate, char **text) {
    if (liberate == nullptr)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: NULL liberate context passed.", name);
    if (liberate->magic1 != kLiberateMagic1 || liberate->magic2 != kLiberateMagic2)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: Corrupted liberate context passed.",
                                name);
    return 0;
}

template <typename Work>
uint32_t on_liberate(const char *name, dstx_liberate *liberate, uint64_t flags, uint64_t mask, char **text,
                     Work &&work) {
    // Runs `work` only after the flags were compared with `mask` and the context was checked. The
    // mutex is left to `work`, because destroy must not hold the one it destroys.
    return dstx2_api_call(name, text, true, flags, mask, [&]() -> uint32_t {
        if (uint32_t status = check(name, liberate, text)) return status;
        return work();
    });
}

// Cancel and finish need a run that started and has not finished.
uint32_t check_started(const dstx_liberate *liberate, char **text) {
    // Refusals from here carry this helper's name, not that of the export that was called.
    static constexpr const char *kName = "liberate_check_started";
    // Tested before the general case, so that a second finish is told "already finished" and not
    // "not started".
    if (liberate->state == kFinished)
        return dstx2_api_refuse(text, DSTX2_STATUS_ALREADY_CALLED, "%s() failed: Liberate already finished.", kName);
    if (liberate->state != kStarted)
        return dstx2_api_refuse(text, DSTX2_STATUS_NOT_STARTED, "%s() failed: Liberate not started.", kName);
    return 0;
}

}  // namespace

extern "C" uint32_t dstx2_liberate_create(dstx_session *session, uint64_t flags, dstx_liberate **p_dstx_liberate,
                                          char **message) {
    static constexpr const char *kName = "dstx2_liberate_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_liberate, "p_dstx_liberate", message))
            return status;
        // Comes after the argument check and is the last step that can refuse. Once it succeeds
        // the context is always built, and dstx2_liberate_destroy makes the matching leave call.
        if (uint32_t status = dstx2_operation_enter(kName, session, message)) return status;
        auto *liberate = static_cast<dstx_liberate *>(mem_alloc(sizeof(dstx_liberate)));
        *liberate = dstx_liberate{kLiberateMagic1,
                                  session,
                                  kNotStarted,
                                  tl_mutex_create("DSTX Liberate", false, TL_MUTEX_RANK_NONE),
                                  sq_handle_liberate_create(session->session_handle),
                                  kLiberateMagic2};
        *p_dstx_liberate = liberate;
        return 0;
    });
}

extern "C" uint32_t dstx2_liberate_start(dstx_liberate *liberate, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_liberate_start";
    return on_liberate(kName, liberate, flags, DSTX2_FLAG_SKIP_COMPACT, message, [&]() -> uint32_t {
        tl_mutex_hold hold(liberate->mutex);
        if (liberate->state == kStarted)
            return dstx2_api_refuse(message, DSTX2_STATUS_ALREADY_STARTED, "%s() failed: Liberate already started.",
                                    kName);
        errstack_t *error = sq_handle_liberate_start(liberate->liberate, liberate->session->handle->log, nullptr,
                                                     (flags & DSTX2_FLAG_SKIP_COMPACT) != 0);
        // A failed start keeps the earlier state, so it can be tried again and does not block
        // destroy.
        if (error == nullptr) liberate->state = kStarted;
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_liberate_get_progress(dstx_liberate *liberate, uint64_t flags, double *p_progress,
                                                char **message) {
    static constexpr const char *kName = "dstx2_liberate_get_progress";
    // Flags are checked by hand below instead of by dstx2_api_call, so that `*p_progress` is
    // already 0 when bad flags or a bad context are refused.
    return dstx2_api_call(kName, message, false, 0, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_progress, "p_progress", message)) return status;
        *p_progress = 0;
        if (uint32_t status = dstx2_api_check_flags(kName, flags, 0, message)) return status;
        if (uint32_t status = check(kName, liberate, message)) return status;
        tl_mutex_hold hold(liberate->mutex);
        // Before the start there is nothing to ask the engine for; the caller gets 0 percent and
        // success.
        if (liberate->state == kNotStarted) return 0;
        sq_liberate_status_t status{};
        errstack_t *error = sq_handle_liberate_get_progress(liberate->liberate, &status);
        // Such statistics are turned into an error before dstx2_liberate_percent sees them, and
        // the progress stays 0.
        if (error == nullptr && status.clusters_per_batch == 0)
            error = es_create(SQ_ERROR_INTERNAL, "Incorrect statistics returned.");
        if (error == nullptr) *p_progress = dstx2_liberate_percent(status);
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_liberate_cancel(dstx_liberate *liberate, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_liberate_cancel";
    return on_liberate(kName, liberate, flags, 0, message, [&]() -> uint32_t {
        tl_mutex_hold hold(liberate->mutex);
        if (uint32_t status = check_started(liberate, message)) return status;
        // The state remains started, so progress can still be read and dstx2_liberate_finish still
        // has to follow.
        return dstx2_api_status_from(sq_handle_liberate_cancel(liberate->liberate), kName, message);
    });
}

extern "C" uint32_t dstx2_liberate_finish(dstx_liberate *liberate, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_liberate_finish";
    return on_liberate(kName, liberate, flags, 0, message, [&]() -> uint32_t {
        tl_mutex_hold hold(liberate->mutex);
        if (uint32_t status = check_started(liberate, message)) return status;
        errstack_t *error = sq_handle_liberate_finish(liberate->liberate);
        // Set even when the engine reports an error: finish cannot be repeated, but destroy is no
        // longer blocked.
        liberate->state = kFinished;
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_liberate_destroy(dstx_liberate *liberate, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_liberate_destroy";
    return on_liberate(kName, liberate, flags, 0, message, [&]() -> uint32_t {
        // Contexts that were never started may be destroyed directly; only a run without its
        // finish is refused.
        if (liberate->state == kStarted)
            return dstx2_api_refuse(message, DSTX2_STATUS_IN_USE, "%s() failed: Liberate not finished.", kName);
        // The engine object was created from the session's handle, so it goes before the session
        // is told that the operation has ended.
        sq_handle_liberate_destroy(liberate->liberate);
        dstx2_operation_leave(liberate->session);
        tl_mutex_destroy(liberate->mutex);
        // The marks are overwritten while the memory is still owned, so that check() no longer
        // finds the live values there.
        liberate->magic1 = kLiberateDead1;
        liberate->magic2 = kLiberateDead2;
        mem_free(liberate);
        return 0;
    });
}
