// The asynchronous requests of a retrieve stream: stream buffers within the memory
// limit, issue, the "retrieve_stream" thread serving requests in issue order, wait,
// cancel and stop.
#include <algorithm>
#include <deque>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "blob/sq_retrieve_stream.h"
#include "blob/sq_retrieve_stream_request.h"
#include "blob/sq_stream_buffer.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"
#include "threads/tl_thread.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "sq_retrieve_stream";

// One queue entry. The state tells cancel whether the thread has picked the request up; there is
// no state for "served", which follows from the entry's place before index `completed`.
struct sq_retrieve_stream_element_t {
    sq_retrieve_stream_request_t *request;
    uint32_t state;
};

// The issued requests in issue order; the first `completed` of them are served.
struct sq_retrieve_stream_queue_t {
    std::deque<sq_retrieve_stream_element_t> elements;
};

namespace {

// Longest sleep of the idle background thread before it looks at its state and the queue again,
// even without a broadcast.
constexpr uint64_t THREAD_POLL_MS = 100;
// Longest sleep of a wait without time limit, and so about how long a hard termination can go
// unnoticed there.
constexpr uint64_t WAIT_SLICE_MS = 5000;
constexpr const char *FINISHED = "Retrieve stream thread is finished.";

// Serves one request into its buffer: a request longer than the buffer's remaining
// bytes is refused before a byte is written.
errstack_t *serve(sq_retrieve_stream_t *stream, sq_retrieve_stream_request_t *request, uint64_t *length) {
    sq_stream_buffer_t *buffer = sq_retrieve_stream_request_get_buffer(request);
    if (buffer == nullptr)
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Retrieve stream request has no buffer.");
    const uint64_t wanted = sq_retrieve_stream_request_get_request_length(request);
    if (wanted > sq_stream_buffer_get_remaining(buffer))
        return es_create(SQ_ERROR_INVALID_ARGUMENT,
                         "Request length %llu exceeds the %llu bytes remaining in its buffer.",
                         static_cast<unsigned long long>(wanted),
                         static_cast<unsigned long long>(sq_stream_buffer_get_remaining(buffer)));
    // The address is asked for only once the length is known to fit, and a failure here ends this
    // request alone: the thread stores the error and goes on to the next.
    void *address = nullptr;
    if (errstack_t *error = sq_stream_buffer_get_address(buffer, &address))
        return error;
    return sq_retrieve_stream_read_at(stream, stream->log, sq_retrieve_stream_request_get_stream_offset(request),
                                      address, wanted, length);
}

// Body of the background thread. It holds the request mutex except while serving or sleeping, and
// takes the element at index `completed`, the first one not served yet. It leaves when the state
// is no longer RUNNING, after finishing a read in progress, so elements still queued at that point
// stay unserved.
void thread_main(void *argument) {
    auto *stream = static_cast<sq_retrieve_stream_t *>(argument);
    tl_mutex_lock(stream->request_mutex);
    stream->thread_state = SQ_RETRIEVE_STREAM_THREAD_RUNNING;
    condition_broadcast(stream->condition);
    while (stream->thread_state == SQ_RETRIEVE_STREAM_THREAD_RUNNING) {
        if (stream->completed >= stream->requests->elements.size()) {
            (void)condition_wait_timeout(stream->condition, THREAD_POLL_MS);
            continue;
        }
        sq_retrieve_stream_element_t &element = stream->requests->elements[stream->completed];
        // Marked under the mutex before it is released: from here on cancel leaves the request
        // alone, so the thread can use it unlocked.
        element.state = SQ_RETRIEVE_STREAM_ELEMENT_TAKEN;
        sq_retrieve_stream_request_t *request = element.request;
        // Reading can take long, so the mutex is released and issue, wait and cancel can go on
        // meanwhile. Only the request pointer is used afterwards, not the index, which wait may
        // shift.
        tl_mutex_unlock(stream->request_mutex);
        uint64_t length = 0;
        errstack_t *error = serve(stream, request, &length);
        tl_mutex_lock(stream->request_mutex);
        // Counting and storing the outcome happen in one hold of the mutex, so wait cannot hand
        // the request back half filled. On success a cancellation stored earlier stays, and the
        // request then returns with both its length and code 10017.
        ++stream->completed;
        if (error != nullptr)
            sq_retrieve_stream_request_set_error(request, error);  // replaces a cancellation
        else
            sq_retrieve_stream_request_set_length(request, length);
        condition_broadcast(stream->condition);
    }
    tl_mutex_unlock(stream->request_mutex);
}

// Starts the thread and waits until it runs; 10009 when it cannot start (the stream
// stays idle). Called with the request mutex held.
errstack_t *start_thread(sq_retrieve_stream_t *stream) {
    TL_ASSERT(stream->thread == nullptr, "Background thread already active.");
    // The queue must exist before the thread starts, since the thread's loop looks at its size at
    // once.
    stream->requests = new sq_retrieve_stream_queue_t;
    errstack_t *error = sq_wrap_thread_start(stream->log, thread_main, stream, "retrieve_stream", &stream->thread);
    if (error != nullptr) {
        // Everything is put back as it was and the state is still IDLE, so a later issue can try
        // the start again.
        delete stream->requests;
        stream->requests = nullptr;
        stream->thread = nullptr;
        return error;
    }
    // The new thread needs the request mutex to set RUNNING, and the wait gives it up meanwhile.
    // The loop rechecks the state because a wakeup alone does not prove the thread runs.
    while (stream->thread_state == SQ_RETRIEVE_STREAM_THREAD_IDLE)
        condition_wait(stream->condition);
    return nullptr;
}

}  // namespace

