// The generic TCP master server: the reusable frame of every server of the system.
//
// `server_start` takes the PID file so that only one instance runs, binds the
// listening socket (retrying the port once a second for the port time-out), then
// accepts connections on the caller's thread until a soft or hard termination of the
// process (or `server_stop`) is requested. Each connection is filtered by its local
// and peer IP address against the server and client IP patterns, held to MaxClients,
// and handed to the connection function on a "server_thread" of its own (or, with
// MaxClients 0, on the accepting thread). A "server_cleaner" thread frees finished
// clients. On a termination the clients get the hard time-out as their deadline; the
// start returns when every client has ended.
//
// A server that requires authentication (`require_authentication`) gives each client
// the master time-out (30 s when 0) to call `server_client_authenticated` and lets it
// send at most 64 KiB until then: a late client's socket is shut down, a talkative
// one's reads fail, so no unauthenticated peer holds a thread for long.
//
// Messages name the server by the program's server noun ("server" unless the program
// parameters say otherwise). Every log line goes through `server_print_line`.
//
// Concurrency: a server is filled, started and destroyed by one thread;
// `server_set_max_clients`, `server_stop` and `server_get_bound_port` may be called
// from any thread while it runs. Misuse is an assertion of module "server".
#pragma once

#include <atomic>
#include <cstdint>

#include "base/tl_types.h"
#include "low/low_log.h"
#include "net/server_thread.h"

struct cs_t;
struct dg_tuple_t;
struct errstack_t;
struct file_t;
struct i_stream_t;
struct log_t;
struct o_stream_t;
struct rope_t;
struct tl_socket_t;

constexpr uint32_t SERVER_MAGIC1 = 0xc5f0033a;
constexpr uint32_t SERVER_MAGIC2 = 0x8fe3779;

// What an unauthenticated client may send, and the time it has when the master
// time-out is 0.
constexpr uint64_t SERVER_UNAUTHENTICATED_READ_LIMIT = 65536;
constexpr uint64_t SERVER_DEFAULT_AUTHENTICATE_MS = 30000;
// No limit of `max_memory`.
constexpr uint64_t SERVER_NO_MEMORY_LIMIT = UINT64_MAX;

// Called before the accept loop (with 0) and after every wait of the loop, at least
// once a second, with the number of connections handed on so far.
typedef void (*server_periodic_fn_t)(server_t *server, uint64_t connections);
// Called once when the accept loop has ended, before the clients are given their
// deadlines: the server may end at once the connections that wait for a request.
typedef void (*server_stopping_fn_t)(server_t *server);
// Called at start with the maximum memory when it is not 0.
typedef void (*server_memory_limit_fn_t)(uint64_t max_memory);
// Called with a connection refused for the client limit, before it is closed.
typedef void (*server_client_limit_fn_t)(cs_t *connection);

struct server_t {
    uint32_t magic1;
    uint32_t background;          // 0 or 1: the process runs as a background service
    rope_t *name;                 // "Generic Server" after creation
    log_t *log;                   // the server log (not owned)
    o_stream_t *initerr;          // start-up messages (not owned)
    dg_tuple_t *diag;             // diagnostic tuple (not owned)
    rope_t *listen_ip;            // host to bind to; "*" (or empty) for any address
    rope_t *server_ip;            // IP address filter of the local address
    rope_t *client_ip;            // IP address filter of the peer address
    uint64_t port;                // at most 65535; 0 lets the system choose
    std::atomic<uint32_t> max_clients;  // 0 runs every connection on the accepting thread
    uint32_t high_watermark;      // most clients at once, counting the one being admitted
    uint64_t max_memory;          // bytes; SERVER_NO_MEMORY_LIMIT for none
    rope_t *server_dir;           // made the current directory at start; empty: unchanged
    rope_t *log_file;             // NULL when none
    rope_t *pid_file;             // NULL when none
    file_t *pid_lock;             // the locked PID file while the server runs (owned)
    rope_t *user;                 // shown in the parameters; not applied by the start
    rope_t *group;
    uint32_t superuser;           // 0 or 1 ("NeedsSuper")
    uint64_t port_timeout;        // one-second retries to get the port
    tl_socket_t *listener;        // owned while the server runs
    uint64_t accept_timeout_ms;   // handed to every accepted connection (TimeoutMillisecs)
    uint64_t hard_timeout_s;      // deadline of each client when the server stops on a termination
    server_connection_fn_t connection_fn;  // required
    server_periodic_fn_t periodic_fn;
    server_stopping_fn_t stopping_fn;
    server_memory_limit_fn_t memory_limit_fn;
    server_client_limit_fn_t client_limit_fn;
    void *user_data;              // the server's own state
    server_thread_t *registry;    // client thread registry while the server runs
    bool require_authentication;  // clients must authenticate in time (see above)
    std::atomic<bool> stop_requested;   // `server_stop`
    std::atomic<uint16_t> bound_port;   // the listening port once accepting (PID file written); else 0
    uint32_t magic2;
};

