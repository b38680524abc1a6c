/*
 * Serves requested chunklets from a queue of jobs, each with its own memory, within one byte
 * budget. The service call reads waiting requests, has the resolve callback complete the entries,
 * splits them into jobs and starts retrieves while the budget allows. The finish call waits for
 * the oldest job, sends its replies in request order and gives its share of the budget back, so
 * callers alternate the two. A failure answers one job with the error, drops the others and sets
 * the stopping flag, after which service does nothing more.
 */
#include "qnp4/sq_qnp4_chunklet_server.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_types.h"
#include "blob/sq_retrieve_parsed.h"
#include "chunking/sq_parsed_chunklet.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "memory/block.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_chunklet_reply.h"
#include "qnp4/sq_qnp4_chunklet_request.h"
#include "qnp4/sq_qnp4_common.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

static constexpr const char *AS_MODULE = "sq_qnp4_chunklet_server";

namespace {

constexpr uint64_t ALL_ONES = 0xFFFFFFFFFFFFFFFFull;

// One batch of entries that is retrieved and answered as a unit. It owns its entry array, hence
// the deleted copies, and the memory its retrieve was issued with, so it must not be freed before
// that retrieve has been waited for.
struct job_t {
    array_t *entries = nullptr;  // sq_parsed_chunklet, the source's descriptions
    uint16_t flags = 0;          // the request's bits 0, 1 and 2
    uint64_t bytes = 0;          // data bytes of the entries
    std::unique_ptr<uint8_t[]> space;
    // At least 1 once the job has started, even when its entries hold no data; remove_front
    // subtracts this value, not `bytes`, from the budget.
    uint64_t reserved = 0;       // buffer bytes counted for the space
    sq_retrieve_parsed_job_t retrieve{};
    bool started = false;

    job_t() : entries(array_create(sizeof(sq_parsed_chunklet))) {}
    ~job_t() { array_destroy(entries); }
    job_t(const job_t &) = delete;
    job_t &operator=(const job_t &) = delete;
    uint64_t count() const { return array_get_length(entries); }
    sq_parsed_chunklet *entry(uint64_t i) { return static_cast<sq_parsed_chunklet *>(array_get(entries, i)); }
};

errstack_t *copy_of(const errstack_t *error) { return error != nullptr ? es_copy(error) : nullptr; }

}  // namespace

// Jobs start in queue order and leave from the front, so the started ones form a run at the front,
// `issued` is the length of that run and `in_use` the sum of their `reserved`. The transaction,
// retrieval and context are borrowed: destroy does not release them, and the retrieval must still
// work then because started jobs are waited for.
struct sq_qnp4_chunklet_server_t {
    transact_t *transaction;
    uint32_t channel;
    log_t *log;
    uint32_t version;
    uint64_t compression_value;
    sq_statistics_t *statistics;
    bool channel_ended = false;
    sq_retrieve_parsed_t *retrieval;
    errstack_t *first_error = nullptr;
    uint64_t buffer_size;
    uint64_t in_use = 0;  // buffer bytes held by started jobs
    uint64_t issued = 0;
    bool stopping = false;
    std::deque<std::unique_ptr<job_t>> jobs;
    sq_qnp4_chunklet_resolve_fn resolve;
    void *context;
};

