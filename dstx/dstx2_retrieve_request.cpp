// Retrieve requests: the record of one asynchronous read of part of a BLOB and its
// accessors. Issuing, collecting and cancelling requests are not supported.
#include "dstx2_buffer.h"
#include "memory/mem_thin.h"

namespace {

// Both marks must hold these values for an accessor to accept a request. Each dead value below is
// the bitwise complement of its live one, as 0x6F8C4FAF turns into 0x9073B050, so a destroyed
// request can't match the live marks.
constexpr uint32_t kRequestMagic1 = 0x6F8C4FAF;
constexpr uint32_t kRequestMagic2 = 0x687F259C;
constexpr uint32_t kRequestDead1 = 0x9073B050;
constexpr uint32_t kRequestDead2 = 0x9780DA63;

// Names which request states an accessor accepts. none takes every state, settable only a request
// not yet issued, completable only one that is issued and still open, completed only a finished
// one, and issued takes both issued and completed requests.
enum class Rule { none, settable, completable, completed, issued };

// Overwrites the whole record without reading it, so it works on raw memory as well as on a
// request that was used before. Pointers held from earlier use are dropped, not freed.
void initialise(dstx_retrieve_request *request) {
    *request = dstx_retrieve_request{};
    // The marks go in after the clearing assignment, which would otherwise wipe them.
    request->magic1 = kRequestMagic1;
    // Set by name, so the starting state does not depend on which enumerator happens to be zero.
    request->state = DSTX2_RETRIEVE_REQUEST_NOT_ISSUED;
    request->magic2 = kRequestMagic2;
}

// Returns 0 when the state satisfies the rule, otherwise the status of the refusal. The caller
// must already have checked the request for NULL, since the state is read at once, even for
// Rule::none.
uint32_t check_state(const char *name, const dstx_retrieve_request *request, Rule rule, char **message) {
    static constexpr const char *kIssued = "Retrieve request has already been issued.";
    static constexpr const char *kCompleted = "Retrieve request has already been completed.";
    static constexpr const char *kNotIssued = "Retrieve request has not been issued.";
    const uint32_t state = request->state;
    switch (rule) {
    case Rule::none:
        return 0;
    // Buffer, length, offset, user data and token are frozen once the request is issued. The two
    // refusals share a status and differ only in the text, which tells the caller how far the
    // request has come.
    case Rule::settable:
        if (state == DSTX2_RETRIEVE_REQUEST_ISSUED)
            return dstx2_api_refuse_because(message, DSTX2_STATUS_IN_USE, name, kIssued);
        if (state == DSTX2_RETRIEVE_REQUEST_COMPLETED)
            return dstx2_api_refuse_because(message, DSTX2_STATUS_IN_USE, name, kCompleted);
        return 0;
    // Lets a result be recorded once only: set_length and set_error both move the request to
    // completed, so whichever comes second is refused here with DSTX2_STATUS_IN_USE.
    case Rule::completable:
        if (state == DSTX2_RETRIEVE_REQUEST_NOT_ISSUED)
            return dstx2_api_refuse_because(message, DSTX2_STATUS_NOT_STARTED, name, kNotIssued);
        if (state == DSTX2_RETRIEVE_REQUEST_COMPLETED)
            return dstx2_api_refuse_because(message, DSTX2_STATUS_IN_USE, name, kCompleted);
        return 0;
    // Guards the results, which still hold their cleared values until one of the completing
    // setters has run.
    case Rule::completed:
        if (state == DSTX2_RETRIEVE_REQUEST_NOT_ISSUED)
            return dstx2_api_refuse_because(message, DSTX2_STATUS_NOT_STARTED, name, kNotIssued);
        if (state == DSTX2_RETRIEVE_REQUEST_ISSUED)
            return dstx2_api_refuse_because(message, DSTX2_STATUS_IN_USE, name,
                                            "Retrieve request has not been completed.");
        return 0;
    // Completed requests pass as well, because the token stays in the record after completion and
    // is still needed to identify the request.
    case Rule::issued:
        if (state == DSTX2_RETRIEVE_REQUEST_NOT_ISSUED)
            return dstx2_api_refuse_because(message, DSTX2_STATUS_NOT_STARTED, name, kNotIssued);
        return 0;
    }
    // Reached only for a rule value outside the enumerators, which is treated like Rule::none.
    return 0;
}

// The common frame of the accessors: request check, flag check, the out-parameter
// (`out` NULL when there is none), the state rule, then `work`.
template <typename Work>
uint32_t accessor(const char *name, dstx_retrieve_request *request, uint64_t flags, const void *out,
                  const char *out_name, Rule rule, char **message, Work &&work) {
    // The flags are not passed to dstx2_api_call but checked inside the lambda. A call with both a
    // NULL request and bad flags is therefore answered with DSTX2_STATUS_INVALID_HANDLE.
    return dstx2_api_call(name, message, false, 0, 0, [&]() -> uint32_t {
        if (request == nullptr)
            return dstx2_api_refuse_because(message, DSTX2_STATUS_INVALID_HANDLE, name,
                                            "NULL retrieve request object.");
        // Must follow the NULL test and precede the state rule, which relies on the contents of
        // the record. Both marks have to match, so damage to either end is enough for a refusal.
        if (request->magic1 != kRequestMagic1 || request->magic2 != kRequestMagic2)
            return dstx2_api_refuse_because(message, DSTX2_STATUS_INVALID_HANDLE, name,
                                            "Corrupt retrieve request object.");
        if (uint32_t status = dstx2_api_check_flags(name, flags, 0, message)) return status;
        // The name, not the pointer, decides whether there is an out-parameter. A NULL out with a
        // name is a caller's mistake and is refused; a NULL name means the accessor has nothing to
        // hand back.
        if (out_name != nullptr)
            if (uint32_t status = dstx2_api_check_parameter(name, out, out_name, message)) return status;
        if (uint32_t status = check_state(name, request, rule, message)) return status;
        // By now the request and the named out-parameter have passed their checks, so the work may
        // dereference both. Optional pointers, such as the error text of get_error, must be tested
        // by the work itself.
        return work();
    });
}

// Refuses without looking at any argument of the export, so a NULL session or request gets this
// same status and no out-parameter other than the message is touched.
uint32_t asynchronous_unsupported(const char *name, char **message) {
    return dstx2_api_call(name, message, false, 0, 0, [&]() -> uint32_t {
        return dstx2_api_refuse_because(message, DSTX2_STATUS_FEATURE_UNSUPPORTED, name,
                                        "Asynchronous retrieve not supported.");
    });
}

}  // namespace

