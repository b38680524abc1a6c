/*
 * Holds the client end of one server connection in a single record and moves it between
 * unconnected and connected. Connecting opens the transport, runs the handshake that fills in the
 * negotiated values, optionally opens the store, and only then marks the record connected; a
 * failure on the way drops the transport again. Closing, disconnecting and aborting share one
 * teardown that returns the record to the unconnected state, from which it can connect again or be
 * destroyed. Timeouts and limits live in the record, so they outlast a connection, while most
 * getters assert that one is up.
 */
#include "engine/sq_client.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "chunking/chunklet_parser.h"
#include "compress/tl_compress_set.h"
#include "containers/array.h"
#include "containers/hash_table.h"
#include "engine/sq_server_features.h"
#include "engine/sq_trans_authenticate.h"
#include "engine/sq_trans_compress.h"
#include "engine/sq_trans_difference.h"
#include "engine/sq_trans_end.h"
#include "engine/sq_trans_hello.h"
#include "engine/sq_trans_interactive.h"
#include "engine/sq_trans_open.h"
#include "files/o_stream.h"
#include "handle/sq_handle.h"
#include "memory/mem_thin.h"
#include "net/clientsv.h"
#include "net/transact.h"
#include "settings/sq_settings.h"
#include "text/rope.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "sq_client";