errstack_t *sq_retrieve_stream_create_buffer(sq_retrieve_stream_t *stream, sq_server_access_t *access, uint32_t type,
                                             uint64_t length, uint64_t offset, uint32_t kind, const rope_t *key,
                                             sq_stream_buffer_t **out) {
    sq_retrieve_stream_check(stream);
    *out = nullptr;
    sq_stream_buffer_t *buffer = nullptr;
    // Set once the length has been added to `memory_used`, so that a failure further down knows
    // whether to give it back.
    bool counted = false;
    if (type == SQ_STREAM_BUFFER_SHARED) {
        if (errstack_t *error = sq_stream_buffer_create_shared(access, key, kind, length, &buffer))
            return error;
    } else if (type == SQ_STREAM_BUFFER_MEMORY) {
        if (length == 0)
            return es_create(SQ_ERROR_INVALID_ARGUMENT, "Zero buffer length.");
        // Held from the check through the addition, so two callers cannot both claim the same free
        // bytes. The hold ends with this branch, which lets the release below take the mutex
        // again.
        tl_mutex_hold hold(stream->request_mutex);
        const uint64_t used = stream->memory_used;
        // Subtracting avoids an overflow of used plus length, and relies on `memory_used` never
        // exceeding the limit. With a limit of 1000 and 600 used, 400 are left: a request for 500
        // is refused, one for 400 passes.
        if (stream->memory_limit - used < length)
            return es_create(SQ_ERROR_RESOURCE_LIMIT,
                             "Request would exceed the server's retrieve stream buffer memory limit. Limit %llu, "
                             "used %llu, requested %llu.",
                             static_cast<unsigned long long>(stream->memory_limit),
                             static_cast<unsigned long long>(used), static_cast<unsigned long long>(length));
        if (errstack_t *error = sq_stream_buffer_alloc_memory(length, &buffer))
            return error;
        // Added only after the allocation succeeded, so a failed one leaves the total unchanged.
        stream->memory_used += length;
        counted = true;
    } else {
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Unknown stream buffer type 0x%08X.", type);
    }
    // Offset 0 skips the call; any other offset is checked by the buffer, and a refusal undoes the
    // creation.
    if (offset != 0) {
        if (errstack_t *error = sq_stream_buffer_set_offset(buffer, offset)) {
            if (counted)
                sq_retrieve_stream_release_buffer(stream, buffer);
            else
                sq_stream_buffer_destroy(buffer, stream->log);
            return error;
        }
    }
    *out = buffer;
    return nullptr;
}