// The caller owns the new request and gives it back through dstx2_retrieve_request_destroy. The
// out-parameter is written only after the request is fully initialised, so a refused call leaves
// it as it was.
extern "C" uint32_t dstx2_retrieve_request_create(uint64_t flags, dstx_retrieve_request **p_dstx_retrieve_request,
                                                  char **message) {
    static constexpr const char *kName = "dstx2_retrieve_request_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status =
                dstx2_api_check_parameter(kName, p_dstx_retrieve_request, "p_dstx_retrieve_request", message))
            return status;
        // The memory must come from mem_alloc because destroy releases it with mem_free.
        auto *request = static_cast<dstx_retrieve_request *>(mem_alloc(sizeof(dstx_retrieve_request)));
        initialise(request);
        *p_dstx_retrieve_request = request;
        return 0;
    });
}

// Prepares a request in storage the caller supplies. The marks are deliberately not checked, as
// fresh storage has none yet. It is also the one call here that takes an issued or completed
// request back to the not issued state. Storage that did not come from mem_alloc must not be
// passed to dstx2_retrieve_request_destroy, which frees it.
extern "C" uint32_t dstx2_retrieve_request_initialize(dstx_retrieve_request *dstx_retrieve_request, uint64_t flags,
                                                      char **message) {
    static constexpr const char *kName = "dstx2_retrieve_request_initialize";
    return dstx2_api_call(kName, message, false, 0, 0, [&]() -> uint32_t {
        if (uint32_t status =
                dstx2_api_check_parameter(kName, dstx_retrieve_request, "dstx_retrieve_request", message))
            return status;
        if (uint32_t status = dstx2_api_check_flags(kName, flags, 0, message)) return status;
        initialise(dstx_retrieve_request);
        return 0;
    });
}

// Accepts a request in any state, including one that is issued and not completed. Only the record
// is released: the buffer, user data and error text it points to stay with the caller.
extern "C" uint32_t dstx2_retrieve_request_destroy(dstx_retrieve_request *request, uint64_t flags, char **message) {
    return accessor("dstx2_retrieve_request_destroy", request, flags, nullptr, nullptr, Rule::none, message, [&] {
        // The marks are overwritten while the memory still belongs to the request; after mem_free
        // no write to it is allowed.
        request->magic1 = kRequestDead1;
        request->magic2 = kRequestDead2;
        mem_free(request);
        return 0u;
    });
}