namespace {

void check(const sq_qnp4_chunklet_server_t *server) { TL_ASSERT(server != nullptr, "NULL chunklet server."); }

// Waits for a started job's retrieve; `*count` the chunklets read.
errstack_t *wait_job(sq_qnp4_chunklet_server_t *server, job_t *job, uint64_t *count) {
    *count = 0;
    // A retrieve that was already waited for has job 0, so drop_all can pass over a front job
    // whose wait failed in send_job without waiting twice.
    if (!job->started || job->retrieve.job == 0)
        return nullptr;
    return sq_retrieve_parsed_wait(server->retrieval, &job->retrieve, server->log, count);
}

// Call after wait_job: the job's memory goes away here, and the assertion catches a retrieve still
// outstanding. A job that never started holds no budget and is not in `issued`.
void remove_front(sq_qnp4_chunklet_server_t *server) {
    job_t *job = server->jobs.front().get();
    TL_ASSERT(job->retrieve.job == 0, "Retrieve job not cleared.");
    if (job->started) {
        server->in_use -= job->reserved;
        --server->issued;
    }
    server->jobs.pop_front();
}

// Completes or drops every job; their errors are discarded.
void drop_all(sq_qnp4_chunklet_server_t *server) {
    server->stopping = true;
    while (!server->jobs.empty()) {
        uint64_t count = 0;
        if (errstack_t *error = wait_job(server, server->jobs.front().get(), &count))
            es_destroy(error);
        remove_front(server);
    }
}

// Reads one chunklet request into jobs of at most a quarter of the buffer each.
errstack_t *read_request(sq_qnp4_chunklet_server_t *server) {
    sq_qnp4_chunklet_request_t request;
    sq_qnp4_chunklet_request_init(&request);
    errstack_t *error = sq_qnp4_chunklet_request_read(server->transaction, server->channel, server->log, &request);
    // If the read failed, the flags are still those of init and there are no entries, so the loop
    // below does not run and the error is returned after the clear.
    const uint16_t flags = static_cast<uint16_t>((request.bit0 ? SQ_QNP4_CHUNKLET_REQUEST_BIT0 : 0) |
                                                 (request.bit1 ? SQ_QNP4_CHUNKLET_REQUEST_BIT1 : 0) |
                                                 (request.compressed ? SQ_QNP4_CHUNKLET_REQUEST_COMPRESSED : 0));
    const uint64_t quarter = server->buffer_size / 4;
    auto job = std::make_unique<job_t>();
    job->flags = flags;
    for (size_t i = 0; error == nullptr && i < request.entries.size(); ++i) {
        sq_parsed_chunklet entry = request.entries[i];
        error = server->resolve(server->context, &entry);
        if (error != nullptr)
            break;
        // Room is taken for the larger form, since the data may come back compressed or not.
        const uint64_t size = std::max(entry.length, entry.compressed_length);
        if (size > quarter) {
            error = es_create(SQ_ERROR_PROTOCOL, "Requested chunklet of %llu bytes exceeds the source buffer.",
                              static_cast<unsigned long long>(size));
            break;
        }
        // With a quarter of 100 and sizes 60, 30 and 20, the first job takes 90 bytes and the
        // third entry opens a second job. An entry larger than the quarter was refused above, so a
        // job pushed here has at least one entry.
        if (job->bytes + size > quarter) {
            server->jobs.push_back(std::move(job));
            job = std::make_unique<job_t>();
            job->flags = flags;
        }
        entry.data = nullptr;
        array_append(job->entries, &entry);
        job->bytes += size;
    }
    // An empty job must not be queued, because answer_with_error reads entry 0. After an error the
    // unfinished job is dropped, while full ones queued earlier from the same request stay for
    // fail_jobs.
    if (error == nullptr && !server->stopping && job->count() != 0)
        server->jobs.push_back(std::move(job));
    sq_qnp4_chunklet_request_clear(&request);
    return error;
}

// Reads waiting requests while fewer than 100 jobs are held.
errstack_t *poll(sq_qnp4_chunklet_server_t *server) {
    // The limit is tested before a request is read, not per job: with one fewer than the limit
    // held, a request that splits into 3 jobs leaves the queue 2 above it.
    while (!server->stopping && server->jobs.size() < SQ_QNP4_CHUNKLET_SERVER_JOBS_MAX) {
        const int status = transact_channel_status(server->transaction, server->channel);
        if (status == 0) {
            server->channel_ended = true;
            break;
        }
        if (status != 2)
            break;
        if (errstack_t *error = read_request(server))
            return error;
    }
    // The caller owns what is returned, so the transaction's own error is copied.
    if (transact_has_error(server->transaction))
        return es_copy(transact_get_error(server->transaction));
    return nullptr;
}

// Starts the retrieves of queued jobs while their data fits the buffer.
errstack_t *start_jobs(sq_qnp4_chunklet_server_t *server) {
    for (auto &held : server->jobs) {
        job_t *job = held.get();
        if (job->started)
            continue;
        // An error handed in through set_error surfaces here, when a job is about to start; jobs
        // already started are still answered by fail_jobs.
        if (!server->stopping && server->first_error != nullptr)
            return es_copy(server->first_error);
        if (server->stopping)
            break;
        const uint64_t need = std::max<uint64_t>(job->bytes, 1);
        // Stops at the first job that does not fit, even if a later one would, to keep replies in
        // order. With a buffer of 400 and 350 in use, a job of 90 waits. A job needs at most a
        // quarter, so one always fits when nothing is in use.
        if (server->in_use + need > server->buffer_size)
            break;
        job->space.reset(new uint8_t[need]);
        job->reserved = need;
        block_t memory{job->space.get(), need};
        // Without the request's compressed flag the retrieve gets all ones in place of the
        // configured compression value.
        const uint64_t extraction =
            (job->flags & SQ_QNP4_CHUNKLET_REQUEST_COMPRESSED) != 0 ? server->compression_value : ALL_ONES;
        sq_retrieve_parsed_issue(server->retrieval, &memory, need, job->entries, extraction, &job->retrieve);
        job->started = true;
        server->in_use += need;
        ++server->issued;
    }
    return nullptr;
}

// Waits for the oldest started job and writes its replies.
errstack_t *send_job(sq_qnp4_chunklet_server_t *server) {
    job_t *job = server->jobs.front().get();
    TL_ASSERT(job->started, "Job not started.");
    uint64_t count = 0;
    errstack_t *error = wait_job(server, job, &count);
    // A short count without an error would leave entries without data, which must not reach the
    // reply writer.
    if (error == nullptr && count != job->count()) {
        error = es_create(SQ_ERROR_PROTOCOL, "Retrieve returned %llu of %llu chunklets without reporting an error.",
                          static_cast<unsigned long long>(count), static_cast<unsigned long long>(job->count()));
    }
    if (error != nullptr) {
        server->stopping = true;
        log_printf_optional(server->log, LOG_LEVEL_DEBUG_2, AS_MODULE, "Chunklet reply %s [%llu]", "failed",
                            static_cast<unsigned long long>(job->count()));
        return error;
    }
    const uint16_t reply_flags = sq_qnp4_chunklet_reply_flags(job->flags);
    for (uint64_t i = 0; error == nullptr && i < job->count(); ++i)
        error = sq_qnp4_chunklet_reply_write(server->transaction, server->channel, server->version, reply_flags,
                                             nullptr, job->entry(i), server->statistics, server->log);
    // The last job for a target that ended its side of the channel ends ours too and
    // makes the channel new for whatever the transaction carries next.
    if (error == nullptr && (!server->channel_ended || server->jobs.size() > 1)) {
        // This job is still queued, so a size of 1 means that none follows. With 2 jobs held after
        // the target ended its side, the first is flushed and the second ends the channel.
        error = transact_flush_channel(server->transaction, server->channel);
    } else if (error == nullptr) {
        error = transact_end_channel(server->transaction, server->channel);
        if (error == nullptr)
            error = transact_reset_channel(server->transaction, server->channel);
    }
    log_printf_optional(server->log, LOG_LEVEL_DEBUG_2, AS_MODULE, "Chunklet reply %s [%llu]",
                        error == nullptr ? "sent" : "failed", static_cast<unsigned long long>(job->count()));
    return error;
}

// Answers the front job with one reply carrying `error`, unless the transaction failed.
void answer_with_error(sq_qnp4_chunklet_server_t *server, const errstack_t *error) {
    if (server->jobs.empty() || transact_has_error(server->transaction))
        return;
    job_t *job = server->jobs.front().get();
    // The first entry stands for the whole job. Its copy is stripped of data and compression, as
    // the reply carries a record but no bytes. A failure to send this reply is discarded, because
    // the caller already returns the error that led here.
    sq_parsed_chunklet entry = *job->entry(0);
    entry.data = nullptr;
    entry.flags &= ~static_cast<uint32_t>(SQ_PARSED_CHUNKLET_COMPRESSED);
    entry.compressed_length = 0;
    errstack_t *failed = sq_qnp4_chunklet_reply_write(server->transaction, server->channel, server->version,
                                                      sq_qnp4_chunklet_reply_flags(job->flags), error, &entry,
                                                      nullptr, server->log);
    if (failed == nullptr)
        failed = transact_flush_channel(server->transaction, server->channel);
    if (failed != nullptr)
        es_destroy(failed);
}

// After `cause` (taken over): answers the started jobs, tells the target on the next
// one, drops the rest; the first error met.
errstack_t *fail_jobs(sq_qnp4_chunklet_server_t *server, errstack_t *cause) {
    errstack_t *first = nullptr;
    // With jobs A and B started and C not, A and B get their data and C gets the error. If B's
    // retrieve fails, B gets that error instead and C is dropped unanswered.
    while (!server->jobs.empty() && server->jobs.front()->started && !server->stopping) {
        first = send_job(server);
        if (first != nullptr)
            break;
        remove_front(server);
    }
    // An error met while sending replaces the cause, which is then freed; the one returned belongs
    // to the caller.
    errstack_t *result = first != nullptr ? first : cause;
    if (first != nullptr)
        es_destroy(cause);
    answer_with_error(server, result);
    drop_all(server);
    return result;
}

}  // namespace