namespace {

constexpr uint64_t SOCKET_OPTION_ENTRIES = 10;

void check_connected(const sq_client_t *client) {
    sq_client_check(client);
    TL_ASSERT(client->connected != 0, "Not connected.");
}

void check_unconnected(const sq_client_t *client) {
    sq_client_check(client);
    TL_ASSERT(client->connected == 0, "Already connected.");
}

// Clearing the pointer after the destroy lets the setup, teardown and replacement paths call this
// in any order without freeing the parser twice.
void drop_kept_parser(sq_client_t *client) {
    if (client->kept_parser != nullptr)
        chunklet_parser_destroy(client->kept_parser);
    client->kept_parser = nullptr;
}

// Shared by both creation functions, so every field starts with a defined value. The record takes
// over `settings`, which `sq_client_destroy` frees. The six ropes are created here and never left
// null, which is why later code clears or destroys them without a test.
sq_client_t *make(sq_settings *settings) {
    auto *client = static_cast<sq_client_t *>(mem_alloc(sizeof(sq_client_t)));
    client->magic1 = SQ_CLIENT_MAGIC1;
    client->connected = 0;
    client->connection = nullptr;
    client->transaction = nullptr;
    client->banner = rope_create("");
    client->server_name = rope_create("");
    client->features = nullptr;
    client->differencing_list = rope_create("");
    client->compression_list = rope_create("");
    client->store_path = rope_create("");
    client->compression = 0;
    client->differencing = 4;
    client->settings = settings;
    // Stays unknown until a store open reports a count; `sq_client_print_info` then prints
    // "Unknown" instead of a number.
    client->settings_count = SQ_CLIENT_COUNT_UNKNOWN;
    client->compression_set = 0;
    client->socket_options = nullptr;
    client->reported_address = rope_create("");
    client->read_timeout_ms = 0;
    // Caps the connect attempt, each wait for a handshake answer and the ending exchange; 0
    // switches the cap off.
    client->connect_limit_ms = SQ_CLIENT_CONNECT_LIMIT_MS;
    client->write_timeout_ms = 0;
    client->qnp4_hello = sq_client_qnp4_hello_t{};
    client->kept_parser = nullptr;
    client->magic2 = SQ_CLIENT_MAGIC2;
    return client;
}

// Drops the transport of a failed connect; errors of closing are not reported.
void drop_transport(sq_client_t *client) {
    // The transaction runs on the connection, so it goes first. Each member is tested because the
    // handshake can fail at any step: a bad greeting, for instance, leaves a connection but no
    // transaction or features.
    if (client->transaction != nullptr)
        transact_destroy(client->transaction);
    client->transaction = nullptr;
    if (client->connection != nullptr)
        if (errstack_t *error = cs_destroy(client->connection))
            es_destroy(error);
    client->connection = nullptr;
    if (client->features != nullptr)
        sq_server_features_destroy(client->features);
    client->features = nullptr;
    client->qnp4_hello = sq_client_qnp4_hello_t{};
    drop_kept_parser(client);
}

// 10021 with `text` on top of nothing else: the caller learns only which way it broke.
errstack_t *network_error(const char *text) { return es_create(SQ_ERROR_NETWORK, "%s", text); }

// Steps 1, 4 and 5 of the disconnect; with `look` the recorded failures become the
// result (read before write before close, only the first kept).
errstack_t *disconnect(sq_client_t *client, bool look) {
    transact_destroy(client->transaction);
    client->transaction = nullptr;
    errstack_t *result = nullptr;
    // Failures are recorded in the connection, so they must be read before `cs_destroy` below. If
    // both a read and a write failed, `result` is already set when the write is looked at, and the
    // caller gets only "Error reading from server.".
    if (look && cs_has_read_error(client->connection))
        result = network_error("Error reading from server.");
    if (look && result == nullptr) {
        // The returned error belongs to this function, which frees it and passes on only the
        // general text.
        if (errstack_t *written = cs_get_write_error(client->connection)) {
            es_destroy(written);
            result = network_error("Error writing to server.");
        }
    }
    // The connection is closed whatever `look` says, and a closing error is freed in either case;
    // without `look` the result therefore stays NULL.
    if (errstack_t *closed = cs_destroy(client->connection)) {
        es_destroy(closed);
        if (look && result == nullptr)
            result = network_error("Error closing connection to server.");
    }
    client->connection = nullptr;
    client->connected = 0;
    // These ropes are emptied, not destroyed, because the record may connect again. The store path
    // is not among them; the next handshake clears it.
    for (rope_t *text : {client->banner, client->server_name, client->differencing_list, client->compression_list,
                         client->reported_address})
        rope_clear(text);
    sq_server_features_destroy(client->features);
    client->features = nullptr;
    client->qnp4_hello = sq_client_qnp4_hello_t{};
    drop_kept_parser(client);
    return result;
}

// Steps 4 to 13 of the connect sequence on the open connection.
errstack_t *handshake(sq_client_t *client, const char *host, const char *server_id,
                      const sq_credential_t *credential, int32_t differencing, bool check_settings, bool open,
                      log_t *log, const sq_settings *local_settings) {
    // The greeting is checked on the bare connection, before a transaction is laid over it. Every
    // early return from here on leaves the cleanup to `sq_client_connect`.
    if (errstack_t *error = sq_trans_check_greeting(client->connection))
        return error;
    client->transaction = transact_create(client->connection);
    // An earlier connect that failed may have left text behind, and a kept parser must not carry
    // over to a new connection, so both are reset before the hello fills them in.
    client->qnp4_hello = sq_client_qnp4_hello_t{};
    drop_kept_parser(client);
    rope_clear(client->banner);
    rope_clear(client->store_path);
    rope_clear(client->reported_address);
    if (errstack_t *error = sq_trans_hello_client(client->transaction, log, client->banner, &client->features,
                                                  client->reported_address))
        return error;
    if (errstack_t *error = sq_trans_select_server_client(client->transaction, host, server_id))
        return error;
    if (errstack_t *error = sq_trans_authenticate_client(client->transaction, credential, host))
        return error;
    uint32_t compression = 0;
    if (errstack_t *error =
            sq_trans_select_compression_client(client->transaction, client->compression_list, &compression))
        return error;
    client->compression = static_cast<int32_t>(compression);
    // `differencing` is what the caller asks for; `client->differencing` receives the outcome that
    // the getter later reports.
    if (errstack_t *error = sq_trans_select_difference_client(client->transaction, client->differencing_list,
                                                              &client->differencing, differencing))
        return error;
    // Opening a store may take the server long (recovery): its answer waits as
    // long as any later call's.
    cs_set_read_timeout(client->connection, client->read_timeout_ms);
    // Without an open, the settings, their count and the compression set keep their earlier values
    // until `sq_client_open` is called.
    if (!open)
        return nullptr;
    uint32_t count = 0;
    errstack_t *error = sq_trans_open_client(client->transaction, SQ_OPEN_RECOVER_BACKGROUND, client->settings,
                                             &count, &client->compression_set, client->store_path);
    // Stored before the error is tested, so a failed open also replaces the earlier count.
    client->settings_count = static_cast<int32_t>(count);
    if (error != nullptr || !check_settings)
        return error;
    // `sq_client_connect` asserts that local settings come with `check_settings`; this covers the
    // other direction, that `check_settings` comes with local settings.
    TL_ASSERT(local_settings != nullptr, "NULL local settings");
    // Only the chunking settings have to agree. A mismatch counts as a failed handshake, so the
    // caller drops the connection although the store was opened.
    if (!sq_settings_compare(local_settings, client->settings, SQ_SETTINGS_COMPARE_CHUNKING, nullptr))
        return es_create(SQ_ERROR_UNSUPPORTED,
                         "Replicating a BLOB between strathoms with different settings is currently unsupported.");
    return nullptr;
}

}  // namespace

