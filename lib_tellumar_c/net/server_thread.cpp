/*
 * Gives an accepted connection a thread of its own and cleans up after it.
 * server_thread_start_client puts a record in the active list and launches client_main, which
 * numbers the connection, calls the server's function and passes the record to the ended list;
 * cleaner_main then destroys the connection, joins the thread and frees the record. While a record
 * is in the active list its connection has not been destroyed, so code holding the registry mutex
 * may shut its socket down. Admission, eviction and the late check share these records and
 * counters. server_thread_stop must be the last call, as it frees the registry.
 */
#include "net/server_thread.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "containers/array.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "net/clientsv.h"
#include "net/server.h"
#include "net/tl_net_addr.h"
#include "net/tl_network_log.h"
#include "net/tl_socket.h"
#include "text/rope.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"
#include "threads/tl_thread.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "server_thread";

// The two markers sit at the start and end of the struct, so they catch a wrong or freed pointer
// as well as a write that ran over either edge. The return after the first assertion keeps a null
// pointer from being read should TL_ASSERT come back.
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

// Builds the record before its thread exists. The closing marker is written last, when the other
// fields are set. authenticate_by stays 0 here because server_thread_start_client sets the
// deadline under the mutex, just before launch.
server_thread_arg_t *record_create(server_thread_t *registry, cs_t *connection, server_connection_fn_t function) {
    auto *record = static_cast<server_thread_arg_t *>(mem_alloc(sizeof(server_thread_arg_t)));
    record->magic1 = SERVER_THREAD_ARG_MAGIC1;
    record->registry = registry;
    record->thread = nullptr;
    record->function = function;
    record->connection = connection;
    record->authenticate_by = 0;
    record->started_ms = datetime_clock_ms();
    // A server without a time limit has no anonymous clients at all, so the limits, evictions and
    // churn counts that test this flag pass over its records.
    record->anonymous = registry->authenticate_ms != 0;
    record->closing = false;
    record->log = nullptr;
    rope_t *peer = cs_get_peer_text(connection);
    // The text is copied into the record, cut to fit if need be, so that log lines and the churn
    // summary can name the peer without asking the connection or keeping the rope.
    std::snprintf(record->peer, sizeof record->peer, "%s", rope_get_string(peer));
    rope_destroy(peer);
    record->magic2 = SERVER_THREAD_ARG_MAGIC2;
    return record;
}

void note_peer(server_thread_t *registry, const char *peer) {
    std::snprintf(registry->churn.last_peer, sizeof registry->churn.last_peer, "%s", peer);
}

// Shuts the socket of an active client down for the registry; the client's own
// thread still owns the connection and sees its blocked read end. Mutex held.
void shut_down(server_thread_t *registry, server_thread_arg_t *record) {
    // The caller must have seen `closing` false: the cleaner takes one off closing_count for a
    // closing record, so setting the flag twice would leave the count too high for good.
    record->closing = true;
    ++registry->closing_count;
    note_peer(registry, record->peer);
    (void)tl_socket_shutdown(record->connection->socket, 2);
}

// Drops the anonymous client that has waited longest, if it has waited at least
// SERVER_THREAD_IDLE_MS, optionally only among those from `from`. Mutex held.
bool evict_idle(server_thread_t *registry, const tl_net_addr_t *from, uint64_t now) {
    server_thread_arg_t *oldest = nullptr;
    uwide n = array_get_length(registry->active);
    for (uwide i = 0; i < n; ++i) {
        auto *record = *static_cast<server_thread_arg_t **>(array_get(registry->active, i));
        // The test on `closing` keeps one client from being picked twice while its thread is still
        // winding down. A client admitted 1500 ms ago is passed over, one admitted 2000 ms ago
        // qualifies.
        if (!record->anonymous || record->closing || now - record->started_ms < SERVER_THREAD_IDLE_MS)
            continue;
        if (from != nullptr && !tl_net_addr_equal(cs_get_peer_address(record->connection), from))
            continue;
        // The strict comparison keeps the earlier list entry when two clients started in the same
        // millisecond.
        if (oldest == nullptr || record->started_ms < oldest->started_ms)
            oldest = record;
    }
    if (oldest == nullptr)
        return false;
    ++registry->churn.evicted;
    // The victim stays in the active list until its own thread returns. Room appears at once all
    // the same, because closing_count rises and server_thread_admit subtracts it.
    shut_down(registry, oldest);
    return true;
}

// The markers are overwritten before the memory is released, so that a stale pointer fails
// server_thread_arg_check while the bytes are still as they were left.
void record_free(server_thread_arg_t *record) {
    server_thread_arg_check(record);
    record->magic1 = SERVER_THREAD_ARG_DEAD1;
    record->magic2 = SERVER_THREAD_ARG_DEAD2;
    mem_free(record);
}

