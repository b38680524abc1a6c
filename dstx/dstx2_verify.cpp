// Verify exports: a context that verifies the whole store at a depth, or one BLOB,
// through the session's handle layer (the store's driver locally, the verify
// transactions remotely).
#include "dstx2_operation.h"
#include "handle/sq_handle_verify.h"
#include "memory/mem_thin.h"
#include "threads/tl_mutex_hold.h"

// Runs store verification through a context tied to one session, whose operation is entered at
// creation and left at destruction. Between those, start and finish only switch a flag in the
// context, and the pool and BLOB checks are refused unless it is set. The mutex guards that flag
// and is held during the store call, so calls on one context run one at a time. The verdict goes
// out through a status pointer, apart from the returned interface status.
struct dstx_verify {
    uint32_t magic1;
    // 0 or 1, read and changed under the mutex. Finish sets it back to 0, so a context can be
    // started again.
    uint8_t started;
    tl_mutex_t *mutex;  // "DSTX Verify"
    // Copied from the session at creation and used for its log; destroying the context does not
    // free it.
    dstx_handle *handle;
    dstx_session *session;
    uint32_t magic2;
};

namespace {

// The second value is the bitwise complement of the first. They sit in the first and last fields,
// and check wants both intact.
constexpr uint32_t kVerifyMagic1 = 0x5C1E0B97;
constexpr uint32_t kVerifyMagic2 = 0xA3E1F468;
constexpr uint32_t kVerifyDead1 = 0x3B7C2D51;
constexpr uint32_t kVerifyDead2 = 0xC48D92AE;
constexpr uint64_t kDepthEnd = 4096;

// Accepts the single bits from 1 to 2048 and just three combinations: 71 (64+4+2+1), 79
// (64+8+4+2+1) and 127 (the seven lowest bits). Other sums are refused, for example 3 or 192.
bool depth_known(uint64_t depth) {
    switch (depth) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64: case 71: case 79: case 127:
    case 128: case 256: case 512: case 1024: case 2048:
        return true;
    default:
        return false;
    }
}

// The store's result (0 OK, 1 corrupt, 2 error) as an interface status.
int32_t status_of(uint32_t result) {
    switch (result) {
    case 0:
        return DSTX2_VERIFY_STATUS_OK;
    case 1:
        return DSTX2_VERIFY_STATUS_CORRUPT;
    // Unexpected values also land here, so only an explicit 0 can read as OK.
    default:
        return DSTX2_VERIFY_STATUS_ERROR;
    }
}

uint32_t check(const char *name, const dstx_verify *verify, char **text) {
    if (verify == nullptr)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: NULL verify context passed.", name);
    if (verify->magic1 != kVerifyMagic1 || verify->magic2 != kVerifyMagic2)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: Corrupted verify context passed.",
                                name);
    return 0;
}

template <typename Work>
uint32_t on_verify(const char *name, dstx_verify *verify, uint64_t flags, uint64_t mask, char **text, Work &&work) {
    return dstx2_api_call(name, text, true, flags, mask, [&]() -> uint32_t {
        // If the context is refused, the work never runs, so the caller's verify status is left
        // untouched in that case.
        if (uint32_t status = check(name, verify, text)) return status;
        return work();
    });
}

}  // namespace

extern "C" uint32_t dstx2_verify_create(dstx_session *session, uint64_t flags, dstx_verify **p_dstx_verify,
                                        char **message) {
    static constexpr const char *kName = "dstx2_verify_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_verify, "p_dstx_verify", message))
            return status;
        // Comes after the output pointer check, so that refusal leaves no operation entered, and
        // before session->handle is read below.
        if (uint32_t status = dstx2_operation_enter(kName, session, message)) return status;
        auto *verify = static_cast<dstx_verify *>(mem_alloc(sizeof(dstx_verify)));
        *verify = dstx_verify{kVerifyMagic1, 0, tl_mutex_create("DSTX Verify", false, TL_MUTEX_RANK_NONE), session->handle,
                              session, kVerifyMagic2};
        *p_dstx_verify = verify;
        return 0;
    });
}