sq_qnp4_chunklet_server_t *sq_qnp4_chunklet_server_create(sq_session_handle *session, transact_t *transaction,
                                                          uint32_t channel, log_t *log, uint32_t version,
                                                          uint64_t compression_value,
                                                          sq_retrieve_parsed_t *retrieval, uint64_t buffer_size,
                                                          sq_qnp4_chunklet_resolve_fn resolve, void *context) {
    TL_ASSERT(transaction != nullptr && retrieval != nullptr && resolve != nullptr, "NULL argument.");
    const int64_t maximum = sq_settings_get_integer(sq_session_handle_get_settings(session),
                                                    SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH);
    auto *server = new sq_qnp4_chunklet_server_t{};
    server->transaction = transaction;
    server->channel = channel;
    server->log = log;
    server->version = version;
    server->compression_value = compression_value;
    server->statistics = sq_strathom_get_statistics(sq_session_handle_get_host_strathom(session));
    server->retrieval = retrieval;
    // The budget is raised to four maximum chunklets so that a quarter holds any chunklet within
    // the setting: a maximum of 65536 turns a request for 100000 into 262144.
    server->buffer_size = std::max<uint64_t>(buffer_size, 4 * static_cast<uint64_t>(std::max<int64_t>(maximum, 1)));
    server->resolve = resolve;
    server->context = context;
    return server;
}