void sq_client_check(const sq_client_t *client) {
    TL_ASSERT(client != nullptr, "NULL.");
    // Keeps the reads of the magic numbers off a null pointer should the assertion return.
    if (client == nullptr)
        return;
    TL_ASSERT(client->magic1 == SQ_CLIENT_MAGIC1, "Mag1.");
    TL_ASSERT(client->magic2 == SQ_CLIENT_MAGIC2, "Mag2.");
}

sq_client_t *sq_client_create() { return make(sq_settings_create()); }

// Wraps a connection that is already set up, without a handshake. The client takes over every
// pointer passed in: teardown frees the connection, transaction and features, and
// `sq_client_destroy` the ropes and settings. The server name, protocol lists and reported address
// stay empty.
sq_client_t *sq_client_create_connected(cs_t *connection, transact_t *transaction, rope_t *banner,
                                        sq_server_features_t *features, rope_t *store_path, int32_t compression,
                                        sq_settings *settings) {
    sq_client_t *client = make(settings);
    client->connected = 1;
    client->connection = connection;
    client->transaction = transaction;
    // The empty rope from `make` must be freed before its pointer is overwritten, or it would
    // leak; the same goes for the store path below.
    rope_destroy(client->banner);
    client->banner = banner;
    client->features = features;
    rope_destroy(client->store_path);
    client->store_path = store_path;
    client->compression = compression;
    client->settings_count = static_cast<int32_t>(sq_settings_count(settings));
    return client;
}

void sq_client_destroy(sq_client_t *client) {
    sq_client_check(client);
    // Connection, transaction and features are not freed here. The client must have been closed,
    // disconnected or aborted first, which has already released them.
    TL_ASSERT(client->connected == 0, "Connected.");
    drop_kept_parser(client);
    sq_settings_destroy(client->settings);
    for (rope_t *text : {client->banner, client->server_name, client->differencing_list, client->compression_list,
                         client->store_path, client->reported_address})
        rope_destroy(text);
    // The table is made on the first option set and kept across reconnects, so this is where it
    // ends.
    if (client->socket_options != nullptr)
        hash_table_destroy(client->socket_options);
    // Overwriting the magic numbers lets `sq_client_check` catch a stale pointer for as long as
    // the freed memory is not reused.
    client->magic1 = SQ_CLIENT_DEAD1;
    client->magic2 = SQ_CLIENT_DEAD2;
    mem_free(client);
}