extern "C" uint32_t dstx2_verify_start(dstx_verify *verify, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_verify_start";
    return on_verify(kName, verify, flags, 0, message, [&]() -> uint32_t {
        tl_mutex_hold hold(verify->mutex);
        if (verify->started != 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_ALREADY_STARTED, "%s() failed: Verify already started.",
                                    kName);
        verify->started = 1;
        return 0;
    });
}

extern "C" uint32_t dstx2_verify_pool(dstx_verify *verify, uint64_t depth, int32_t *p_verify_status, uint64_t flags,
                                      char **message) {
    static constexpr const char *kName = "dstx2_verify_pool";
    // The one verify export that passes a non-zero mask, naming the one flag it reads itself.
    return on_verify(kName, verify, flags, DSTX2_FLAG_SKIP_COMPACT, message, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_verify_status, "p_verify_status", message))
            return status;
        *p_verify_status = DSTX2_VERIFY_STATUS_ERROR;
        // Two refusals with different messages: 0 and anything from 4096 up is an invalid verify
        // type, while 3 is in range but not a listed depth. The bound also means the cast to
        // uint32_t below loses nothing.
        if (depth == 0 || depth >= kDepthEnd)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: Invalid verify type specified.", kName);
        if (!depth_known(depth))
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT, "%s() failed: Invalid depth specified.",
                                    kName);
        tl_mutex_hold hold(verify->mutex);
        if (verify->started == 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Verify not started.", kName);
        // Starts as the error result, so a call that fails without setting it reports ERROR. A
        // failure that did set 1 still reports CORRUPT.
        uint32_t result = 2;
        errstack_t *error =
            sq_handle_verify(verify->session->session_handle, verify->handle->log, static_cast<uint32_t>(depth),
                             (flags & DSTX2_FLAG_SKIP_COMPACT) != 0, nullptr, &result);
        // A call that failed before the store answered must not read as "OK".
        *p_verify_status = error != nullptr && result == 0 ? DSTX2_VERIFY_STATUS_ERROR : status_of(result);
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_verify_blob(dstx_verify *verify, const dstx_tag *tag, int32_t *p_verify_status,
                                      uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_verify_blob";
    return on_verify(kName, verify, flags, 0, message, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_verify_status, "p_verify_status", message))
            return status;
        *p_verify_status = DSTX2_VERIFY_STATUS_ERROR;
        tl_mutex_hold hold(verify->mutex);
        if (verify->started == 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Verify not started.", kName);
        // Done before the tag's bytes and length are taken from it. The verify status already
        // holds ERROR, so a refused tag leaves that value with the caller.
        if (uint32_t status = dstx2_operation_check_tag(kName, verify->session, tag, message)) return status;
        bool valid = false;
        errstack_t *error = sq_handle_verify_blob(verify->session->session_handle, verify->handle->log,
                                                  DSTX2_TAG_BYTES(tag), DSTX2_TAG_LENGTH(tag), &valid);
        // Without an error the verdict is final: valid gives OK, otherwise CORRUPT. With an error
        // the ERROR written earlier stays, since valid says nothing then.
        if (error == nullptr)
            *p_verify_status = valid ? DSTX2_VERIFY_STATUS_OK : DSTX2_VERIFY_STATUS_CORRUPT;
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_verify_finish(dstx_verify *verify, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_verify_finish";
    return on_verify(kName, verify, flags, 0, message, [&]() -> uint32_t {
        tl_mutex_hold hold(verify->mutex);
        if (verify->started == 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Verify not started.", kName);
        verify->started = 0;
        return 0;
    });
}

extern "C" uint32_t dstx2_verify_destroy(dstx_verify *verify, uint64_t flags, char **message) {
    return on_verify("dstx2_verify_destroy", verify, flags, 0, message, [&]() -> uint32_t {
        // The mutex is not taken, as it is destroyed on the next line; no other thread may still
        // be in a call on this context. The session pointer is needed here, so this precedes the
        // free.
        dstx2_operation_leave(verify->session);
        tl_mutex_destroy(verify->mutex);
        // Overwritten before the free so that the block no longer carries the values check looks
        // for.
        verify->magic1 = kVerifyDead1;
        verify->magic2 = kVerifyDead2;
        mem_free(verify);
        return 0;
    });
}
