/*
 * Runs a TCP server from its start checks to an orderly stop, and lets another program stop a
 * running one through its PID file. server_start checks for a running instance, opens the
 * listening socket, locks the PID file, starts the registry of client threads and then stays in an
 * accept loop until a stop or termination is requested or the wait on the listener fails. Accepted
 * connections pass two address patterns and a client limit before the connection function gets
 * them. The server_t carries the state between the steps: listener, PID lock and registry, plus
 * atomics for the stop request, client limit and bound port. The rest reads lines from a peer,
 * reports the settings and switches the process to another user or group.
 */
#include "net/server.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/progparam.h"
#include "files/file.h"
#include "files/i_stream.h"
#include "files/o_stream.h"
#include "files/pid_file.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "net/clientsv.h"
#include "net/tl_net_addr.h"
#include "net/tl_socket.h"
#include "platform/plat_net_addr.h"
#include "platform/plat_socket.h"
#include "text/misc.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "server";

namespace {

// One second. This bounds how long the accept loop sleeps when no client comes, and so how late it
// notices a stop request and how rarely it does its periodic work.
constexpr uint64_t ACCEPT_WAIT_US = 1000000;
// The listen queue holds a burst of connects while the accepting thread is busy: a
// full queue makes the system drop connects, which their clients retry only after a
// second or more.
constexpr uint32_t MIN_BACKLOG = 128;
constexpr uint32_t MAX_BACKLOG = 4096;
constexpr int32_t LISTEN_FLAGS = TL_SOCKET_NODELAY | TL_SOCKET_REUSE_ADDRESS | TL_SOCKET_KEEPALIVE;

// The log file and PID file ropes may be NULL when not configured; they print as empty text.
const char *text_of(const rope_t *rope) { return rope != nullptr ? rope_get_string(rope) : ""; }
const char *yes_no(bool value) { return value ? "Yes" : "No"; }

// "an" or "a" before the noun (vowel or "h" take "an").
const char *article(const char *noun, bool capital) {
    // The cast to unsigned char is needed because tolower is undefined for negative char values,
    // which bytes above 127 can be.
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(noun[0])));
    // strchr also finds the terminating zero of its string, so without the second test an empty
    // noun would count as starting with a vowel.
    bool an = std::strchr("aeiouh", c) != nullptr && c != '\0';
    if (capital)
        return an ? "An" : "A";
    return an ? "an" : "a";
}

bool terminating() { return ms_is_soft_terminating() || ms_is_hard_terminating(); }

// Covers both a signal to the whole process and server_stop on this one server. A relaxed load is
// enough because the flag publishes no other data.
bool stopping(const server_t *server) {
    return terminating() || server->stop_requested.load(std::memory_order_relaxed);
}

// Destroys a connection the server does not hand on; a failing close is logged.
void close_refused(server_t *server, cs_t *connection, const char *format) {
    if (errstack_t *error = cs_destroy(connection)) {
        server_print_line(server->log, LOG_LEVEL_SEVERE, format, server_noun(), es_text(error, ES_STYLE_ONE_LINE));
        es_destroy(error);
    }
}

// ---- Instance check and PID file ----------------------------------------------------

errstack_t *check_running(server_t *server) {
    if (server->pid_file == nullptr)
        return nullptr;
    const char *path = rope_get_string(server->pid_file);
    uint32_t status = PID_FILE_ERROR;
    uint64_t pid = 0;
    file_t *file = nullptr;
    errstack_t *error = pid_file_lock(path, server->log, &status, &pid, &file);
    if (error != nullptr) {
        es_push(error, "Error determining if server is already running.");
        return error;
    }
    if (status == PID_FILE_RUNNING) {
        error = es_create(TL_ERROR_EXISTS,
                          "The %s's PID file \"%s\" contains a PID value of %llu and a process with that PID "
                          "exists.\nIn addition, the PID file is locked.",
                          server_noun(), path, static_cast<unsigned long long>(pid));
        es_push(error, "Cannot start %s as %s %s is already running!\n", server_noun(),
                article(server_noun(), false), server_noun());
        return error;
    }
    // Nobody else runs, so the probe's lock and file are removed. An error here is dropped, as
    // lock_pid_file reports its own failure later.
    if (status == PID_FILE_LOCKED) {
        if (errstack_t *dropped = pid_file_unlock_delete(file, server->log))
            es_destroy(dropped);
    }
    return nullptr;
}

// The caller must have checked that a PID file is configured. On success the lock stays in
// pid_lock until server_destroy, so it outlasts the accept loop and the stopping of the client
// threads.
errstack_t *lock_pid_file(server_t *server) {
    const char *path = rope_get_string(server->pid_file);
    uint32_t status = PID_FILE_ERROR;
    uint64_t pid = 0;
    file_t *file = nullptr;
    errstack_t *error = pid_file_lock(path, server->log, &status, &pid, &file);
    if (error != nullptr) {
        es_push(error, "Error locking pidfile at %s.", path);
        return error;
    }
    // Another instance may have taken the lock since check_running released it, so the status is
    // tested again here.
    if (status != PID_FILE_LOCKED)
        return es_create(TL_ERROR_EXISTS, "%s %s is already running!", article(server_noun(), true), server_noun());
    server->pid_lock = file;
    return nullptr;
}

// ---- Listening --------------------------------------------------------------------------

