/*
 * Runs a liberate operation on a remote store as a conversation of several exchanges on one
 * transaction. The client's start request carries the cluster list and a flag; later requests
 * carry a command word for status, cancel or wait. In each exchange the client writes and ends its
 * side, and the server replies, ends and finishes. The server keeps one handle from a successful
 * start until the wait command destroys it. If the connection fails or termination is requested
 * first, the run is cancelled, finished and freed.
 */
#include "trans/sq_trans_liberate.h"

#include <algorithm>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "cluster/sq_cluster_cache.h"
#include "containers/array.h"
#include "engine/sq_client.h"
#include "engine/sq_misc.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_strathom.h"
#include "engine/sq_trans.h"
#include "engine/sq_transaction.h"
#include "handle/sq_handle_liberate.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "net/transact.h"
#include "trans/sq_trans_query.h"

static constexpr const char *AS_MODULE = "sq_trans_liberate";

namespace {

// Channels 1 and 2 change meaning with direction and exchange: the command word or the skip flag
// goes to the server, the packed reply and the status come back.
enum : uint32_t { CH_NAME = 0, CH_REPLY = 1, CH_COMMAND = 1, CH_FLAG = 2, CH_STATUS = 2, CH_CLUSTERS = 3 };

errstack_t *incomplete() { return es_create(SQ_ERROR_NETWORK, "Incomplete liberate status returned."); }

// Exactly `n` bytes of `channel`, waiting as needed; false when the channel ended first.
bool read_exact(transact_t *transaction, uint32_t channel, void *buffer, uint64_t n, errstack_t **error) {
    // Callers must tell two failures apart: false with `*error` set is a transfer error, false
    // with a null `*error` means the channel ended early, which they report through incomplete().
    bool complete = false;
    uint64_t count = 0;
    *error = transact_read(transaction, channel, buffer, n, &complete, &count);
    return *error == nullptr && complete;
}

// The first of the package failures and the record's error.
errstack_t *keep_first(errstack_t *first, errstack_t *second) { return es_keep_first(first, second); }

// A command exchange of the client: the word, the EOT, the server's EOT, the packed
// record and, when it holds no error and `status` is given, the status.
errstack_t *command(sq_client_t *client, uint32_t word, sq_liberate_status_t *status) {
    transact_t *transaction = sq_client_get_transaction(client);
    errstack_t *error = transact_write_be32(transaction, CH_COMMAND, word);
    if (error == nullptr)
        error = transact_end(transaction);
    if (error == nullptr)
        error = transact_wait_end(transaction);
    // The error of the single call is exchanged for the one made from the transaction, and no
    // reply is read because none can be expected after a failed exchange.
    if (error != nullptr) {
        es_destroy(error);
        return sq_trans_exception_error(transaction);
    }
    errstack_t *reply = nullptr;
    errstack_t *failed = sq_trans_error_read_packed(transaction, CH_REPLY, &reply);
    // The server writes a status when the command succeeded, so reading one after an error reply
    // would fail and blur the real error.
    if (failed == nullptr && reply == nullptr && status != nullptr)
        failed = sq_trans_liberate_status_read(transaction, status);
    // The finish runs even after a failure. A failed read of the reply comes first, then the
    // server's error, then the finish.
    return keep_first(keep_first(failed, reply), transact_finish(transaction));
}

// The packed reply of one server exchange, its EOT and finish; `error` is logged and
// freed. False when the transfer failed (logged too).
bool reply(transact_t *transaction, log_t *log, errstack_t *error) {
    // A null error is packed as well: the client reads a record in any case and takes one without
    // an error as success.
    errstack_t *failed = sq_trans_error_write_packed(transaction, CH_REPLY, error);
    if (error != nullptr) {
        sq_trans_log_error(log, error);
        es_destroy(error);
    }
    // These steps run in order and stop at the first failure, which is logged here; the caller
    // gets just the false and decides what to do with the run.
    if (failed == nullptr)
        failed = transact_end(transaction);
    if (failed == nullptr)
        failed = transact_finish(transaction);
    if (failed == nullptr)
        return true;
    sq_trans_log_error(log, failed);
    es_destroy(failed);
    return false;
}

errstack_t *bad_request(const char *text) { return es_create(SQ_ERROR_INVALID_ARGUMENT, "%s", text); }

// The start request, checked against the store before anything is allocated: the
// cluster numbers in `*clusters` (empty: every cluster) and the flag.
errstack_t *read_start(transact_t *transaction, sq_session_handle *session, std::vector<uint32_t> *clusters,
                       bool *skip_compaction) {
    if (errstack_t *error = sq_trans_query_need_local_session(session))
        return error;
    // The upper bound for both the number of clusters and the cluster numbers.
    const uint32_t highest = sq_cluster_cache_get_highest_cluster(
        sq_strathom_get_cluster_cache(sq_transaction_get_strathom(sq_session_handle_get_transaction(session))));
    const uint64_t available = transact_get_available(transaction, CH_CLUSTERS);
    if (available < 8)
        return bad_request("The liberate cluster count is missing.");
    uint8_t count_bytes[8];
    (void)transact_read_available(transaction, CH_CLUSTERS, count_bytes, sizeof count_bytes);
    const uint64_t count = en_get_be(count_bytes, 8);
    // The count is bounded by the highest cluster first, which keeps 4 * count from overflowing
    // and limits the allocation below. Three clusters need 20 bytes in all: 8 for the count leave
    // 12, which equals 4 * 3.
    if (count > highest || available - 8 != 4 * count)
        return es_create(SQ_ERROR_INVALID_ARGUMENT,
                         "The liberate cluster list of %llu clusters does not match its %llu bytes or the store's "
                         "highest cluster %u.",
                         static_cast<unsigned long long>(count), static_cast<unsigned long long>(available - 8),
                         highest);
    // The flag is a big-endian 16-bit number, so its lowest bit is in the second byte: 00 01 sets
    // it, 00 00 does not.
    if (transact_get_available(transaction, CH_FLAG) != 2)
        return bad_request("The liberate skip-compaction flag is not 2 bytes.");
    uint8_t flag[2];
    (void)transact_read_available(transaction, CH_FLAG, flag, sizeof flag);
    *skip_compaction = (flag[1] & 1) != 0;
    std::vector<uint8_t> bytes(static_cast<size_t>(4 * count));
    if (count != 0)
        (void)transact_read_available(transaction, CH_CLUSTERS, bytes.data(), bytes.size());
    clusters->resize(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        const auto number = static_cast<uint32_t>(en_get_be(bytes.data() + 4 * i, 4));
        // Clusters are numbered from 1, so 0 is refused along with numbers above the highest.
        if (number == 0 || number > highest)
            return es_create(SQ_ERROR_INVALID_ARGUMENT, "Cluster %u is not a cluster of this store (1 to %u).",
                             number, highest);
        (*clusters)[static_cast<size_t>(i)] = number;
    }
    // Sorting a copy keeps the client's order in `*clusters`. In the copy equal numbers become
    // neighbours: 7, 3, 7 turns into 3, 7, 7, and the pair is found.
    std::vector<uint32_t> sorted = *clusters;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return bad_request("The liberate cluster list names a cluster twice.");
    return nullptr;
}

// Cancels and finishes the run and frees the handle; their errors are logged.
void abandon(sq_handle_liberate *liberate, log_t *log) {
    // A braced list is evaluated from left to right, so the cancel happens before the finish. Both
    // run even if the cancel fails, and the handle is freed after them.
    for (errstack_t *error : {sq_handle_liberate_cancel(liberate), sq_handle_liberate_finish(liberate)})
        if (error != nullptr) {
            sq_trans_log_error(log, error);
            es_destroy(error);
        }
    sq_handle_liberate_destroy(liberate);
}

// `next` keeps the conversation open, `done` means the wait command has used up the handle, and
// `broken` means the transfer failed and no further command can be served.
enum class Step { next, done, broken };

// One command exchange of the conversation, after the client's EOT.
Step serve_command(transact_t *transaction, log_t *log, sq_handle_liberate **liberate) {
    uint32_t word = 0;
    uint8_t bytes[4];
    // A command of another length is not read and leaves `word` at 0.
    if (transact_get_available(transaction, CH_COMMAND) == 4) {
        (void)transact_read_available(transaction, CH_COMMAND, bytes, sizeof bytes);
        word = static_cast<uint32_t>(en_get_be(bytes, 4));
    }
    errstack_t *error = nullptr;
    errstack_t *failed = nullptr;
    sq_liberate_status_t status{};
    switch (word) {
    case SQ_LIBERATE_COMMAND_STATUS:
        error = sq_handle_liberate_get_progress(*liberate, &status);
        // The status is written ahead of the reply record. The client reads them the other way
        // round, which works because they use separate channels.
        if (error == nullptr)
            failed = sq_trans_liberate_status_write(transaction, &status);
        break;
    case SQ_LIBERATE_COMMAND_CANCEL:
        // The handle stays alive after a cancel, so the client can still ask for the status and
        // must send wait to end the conversation normally.
        error = sq_handle_liberate_cancel(*liberate);
        break;
    case SQ_LIBERATE_COMMAND_WAIT:
        // Progress is read after the finish, so the client receives the final figures.
        error = sq_handle_liberate_finish(*liberate);
        if (error == nullptr) {
            error = sq_handle_liberate_get_progress(*liberate, &status);
            if (error == nullptr)
                failed = sq_trans_liberate_status_write(transaction, &status);
        }
        // The handle is freed even if the finish or the progress query failed: after a wait
        // command there is no run left to ask about.
        sq_handle_liberate_destroy(*liberate);
        *liberate = nullptr;
        break;
    default:
        error = es_create(SQ_ERROR_UNSUPPORTED, "Unknown liberate command.");
        break;
    }
    // A status that could not be written means the connection is unusable, so no reply is
    // attempted.
    if (failed != nullptr) {
        sq_trans_log_error(log, failed);
        es_destroy(failed);
        if (error != nullptr)
            es_destroy(error);
        return Step::broken;
    }
    // The reply takes over `error` and frees it, whether the sending works or not.
    if (!reply(transaction, log, error))
        return Step::broken;
    // The null handle left by the wait command is the sign that the conversation is over.
    return *liberate == nullptr ? Step::done : Step::next;
}

}  // namespace