// Index of `record` in `list`, or the list's length when it is not there.
uwide find(const array_t *list, const server_thread_arg_t *record) {
    // The result is a position that the next removal can shift, so it must be used under the same
    // mutex hold that found it.
    uwide n = array_get_length(list);
    for (uwide i = 0; i < n; ++i)
        if (*static_cast<server_thread_arg_t **>(array_get(list, i)) == record)
            return i;
    return n;
}

// Destroys a connection the registry is done with; a failing close is logged.
void close_connection(log_t *log, cs_t *connection, const char *format) {
    // The number is read first because the connection no longer exists when the error text is
    // written.
    uint64_t id = cs_get_id(connection);
    if (errstack_t *error = cs_destroy(connection)) {
        // A null `format` is for a connection whose thread was never launched: client_main hands
        // out the number, so there is none to print.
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
    // Removing and appending under one hold means no other thread finds the record in neither list
    // or in both. active_count is left alone here; the cleaner lowers it after the join.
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
    log_t *log = nullptr;
    {
        // server_thread_start_client holds this mutex during the launch, so a new thread waits
        // here until its handle is stored in the record, or until the launch code has let go.
        tl_mutex_hold hold(registry->mutex);
        // Number 0 stands for "none started yet", so a counter that wraps from its largest value
        // goes on with 1.
        if (++registry->connections == 0)
            registry->connections = 1;
        cs_set_id(record->connection, registry->connections);
        // The log pointer is kept in a local as well as in the record, because after client_ended
        // the record belongs to the cleaner.
        log = log_create_child(registry->log, "[%llu]", static_cast<unsigned long long>(registry->connections));
        record->log = log;
        // An anonymous client is announced once it has authenticated: connection
        // churn from nobody in particular does not fill the log.
        if (!record->anonymous)
            tl_network_log_line(log, LOG_LEVEL_INFORMATION, "(%s) connected.", record->peer);
    }
    record->function(registry->server, record->connection, log, record);
    // Nothing after this call may take the registry mutex: the cleaner holds it while it joins
    // this thread, and the two would wait for each other.
    client_ended(record);
    log_destroy_child(log);
}

// Body of the "server_cleaner": destroys the connections of ended clients and joins
// their threads until the registry stops and no client is left.
void cleaner_main(void *argument) {
    auto *registry = static_cast<server_thread_t *>(argument);
    tl_mutex_lock(registry->mutex);
    // Stopping alone does not end the loop. With two clients left when the stop arrives,
    // active_count is 2 and the cleaner goes on waiting until both have ended and been joined.
    while (!registry->stopping || registry->active_count > 0) {
        // The condition is tested again after each wake-up, so a signal with no work behind it
        // does no harm. The second half lets a stop with no clients left get through, since no
        // further record would come to wake the cleaner.
        while (array_get_length(registry->ended) == 0 && !(registry->stopping && registry->active_count == 0))
            condition_wait(registry->condition);
        while (array_get_length(registry->ended) > 0) {
            auto *record = *static_cast<server_thread_arg_t **>(array_get(registry->ended, 0));
            server_thread_arg_check(record);
            // The connection function has returned by the time a record is in this list, so its
            // thread no longer uses the connection.
            close_connection(registry->log, record->connection, "[%llu] Error closing connection to client (cs_destroy). %s");
            // The join must come before record_free, as the record holds the thread handle and the
            // thread has to be finished with the record.
            tl_thread_join(record->thread);
            array_remove(registry->ended, 0);
            TL_ASSERT(registry->active_count > 0, "Active thread count is 0.");
            // active_count covers the active and the ended list together, and closing_count is a
            // subset of it. Both drop under the same hold, so active_count - closing_count cannot
            // go below zero.
            --registry->active_count;
            if (record->closing)
                --registry->closing_count;
            record_free(record);
        }
    }
    TL_ASSERT(array_get_length(registry->ended) == 0, "Terminated thread array not empty!");
    TL_ASSERT(array_get_length(registry->active) == 0, "Active threads.");
    tl_mutex_unlock(registry->mutex);
}

}  // namespace

// Every field is set before the launch because the cleaner may run, and read the registry, before
// this function returns. The caller keeps `log` and `server` and must leave them alive until
// server_thread_stop has returned.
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
    registry->closing_count = 0;
    registry->churn = server_thread_churn_t{};
    registry->churn.since_ms = datetime_clock_ms();
    registry->magic2 = SERVER_THREAD_MAGIC2;
    errstack_t *error = sq_wrap_thread_launch(log, cleaner_main, registry, "server_cleaner", &registry->cleaner);
    TL_ASSERT(error == nullptr, "Null cleaner thread.");
    return registry;
}