errstack_t *create_listener(server_t *server) {
    const char *host = rope_get_length(server->listen_ip) == 0 ? "*" : rope_get_string(server->listen_ip);
    // Twice the client limit, kept within the two bounds: 50 clients give 128, 1000 give 2000 and
    // 5000 give 4096. The product is formed in 64 bits so that a very large limit cannot wrap
    // around to a small queue. A later change of the limit does not resize the queue.
    auto backlog = static_cast<uint32_t>(
        std::clamp<uint64_t>(uint64_t{server->max_clients.load()} * 2, MIN_BACKLOG, MAX_BACKLOG));
    for (uint64_t attempt = 0;; ++attempt) {
        errstack_t *error = tl_socket_listen(host, server->port, backlog, 0, LISTEN_FLAGS, &server->listener);
        if (error == nullptr)
            break;
        if (attempt >= server->port_timeout) {
            es_push(error, "Error creating server socket.");
            return error;
        }
        es_destroy(error);
        if (server->initerr != nullptr) {
            o_stream_printf(server->initerr, "Trying to acquire port %llu...",
                            static_cast<unsigned long long>(server->port));
            o_stream_flush(server->initerr);
        }
        ms_sleep_ms(1000);
    }
    return nullptr;
}

// The port the system bound (the configured one, or its choice for port 0): the port
// field of the socket address, in network order, for either family.
uint16_t listening_port(const server_t *server) {
    uint8_t address[PLAT_NET_ADDR_MAX];
    uint32_t length = sizeof address;
    uint16_t port = static_cast<uint16_t>(server->port);
    // Falls back to the configured port when the address cannot be read. The two bytes are joined
    // high byte first, so 0x1F 0x90 gives 8080 on a machine of either byte order.
    if (plat_socket_local_address(tl_socket_get_os_handle(server->listener), address, &length) == 0 && length >= 4)
        port = static_cast<uint16_t>(address[2] << 8 | address[3]);
    return port;
}

// May be called more than once: run closes the listener on its normal way out, and start calls
// this again for the returns run makes earlier. The published port is cleared before the close, so
// that server_get_bound_port does not go on naming a port that is no longer listened on.
void close_listener(server_t *server) {
    if (server->listener == nullptr)
        return;
    server->bound_port.store(0);
    tl_socket_close(server->listener);
    server->listener = nullptr;
}

// ---- Accepting ----------------------------------------------------------------------------

// Numeric text of an address whose conversion cannot fail for an accepted connection.
void address_text(const tl_net_addr_t *address, rope_t *text, const char *message) {
    // The error is released before the assertion, which only needs to know whether there was one.
    errstack_t *error = tl_net_addr_to_text(address, TL_NET_ADDR_NUMERIC, text);
    if (error != nullptr)
        es_destroy(error);
    TL_ASSERT(error == nullptr, "%s", message);
}

// True when the connection's local (server IP) or peer (client IP) address matches
// the pattern; otherwise the connection is logged and destroyed.
bool address_allowed(server_t *server, cs_t *connection, bool server_side) {
    const rope_t *pattern = server_side ? server->server_ip : server->client_ip;
    const tl_net_addr_t *address = server_side ? cs_get_local_address(connection) : cs_get_peer_address(connection);
    bool matched = false;
    if (errstack_t *error = tl_net_addr_match_filter(address, rope_get_string(pattern), &matched)) {
        es_destroy(error);
        matched = false;  // a pattern that does not parse admits nobody
    }
    if (matched)
        return true;
    // Both addresses are turned into text before the connection is destroyed, because the address
    // objects belong to it.
    rope_t *peer = rope_create("");
    rope_t *local = rope_create("");
    address_text(cs_get_peer_address(connection), peer, "Bad client network address object.");
    address_text(cs_get_local_address(connection), local, "Bad server network address object.");
    const char *noun = server_noun();
    if (server_side) {
        server_print_line(server->log, LOG_LEVEL_SEVERE,
                          "The %s rejected a connection from %s to %s because the %s's IP address did not match "
                          "the master %s's IP pattern of\"%s\".",
                          noun, rope_get_string(peer), rope_get_string(local), noun, noun, rope_get_string(pattern));
        close_refused(server, connection, "Error closing TCP inbound connection after master %s IP pattern failure. %s");
    } else {
        server_print_line(server->log, LOG_LEVEL_SEVERE,
                          "The %s rejected a connection from %s to %s because the client's IP address did not "
                          "match the master %s's Client IP pattern of \"%s\".",
                          noun, rope_get_string(peer), rope_get_string(local), noun, rope_get_string(pattern));
        if (errstack_t *error = cs_destroy(connection)) {
            server_print_line(server->log, LOG_LEVEL_SEVERE,
                              "Error closing TCP inbound connection after master Client IP pattern failure. %s",
                              es_text(error, ES_STYLE_ONE_LINE));
            es_destroy(error);
        }
    }
    rope_destroy(peer);
    rope_destroy(local);
    return false;
}

// Milliseconds a peer has to authenticate; 0 means that no limit applies. The accept time-out
// doubles as this limit, with a default in its place when it is 0, so a server that requires
// authentication does not end up without a limit.
uint64_t authenticate_ms(const server_t *server) {
    if (!server->require_authentication)
        return 0;
    return server->accept_timeout_ms != 0 ? server->accept_timeout_ms : SERVER_DEFAULT_AUTHENTICATE_MS;
}

// Ends a connection that was served in the accepting thread or turned away at the client limit.
// Admitted clients do not come here, as their connection goes to the registry.
void close_after_use(server_t *server, cs_t *connection) {
    if (errstack_t *error = cs_destroy(connection)) {
        server_print_line(server->log, LOG_LEVEL_SEVERE, "Error closing TCP inbound connection (master %s).",
                          server_noun());
        es_destroy(error);
    }
}

