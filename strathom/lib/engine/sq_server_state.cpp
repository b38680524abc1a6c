/*
 * Creates and frees the state shared by the connections of one server run, together with the
 * mutex, store registry and differencing list it owns.
 */
#include "engine/sq_server_state.h"

#include "base/assertion.h"
#include "memory/mem_thin.h"
#include "engine/sq_server_access.h"
#include "engine/sq_server_transaction.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "sq_server_state";

sq_server_state_t *sq_server_state_create(sq_config *config, log_t *log) {
    auto *state = static_cast<sq_server_state_t *>(mem_alloc(sizeof(sq_server_state_t)));
    state->start_time = datetime_now();
    state->config = config;
    state->mutex = tl_mutex_create("sq_server mutex", false, TL_MUTEX_RANK_NONE);
    state->access = sq_server_access_create(log);
    state->differencing = rope_create(SQ_SERVER_DIFFERENCING);
    link_init(&state->connections);
    state->withheld_features = 0;
    state->stopping = 0;
    // Checked here, before the state is handed out, so a misplaced row shows at startup instead of
    // when a request is looked up.
    sq_server_transaction_check_table();
    return state;
}

void sq_server_state_destroy(sq_server_state_t *state) {
    TL_ASSERT(state != nullptr, "NULL server state!");
    // Connection records are only linked here and are not freed below, so they must have been
    // unlinked first.
    TL_ASSERT(link_is_empty(&state->connections), "Server state still lists connections.");
    sq_server_access_destroy(state->access);
    tl_mutex_destroy(state->mutex);
    rope_destroy(state->differencing);
    mem_free(state);
}

datetime_t sq_server_get_start_time(const sq_server_state_t *state) { return state->start_time; }
