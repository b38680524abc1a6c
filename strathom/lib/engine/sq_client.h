// The client end of one connection to a storage server. It owns the TCP connection and
// the transaction over it, runs the connect sequence every remote handle goes through
// (greeting, "Hello", "SelectServer", "Authenticate", "SelectCompression",
// "SelectDifference" and, on request, "Open"), keeps what the server told it on the
// way, and ends the connection again, reporting the read and write failures the
// connection recorded meanwhile.
//
// A dead server does not hang the client for ever: the socket probes the peer with TCP
// keep-alive (a vanished peer is noticed in about a minute); the connect sequence
// waits at most the connect limit for each answer (a minute by default), so a server
// that accepts but never greets (stopped, or swamped) cannot hold a connect; callers
// set an idle limit for the reads of later calls (none by default: some server work
// is silent for long) and the write stall limit (the connect's time-out by default).
// A transfer that keeps moving has no overall time-out.
//
// One thread at a time uses a client (its callers serialise on their handle); no lock
// is taken. Operations marked (c) assert "Not connected." on an unconnected client,
// those marked (u) "Already connected." on a connected one (module "sq_client").
#pragma once

#include <cstdint>

struct cs_t;
struct errstack_t;
struct hash_table_t;
struct log_t;
struct o_stream_t;
struct rope_t;
struct sq_credential_t;
struct sq_server_features_t;
struct sq_settings;
struct chunklet_parser_t;
struct transact_t;

constexpr uint32_t SQ_CLIENT_MAGIC1 = 0xDD7859AD;
constexpr uint32_t SQ_CLIENT_MAGIC2 = 0xF23A73FF;
constexpr uint32_t SQ_CLIENT_DEAD1 = 0x2287A652;
constexpr uint32_t SQ_CLIENT_DEAD2 = 0x0DC58C00;

// Default bound of the connect attempt and of each wait in the connect sequence.
constexpr uint64_t SQ_CLIENT_CONNECT_LIMIT_MS = 60000;

// Settings count before "Open" told it.
constexpr int32_t SQ_CLIENT_COUNT_UNKNOWN = -1;

// What a QNP4 target told a store stream at its opening (layout version, menu size,
// compress header version). It comes from the server store's settings, fixed while
// the store is open, so the later store streams of the same connection can send
// their first menu without waiting for the target's version reply first.
struct sq_client_qnp4_hello_t {
    bool known;  // false until a store stream's opening succeeded on this connection
    uint16_t version;
    uint32_t menu_size;
    uint32_t header_version;
    uint32_t pending_menus;  // menus a store may have unanswered (1 when the target sent no hello)
};

struct sq_client_t {
    uint32_t magic1;
    uint8_t connected;
    cs_t *connection;                // owned; NULL while not connected
    transact_t *transaction;         // owned; NULL while not connected
    rope_t *banner;                  // the server's program banner ("Hello")
    rope_t *server_name;             // the virtual server ID passed to connect
    sq_server_features_t *features;  // owned; NULL while not connected
    rope_t *differencing_list;       // offered by "SelectDifference"
    rope_t *compression_list;        // offered by "SelectCompression"
    rope_t *store_path;              // the store's root path on the server ("Open")
    int32_t compression;             // agreed link compression; 0 at creation
    int32_t differencing;            // agreed differencing protocol; 4 at creation
    sq_settings *settings;           // owned; filled by "Open"
    int32_t settings_count;          // SQ_CLIENT_COUNT_UNKNOWN until "Open"
    uint64_t compression_set;        // algorithms the server decompresses ("Open")
    hash_table_t *socket_options;    // option -> value (4 bytes each); NULL until one is set
    rope_t *reported_address;        // this client's address as the server sees it
    uint64_t read_timeout_ms;        // applied to every connection; 0 = none
    uint64_t connect_limit_ms;       // connect and connect sequence; 0 = none
    uint64_t write_timeout_ms;       // write stall limit; 0 = the connect's time-out
    sq_client_qnp4_hello_t qnp4_hello;  // the store's QNP4 hello on this connection
    chunklet_parser_t *kept_parser;     // a QNP4 store stream's chunk parser for the next; owned
    uint32_t magic2;
};

// A new unconnected client (the caller's; `sq_client_destroy`).
sq_client_t *sq_client_create();
// A connected client adopting an already connected transport: every argument is taken
// over; its settings count is the settings object's.
sq_client_t *sq_client_create_connected(cs_t *connection, transact_t *transaction, rope_t *banner,
                                        sq_server_features_t *features, rope_t *store_path, int32_t compression,
                                        sq_settings *settings);
// Frees an unconnected client ("Connected." on a connected one).
void sq_client_destroy(sq_client_t *client);
// Asserts "NULL.", "Mag1.", "Mag2.".
void sq_client_check(const sq_client_t *client);