// Reads a 4-byte length and then seven 8-byte values. The length lets a longer status be accepted:
// its first seven values are used and the rest is read past.
errstack_t *sq_trans_liberate_status_read(transact_t *transaction, sq_liberate_status_t *status) {
    uint8_t bytes[8];
    errstack_t *error = nullptr;
    if (!read_exact(transaction, CH_STATUS, bytes, 4, &error))
        return error != nullptr ? error : incomplete();
    const uint64_t length = en_get_be(bytes, 4);
    if (length < SQ_LIBERATE_STATUS_LENGTH)
        return incomplete();
    uint64_t values[7];
    // An oversized length makes `whole` false at once, so the loop stops before reading a value.
    bool whole = length <= SQ_LIBERATE_STATUS_MAX;
    for (uint64_t &value : values) {
        if (!whole || !read_exact(transaction, CH_STATUS, bytes, 8, &error)) {
            whole = false;
            break;
        }
        value = en_get_be(bytes, 8);
    }
    // What a longer status holds beyond the seven values is skipped; it must be there.
    if (whole && length > SQ_LIBERATE_STATUS_LENGTH)
        whole = read_exact(transaction, CH_STATUS, nullptr, length - SQ_LIBERATE_STATUS_LENGTH, &error);
    // Values read before the failure are not handed out: the caller sees a cleared status together
    // with the error.
    if (!whole) {
        *status = sq_liberate_status_t{};
        return error != nullptr ? error : incomplete();
    }
    *status = sq_liberate_status_t{values[0] & 0xFFFFFFFFu, values[1], values[2], values[3],
                                   values[4],               values[5], values[6]};
    return nullptr;
}