// `connected` stays 0 until the whole handshake has succeeded, so functions that need a connection
// assert until then. After an error the client is unconnected and may try again.
errstack_t *sq_client_connect(sq_client_t *client, const char *host, uint16_t port, const char *server_id,
                              const sq_credential_t *credential, int32_t differencing, uint64_t timeout_ms,
                              bool check_settings, bool open, log_t *log, const sq_settings *local_settings) {
    check_unconnected(client);
    // Local settings are compared with those the server sends when the store is opened, so they
    // need both `open` and `check_settings`.
    TL_ASSERT(local_settings == nullptr || (open && check_settings),
              "Remote servers must be opened to support differencing to a local pool.");
    rope_set_string(client->server_name, server_id);
    const uint64_t limit = client->connect_limit_ms;
    // With `timeout_ms` 30000 and a limit of 10000 the attempt gets 10000; with a limit of 0 it
    // gets the full 30000.
    const uint64_t attempt_ms = limit != 0 ? std::min(timeout_ms, limit) : timeout_ms;
    if (errstack_t *error = cs_connect(host, port, attempt_ms, log, client->socket_options, &client->connection)) {
        // Other functions take a non-null connection as a live one, so nothing may remain here
        // after a failure.
        client->connection = nullptr;
        es_set_code(error, SQ_ERROR_NETWORK);
        es_push(error, "Error connecting to %s:%hu.", host, port);
        return error;
    }
    // A write timeout set on the client takes precedence; 0 means none was set and `timeout_ms`
    // applies.
    cs_set_timeout(client->connection, client->write_timeout_ms != 0 ? client->write_timeout_ms : timeout_ms);
    // A server that accepted but does not answer (stopped, swamped) holds the connect
    // for at most the limit per answer; a shorter idle limit applies as well.
    uint64_t sequence_ms = client->read_timeout_ms;
    // A read timeout of 0 means no idle limit, so it must not win as the smaller number. With a
    // limit of 10000, read timeouts of 0 and 60000 both give 10000, while 5000 stays 5000.
    if (limit != 0 && (sequence_ms == 0 || limit < sequence_ms))
        sequence_ms = limit;
    cs_set_read_timeout(client->connection, sequence_ms);
    errstack_t *error = handshake(client, host, rope_get_string(client->server_name), credential, differencing,
                                  check_settings, open, log, local_settings);
    if (error != nullptr) {
        drop_transport(client);
        return error;
    }
    client->connected = 1;
    return nullptr;
}

// For a client that connected without opening a store. An error leaves the connection up, so the
// caller still has to close it.
errstack_t *sq_client_open(sq_client_t *client, uint32_t mode) {
    check_connected(client);
    uint32_t count = 0;
    errstack_t *error = sq_trans_open_client(client->transaction, mode, client->settings, &count,
                                             &client->compression_set, client->store_path);
    client->settings_count = static_cast<int32_t>(count);
    return error;
}

errstack_t *sq_client_close_store(sq_client_t *client) {
    check_connected(client);
    return sq_trans_close_client(client->transaction);
}

// Tells the server first, then tears down even if that failed, so the client ends up unconnected
// either way. The exchange has its own statement because it must finish before `disconnect`
// destroys the transaction; the earlier of two errors is kept.
errstack_t *sq_client_close(sq_client_t *client) {
    check_connected(client);
    errstack_t *ended = sq_trans_end_client(client->transaction);
    return es_keep_first(ended, disconnect(client, true));
}

// Skips the ending exchange but still reports read, write and close failures of the transport.
errstack_t *sq_client_disconnect(sq_client_t *client) {
    check_connected(client);
    return disconnect(client, true);
}

// Neither tells the server nor reports transport failures; the result is NULL.
errstack_t *sq_client_abort(sq_client_t *client) {
    check_connected(client);
    return disconnect(client, false);
}

// The options are handed to `cs_connect`, so they must be set before connecting, and they apply to
// each later connect too.
bool sq_client_set_socket_option(sq_client_t *client, int32_t option, int32_t value) {
    check_unconnected(client);
    if (client->socket_options == nullptr)
        client->socket_options =
            hash_table_create(HASH_TABLE_LINEAR, SOCKET_OPTION_ENTRIES, sizeof(int32_t), sizeof(int32_t));
    return hash_table_insert(client->socket_options, &option, &value);
}

