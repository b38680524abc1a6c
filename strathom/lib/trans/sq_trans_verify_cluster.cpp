/*
 * Carries one cluster verify over a transaction: the client half sends its whole request, ends its
 * side and waits for the server's end before it reads anything. The server half likewise waits for
 * the client's end, checks the three option texts, runs the verify and replies with the error
 * first and the status text second. A request that fails a check is ended without a reply.
 */
#include "trans/sq_trans_verify_cluster.h"

#include <string>

#include "base/errstack.h"
#include "base/tl_observe.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "handle/sq_handle_verify.h"
#include "log/log.h"
#include "maintenance/sq_verify_cluster.h"
#include "net/transact.h"
#include "text/tl_string.h"
#include "trans/sq_trans_channels.h"
#include "trans/sq_trans_verify.h"

namespace {

// Channel 2 appears twice because each direction has its own use for it: the action towards the
// server, the status text back.
enum : uint32_t { CH_CLUSTER = 1, CH_ACTION = 2, CH_STATUS = 2, CH_WAIT = 3 };

constexpr const char *CLUSTER_OBSERVATION = "Cluster Number";

// Only the log gets the reason: both ends are closed with nothing written on channels 0 to 2.
int32_t refuse(transact_t *transaction, log_t *log, const char *text) {
    log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "%s", text);
    tr_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_ABORT;
}

}  // namespace

errstack_t *sq_trans_verify_cluster_client(transact_t *transaction, uint32_t action, uint32_t cluster, bool wait,
                                           uint32_t *status) {
    *status = 2;
    errstack_t *error = nullptr;
    try {
        tr_write_string_end(transaction, 0, "VerifyCluster");
        tr_write_string_end(transaction, CH_ACTION, std::to_string(action).c_str());
        tr_write_string_end(transaction, CH_CLUSTER, std::to_string(cluster).c_str());
        tr_write_string_end(transaction, CH_WAIT, wait ? "Yes" : "No");
        tr_end(transaction);
        tr_wait_end(transaction);
        // Read before the finish, so that a raise in the finish leaves the server's error in hand.
        error = sq_trans_error_read(transaction, 0, 1);
        *status = sq_trans_verify_status_parse(sq_trans_take(transaction, CH_STATUS, SQ_TRANS_TEXT_MAX), true);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        // The server's error wins over a later transport failure; the exception is turned into a
        // stack only when there is none yet.
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
    }
    return error;
}

int32_t sq_trans_verify_cluster_server(transact_t *transaction, log_t *log, sq_session_handle *session) {
    tr_wait_end(transaction);
    uint32_t action = SQ_VERIFY_ACTION_CLUSTER;
    const std::string action_text = sq_trans_take(transaction, CH_ACTION, SQ_TRANS_TEXT_MAX);
    // An empty action text keeps the default set above and skips both checks.
    if (!action_text.empty() &&
        (tl_string_to_u32(action_text.c_str(), &action) != nullptr ||
         !sq_verify_cluster_action_valid(static_cast<int32_t>(action))))
        return refuse(transaction, log, "Invalid verify action value.");
    const std::string wait_text = sq_trans_take(transaction, CH_WAIT, SQ_TRANS_TEXT_MAX);
    // An empty wait text passes as well and counts as "Yes", since only "No" turns the waiting off
    // below.
    if (!wait_text.empty() && wait_text != "Yes" && wait_text != "No")
        return refuse(transaction, log, "Invalid wait verify value.");
    const std::string cluster_text = sq_trans_take(transaction, CH_CLUSTER, SQ_TRANS_TEXT_MAX);
    uint32_t cluster = 0;
    if (tl_string_to_u32(cluster_text.c_str(), &cluster) != nullptr)
        return refuse(transaction, log, "Invalid verify action value.");

    // The cluster number is shown under this name while the verify runs and is taken back after
    // the reply.
    tl_observe_t *observe = transact_get_observe(transaction);
    tl_observe_set_value(observe, CLUSTER_OBSERVATION, cluster_text.c_str(), 0);
    uint32_t status = 2;
    errstack_t *error =
        sq_handle_verify_cluster(session, log, action, cluster, wait_text != "No", &status);
    const bool failed = sq_trans_server_reply(transaction, log, error, 0, 1);
    tr_write_string_end(transaction, CH_STATUS, sq_trans_verify_status_text(status));
    // A failed removal has no bearing on the verify, so its stack is dropped.
    if (errstack_t *absent = tl_observe_remove(observe, CLUSTER_OBSERVATION, 0))
        es_destroy(absent);
    tr_end(transaction);
    tr_finish(transaction);
    return failed ? SQ_SERVER_RESULT_FAILED : SQ_SERVER_RESULT_OK;
}