// Takes over the connection whatever happens: a launched thread leaves it to the cleaner, and a
// failed launch destroys it here. The caller must not touch it afterwards in either case.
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
            // The time to authenticate is counted from this point, not from started_ms, which
            // record_create took earlier and which evict_idle uses to measure waiting.
            record->authenticate_by = datetime_clock_ms() + registry->authenticate_ms;
            cs_set_read_limit(connection, SERVER_UNAUTHENTICATED_READ_LIMIT);
        }
        array_append(registry->active, &record);
        ++registry->active_count;
        error = sq_wrap_thread_launch(registry->log, client_main, record, "server_thread", &record->thread);
        if (error != nullptr) {
            // No thread will ever report this record as ended, so the launch is undone here. The
            // mutex has been held since the append, so no other thread can have marked the record
            // as closing or moved it.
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

// Includes clients that have ended but are not yet joined, so the result can be larger than
// server_thread_list_length: three running and one waiting for the cleaner give 4 here and 3
// there.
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

// Checks the anonymous limits first and the table size second, and makes room by eviction where it
// can. Admission reserves nothing: the newcomer is counted when server_thread_start_client appends
// its record, so one thread should admit and start a connection before it admits the next.
server_thread_admission_t server_thread_admit(server_thread_t *registry, cs_t *connection,
                                              uint32_t max_clients) {
    server_thread_check(registry, false);
    TL_ASSERT(max_clients != 0, "MaxClients is 0.");
    const uint64_t now = datetime_clock_ms();
    tl_mutex_hold hold(registry->mutex);
    if (registry->authenticate_ms != 0) {
        const tl_net_addr_t *peer = cs_get_peer_address(connection);
        // With max_clients 100 the reserve is 8 (25 cut to the upper bound), the anonymous limit
        // 92 and the limit for one address 46. With 10 they are 2, 8 and 4. With 1 the reserve
        // would take the whole table, so the anonymous limit stays 1.
        const uint32_t reserve = std::clamp<uint32_t>(max_clients / 4, 1, 8);
        const uint32_t anonymous_limit = max_clients > reserve ? max_clients - reserve : max_clients;
        const uint32_t address_limit = std::max<uint32_t>(1, anonymous_limit / 2);
        // Clients on this host share one address and are trusted as much as the host.
        const bool limit_address = !tl_net_addr_is_loopback(peer);
        uint32_t anonymous = 0;
        uint32_t from_peer = 0;
        uwide n = array_get_length(registry->active);
        for (uwide i = 0; i < n; ++i) {
            auto *record = *static_cast<server_thread_arg_t **>(array_get(registry->active, i));
            // Clients being shut down are left out, so an eviction made for an earlier newcomer
            // counts as room even if its thread has not ended yet.
            if (!record->anonymous || record->closing)
                continue;
            ++anonymous;
            if (limit_address && tl_net_addr_equal(cs_get_peer_address(record->connection), peer))
                ++from_peer;
        }
        // When the address is at its limit, the victim must come from that same address, so a busy
        // peer displaces its own clients and not those of others. That eviction also lowers the
        // anonymous total by one, which is why the total is tested in the other branch.
        if (limit_address && from_peer >= address_limit) {
            if (!evict_idle(registry, peer, now))
                return SERVER_THREAD_NO_ANONYMOUS_ROOM;
        } else if (anonymous >= anonymous_limit && !evict_idle(registry, nullptr, now)) {
            return SERVER_THREAD_NO_ANONYMOUS_ROOM;
        }
    }
    // Clients being shut down still have threads but no longer take up a place. With a limit of
    // 100, active_count 101 and closing_count 2, 99 places are taken and the newcomer gets in.
    if (registry->active_count - registry->closing_count < max_clients)
        return SERVER_THREAD_ADMITTED;
    if (registry->authenticate_ms != 0 && evict_idle(registry, nullptr, now))
        return SERVER_THREAD_ADMITTED;
    return SERVER_THREAD_FULL;
}

// The post-increment returns the count before this refusal, so the first one in an interval yields
// 0. The peer text is copied into the summary before its rope is destroyed.
uint64_t server_thread_count_refused(server_thread_t *registry, cs_t *connection) {
    server_thread_check(registry, false);
    rope_t *peer = cs_get_peer_text(connection);
    tl_mutex_hold hold(registry->mutex);
    note_peer(registry, rope_get_string(peer));
    rope_destroy(peer);
    return registry->churn.refused++;
}

void server_thread_authenticated(server_thread_arg_t *record) {
    if (record == nullptr)
        return;
    server_thread_arg_check(record);
    bool announce = false;
    {
        tl_mutex_hold hold(record->registry->mutex);
        record->authenticate_by = 0;
        // Clearing the flag under the mutex makes a second call find it false and write no second
        // line. The line itself is written after the mutex is released, so logging does not hold
        // up the registry.
        announce = record->anonymous && record->log != nullptr;
        record->anonymous = false;
    }
    if (announce)
        tl_network_log_line(record->log, LOG_LEVEL_INFORMATION, "(%s) connected.", record->peer);
}

bool server_thread_is_anonymous(server_thread_arg_t *record) {
    if (record == nullptr)
        return false;
    server_thread_arg_check(record);
    tl_mutex_hold hold(record->registry->mutex);
    return record->anonymous;
}

void server_thread_count_ended(server_thread_arg_t *record, bool failed) {
    server_thread_arg_check(record);
    server_thread_t *registry = record->registry;
    tl_mutex_hold hold(registry->mutex);
    // A client the registry shut down is already in the late or evicted count, and would otherwise
    // appear in the summary twice.
    if (record->closing)
        return;  // counted when the registry dropped it
    ++registry->churn.ended;
    if (failed)
        ++registry->churn.failed;
    note_peer(registry, record->peer);
}

void server_thread_report(server_thread_t *registry, bool now) {
    server_thread_check(registry, false);
    const uint64_t clock = datetime_clock_ms();
    tl_mutex_hold hold(registry->mutex);
    server_thread_churn_t &churn = registry->churn;
    if (!now && clock - churn.since_ms < SERVER_THREAD_REPORT_MS)
        return;
    // `failed` is left out of the sum because it is a part of `ended`.
    if (churn.ended + churn.late + churn.evicted + churn.refused != 0)
        server_print_line(registry->log, LOG_LEVEL_WARNING,
                          "In the last %" PRIu64 " seconds %" PRIu64 " connections ended before logging in (%" PRIu64
                          " with errors), %" PRIu64 " were dropped for not logging in within %" PRIu64 " ms, %" PRIu64
                          " were dropped to make room and %" PRIu64 " were refused; the last from %s.",
                          (clock - churn.since_ms + 500) / 1000, churn.ended, churn.failed, churn.late,
                          registry->authenticate_ms, churn.evicted, churn.refused, churn.last_peer);
    // The counters start again even when nothing was written, so a quiet minute does not stretch
    // the next interval. The printed length is rounded to the nearest second: 60400 ms gives 60
    // and 60600 ms gives 61.
    churn = server_thread_churn_t{};
    churn.since_ms = clock;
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
        // Clearing the deadline takes the record out of later passes while its thread winds down.
        // It happens before the test on `closing`, so an evicted client is dropped from the check
        // without being counted as late too.
        record->authenticate_by = 0;
        if (record->closing)
            continue;
        // Counted for the summary rather than logged: idle connections from nobody in
        // particular would otherwise write a line each.
        ++registry->churn.late;
        shut_down(registry, record);
        ++dropped;
    }
    return dropped;
}