// Stores the pointer alone, so the buffer has to outlive its use through the request. Setting
// another buffer before issue replaces the pointer and leaves the former buffer untouched.
extern "C" uint32_t dstx2_retrieve_request_set_buffer(dstx_retrieve_request *request, dstx_buffer *buffer,
                                                      uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_retrieve_request_set_buffer";
    return accessor(kName, request, flags, nullptr, nullptr, Rule::settable, message, [&]() -> uint32_t {
        // Checked before the assignment, so a refused buffer leaves the one set earlier in place.
        if (uint32_t status = dstx2_buffer_check(buffer, kName, message)) return status;
        request->buffer = buffer;
        return 0;
    });
}

// Takes any 64-bit value, zero included; nothing here compares it with the buffer or the offset.
extern "C" uint32_t dstx2_retrieve_request_set_request_length(dstx_retrieve_request *request, uint64_t request_length,
                                                              uint64_t flags, char **message) {
    return accessor("dstx2_retrieve_request_set_request_length", request, flags, nullptr, nullptr, Rule::settable,
                    message, [&] {
                        request->request_length = request_length;
                        return 0u;
                    });
}

// Stored as given and independent of the request length, so the two may be set in either order
// before the token.
extern "C" uint32_t dstx2_retrieve_request_set_stream_offset(dstx_retrieve_request *request, uint64_t stream_offset,
                                                             uint64_t flags, char **message) {
    return accessor("dstx2_retrieve_request_set_stream_offset", request, flags, nullptr, nullptr, Rule::settable,
                    message, [&] {
                        request->stream_offset = stream_offset;
                        return 0u;
                    });
}

// The pointer is never dereferenced here; it is kept and handed back unchanged by get_user_data,
// and NULL is a valid value.
extern "C" uint32_t dstx2_retrieve_request_set_user_data(dstx_retrieve_request *request, void *user_data,
                                                         uint64_t flags, char **message) {
    return accessor("dstx2_retrieve_request_set_user_data", request, flags, nullptr, nullptr, Rule::settable, message,
                    [&] {
                        request->user_data = user_data;
                        return 0u;
                    });
}

// Recording the token is what makes a request issued. From here the other setters of the settable
// rule are refused, so buffer, length, offset and user data must be set first. A second token is
// refused too.
extern "C" uint32_t dstx2_retrieve_request_set_token(dstx_retrieve_request *request, uint64_t token, uint64_t flags,
                                                     char **message) {
    return accessor("dstx2_retrieve_request_set_token", request, flags, nullptr, nullptr, Rule::settable, message, [&] {
        request->token = token;
        request->state = DSTX2_RETRIEVE_REQUEST_ISSUED;
        return 0u;
    });
}

// Completes the request as a success and leaves the error code at its initial zero. For example,
// after set_token(7) and set_length(4096), get_length yields 4096, get_error yields code 0, and a
// further set_length is refused as already completed.
extern "C" uint32_t dstx2_retrieve_request_set_length(dstx_retrieve_request *request, uint64_t length, uint64_t flags,
                                                      char **message) {
    return accessor("dstx2_retrieve_request_set_length", request, flags, nullptr, nullptr, Rule::completable, message,
                    [&] {
                        request->length = length;
                        request->state = DSTX2_RETRIEVE_REQUEST_COMPLETED;
                        return 0u;
                    });
}

// Completes the request with an error code and leaves the length at its initial zero. A code of 0
// also completes it, but get_error then reports no text even if one was given.
extern "C" uint32_t dstx2_retrieve_request_set_error(dstx_retrieve_request *request, int32_t error_code,
                                                     const char *error_text, uint64_t flags, char **message) {
    return accessor("dstx2_retrieve_request_set_error", request, flags, nullptr, nullptr, Rule::completable, message,
                    [&] {
                        request->error_code = error_code;
                        // Only the pointer is kept, so the text must stay valid until the last
                        // get_error on this request.
                        request->error_text = error_text;
                        request->state = DSTX2_RETRIEVE_REQUEST_COMPLETED;
                        return 0u;
                    });
}

// Works in every state and yields NULL until a buffer has been set.
extern "C" uint32_t dstx2_retrieve_request_get_buffer(dstx_retrieve_request *request, uint64_t flags,
                                                      dstx_buffer **p_dstx_buffer, char **message) {
    return accessor("dstx2_retrieve_request_get_buffer", request, flags, p_dstx_buffer, "p_dstx_buffer", Rule::none,
                    message, [&] {
                        *p_dstx_buffer = request->buffer;
                        return 0u;
                    });
}

