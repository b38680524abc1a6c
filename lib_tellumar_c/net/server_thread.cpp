#include "net/server_thread.h"

#include <algorithm>
#include <cstdint>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "containers/array.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "net/clientsv.h"
#include "net/server.h"
#include "net/tl_network_log.h"
#include "net/tl_socket.h"
#include "text/rope.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"
#include "threads/tl_thread.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "server_thread";

void server_thread_check(const server_thread_t *registry, bool full) {
    TL_ASSERT(registry != nullptr, "NULL server thread!");
    if (registry == nullptr)
        return;
    TL_ASSERT(registry->magic1 == SERVER_THREAD_MAGIC1, "Server thread MAG1");
    TL_ASSERT(registry->magic2 == SERVER_THREAD_MAGIC2, "Server thread MAG2");
    if (!full)
        return;
    TL_ASSERT(registry->mutex != nullptr, "NULL server thread mutex!");
    TL_ASSERT(registry->cleaner != nullptr, "Null cleaner thread.");
}

void server_thread_arg_check(const server_thread_arg_t *record) {
    TL_ASSERT(record != nullptr, "NULL server thread arg!");
    if (record == nullptr)
        return;
    TL_ASSERT(record->magic1 == SERVER_THREAD_ARG_MAGIC1, "Server thread arg MAG1");
    TL_ASSERT(record->magic2 == SERVER_THREAD_ARG_MAGIC2, "Server thread arg MAG2");
}

namespace {

server_thread_arg_t *record_create(server_thread_t *registry, cs_t *connection, server_connection_fn_t function) {
    auto *record = static_cast<server_thread_arg_t *>(mem_alloc(sizeof(server_thread_arg_t)));
    record->magic1 = SERVER_THREAD_ARG_MAGIC1;
    record->registry = registry;
    record->thread = nullptr;
    record->function = function;
    record->connection = connection;
    record->authenticate_by = 0;
    record->magic2 = SERVER_THREAD_ARG_MAGIC2;
    return record;
}

void record_free(server_thread_arg_t *record) {
    server_thread_arg_check(record);
    record->magic1 = SERVER_THREAD_ARG_DEAD1;
    record->magic2 = SERVER_THREAD_ARG_DEAD2;
    mem_free(record);
}

// Index of `record` in `list`, or the list's length when it is not there.
uwide find(const array_t *list, const server_thread_arg_t *record) {
    uwide n = array_get_length(list);
    for (uwide i = 0; i < n; ++i)
        if (*static_cast<server_thread_arg_t **>(array_get(list, i)) == record)
            return i;
    return n;
}

// Destroys a connection the registry is done with; a failing close is logged.
void close_connection(log_t *log, cs_t *connection, const char *format) {
    uint64_t id = cs_get_id(connection);
    if (errstack_t *error = cs_destroy(connection)) {
        if (format != nullptr)
            server_print_line(log, LOG_LEVEL_SEVERE, format, static_cast<unsigned long long>(id),
                              es_text(error, ES_STYLE_ONE_LINE));
        else
            server_print_line(log, LOG_LEVEL_SEVERE, "Error closing TCP inbound connection (master %s).",
                              server_noun());
        es_destroy(error);
    }
}

// The record moves from the active to the ended list, and the cleaner is woken.
void client_ended(server_thread_arg_t *record) {
    server_thread_t *registry = record->registry;
    tl_mutex_hold hold(registry->mutex);
    uwide at = find(registry->active, record);
    TL_ASSERT(at < array_get_length(registry->active), "Terminating thread not found!");
    array_remove(registry->active, at);
    array_append(registry->ended, &record);
    condition_signal(registry->condition);
}

// Body of a "server_thread".
void client_main(void *argument) {
    auto *record = static_cast<server_thread_arg_t *>(argument);
    server_thread_arg_check(record);
    server_thread_t *registry = record->registry;
    rope_t *peer = cs_get_peer_text(record->connection);
    log_t *log = nullptr;
    {
        tl_mutex_hold hold(registry->mutex);
        if (++registry->connections == 0)
            registry->connections = 1;
        cs_set_id(record->connection, registry->connections);
        log = log_create_child(registry->log, "[%llu]", static_cast<unsigned long long>(registry->connections));
        tl_network_log_line(log, LOG_LEVEL_INFORMATION, "(%s) connected.", rope_get_string(peer));
    }
    record->function(registry->server, record->connection, log, record);
    client_ended(record);
    rope_destroy(peer);
    log_destroy_child(log);
}

// Body of the "server_cleaner": destroys the connections of ended clients and joins
// their threads until the registry stops and no client is left.
void cleaner_main(void *argument) {
    auto *registry = static_cast<server_thread_t *>(argument);
    tl_mutex_lock(registry->mutex);
    while (!registry->stopping || registry->active_count > 0) {
        while (array_get_length(registry->ended) == 0 && !(registry->stopping && registry->active_count == 0))
            condition_wait(registry->condition);
        while (array_get_length(registry->ended) > 0) {
            auto *record = *static_cast<server_thread_arg_t **>(array_get(registry->ended, 0));
            server_thread_arg_check(record);
            close_connection(registry->log, record->connection, "[%llu] Error closing connection to client (cs_destroy). %s");
            tl_thread_join(record->thread);
            array_remove(registry->ended, 0);
            TL_ASSERT(registry->active_count > 0, "Active thread count is 0.");
            --registry->active_count;
            record_free(record);
        }
    }
    TL_ASSERT(array_get_length(registry->ended) == 0, "Terminated thread array not empty!");
    TL_ASSERT(array_get_length(registry->active) == 0, "Active threads.");
    tl_mutex_unlock(registry->mutex);
}

}  // namespace