errstack_t *sq_trans_liberate_status_write(transact_t *transaction, const sq_liberate_status_t *status) {
    // The state is a signed 32-bit word on the writer's side.
    const auto state = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(status->state)));
    const uint64_t values[7] = {state,
                                status->clusters_per_batch,
                                status->blobs_in_store,
                                status->blobs_added,
                                status->clusters_total,
                                status->clusters_done,
                                status->batches};
    // 4 bytes of length and 7 * 8 bytes of values make 60; the last value starts at offset 4 + 8 *
    // 6 = 52.
    uint8_t bytes[4 + sizeof values];
    en_put_be(bytes, SQ_LIBERATE_STATUS_LENGTH, 4);
    for (size_t i = 0; i < 7; ++i)
        en_put_be(bytes + 4 + 8 * i, values[i], 8);
    return transact_write(transaction, CH_STATUS, bytes, sizeof bytes);
}

errstack_t *sq_trans_liberate_client(sq_client_t *client, const array_t *clusters, bool skip_compaction) {
    const uwide count = clusters != nullptr ? array_get_length(clusters) : 0;
    // A null list asks for all clusters and is sent as count 0. An empty list would look the same
    // to the server, so it is not allowed.
    TL_ASSERT(clusters == nullptr || count != 0, "Zero length array.");
    transact_t *transaction = sq_client_get_transaction(client);
    // Two clusters give 16 bytes: the count in the first 8, then 4 for each number. The server
    // checks the total against the count.
    std::vector<uint8_t> list(8 + 4 * count);
    en_put_be(list.data(), count, 8);
    for (uwide i = 0; i < count; ++i)
        en_put_be(list.data() + 8 + 4 * i, *static_cast<const uint32_t *>(array_get(clusters, i)), 4);
    uint8_t flag[2];
    en_put_be(flag, skip_compaction ? 1 : 0, 2);
    errstack_t *error = transact_write_string_end(transaction, CH_NAME, "Liberate");
    if (error == nullptr)
        error = transact_write(transaction, CH_CLUSTERS, list.data(), list.size());
    if (error == nullptr)
        error = transact_write(transaction, CH_FLAG, flag, sizeof flag);
    if (error == nullptr)
        error = transact_end(transaction);
    if (error == nullptr)
        error = transact_wait_end(transaction);
    if (error != nullptr) {
        es_destroy(error);
        return sq_trans_exception_error(transaction);
    }
    errstack_t *reply = nullptr;
    errstack_t *failed = sq_trans_error_read_packed(transaction, CH_REPLY, &reply);
    // On a null result the server has a run going and waits for commands, to be sent through the
    // functions below on the same client.
    return keep_first(keep_first(failed, reply), transact_finish(transaction));
}