// The length is read before the buffer is destroyed. A buffer named by a request still in the
// queue must not be released here: the thread may write to it, and stopping the thread destroys it
// too.
void sq_retrieve_stream_release_buffer(sq_retrieve_stream_t *stream, sq_stream_buffer_t *buffer) {
    sq_retrieve_stream_check(stream);
    if (sq_stream_buffer_get_type(buffer) == SQ_STREAM_BUFFER_MEMORY) {
        tl_mutex_hold hold(stream->request_mutex);
        stream->memory_used -= sq_stream_buffer_get_length(buffer);
    }
    sq_stream_buffer_destroy(buffer, stream->log);
}

errstack_t *sq_retrieve_stream_issue(sq_retrieve_stream_t *stream, sq_retrieve_stream_request_t *const *requests,
                                     uint64_t count) {
    sq_retrieve_stream_check(stream);
    TL_ASSERT(requests != nullptr, "NULL array object.");
    if (count == 0)
        return nullptr;
    tl_mutex_hold hold(stream->request_mutex);
    TL_ASSERT(stream->thread_state != SQ_RETRIEVE_STREAM_THREAD_FINISHED, "%s", FINISHED);
    // The start comes before the limit check, so a first issue refused for its count still leaves
    // the thread running.
    if (stream->thread_state == SQ_RETRIEVE_STREAM_THREAD_IDLE) {
        if (errstack_t *error = start_thread(stream))
            return error;
    }
    const uint64_t queued = stream->requests->elements.size();
    // Served requests count until wait collects them, so an opener that never waits runs into the
    // limit. The first test keeps the subtraction from wrapping: with limit 10, count 3 and 8
    // held, 8 > 7 refuses the whole batch.
    if (count > stream->request_limit || queued > stream->request_limit - count)
        return es_create(SQ_ERROR_RESOURCE_LIMIT, "Retrieve stream queue limit reached.");
    for (uint64_t i = 0; i < count; ++i) {
        sq_retrieve_stream_element_t element{requests[i], SQ_RETRIEVE_STREAM_ELEMENT_ADDING};
        // Tokens start above the counter's current value and rise in issue order; a refused batch
        // uses none up.
        sq_retrieve_stream_request_set_token(requests[i], ++stream->token_counter);
        element.state = SQ_RETRIEVE_STREAM_ELEMENT_QUEUED;
        stream->requests->elements.push_back(element);
    }
    condition_broadcast(stream->condition);
    return nullptr;
}

errstack_t *sq_retrieve_stream_wait(sq_retrieve_stream_t *stream, int64_t timeout_ms,
                                    sq_retrieve_stream_request_t **request) {
    sq_retrieve_stream_check(stream);
    TL_ASSERT(request != nullptr && *request == nullptr, "Request must be NULL.");
    TL_ASSERT(timeout_ms >= -1, "Invalid timeout value.");
    const uint64_t start = datetime_clock_ms();
    tl_mutex_hold hold(stream->request_mutex);
    TL_ASSERT(stream->thread_state != SQ_RETRIEVE_STREAM_THREAD_FINISHED, "%s", FINISHED);
    // A served request is returned even during termination or with a timeout of 0, because both
    // are looked at only while nothing is ready.
    while (stream->completed == 0) {
        if (ms_is_hard_terminating())
            return es_create(SQ_ERROR_CANCELLED, "Hard terminating, operation cancelled.");
        if (timeout_ms == -1) {
            (void)condition_wait_timeout(stream->condition, WAIT_SLICE_MS);
            continue;
        }
        // The remaining time is worked out anew after each wakeup, since broadcasts also come for
        // other events. With a timeout of 500 and 120 passed, the next sleep is at most 380.
        const uint64_t passed = datetime_clock_ms() - start;
        if (passed >= static_cast<uint64_t>(timeout_ms))
            return es_create(SQ_ERROR_TIMEOUT, "Timeout occurred waiting for a retrieve stream request.");
        (void)condition_wait_timeout(stream->condition, static_cast<uint64_t>(timeout_ms) - passed);
    }
    *request = stream->requests->elements.front().request;
    stream->requests->elements.pop_front();
    // Removing the front shifts every index down by one, so the count must drop with it. With A
    // and B served and C being read, `completed` is 2; after A leaves it is 1, which is again C's
    // index.
    --stream->completed;
    condition_broadcast(stream->condition);
    return nullptr;
}