extern "C" uint32_t dstx2_retrieve_request_get_request_length(dstx_retrieve_request *request, uint64_t flags,
                                                              uint64_t *p_request_length, char **message) {
    return accessor("dstx2_retrieve_request_get_request_length", request, flags, p_request_length, "p_request_length",
                    Rule::none, message, [&] {
                        *p_request_length = request->request_length;
                        return 0u;
                    });
}

// Yields zero until an offset has been set, which can't be told apart from an offset set to zero.
extern "C" uint32_t dstx2_retrieve_request_get_stream_offset(dstx_retrieve_request *request, uint64_t flags,
                                                             uint64_t *p_stream_offset, char **message) {
    return accessor("dstx2_retrieve_request_get_stream_offset", request, flags, p_stream_offset, "p_stream_offset",
                    Rule::none, message, [&] {
                        *p_stream_offset = request->stream_offset;
                        return 0u;
                    });
}

extern "C" uint32_t dstx2_retrieve_request_get_user_data(dstx_retrieve_request *request, uint64_t flags,
                                                         void **pp_user_data, char **message) {
    return accessor("dstx2_retrieve_request_get_user_data", request, flags, pp_user_data, "pp_user_data", Rule::none,
                    message, [&] {
                        *pp_user_data = request->user_data;
                        return 0u;
                    });
}

// Never refused on account of the state, so a caller can use it to find out which of the other
// accessors will currently be accepted.
extern "C" uint32_t dstx2_retrieve_request_get_state(dstx_retrieve_request *request, uint64_t flags, int32_t *p_state,
                                                     char **message) {
    return accessor("dstx2_retrieve_request_get_state", request, flags, p_state, "p_state", Rule::none, message, [&] {
        *p_state = static_cast<int32_t>(request->state);
        return 0u;
    });
}

extern "C" uint32_t dstx2_retrieve_request_get_token(dstx_retrieve_request *request, uint64_t flags, uint64_t *p_token,
                                                     char **message) {
    return accessor("dstx2_retrieve_request_get_token", request, flags, p_token, "p_token", Rule::issued, message, [&] {
        *p_token = request->token;
        return 0u;
    });
}

// Refused until the request is completed. A length of zero may mean a failure as well as an empty
// result, so get_error has to be consulted to tell the two apart.
extern "C" uint32_t dstx2_retrieve_request_get_length(dstx_retrieve_request *request, uint64_t flags,
                                                      uint64_t *p_retrieve_length, char **message) {
    return accessor("dstx2_retrieve_request_get_length", request, flags, p_retrieve_length, "p_retrieve_length",
                    Rule::completed, message, [&] {
                        *p_retrieve_length = request->length;
                        return 0u;
                    });
}

// The code is required and the text optional: accessor checks only p_request_error, and
// p_error_text may be NULL. The text is first set to NULL and stays so when the code is 0.
extern "C" uint32_t dstx2_retrieve_request_get_error(dstx_retrieve_request *request, uint64_t flags,
                                                     int32_t *p_request_error, char **p_error_text, char **message) {
    return accessor("dstx2_retrieve_request_get_error", request, flags, p_request_error, "p_request_error",
                    Rule::completed, message, [&] {
                        *p_request_error = request->error_code;
                        if (p_error_text != nullptr) {
                            *p_error_text = nullptr;
                            // A failure recorded without a text hands back an empty one.
                            if (request->error_code != 0)
                                dstx2_api_copy_error_string(p_error_text,
                                                            request->error_text != nullptr ? request->error_text : "");
                        }
                        return 0u;
                    });
}

// The parameters are unnamed because the refusal does not depend on them; requests in the list
// keep their state.
extern "C" uint32_t dstx2_retrieve_request_issue_list(dstx_session *, dstx_retrieve_request **, int32_t, uint64_t,
                                                      char **message) {
    return asynchronous_unsupported("dstx2_retrieve_request_issue_list", message);
}

// The out-parameter for the finished request is left unwritten, so callers must go by the status.
extern "C" uint32_t dstx2_retrieve_request_next(dstx_session *, uint64_t, dstx_retrieve_request **, uint64_t,
                                                char **message) {
    return asynchronous_unsupported("dstx2_retrieve_request_next", message);
}

extern "C" uint32_t dstx2_retrieve_request_cancel(dstx_session *, uint64_t, uint64_t, char **message) {
    return asynchronous_unsupported("dstx2_retrieve_request_cancel", message);
}