// Blocks until the last client thread has returned. Without a termination request no deadline is
// set, so the wait lasts as long as the clients take. No client may be started once this has been
// called.
void server_thread_stop(server_thread_t *registry) {
    server_thread_check(registry, false);
    TL_ASSERT(registry->cleaner != nullptr, "No thread cleaner!");
    {
        tl_mutex_hold hold(registry->mutex);
        registry->stopping = true;
        if (ms_is_soft_terminating() || ms_is_hard_terminating()) {
            // The configured time is 64 bits wide but the deadline takes 32, so a larger value
            // becomes the largest one that fits and is not cut to its low bits.
            uint32_t seconds = static_cast<uint32_t>(std::min<uint64_t>(registry->hard_timeout_s, UINT32_MAX));
            uwide n = array_get_length(registry->active);
            for (uwide i = 0; i < n; ++i) {
                auto *record = *static_cast<server_thread_arg_t **>(array_get(registry->active, i));
                server_print_line(registry->log, LOG_LEVEL_WARNING, "Terminating client.");
                cs_set_deadline(record->connection, seconds);
            }
        }
        // With no clients connected, this signal is what wakes the cleaner so that it sees
        // `stopping`.
        condition_signal(registry->condition);
    }
    tl_thread_join(registry->cleaner);
    // The last summary takes the mutex and reads the churn counts, so it has to come before the
    // mutex is destroyed. After the join no client or cleaner thread is left to use the lists.
    server_thread_report(registry, true);
    array_destroy(registry->active);
    array_destroy(registry->ended);
    condition_destroy(registry->condition);
    tl_mutex_destroy(registry->mutex);
    registry->magic1 = SERVER_THREAD_DEAD1;
    registry->magic2 = SERVER_THREAD_DEAD2;
    mem_free(registry);
}