server_thread_t *server_thread_start(log_t *log, uint64_t hard_timeout_s, server_t *server, uint64_t authenticate_ms) {
    auto *registry = static_cast<server_thread_t *>(mem_alloc(sizeof(server_thread_t)));
    registry->magic1 = SERVER_THREAD_MAGIC1;
    registry->active = array_create(sizeof(server_thread_arg_t *));
    registry->ended = array_create(sizeof(server_thread_arg_t *));
    registry->mutex = tl_mutex_create("server thread mutex", false, TL_MUTEX_RANK_NONE);
    registry->connections = 0;
    registry->condition = condition_create(registry->mutex);
    registry->log = log;
    registry->active_count = 0;
    registry->cleaner = nullptr;
    registry->hard_timeout_s = hard_timeout_s;
    registry->server = server;
    registry->stopping = false;
    registry->authenticate_ms = authenticate_ms;
    registry->magic2 = SERVER_THREAD_MAGIC2;
    errstack_t *error = sq_wrap_thread_launch(log, cleaner_main, registry, "server_cleaner", &registry->cleaner);
    TL_ASSERT(error == nullptr, "Null cleaner thread.");
    return registry;
}

void server_thread_start_client(server_thread_t *registry, cs_t *connection, server_connection_fn_t function) {
    server_thread_check(registry, true);
    server_thread_arg_t *record = record_create(registry, connection, function);
    errstack_t *error = nullptr;
    {
        // The client counts as active from its launch, so that the client limit and a
        // stop that follows at once both see it; the thread's own registration waits
        // here until the record is complete.
        tl_mutex_hold hold(registry->mutex);
        if (registry->authenticate_ms != 0) {
            record->authenticate_by = datetime_clock_ms() + registry->authenticate_ms;
            cs_set_read_limit(connection, SERVER_UNAUTHENTICATED_READ_LIMIT);
        }
        array_append(registry->active, &record);
        ++registry->active_count;
        error = sq_wrap_thread_launch(registry->log, client_main, record, "server_thread", &record->thread);
        if (error != nullptr) {
            array_remove(registry->active, find(registry->active, record));
            --registry->active_count;
        }
    }
    if (error == nullptr)
        return;
    server_print_line(registry->log, LOG_LEVEL_SEVERE, "%s", es_text(error, ES_STYLE_ONE_LINE));
    es_destroy(error);
    close_connection(registry->log, connection, nullptr);
    record_free(record);
}

uint32_t server_thread_count(server_thread_t *registry) {
    server_thread_check(registry, false);
    tl_mutex_hold hold(registry->mutex);
    return registry->active_count;
}

uint32_t server_thread_list_length(server_thread_t *registry) {
    server_thread_check(registry, false);
    tl_mutex_hold hold(registry->mutex);
    return static_cast<uint32_t>(array_get_length(registry->active));
}

void server_thread_authenticated(server_thread_arg_t *record) {
    if (record == nullptr)
        return;
    server_thread_arg_check(record);
    tl_mutex_hold hold(record->registry->mutex);
    record->authenticate_by = 0;
}

uint32_t server_thread_drop_late(server_thread_t *registry) {
    server_thread_check(registry, false);
    uint64_t now = datetime_clock_ms();
    uint32_t dropped = 0;
    tl_mutex_hold hold(registry->mutex);
    uwide n = array_get_length(registry->active);
    for (uwide i = 0; i < n; ++i) {
        auto *record = *static_cast<server_thread_arg_t **>(array_get(registry->active, i));
        if (record->authenticate_by == 0 || now < record->authenticate_by)
            continue;
        record->authenticate_by = 0;
        rope_t *peer = cs_get_peer_text(record->connection);
        server_print_line(registry->log, LOG_LEVEL_WARNING,
                          "The %s dropped the connection from %s because it did not authenticate within %llu ms.",
                          server_noun(), rope_get_string(peer),
                          static_cast<unsigned long long>(registry->authenticate_ms));
        rope_destroy(peer);
        // Only the socket is touched: the client's own thread still owns the
        // connection and sees its blocked read end.
        (void)tl_socket_shutdown(record->connection->socket, 2);
        ++dropped;
    }
    return dropped;
}

void server_thread_stop(server_thread_t *registry) {
    server_thread_check(registry, false);
    TL_ASSERT(registry->cleaner != nullptr, "No thread cleaner!");
    {
        tl_mutex_hold hold(registry->mutex);
        registry->stopping = true;
        if (ms_is_soft_terminating() || ms_is_hard_terminating()) {
            uint32_t seconds = static_cast<uint32_t>(std::min<uint64_t>(registry->hard_timeout_s, UINT32_MAX));
            uwide n = array_get_length(registry->active);
            for (uwide i = 0; i < n; ++i) {
                auto *record = *static_cast<server_thread_arg_t **>(array_get(registry->active, i));
                server_print_line(registry->log, LOG_LEVEL_WARNING, "Terminating client.");
                cs_set_deadline(record->connection, seconds);
            }
        }
        condition_signal(registry->condition);
    }
    tl_thread_join(registry->cleaner);
    array_destroy(registry->active);
    array_destroy(registry->ended);
    condition_destroy(registry->condition);
    tl_mutex_destroy(registry->mutex);
    registry->magic1 = SERVER_THREAD_DEAD1;
    registry->magic2 = SERVER_THREAD_DEAD2;
    mem_free(registry);
}