// (u) The connect sequence to `host`:`port` selecting virtual server `server_id` with
// `credential`, asking for differencing protocol `differencing`; each TCP attempt waits
// at most `timeout_ms` and the connect limit, each answer up to "SelectDifference" at
// most the connect limit, and `timeout_ms` is the write stall limit unless one is set. With `open` the store is opened too ("RecoverBackground"), and
// with `check_settings` its chunking settings must equal `local_settings` (which then
// must be given with both flags set, else the assertion "Remote servers must be opened
// to support differencing to a local pool."). Errors: 10021 "Error connecting to
// %s:%hu." when no TCP connection was made; otherwise the failing step's error (7
// "Replicating a BLOB between strathoms with different settings is currently
// unsupported." for differing settings). A failed connect leaves the client
// unconnected, with no connection, transaction or features; it may connect again.
[[nodiscard]] errstack_t *sq_client_connect(sq_client_t *client, const char *host, uint16_t port,
                                            const char *server_id, const sq_credential_t *credential,
                                            int32_t differencing, uint64_t timeout_ms, bool check_settings, bool open,
                                            log_t *log, const sq_settings *local_settings);
// (c) "Open" in `mode`, filling the settings, settings count, compression set and store path.
[[nodiscard]] errstack_t *sq_client_open(sq_client_t *client, uint32_t mode);
// (c) "Close": the server closes the store unless sessions hold it.
[[nodiscard]] errstack_t *sq_client_close_store(sq_client_t *client);
// (c) "End", then the steps of `sq_client_disconnect`; End's error is returned first.
[[nodiscard]] errstack_t *sq_client_close(sq_client_t *client);
// (c) Drops the transaction and the connection. The connection's recorded failures
// become 10021 errors, only the first returned: "Error reading from server.", else
// "Error writing to server.", else "Error closing connection to server.". The settings,
// compression set, store path and agreed values stay until the next connect.
[[nodiscard]] errstack_t *sq_client_disconnect(sq_client_t *client);
// (c) As disconnect, without looking at recorded failures.
[[nodiscard]] errstack_t *sq_client_abort(sq_client_t *client);
// (u) Remembers a socket option (numbers as tl_socket_set_option) for every later
// connect; true when the option had a value before (replaced).
bool sq_client_set_socket_option(sq_client_t *client, int32_t option, int32_t value);
// Sets the read time limit (cs_set_read_timeout) of the current and every later
// connection; 0 lifts it. A read that waits longer fails, the blocked call ends with
// 10021 and the disconnect reports "Error reading from server.".
void sq_client_set_read_timeout(sq_client_t *client, uint64_t milliseconds);
// The read limit of an exchange that only ends something (closing the store, "End",
// finishing a session): the connect limit, or the read limit when that is shorter, so
// that a server that stopped answering cannot hold the caller for ever; 0 when both
// are 0 (none).
uint64_t sq_client_ending_read_limit(const sq_client_t *client);
// Applies sq_client_ending_read_limit to the current connection for the lifetime of
// the object, then the client's read limit again.
class sq_client_ending_exchange {
public:
    explicit sq_client_ending_exchange(sq_client_t *client);
    ~sq_client_ending_exchange();
    sq_client_ending_exchange(const sq_client_ending_exchange &) = delete;
    sq_client_ending_exchange &operator=(const sq_client_ending_exchange &) = delete;

private:
    sq_client_t *client_;
};
// The connect limit of later connects (SQ_CLIENT_CONNECT_LIMIT_MS at creation; 0: none).
void sq_client_set_connect_limit(sq_client_t *client, uint64_t milliseconds);
// The write stall limit (cs_set_timeout) of the current and later connections; 0
// restores the connect's time-out for later connects.
void sq_client_set_write_timeout(sq_client_t *client, uint64_t milliseconds);

// (c) Writes the server information block; 0.
int sq_client_print_info(sq_client_t *client, o_stream_t *stream);
// Writes `label` and the comma-separated items of `text` (empty ones skipped), one a
// line, aligned after the label; 0.
int sq_client_print_list(o_stream_t *stream, const char *label, const char *text);

// (c) The stored fields (the client keeps them).
transact_t *sq_client_get_transaction(const sq_client_t *client);
const sq_server_features_t *sq_client_get_server_features(const sq_client_t *client);
const sq_settings *sq_client_get_settings(const sq_client_t *client);
int32_t sq_client_get_compression(const sq_client_t *client);
int32_t sq_client_get_difference_protocol(const sq_client_t *client);
uint64_t sq_client_get_compression_set(const sq_client_t *client);
const rope_t *sq_client_get_store_path(const sq_client_t *client);
uint64_t sq_client_get_bytes_read(const sq_client_t *client);
uint64_t sq_client_get_bytes_written(const sq_client_t *client);
// Without a connection too.
const rope_t *sq_client_get_reported_address(const sq_client_t *client);
int32_t sq_client_get_settings_count(const sq_client_t *client);
bool sq_client_is_connected(const sq_client_t *client);
// The QNP4 hello kept for this connection (`known` false before the first; every
// connect and disconnect forgets it); set by the QNP4 store stream.
sq_client_qnp4_hello_t sq_client_get_qnp4_hello(const sq_client_t *client);
void sq_client_set_qnp4_hello(sq_client_t *client, const sq_client_qnp4_hello_t *hello);
// The chunk parser a QNP4 store stream left for the connection's next one (NULL when
// none is kept; the caller then owns it), and the keeping of one (the client then owns
// it; one kept before is destroyed). Every connect and disconnect drops it: making a
// parser per BLOB derives its tables again at every small file.
chunklet_parser_t *sq_client_take_chunk_parser(sq_client_t *client);
void sq_client_keep_chunk_parser(sq_client_t *client, chunklet_parser_t *parser);