// Hands an accepted connection on: to the accepting thread (MaxClients 0), to a new
// client thread, or, beyond the client limit, to the client-limit function and closed.
void start_client(server_t *server, cs_t *connection) {
    // Read once, so that the choice of mode, the admission and the messages below agree even if
    // server_set_max_clients changes the limit meanwhile.
    uint32_t max = server->max_clients.load();
    if (max == 0) {
        // No client thread exists in this mode, so the limits for a peer that has not
        // authenticated are set here; with threads the registry got the same time when it was
        // started. The deadline takes whole seconds and is rounded up: 1500 ms gives (1500 + 999)
        // / 1000 = 2 s, and 1 ms still gives 1 s instead of none.
        if (uint64_t limit = authenticate_ms(server)) {
            cs_set_deadline(connection, static_cast<uint32_t>(std::min<uint64_t>((limit + 999) / 1000, UINT32_MAX)));
            cs_set_read_limit(connection, SERVER_UNAUTHENTICATED_READ_LIMIT);
        }
        // Runs in the accepting thread, so no other client is accepted until it returns. The last
        // argument is nullptr here, since there is no thread record.
        server->connection_fn(server, connection, server->log, nullptr);
        close_after_use(server, connection);
        return;
    }
    const server_thread_admission_t admission = server_thread_admit(server->registry, connection, max);
    if (admission == SERVER_THREAD_ADMITTED) {
        uint32_t active = server_thread_count(server->registry);
        // The mark is stored as one more than the count seen, so a count that was already reported
        // is not reported again: at 5 active clients the mark becomes 6, and the next line appears
        // when the count reaches 6.
        if (active >= server->high_watermark) {
            server->high_watermark = active + 1;
            server_print_line(server->log, LOG_LEVEL_INFORMATION, "New %s client high watermark reached at %u (of %u).",
                              server_noun(), server->high_watermark, max);
        }
        // From here on the connection is left to the client thread, and this function returns
        // without closing it.
        server_thread_start_client(server->registry, connection, server->connection_fn);
        return;
    }
    // A flood of refusals is summarised by the registry; the first of each interval
    // is logged in full.
    const uint64_t refused_before = server_thread_count_refused(server->registry, connection);
    if (admission == SERVER_THREAD_FULL && refused_before == 0) {
        const char *noun = server_noun();
        server_print_line(server->log, LOG_LEVEL_ERROR,
                          "The master %s hit its client limit of %u. As a result, the master %s terminated a connection. "
                          "To increase the client limit, increase the MaxClients setting in the master record of your "
                          "%s %s configuration file.",
                          noun, max, noun, rope_get_string(server->name), noun);
    }
    // Gets the connection while it is still open, so the function can tell the peer why it is
    // turned away. It runs in the accepting thread and holds up other clients for as long as it
    // takes.
    if (server->client_limit_fn != nullptr)
        server->client_limit_fn(connection);
    close_after_use(server, connection);
}

// Each turn does the housekeeping first and then accepts at most one client, so the periodic
// function, the log flush and the late-client check also run under a steady stream of connects,
// and about once a second when idle. Returns nullptr after a requested stop and an error when
// waiting on the listener fails.
errstack_t *accept_loop(server_t *server) {
    // Counts connections that passed both address patterns, including those refused afterwards at
    // the client limit. The periodic function sees the count as it was before this turn's client.
    uint64_t handed_on = 0;
    bool available = false;
    errstack_t *error = tl_socket_wait_readable(server->listener, ACCEPT_WAIT_US, &available);
    while (error == nullptr) {
        if (stopping(server))
            return nullptr;
        if (server->periodic_fn != nullptr)
            server->periodic_fn(server, handed_on);
        log_flush(server->log);
        server_thread_drop_late(server->registry);
        server_thread_report(server->registry, false);
        // Stopping is tested again because the periodic function and the registry calls above may
        // have taken a while. A client waiting at that moment is left in the queue and goes when
        // the listener is closed.
        if (available && !stopping(server)) {
            cs_t *connection = nullptr;
            // A failed accept is logged and the loop goes on, so one client that vanished early
            // does not end the server. The connection then stays nullptr and the checks below are
            // skipped.
            if (errstack_t *failed = cs_accept(server->listener, server->accept_timeout_ms, server->log, &connection)) {
                server_print_line(server->log, LOG_LEVEL_SEVERE, "Error accepting a TCP inbound connection (master %s). %s",
                                  server_noun(), es_text(failed, ES_STYLE_ONE_LINE));
                es_destroy(failed);
            }
            // The order and the short circuit matter: a failed check has destroyed the connection,
            // so the second check must not run after the first one failed.
            if (connection != nullptr && address_allowed(server, connection, true) &&
                address_allowed(server, connection, false)) {
                ++handed_on;
                start_client(server, connection);
            }
        }
        error = tl_socket_wait_readable(server->listener, ACCEPT_WAIT_US, &available);
    }
    es_push(error, "Socket read poll error.");
    server_print_line(server->log, LOG_LEVEL_SEVERE, "%s", es_text(error, ES_STYLE_ONE_LINE));
    return error;
}