errstack_t *sq_trans_liberate_status_client(sq_client_t *client, sq_liberate_status_t *status) {
    return command(client, SQ_LIBERATE_COMMAND_STATUS, status);
}

// Asks for the cancel and returns; it reads no status, and sq_trans_liberate_wait_client is still
// needed to end the run.
errstack_t *sq_trans_liberate_cancel_client(sq_client_t *client) {
    return command(client, SQ_LIBERATE_COMMAND_CANCEL, nullptr);
}

// Ends the conversation on the server. Its handle is gone afterwards even if an error is returned,
// so another command needs a new start.
errstack_t *sq_trans_liberate_wait_client(sq_client_t *client, sq_liberate_status_t *status) {
    return command(client, SQ_LIBERATE_COMMAND_WAIT, status);
}

int32_t sq_trans_liberate_server(transact_t *transaction, log_t *log, sq_session_handle *session) {
    if (errstack_t *failed = transact_wait_end(transaction)) {
        sq_trans_log_error(log, failed);
        es_destroy(failed);
        // Without a complete request there is nobody to answer, so the transaction is given up
        // without a reply.
        return SQ_SERVER_RESULT_ABORT;
    }
    std::vector<uint32_t> numbers;
    bool skip_compaction = false;
    errstack_t *error = read_start(transaction, session, &numbers, &skip_compaction);
    sq_handle_liberate *liberate = nullptr;
    if (error == nullptr) {
        // Stays null for an empty list, the form in which the start is told to take all clusters.
        array_t *clusters = nullptr;
        if (!numbers.empty()) {
            clusters = array_create(sizeof(uint32_t));
            for (uint32_t number : numbers)
                array_append(clusters, &number);
        }
        liberate = sq_handle_liberate_create(session);
        error = sq_handle_liberate_start(liberate, log, clusters, skip_compaction);
        // The array is needed for the start alone and is freed whether or not that succeeded.
        if (clusters != nullptr)
            array_destroy(clusters);
        if (error != nullptr) {
            sq_handle_liberate_destroy(liberate);
            liberate = nullptr;
        }
    }
    // Noted before the reply, because the reply frees `error`.
    const bool started = error == nullptr;
    // The client cannot control a run it was not told about, so a run that did start is abandoned.
    if (!reply(transaction, log, error)) {
        if (liberate != nullptr)
            abandon(liberate, log);
        return SQ_SERVER_RESULT_ABORT;
    }
    // The client has its error reply and no run exists, so no commands are awaited.
    if (!started)
        return SQ_SERVER_RESULT_FAILED;
    TL_ASSERT(liberate != nullptr, "Null liberate handle returned from successful start operation.");
    // The conversation: wait for each command in slices, so that a termination request
    // or a vanished client ends it within one slice.
    for (;;) {
        bool ready = false;
        errstack_t *failed = transact_wait_input(transaction, SQ_LIBERATE_COMMAND_WAIT_US, &ready);
        if (failed == nullptr && !ready) {
            failed = sq_misc_termination_check();
            if (failed == nullptr)
                continue;
        }
        // Input may be just the first part of a command, so the client's end is awaited before the
        // command is read.
        if (failed == nullptr)
            failed = transact_wait_end(transaction);
        // Reached on a failed connection and on a termination request alike; the run must not go
        // on without someone to control it.
        if (failed != nullptr) {
            abandon(liberate, log);
            sq_trans_log_error(log, failed);
            es_destroy(failed);
            return SQ_SERVER_RESULT_ABORT;
        }
        switch (serve_command(transaction, log, &liberate)) {
        case Step::next:
            break;
        case Step::done:
            return SQ_SERVER_RESULT_OK;
        case Step::broken:
            // The handle is already null when the reply to a wait command failed, and must not be
            // freed twice.
            if (liberate != nullptr)
                abandon(liberate, log);
            return SQ_SERVER_RESULT_ABORT;
        }
    }
}