// ---- Making, running, ending ------------------------------------------------------

// A new server with empty texts, name "Generic Server", no background, no PID or log
// file, no memory limit. The caller fills it in, starts it once and destroys it.
server_t *server_create();
// Runs the server until it stops (see above). NULL after a normal stop; otherwise an
// error stack owned by the caller whose last entry is "Error starting the server.".
[[nodiscard]] errstack_t *server_start(server_t *server);
// Unlocks and deletes a PID file the server still holds (an error is logged at Warning
// and dropped) and frees the server.
void server_destroy(server_t *server);
// Asserts "Server is NULL." ... "Server Mag2." in the documented order.
void server_check(const server_t *server);

// Ends the accept loop within a second without a process termination; clients are not
// hurried. Any thread.
void server_stop(server_t *server);
// The port the server listens on (the system's choice for port 0); 0 while it does not
// listen. Any thread.
uint16_t server_get_bound_port(const server_t *server);
// Changes MaxClients while the server runs (0 asserts "Attempted to set MaxClients to
// 0."), logging the old and new value and the current connection count at Notice.
void server_set_max_clients(server_t *server, uint32_t count);

// The connection function's report that its client authenticated: the deadline and
// the read limit of an unauthenticated client no longer apply. `record` may be NULL.
void server_client_authenticated(cs_t *connection, server_thread_arg_t *record);

// ---- Logging and parameters ---------------------------------------------------------

// Writes "[0] " and the formatted message to `log` (NULL: nothing) at `level`.
void server_print_line(log_t *log, log_level level, const char *format, ...) TL_PRINTF(3, 4);
// The lower-case server noun of the program parameters.
const char *server_noun();
// Start banner with the parameter lines at Debug, and the stop banner.
void server_log_start(server_t *server);
void server_log_stop(server_t *server);
// The parameter table on `stream`.
void server_print_parameters(o_stream_t *stream, server_t *server);

// ---- Interactive input ----------------------------------------------------------------

// Reads one command line into `line`: a byte 255 starts a negotiation sequence (the
// next byte is skipped, and one more when it is 251 to 254); other bytes from 32 to
// 126 are kept, the rest dropped. At a line feed, blanks and tabs at both ends are
// removed and true is returned; at the end of the stream `line` is emptied and false
// is returned.
bool server_read_line(i_stream_t *stream, rope_t *line);

// ---- Stopping a running server from another program ------------------------------------

// Finds the PID file of a running server: the file named by `variable1`, else by
// `variable2`, else the first of `candidates` (NULL-terminated; relative names also
// tried after the user's home directory) that exists, and stops its process with
// `server_stop_pid`. Each problem is written to `out` as a paragraph starting "S: " and
// counted in `*problems`. At most 50 candidate paths ("Pathname array overflow.").
void server_stop_running(o_stream_t *out, uint32_t *problems, const char *const *candidates, const char *variable1,
                         const char *variable2, const char *kind, char severity);
// Stops the process named by the PID file `path` with a soft ('8') or hard ('Y')
// termination request (another severity asserts "Severity flag is invalid"), waiting
// until it has gone.
void server_stop_pid(o_stream_t *out, uint32_t *problems, const char *path, const char *kind, char severity);
// Reads the process id from the first line (at most 80 characters) of the PID file
// `path`. False, with the problem written and counted, when it cannot.
bool server_read_pid_file(o_stream_t *out, uint32_t *problems, const char *path, const char *kind, uint64_t *pid);

// ---- Switching user and group (for programs that want to; the start does not) --------

// "*" keeps the current user; errors 50005 (unknown user) or 50011 (switch failed),
// with "Error changing %s %s process's UID." (`purpose`, server noun). Caller owns.
[[nodiscard]] errstack_t *server_set_user(const char *purpose, const char *user);
// "*" keeps the group; "group(user)" is that user's group; else a group name or "#"
// and a number. Errors 50003, 50005, 50011 with "Error changing %s %s process's GID.".
[[nodiscard]] errstack_t *server_set_group(const char *purpose, const char *group);