// Does the steps that can refuse a start before it creates the registry, so the early returns have
// no threads to stop. They leave the listener to start and the PID lock to server_destroy.
errstack_t *run(server_t *server) {
    const char *noun = server_noun();
    if (server->superuser != 0 && !ms_enable_privileges())
        return es_create(TL_ERROR_PRIVILEGE, "Error enabling master %s superuser capabilities.", noun);
    // Locked before the directory change below, so that a relative PID path means the same file
    // here as it did in check_running.
    if (server->pid_file != nullptr)
        if (errstack_t *error = lock_pid_file(server))
            return error;
    // A limit of 0, or no function to apply it, leaves the memory limit of the process as it is.
    if (server->max_memory != 0 && server->memory_limit_fn != nullptr)
        server->memory_limit_fn(server->max_memory);
    if (rope_get_length(server->server_dir) > 0) {
        errstack_t *error =
            ms_set_current_directory(rope_get_string(server->server_dir), rope_get_length(server->server_dir));
        if (error != nullptr) {
            es_push(error,
                    "Error attempting to set the current directory to  \"%s\" as specified in the %s's "
                    "configuration.",
                    rope_get_string(server->server_dir), noun);
            return error;
        }
    }
    // Printed after the last step that can still refuse the start, so whoever launched a
    // background server does not read of success before one of those errors.
    if (server->background != 0 && server->initerr != nullptr)
        o_stream_printf(server->initerr, "The %s %s process was successfully started.\n", rope_get_string(server->name),
                        noun);
    server->registry = server_thread_start(server->log, server->hard_timeout_s, server, authenticate_ms(server));
    // One call with a count of 0 before the first client, so periodic work does not have to wait
    // for the first turn of the loop.
    if (server->periodic_fn != nullptr)
        server->periodic_fn(server, 0);
    log_flush(server->log);
    // Published only now: whoever waits for the port finds the PID file written and the
    // server ready to take connections.
    server->bound_port.store(listening_port(server));
    errstack_t *result = accept_loop(server);
    // Closed before the stopping function and the thread stop, so that no new client can connect
    // while the present ones are being ended.
    close_listener(server);
    if (server->stopping_fn != nullptr)
        server->stopping_fn(server);
    if (ms_is_hard_terminating())
        server_print_line(server->log, LOG_LEVEL_NOTICE, "Received HARD termination signal. Immediately shutting down ...");
    else if (ms_is_soft_terminating())
        server_print_line(server->log, LOG_LEVEL_NOTICE,
                          "Received SOFT termination signal. Cancelling operations before shutting down ...");
    // Uses the log and the server itself, so both must still be alive here. Afterwards the pointer
    // is cleared, and server_set_max_clients takes a cleared pointer as zero connections.
    server_thread_stop(server->registry);
    server->registry = nullptr;
    return result;
}

// Checks come in order of cost: privileges, then the PID file, then the port, which may take
// port_timeout seconds. Whatever run returns, the listener is closed on the way out.
errstack_t *start(server_t *server) {
    const char *noun = server_noun();
    if (server->superuser != 0 && !ms_has_tcb_privilege())
        return es_create(TL_ERROR_PRIVILEGE,
                         "The %s configuration you specified requires superuser powers to operate effectively (see "
                         "the NeedsSuper field).\nThe current process does not have such powers and so the %s will "
                         "not be started.",
                         noun, noun);
    if (errstack_t *error = check_running(server))
        return error;
    if (errstack_t *error = create_listener(server))
        return error;
    errstack_t *error = run(server);
    close_listener(server);
    return error;
}

}  // namespace

// ---- Making, running, ending ----------------------------------------------------------

void server_check(const server_t *server) {
    TL_ASSERT(server != nullptr, "Server is NULL.");
    if (server == nullptr)
        return;
    TL_ASSERT(server->magic1 == SERVER_MAGIC1, "Server Mag1.");
    TL_ASSERT(server->name != nullptr, "Server name is NULL.");
    TL_ASSERT(server->background <= 1, "Server background flag is invalid.");
    TL_ASSERT(server->log != nullptr, "Server log is NULL.");
    TL_ASSERT(server->initerr != nullptr, "Server initerr is NULL.");
    TL_ASSERT(server->diag != nullptr, "Server diag is NULL.");
    TL_ASSERT(server->server_ip != nullptr, "Server IP is NULL.");
    TL_ASSERT(server->client_ip != nullptr, "Client IP is NULL.");
    TL_ASSERT(server->port <= 65535, "Server port not in [0,65535].");
    TL_ASSERT(server->server_dir != nullptr, "Server Dir is NULL.");
    TL_ASSERT(server->superuser <= 1, "Server super user flag is invalid.");
    TL_ASSERT(server->connection_fn != nullptr, "Server connection is NULL.");
    TL_ASSERT(server->magic2 == SERVER_MAGIC2, "Server Mag2.");
}

server_t *server_create() {
    // The memory comes from mem_alloc and the object is built in place, so that its atomic members
    // are properly constructed. It must therefore be ended by server_destroy, which runs the
    // destructor and calls mem_free, and not by delete.
    auto *server = new (mem_alloc(sizeof(server_t))) server_t{};
    server->magic1 = SERVER_MAGIC1;
    server->name = rope_create("Generic Server");
    server->listen_ip = rope_create("");
    server->server_ip = rope_create("");
    server->client_ip = rope_create("");
    server->server_dir = rope_create("");
    server->user = rope_create("");
    server->group = rope_create("");
    server->max_memory = SERVER_NO_MEMORY_LIMIT;
    server->magic2 = SERVER_MAGIC2;
    return server;
}

// Blocks for the whole life of the server. nullptr means it ran and was stopped on request; an
// error covers a refused start as well as a failed wait in the accept loop.
errstack_t *server_start(server_t *server) {
    server_check(server);
    errstack_t *error = start(server);
    if (error != nullptr)
        es_push(error, "Error starting the server.");
    return error;
}