// Allowed in either state: the value is stored for later connects and applied at once to a live
// connection.
void sq_client_set_read_timeout(sq_client_t *client, uint64_t milliseconds) {
    sq_client_check(client);
    client->read_timeout_ms = milliseconds;
    if (client->connection != nullptr)
        cs_set_read_timeout(client->connection, milliseconds);
}

// Picks the smaller of the idle timeout and the connect limit, with 0 meaning no limit. Idle 0 and
// limit 10000 give 10000, idle 5000 gives 5000, and a limit of 0 returns the idle timeout
// unchanged.
uint64_t sq_client_ending_read_limit(const sq_client_t *client) {
    sq_client_check(client);
    const uint64_t idle = client->read_timeout_ms;
    const uint64_t limit = client->connect_limit_ms;
    if (limit == 0) return idle;
    return idle != 0 && idle < limit ? idle : limit;
}

// Shortens the read timeout for the lifetime of this object, and the destructor puts the client's
// own value back. The client may be null, but otherwise must outlive the object.
sq_client_ending_exchange::sq_client_ending_exchange(sq_client_t *client) : client_(client) {
    if (client_ != nullptr && client_->connection != nullptr)
        cs_set_read_timeout(client_->connection, sq_client_ending_read_limit(client_));
}

sq_client_ending_exchange::~sq_client_ending_exchange() {
    // A timed-out exchange may have dropped the connection.
    if (client_ != nullptr && client_->connection != nullptr)
        cs_set_read_timeout(client_->connection, client_->read_timeout_ms);
}

// Does not touch a live connection; the new limit counts from the next connect or ending exchange.
void sq_client_set_connect_limit(sq_client_t *client, uint64_t milliseconds) {
    sq_client_check(client);
    client->connect_limit_ms = milliseconds;
}

void sq_client_set_write_timeout(sq_client_t *client, uint64_t milliseconds) {
    sq_client_check(client);
    client->write_timeout_ms = milliseconds;
    // With 0 a live connection keeps the timeout it has; the next connect then falls back to its
    // `timeout_ms`.
    if (client->connection != nullptr && milliseconds != 0)
        cs_set_timeout(client->connection, milliseconds);
}

int sq_client_print_list(o_stream_t *stream, const char *label, const char *text) {
    o_stream_write_string(stream, label);
    array_t *items = tl_string_split(text, ',');
    // One more than the label, for the space before the first item, so later items line up under
    // it. A label of 26 characters gives 27: "a,b" prints "a" after the label and "b" on the next
    // line behind 27 spaces.
    const uwide indent = std::strlen(label) + 1;
    for (uwide i = 0; i < array_get_length(items); ++i) {
        char *item = *static_cast<char **>(array_get(items, i));
        if (i == 0)
            o_stream_printf(stream, " %s\n", item);
        else
            o_stream_printf(stream, "%*s%s\n", static_cast<int>(indent), "", item);
        // The array holds pointers to separately allocated strings, so each is freed here and the
        // array itself after the loop.
        mem_free(item);
    }
    // With no items the loop prints nothing, so the label's line still has to be ended.
    if (array_get_length(items) == 0)
        o_stream_write_string(stream, "\n");
    array_destroy(items);
    return 0;
}