errstack_t *sq_retrieve_stream_cancel(sq_retrieve_stream_t *stream, uint64_t token) {
    sq_retrieve_stream_check(stream);
    tl_mutex_hold hold(stream->request_mutex);
    if (stream->thread_state == SQ_RETRIEVE_STREAM_THREAD_IDLE)
        return es_create(SQ_ERROR_UNSUPPORTED,
                         "Retrieve requests may only be cancelled after a request has been issued.");
    TL_ASSERT(stream->thread_state != SQ_RETRIEVE_STREAM_THREAD_FINISHED, "%s", FINISHED);
    for (sq_retrieve_stream_element_t &element : stream->requests->elements) {
        if (sq_retrieve_stream_request_get_token(element.request) != token)
            continue;
        // A request already taken, or served and awaiting collection, is left as it is and the
        // call still returns NULL, so success does not prove that the request was cancelled.
        if (element.state == SQ_RETRIEVE_STREAM_ELEMENT_QUEUED)
            sq_retrieve_stream_request_set_error(
                element.request,
                es_create(SQ_ERROR_CANCELLED, "Retrieve stream request cancelled by client."));
        return nullptr;
    }
    return es_create(SQ_ERROR_INVALID_ARGUMENT, "Unknown retrieve stream token.");
}

// Needs a thread that was started, as the queue is used without a NULL test. FINISHED is final:
// issue, wait, cancel and a second stop assert afterwards.
void sq_retrieve_stream_stop_thread(sq_retrieve_stream_t *stream) {
    {
        tl_mutex_hold hold(stream->request_mutex);
        TL_ASSERT(stream->thread_state != SQ_RETRIEVE_STREAM_THREAD_FINISHED, "%s", FINISHED);
        stream->thread_state = SQ_RETRIEVE_STREAM_THREAD_FINISHED;
        condition_broadcast(stream->condition);
    }
    // Joined with the mutex released, because the thread must take it to see FINISHED and leave
    // its loop. A read in progress is completed first.
    tl_thread_join(stream->thread);
    stream->thread = nullptr;
    tl_mutex_hold hold(stream->request_mutex);
    if (!stream->requests->elements.empty() && stream->log != nullptr)
        log_printf(stream->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Retrieve stream destroyed while holding at least one retrieve stream request.");
    std::vector<sq_stream_buffer_t *> dropped;  // a buffer shared by requests goes once
    // With the thread gone, nothing uses these requests or their buffers any more. Requests served
    // but never collected are dropped along with unserved ones, and their buffers are destroyed
    // too, whoever created them.
    for (sq_retrieve_stream_element_t &element : stream->requests->elements) {
        sq_stream_buffer_t *buffer = sq_retrieve_stream_request_get_buffer(element.request);
        // Only pointers are compared, so finding a buffer that was already destroyed does not
        // touch its memory. Without this, two requests naming one buffer would destroy it twice
        // and subtract its length twice.
        if (buffer != nullptr && std::find(dropped.begin(), dropped.end(), buffer) == dropped.end()) {
            dropped.push_back(buffer);
            if (sq_stream_buffer_get_type(buffer) == SQ_STREAM_BUFFER_MEMORY)
                stream->memory_used -= sq_stream_buffer_get_length(buffer);
            sq_stream_buffer_destroy(buffer, stream->log);
        }
        sq_retrieve_stream_request_destroy(element.request);
    }
    delete stream->requests;
    stream->requests = nullptr;
    condition_broadcast(stream->condition);
}