void server_destroy(server_t *server) {
    // Tests only the pointer and the two marks, not all of server_check, so that a server whose
    // settings were never completed can still be destroyed.
    TL_ASSERT(server != nullptr && server->magic1 == SERVER_MAGIC1 && server->magic2 == SERVER_MAGIC2,
              "Server is NULL.");
    // The PID file goes away here and not when server_start returns, so a caller that starts a
    // server must also destroy it. The log has to be alive until then; log, initerr and diag are
    // not freed here.
    if (server->pid_lock != nullptr) {
        if (errstack_t *error = pid_file_unlock_delete(server->pid_lock, server->log)) {
            server_print_line(server->log, LOG_LEVEL_WARNING, "%s\n", es_text(error, ES_STYLE_ONE_LINE));
            es_destroy(error);
        }
    }
    for (rope_t *rope : {server->name, server->listen_ip, server->server_ip, server->client_ip, server->server_dir,
                         server->log_file, server->pid_file, server->user, server->group})
        if (rope != nullptr)
            rope_destroy(rope);
    // Clearing the marks gives a later check on a stale pointer a chance to fail instead of
    // passing.
    server->magic1 = 0;
    server->magic2 = 0;
    server->~server_t();
    mem_free(server);
}

// Returns at once; the accept loop sees the flag after its current wait, usually within a second.
// With a client limit of 0 it has to wait until the connection function returns.
void server_stop(server_t *server) { server->stop_requested.store(true); }

// Lets another thread wait for the server: the port is stored once connections can be taken, and
// it reads 0 again after the listener is closed.
uint16_t server_get_bound_port(const server_t *server) { return server->bound_port.load(); }

void server_set_max_clients(server_t *server, uint32_t count) {
    server_check(server);
    // 0 is refused because start_client takes it as the mode that serves clients in the accepting
    // thread, not as a limit.
    TL_ASSERT(count != 0, "Attempted to set MaxClients to 0.");
    // Takes effect with the next accepted connection. Lowering the limit does not end clients that
    // are already being served; it refuses new ones until the count has fallen.
    uint32_t old = server->max_clients.exchange(count);
    server_print_line(server->log, LOG_LEVEL_NOTICE, "Server setting MaxClients changed from %u to %u.", old, count);
    uint32_t active = server->registry != nullptr ? server_thread_count(server->registry) : 0;
    server_print_line(server->log, LOG_LEVEL_NOTICE, "Current server connection count is %u.", active);
}

// The connection function has to call this once the peer has proved who it is. Until then the read
// limit and the deadline set for an unauthenticated peer stay in force, and past the deadline its
// reads and writes fail.
void server_client_authenticated(cs_t *connection, server_thread_arg_t *record) {
    cs_set_read_limit(connection, 0);
    cs_clear_deadline(connection);
    server_thread_authenticated(record);
}

// ---- Logging and parameters -------------------------------------------------------------