void sq_qnp4_chunklet_server_destroy(sq_qnp4_chunklet_server_t *server) {
    if (server == nullptr)
        return;
    // Blocks until started retrieves are done, as they use memory that the jobs own.
    drop_all(server);
    if (server->first_error != nullptr)
        es_destroy(server->first_error);
    delete server;
}

// Polls before starting, so a request that has just arrived can be issued in the same call. It
// sends replies only on failure; otherwise they wait for finish_job.
errstack_t *sq_qnp4_chunklet_server_service(sq_qnp4_chunklet_server_t *server) {
    check(server);
    if (server->stopping)
        return nullptr;
    if (errstack_t *error = poll(server))
        return fail_jobs(server, error);
    if (errstack_t *error = start_jobs(server))
        return fail_jobs(server, error);
    return nullptr;
}

// Does nothing when the front job has not started; otherwise it blocks on that job's retrieve.
// After an error the queue is empty and the server stays stopped.
errstack_t *sq_qnp4_chunklet_server_finish_job(sq_qnp4_chunklet_server_t *server) {
    check(server);
    if (server->jobs.empty() || !server->jobs.front()->started)
        return nullptr;
    errstack_t *error = send_job(server);
    if (error == nullptr) {
        remove_front(server);
        return nullptr;
    }
    answer_with_error(server, error);
    drop_all(server);
    return error;
}

uint64_t sq_qnp4_chunklet_server_job_count(const sq_qnp4_chunklet_server_t *server) {
    check(server);
    return server->jobs.size();
}

uint64_t sq_qnp4_chunklet_server_issued_count(const sq_qnp4_chunklet_server_t *server) {
    check(server);
    return server->issued;
}

uint64_t sq_qnp4_chunklet_server_unissued_count(const sq_qnp4_chunklet_server_t *server) {
    check(server);
    return server->jobs.size() - server->issued;
}

bool sq_qnp4_chunklet_server_channel_ended(const sq_qnp4_chunklet_server_t *server) {
    check(server);
    return server->channel_ended;
}

// Keeps a copy of the first error and ignores later ones; a null leaves the place free for a later
// error. The caller's stack stays its own.
void sq_qnp4_chunklet_server_set_error(sq_qnp4_chunklet_server_t *server, const errstack_t *error) {
    check(server);
    if (server->first_error == nullptr)
        server->first_error = copy_of(error);
}