int sq_client_print_info(sq_client_t *client, o_stream_t *stream) {
    check_connected(client);
    o_stream_write_string(stream, "\nServer Information\n------------------\n");
    o_stream_printf(stream, "Version                  : %s\n", rope_get_string(client->banner));
    o_stream_printf(stream, "Repository ID            : %llu\n",
                    static_cast<unsigned long long>(sq_settings_get_id(client->settings)));
    // The caller owns the returned rope, as with the feature names and compression set text below,
    // so each is destroyed once printed.
    rope_t *peer = cs_get_peer_text(client->connection);
    o_stream_printf(stream, "Host                     : %s\n", rope_get_string(peer));
    rope_destroy(peer);
    o_stream_printf(stream, "Virtual server           : %s\n", rope_get_string(client->server_name));
    o_stream_printf(stream, "Negotiated channels      : %u\n", transact_get_channel_count(client->transaction));
    if (client->settings_count == SQ_CLIENT_COUNT_UNKNOWN)
        o_stream_write_string(stream, "Settings count           : Unknown\n");
    else
        o_stream_printf(stream, "Settings count           : %u\n", static_cast<uint32_t>(client->settings_count));
    rope_t *features = sq_server_features_get_names(client->features);
    sq_client_print_list(stream,
                         sq_server_features_is_from_list(client->features) ? "Features                 :"
                                                                           : "Features (V)             :",
                         rope_get_string(features));
    rope_destroy(features);
    sq_client_print_list(stream, "Differencing protocols   :", rope_get_string(client->differencing_list));
    sq_client_print_list(stream, "Link compression methods :", rope_get_string(client->compression_list));
    rope_t *set = tl_compress_set_to_text(client->compression_set);
    sq_client_print_list(stream, "Compression set          :", rope_get_string(set));
    rope_destroy(set);
    o_stream_write_string(stream, "\n");
    return 0;
}

// The transaction remains the client's and is destroyed at teardown, so the pointer must not be
// kept beyond the connection.
transact_t *sq_client_get_transaction(const sq_client_t *client) {
    check_connected(client);
    return client->transaction;
}

const sq_server_features_t *sq_client_get_server_features(const sq_client_t *client) {
    check_connected(client);
    return client->features;
}

const sq_settings *sq_client_get_settings(const sq_client_t *client) {
    check_connected(client);
    return client->settings;
}

int32_t sq_client_get_compression(const sq_client_t *client) {
    check_connected(client);
    return client->compression;
}

int32_t sq_client_get_difference_protocol(const sq_client_t *client) {
    check_connected(client);
    return client->differencing;
}

sq_client_qnp4_hello_t sq_client_get_qnp4_hello(const sq_client_t *client) {
    check_connected(client);
    return client->qnp4_hello;
}

// Copied into the record for the present connection only: teardown and the next handshake both
// reset it.
void sq_client_set_qnp4_hello(sq_client_t *client, const sq_client_qnp4_hello_t *hello) {
    check_connected(client);
    client->qnp4_hello = *hello;
}

// Ownership passes to the caller, or NULL when none is kept. Emptying the slot stops a later
// teardown from destroying a parser still in use.
chunklet_parser_t *sq_client_take_chunk_parser(sq_client_t *client) {
    sq_client_check(client);
    chunklet_parser_t *parser = client->kept_parser;
    client->kept_parser = nullptr;
    return parser;
}

// The client takes ownership and destroys the parser it held before. Passing the one still in the
// slot would leave a dangling pointer, so it has to be taken out first.
void sq_client_keep_chunk_parser(sq_client_t *client, chunklet_parser_t *parser) {
    sq_client_check(client);
    drop_kept_parser(client);
    client->kept_parser = parser;
}

uint64_t sq_client_get_compression_set(const sq_client_t *client) {
    check_connected(client);
    return client->compression_set;
}

const rope_t *sq_client_get_store_path(const sq_client_t *client) {
    check_connected(client);
    return client->store_path;
}

// The counter lives in the connection, so it has to be read before closing.
uint64_t sq_client_get_bytes_read(const sq_client_t *client) {
    check_connected(client);
    return cs_get_bytes_read(client->connection);
}

uint64_t sq_client_get_bytes_written(const sq_client_t *client) {
    check_connected(client);
    return cs_get_bytes_written(client->connection);
}

// Needs no connection: after a failed connect the address from the hello is still here, whereas a
// disconnect empties it.
const rope_t *sq_client_get_reported_address(const sq_client_t *client) {
    sq_client_check(client);
    return client->reported_address;
}

// Also works unconnected; teardown leaves the count of the last opened store in place.
int32_t sq_client_get_settings_count(const sq_client_t *client) {
    sq_client_check(client);
    return client->settings_count;
}

bool sq_client_is_connected(const sq_client_t *client) {
    sq_client_check(client);
    return client->connected != 0;
}