void server_print_line(log_t *log, log_level level, const char *format, ...) {
    if (log == nullptr)
        return;
    char message[LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    // Text that does not fit in LOG_LINE_SIZE is cut off, not overrun.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // The finished text goes in as an argument of %s, so a percent sign in a path or peer address
    // is not taken as a format again. The file and line recorded are those of this helper, not of
    // its caller.
    log_printf(log, level, __FILE__, "", __LINE__, "[%d] %s", 0, message);
}

const char *server_noun() { return progparam_server_word(); }

void server_log_start(server_t *server) {
    server_check(server);
    log_t *log = server->log;
    server_print_line(log, LOG_LEVEL_NOTICE, "==========(%s Master %s Started)==========", rope_get_string(server->name),
                      progparam_server_word_capital());
    const log_level debug = LOG_LEVEL_DEBUG;
    server_print_line(log, debug, "Server name        = %s", rope_get_string(server->name));
    server_print_line(log, debug, "Background?        = %s", yes_no(server->background != 0));
    server_print_line(log, debug, "Listen IP          = %s",
                      rope_get_length(server->listen_ip) == 0 ? "*" : rope_get_string(server->listen_ip));
    server_print_line(log, debug, "Server IP          = %s", rope_get_string(server->server_ip));
    server_print_line(log, debug, "Client IP          = %s", rope_get_string(server->client_ip));
    server_print_line(log, debug, "Port               = %llu", static_cast<unsigned long long>(server->port));
    server_print_line(log, debug, "Max clients        = %u", server->max_clients.load());
    if (server->max_memory == SERVER_NO_MEMORY_LIMIT) {
        server_print_line(log, debug, "Max memory         = No limit");
    } else {
        char size[64];
        server_print_line(log, debug, "Max memory         = %s", misc_format_size(server->max_memory, size));
    }
    server_print_line(log, debug, "Server dir         = %s", rope_get_string(server->server_dir));
    server_print_line(log, debug, "Logfile            = %s", text_of(server->log_file));
    server_print_line(log, debug, "PID file           = %s", text_of(server->pid_file));
    server_print_line(log, debug, "User               = %s", rope_get_string(server->user));
    server_print_line(log, debug, "Group              = %s", rope_get_string(server->group));
    server_print_line(log, debug, "Superuser?         = %s", yes_no(server->superuser != 0));
    server_print_line(log, debug, "Port timeout       = %llu", static_cast<unsigned long long>(server->port_timeout));
    server_print_line(log, debug, "Timeout ms         = %llu",
                      static_cast<unsigned long long>(server->accept_timeout_ms));
    server_print_line(log, debug, "Periodic fn?       = %s", yes_no(server->periodic_fn != nullptr));
    server_print_line(log, debug, "Setmem   fn?       = %s", yes_no(server->memory_limit_fn != nullptr));
}

void server_log_stop(server_t *server) {
    server_check(server);
    server_print_line(server->log, LOG_LEVEL_NOTICE, "==========(%s Master %s Stopped)==========",
                      rope_get_string(server->name), progparam_server_word_capital());
}

// Writes to a stream what server_log_start writes to the log, plus the hard time-out. A new
// setting should be added to both so that the two lists stay in step.
void server_print_parameters(o_stream_t *stream, server_t *server) {
    server_check(server);
    o_stream_printf(stream, "Server Parameters\n");
    o_stream_printf(stream, "-----------------\n");
    o_stream_printf(stream, "Server name   = %s\n", rope_get_string(server->name));
    o_stream_printf(stream, "Background?   = %s\n", yes_no(server->background != 0));
    o_stream_printf(stream, "Listen IP     = %s\n",
                    rope_get_length(server->listen_ip) == 0 ? "*" : rope_get_string(server->listen_ip));
    o_stream_printf(stream, "Server IP     = %s\n", rope_get_string(server->server_ip));
    o_stream_printf(stream, "Client IP     = %s\n", rope_get_string(server->client_ip));
    o_stream_printf(stream, "Port          = %llu\n", static_cast<unsigned long long>(server->port));
    o_stream_printf(stream, "Max clients   = %u\n", server->max_clients.load());
    o_stream_printf(stream, "Max memory    = ");
    if (server->max_memory == SERVER_NO_MEMORY_LIMIT) {
        o_stream_printf(stream, "No limit\n");
    } else {
        char size[64];
        o_stream_printf(stream, "%s\n", misc_format_size(server->max_memory, size));
    }
    o_stream_printf(stream, "Server dir    = %s\n", rope_get_string(server->server_dir));
    o_stream_printf(stream, "Logfile       = %s\n", text_of(server->log_file));
    o_stream_printf(stream, "PID file      = %s\n", text_of(server->pid_file));
    o_stream_printf(stream, "User          = %s\n", rope_get_string(server->user));
    o_stream_printf(stream, "Group         = %s\n", rope_get_string(server->group));
    o_stream_printf(stream, "Superuser?    = %s\n", yes_no(server->superuser != 0));
    o_stream_printf(stream, "Port timeout  = %llu\n", static_cast<unsigned long long>(server->port_timeout));
    o_stream_printf(stream, "Timeout ms    = %llu\n", static_cast<unsigned long long>(server->accept_timeout_ms));
    o_stream_printf(stream, "HardTimeout s = %llu\n", static_cast<unsigned long long>(server->hard_timeout_s));
    o_stream_printf(stream, "Periodic fn?  = %s\n", yes_no(server->periodic_fn != nullptr));
    o_stream_printf(stream, "Setmem   fn?  = %s\n", yes_no(server->memory_limit_fn != nullptr));
}

// ---- Interactive input ----------------------------------------------------------------------

bool server_read_line(i_stream_t *stream, rope_t *line) {
    rope_clear(line);
    for (;;) {
        int c = i_stream_peek_or_end(stream);
        if (c == IS_END) {
            rope_clear(line);
            return false;
        }
        i_stream_advance(stream);
        // A byte 255 starts a sequence that is not part of the text. The byte after it is dropped
        // too, and one more when that byte is 251 to 254. The bytes 255, 251, 3, 'o', 'k', newline
        // thus give "ok". If the stream ends inside the sequence, the next turn of the loop sees
        // the end and returns false.
        if (c == 255) {
            int option = i_stream_peek_or_end(stream);
            if (option == IS_END)
                continue;
            i_stream_advance(stream);
            if (option >= 251 && option <= 254 && i_stream_peek_or_end(stream) != IS_END)
                i_stream_advance(stream);
            continue;
        }
        if (c == '\n') {
            const char *text = rope_get_string(line);
            uwide length = rope_get_length(line);
            uwide first = 0;
            while (first < length && (text[first] == ' ' || text[first] == '\t'))
                ++first;
            while (length > first && (text[length - 1] == ' ' || text[length - 1] == '\t'))
                --length;
            // The tail is cut before the head because both positions count from the old start. For
            // "  ok " the scan gives first 2 and length 4: cutting to 4 leaves "  ok", and
            // removing 2 leaves "ok". The other way round, the trailing blank would survive.
            rope_truncate(line, length);
            rope_remove_head(line, first);
            return true;
        }
        if (c >= 32 && c <= 126)
            rope_append_char(line, static_cast<char>(c));
    }
}

// ---- Stopping a running server from another program ----------------------------------------

namespace {

// A relative candidate can take two places, so with a home directory 25 relative names already
// fill the array.
constexpr size_t MAX_CANDIDATES = 50;
constexpr uint32_t PID_LINE_LIMIT = 80;
constexpr uint64_t STOP_POLL_MS = 250;

// Prints a message and adds one to the caller's counter, which is how the stop functions report
// failure, since they return nothing. The separate declaration carries the attribute that lets the
// compiler check the arguments against the format.
void problem(o_stream_t *out, uint32_t *problems, const char *format, ...) TL_PRINTF(3, 4);
void problem(o_stream_t *out, uint32_t *problems, const char *format, ...) {
    va_list args;
    va_start(args, format);
    o_stream_vprintf(out, format, args);
    va_end(args);
    ++*problems;
}

// A file whose existence cannot be determined counts as missing, so the search moves on to the
// next place.
bool exists(const char *path) {
    bool found = false;
    if (errstack_t *error = file_exists(path, &found)) {
        es_destroy(error);
        return false;
    }
    return found;
}

}  // namespace

// Accepts a PID only if the first line consists of nothing but decimal digits; a sign or a blank
// is refused. `*pid` is written on success alone, and each failure is printed and counted.
bool server_read_pid_file(o_stream_t *out, uint32_t *problems, const char *path, const char *kind, uint64_t *pid) {
    char buffer[PID_LINE_LIMIT + 1] = {};
    uint32_t count = 0;
    if (errstack_t *error = file_read_all(path, PID_LINE_LIMIT, 0, buffer, &count)) {
        problem(out, problems, "S: %s", es_text(error, ES_STYLE_ONE_LINE));
        es_destroy(error);
        return false;
    }
    buffer[count] = '\0';
    // Cuts at the first line end of either kind, so "1234\r\n" becomes "1234" and further lines
    // are ignored. A file that begins with a line end counts as empty.
    buffer[std::strcspn(buffer, "\r\n")] = '\0';
    size_t length = std::strlen(buffer);
    if (length == 0) {
        problem(out, problems, "S: The %s was not running (PID file is empty).\n", kind);
        return false;
    }
    uint64_t value = 0;
    // At most 19 digits, because the largest such number, just under 10^19, still fits in 64 bits,
    // while 20 digits could overflow. The value built up from a non-digit is not used, as the loop
    // ends there and the error is returned.
    bool digits = length <= 19;
    for (size_t i = 0; digits && i < length; ++i) {
        digits = buffer[i] >= '0' && buffer[i] <= '9';
        value = value * 10 + static_cast<uint64_t>(buffer[i] - '0');
    }
    if (!digits) {
        problem(out, problems,
                "S: An attempt was made to read the PID file \"%s\".\n   However, the PID file's first line did "
                "not consist of a decimal\n   PID number. This suggests that the PID file is corrupted.\n",
                path);
        return false;
    }
    *pid = value;
    return true;
}

// Asks the process named in the PID file to end, '8' softly and 'Y' at once, and returns when it
// is gone or when the attempt failed. Its result shows only in the output and in `*problems`.
void server_stop_pid(o_stream_t *out, uint32_t *problems, const char *path, const char *kind, char severity) {
    TL_ASSERT(severity == '8' || severity == 'Y', "Severity flag is invalid");
    bool soft = severity == '8';
    o_stream_printf(out, "Using PID file \"%s\".\n", path);
    uint64_t pid = 0;
    if (!server_read_pid_file(out, problems, path, kind, &pid))
        return;
    const char *noun = server_noun();
    if (!ms_process_is_running(pid)) {
        problem(out, problems,
                "S: The PID file contained a PID value of %llu.\n   However, no process could be found with that "
                "PID.\n   Either the %s has already terminated, or the\n   %s wrote its PID to a different PID "
                "file.\n",
                static_cast<unsigned long long>(pid), kind, kind);
        return;
    }
    if (!ms_signal_termination(pid, soft ? MS_SEVERITY_SOFT : MS_SEVERITY_HARD)) {
        problem(out, problems,
                "S: The PID file contained a PID value of %llu.\n   A process was found with that PID. However, "
                "the\n   attempt to terminate the process failed.\n   You should verify that the process is the "
                "%s\n   %s and then attempt to terminate it yourself.\n",
                static_cast<unsigned long long>(pid), kind, noun);
        o_stream_printf(out, "   If on Windows, you need to use 'net stop %s' to stop it.\n", kind);
        return;
    }
    o_stream_printf(out, soft ? "The %s will stop after cancelling any current operations...\n"
                              : "The %s will stop immediately...\n",
                    kind);
    // Waits without a time limit, since a soft stop may take as long as the server needs to cancel
    // its work. The success line below is therefore printed only after the process has
    // disappeared.
    while (ms_process_is_running(pid))
        ms_sleep_ms(STOP_POLL_MS);
    o_stream_printf(out, "The %s %s (PID=%llu) was successfully stopped.\n", kind, noun,
                    static_cast<unsigned long long>(pid));
}

// Finds the PID file and stops the process it names. The two environment variables come first, in
// order, and then the candidate paths; the first file that exists is used and no other is tried,
// even if stopping through it fails.
void server_stop_running(o_stream_t *out, uint32_t *problems, const char *const *candidates, const char *variable1,
                         const char *variable2, const char *kind, char severity) {
    rope_t *value = rope_create("");
    for (const char *variable : {variable1, variable2}) {
        if (variable == nullptr || !ms_get_environment(variable, value) || rope_get_length(value) == 0)
            continue;
        if (exists(rope_get_string(value))) {
            server_stop_pid(out, problems, rope_get_string(value), kind, severity);
            rope_destroy(value);
            return;
        }
        // A variable that points to a missing file is counted as a problem, but the search goes
        // on. `*problems` can thus be above zero although the server was found and stopped in the
        // end.
        problem(out, problems,
                "S: The environment variable %s was found\n   and translated to \"%s\".\n   However, that file does "
                "not exist.\n   This suggests that the environment variable\n   does not point to the PID file.\n",
                variable, rope_get_string(value));
    }
    // Candidate paths: absolute names as they are, relative ones also after the home
    // directory of the current user.
    rope_t *home = rope_create("");
    bool have_home = ms_get_environment("HOME", home) && rope_get_length(home) > 0;
    // Makes sure there is a slash to join with: HOME "/home/a" and the candidate "run/s.pid" give
    // "/home/a/run/s.pid". A home that already ends in a slash is left alone.
    if (have_home && rope_get_string(home)[rope_get_length(home) - 1] != '/')
        rope_append_char(home, '/');
    rope_t *paths[MAX_CANDIDATES] = {};
    size_t n = 0;
    for (size_t i = 0; candidates != nullptr && candidates[i] != nullptr; ++i) {
        bool absolute = candidates[i][0] == '/';
        TL_ASSERT(n + (absolute || !have_home ? 1 : 2) <= MAX_CANDIDATES, "Pathname array overflow.");
        // The name as given comes before its copy under the home directory, so a file relative to
        // the current directory wins over one in the home directory.
        paths[n++] = rope_create(candidates[i]);
        if (!absolute && have_home)
            paths[n++] = rope_create_printf("%s%s", rope_get_string(home), candidates[i]);
    }
    // n stands for "none found". It also ends the loop at the first hit, which gives earlier paths
    // precedence, and it holds for an empty list, where found and n are both 0.
    size_t found = n;
    for (size_t i = 0; i < n && found == n; ++i)
        if (exists(rope_get_string(paths[i])))
            found = i;
    if (found < n) {
        server_stop_pid(out, problems, rope_get_string(paths[found]), kind, severity);
    } else {
        const char *variable = variable1 != nullptr ? variable1 : "";
        problem(out, problems,
                "S: Could not find a PID file to identify the %s process to stop.\n   This suggests that either the "
                "%s did not write a PID file, or\n   that the PID file was written in a non-obvious (to %s) "
                "place.\n   searched the following places for the PID file:\n      The environment variable %s "
                "(not defined).\n",
                kind, kind, progparam_program_name(), variable);
        for (size_t i = 0; i < n; ++i)
            o_stream_printf(out, "      \"%s\"\n", rope_get_string(paths[i]));
        o_stream_printf(out,
                        "   The name of the %s PID file is determined by the PIDFile field\n   of the master record "
                        "in your %s configuration file. To use this\n   STOP command, you should set the field to be "
                        "one of the filenames\n   above or set the environment variable above to the PID filename\n  "
                        " you have chosen.\n",
                        kind, kind);
    }
    for (size_t i = 0; i < n; ++i)
        rope_destroy(paths[i]);
    rope_destroy(home);
    rope_destroy(value);
}

// ---- Switching user and group ------------------------------------------------------------------

namespace {

// A numeric id as it stands, else the id of the named account through `lookup`;
// 50005 "The %s \"%s\" does not exist." (`kind`, `name`) when there is none.
errstack_t *lookup_id(const char *name, const char *kind, errstack_t *(*lookup)(const char *, uint32_t *),
                      uint32_t *id) {
    // Only a result above 0 is taken as an id. Anything else, including 0, goes to the account
    // lookup as a name.
    int64_t number = ms_parse_user_id(name);
    if (number > 0) {
        *id = static_cast<uint32_t>(number);
        return nullptr;
    }
    errstack_t *missing = lookup(name, id);
    if (missing == nullptr)
        return nullptr;
    // The system's own error is replaced, so that users and groups that do not exist are reported
    // in the same words.
    es_destroy(missing);
    return es_create(TL_ERROR_NOT_FOUND, "The %s \"%s\" does not exist.", kind, name);
}

}  // namespace

// "*" keeps the user the process already has. When the group is to change as well, call
// server_set_group first: on POSIX systems a process that has given up its superuser rights can in
// general no longer change its group.
errstack_t *server_set_user(const char *purpose, const char *user) {
    if (std::strcmp(user, "*") == 0)
        return nullptr;
    uint32_t uid = 0;
    errstack_t *error = lookup_id(user, "user", ms_get_user_id, &uid);
    if (error == nullptr) {
        if (errstack_t *failed = ms_set_user(uid)) {
            es_destroy(failed);
            error = es_create(TL_ERROR_SYSTEM,
                              "The user \"%s\" exists and has a UID of %llu.\nHowever, the process was unable to "
                              "change to this UID.",
                              user, static_cast<unsigned long long>(uid));
        }
    }
    if (error != nullptr)
        es_push(error, "Error changing %s %s process's UID.", purpose, server_noun());
    return error;
}

// Takes "*" to keep the present group, "group(name)" for the primary group of the user `name`, or
// else a group name or number.
errstack_t *server_set_group(const char *purpose, const char *group) {
    if (std::strcmp(group, "*") == 0)
        return nullptr;
    errstack_t *error = nullptr;
    size_t length = std::strlen(group);
    // The form needs more than 7 characters, since "group(" and ")" already make 7. "group(www)"
    // has 10, so the name is the 3 bytes from position 6. "group()" has no name in it and is
    // looked up below as an ordinary group name.
    if (length > 7 && std::strncmp(group, "group(", 6) == 0 && group[length - 1] == ')') {
        rope_t *user = rope_create_bytes(group + 6, length - 7);
        ms_account_t account{};
        if (errstack_t *missing = ms_lookup_account(rope_get_string(user), &account)) {
            es_destroy(missing);
            error = es_create(TL_ERROR_PARSE, "The username \"%s\" specified in \"group(%s)\" does not exist.",
                              rope_get_string(user), rope_get_string(user));
        } else if (!ms_set_group(account.gid)) {
            rope_t *name = nullptr;
            // The group's name only serves the message. If it cannot be found the name stays NULL,
            // prints as empty text, and the GID still identifies the group.
            if (errstack_t *unnamed = ms_lookup_group_name(account.gid, &name))
                es_destroy(unnamed);
            error = es_create(TL_ERROR_SYSTEM,
                              "The username \"%s\" specified in \"group(%s)\" exists.\nIts group is \"%s\" and its GID "
                              "is %llu.\nHowever, the process was unable to change to this GID.",
                              rope_get_string(user), rope_get_string(user), text_of(name),
                              static_cast<unsigned long long>(account.gid));
            if (name != nullptr)
                rope_destroy(name);
        }
        rope_destroy(user);
    } else {
        uint32_t gid = 0;
        error = lookup_id(group, "group", ms_get_group_id, &gid);
        if (error == nullptr && !ms_set_group(gid))
            error = es_create(TL_ERROR_SYSTEM,
                              "The specified group \"%s\" exists and has a GID of %llu.\nHowever, the process was "
                              "unable to change to this GID.",
                              group, static_cast<unsigned long long>(gid));
    }
    if (error != nullptr)
        es_push(error, "Error changing %s %s process's GID.", purpose, server_noun());
    return error;
}
