// Engine handles: the handle layer's view of one Strathom, local (opened by this
// process from its root directory) or remote (reached through a client connection).
// Every operation switches on the handle's 32-bit type word; a word of neither kind
// asserts "Invalid handle type.", and an operation of the other kind asserts too.
//
// Local stores: opening a local handle answers code 7 "Strathom feature is not
// supported." unless the process installed a local engine (`sq_handle_set_local_engine`),
// which only the storage server program and tests do; the installed engine then opens
// and closes the store. A local handle keeps the store's root directory and its own
// observation object, to which a server connection attaches its observer while the
// store is opened or closed.
//
// A remote handle owns a client connection to a storage server (engine/sq_client.h),
// created unconnected with the handle; connect runs its connect sequence, open and
// close the "Open" and "Close" transactions, disconnect "End".
//
// Concurrency: a handle is used by one thread at a time (callers serialise). The local
// engine is installed before any handle is used. Misuse asserts (module "sq_handle").
#pragma once

#include <cstdint>

#include "engine/sq_connect_info.h"

struct dg_tuple_t;
struct errstack_t;
struct log_t;
struct o_stream_t;
struct rope_t;
struct sq_client_t;
struct sq_settings;
struct sq_strathom;
struct tl_observe_t;

constexpr uint32_t SQ_HANDLE_MAGIC1 = 0xE289A3EC;
constexpr uint32_t SQ_HANDLE_MAGIC2 = 0xDF624FF1;
constexpr uint32_t SQ_HANDLE_DEAD1 = 0x1D765C13;
constexpr uint32_t SQ_HANDLE_DEAD2 = 0x209DB00E;

// SQ_HANDLE_LOCAL and SQ_HANDLE_REMOTE come with the connection information.

// Open (recovery) modes.
constexpr uint32_t SQ_OPEN_RECOVER_FOREGROUND = 0x53A48CEA;
constexpr uint32_t SQ_OPEN_RECOVER_BACKGROUND = 0x3A972922;
// Recovery requests of `sq_handle_connect_and_open`.
constexpr uint32_t SQ_RECOVERY_REQUEST_DEFAULT = 0x10C7EF12;
constexpr uint32_t SQ_RECOVERY_REQUEST_FOREGROUND = 0x35F300CD;
// Time each TCP connect attempt of a remote handle may take.
constexpr uint64_t SQ_HANDLE_CONNECT_TIMEOUT_MS = 180000;

// The engine behind local handles. `open` opens the store at `root` and returns it in
// `*store`; `close` closes it (writing states and statistics when `save`); `settings`
// answers the open store's current settings; `strathom` (NULL for engines whose
// stores are something else) gives the open store as a Strathom object, which local
// sessions need.
struct sq_handle_local_engine_t {
    errstack_t *(*open)(const char *root, uint32_t mode, uint32_t argument, log_t *log, void **store);
    errstack_t *(*close)(void *store, bool save, log_t *log);
    const sq_settings *(*settings)(void *store);
    sq_strathom *(*strathom)(void *store) = nullptr;
};

// The engine of real stores: open is the internal open with recovery
// (`sq_strathom_open_store`; mode and argument unused), close `sq_strathom_close`
// with the save flag, after which the object is freed even when closing failed.
extern const sq_handle_local_engine_t SQ_HANDLE_STRATHOM_ENGINE;

struct sq_handle {
    uint32_t magic;
    uint32_t type;              // SQ_HANDLE_LOCAL or SQ_HANDLE_REMOTE
    rope_t *root;               // local: the store's root directory once connected; else NULL
    tl_observe_t *observe;      // local: the store's observation object once connected
    void *store;                // local: the store the engine opened; NULL while closed
    sq_client_t *client;        // remote: the client connection (owned); else NULL
    int32_t qnp;                // remote: the differencing protocol agreed at connect
    log_t *log;                 // the handle's own log (owned)
    uint32_t magic2;
};

// Installs the engine that local handles open stores with (NULL: opening answers code
// 7 again). Process-wide; only the storage server program and tests call it.
void sq_handle_set_local_engine(const sq_handle_local_engine_t *engine);

// A new unconnected handle of `type`; the three last arguments go to `log_create`. A
// remote handle gets a new unconnected client.
sq_handle *sq_handle_create(uint32_t type, dg_tuple_t *tuple, const char *event_source, o_stream_t *stream);
// A type other than the handle's asserts "Handle type does not match connection
// information type". The information stays the caller's.
// Local: keeps the root directory (no traffic; nothing can fail): NULL; a connected
// handle asserts "Handle is already connected.".
// Remote: the client's connect sequence to the information's host, port and server
// with its credential and requested differencing protocol (no Open, no settings
// check); its error is returned. A request for QNP4 from a server without that
// feature is code 7 "The requested differencing protocol \"QNP4\" is not supported
// by the server." with the connection left up; otherwise the agreed protocol is
// kept and written back into the information.
[[nodiscard]] errstack_t *sq_handle_connect(sq_handle *handle, sq_connect_info_t *info);
// Local: without an installed engine code 7 "Strathom feature is not supported.";
// else the engine's result. Remote: "Open" in `mode` (`argument` unused).
[[nodiscard]] errstack_t *sq_handle_open(sq_handle *handle, uint32_t mode, uint32_t argument, log_t *log);
// `close` false: a remote handle leaves the store open and sends nothing (NULL); a
// local one asserts "Only a remote handle can be left unclosed". Otherwise local:
// closes an open store (nothing when none) and returns the engine's error; remote:
// "Close" (`save` unused).
[[nodiscard]] errstack_t *sq_handle_close(sq_handle *handle, bool close, bool save, log_t *log);
// Local: nothing to do, NULL. Remote: "End", then the connection is dropped.
[[nodiscard]] errstack_t *sq_handle_disconnect(sq_handle *handle);
// Local: nothing. Remote: the connection is dropped without "End".
[[nodiscard]] errstack_t *sq_handle_disconnect_without_end(sq_handle *handle);
// Connects, then opens in the mode of `recovery` (SQ_RECOVERY_REQUEST_FOREGROUND:
// foreground; SQ_RECOVERY_REQUEST_DEFAULT: background remote, foreground local; else
// background), writing progress lines to `stream` (may be NULL) unless quiet. A
// failed open disconnects (without "End" when the connection was lost, code 10021)
// and returns the open error.
[[nodiscard]] errstack_t *sq_handle_connect_and_open(sq_handle *handle, sq_connect_info_t *info, uint32_t argument,
                                                     uint32_t recovery, log_t *log, o_stream_t *stream);
// Closes (a remote store is left open) and disconnects, without "End" when `earlier`
// is a lost connection (10021). The first of `earlier` (taken over), the close error
// and the disconnect error is returned.
[[nodiscard]] errstack_t *sq_handle_close_and_disconnect(sq_handle *handle, log_t *log, errstack_t *earlier);
// Frees the handle, its client (which must be disconnected), its observation object
// and its log (an open local store is not closed).
void sq_handle_destroy(sq_handle *handle);
void sq_handle_check(const sq_handle *handle);

uint32_t sq_handle_get_type(const sq_handle *handle);
log_t *sq_handle_get_log(const sq_handle *handle);
// Local only ("Not local!"): the root directory ("" before connect).
const char *sq_handle_get_root(const sq_handle *handle);
// Local only ("Not local!"): true while the engine holds the store open.
bool sq_handle_is_open(const sq_handle *handle);
// Local only ("Not local!"): the open store as a Strathom object; asserts "Strathom is
// not open." while closed and "The local engine does not keep Strathoms." when the
// installed engine has no `strathom`.
sq_strathom *sq_handle_get_strathom(const sq_handle *handle);
// As `sq_handle_get_strathom`, but a remote handle asserts "Cannot get host strathom
// on remote handle!".
sq_strathom *sq_handle_get_host_strathom(const sq_handle *handle);
// Local: the open store's current settings (asserts "Strathom is not open." when it
// is not). Remote: the server store's settings received by "Open".
const sq_settings *sq_handle_get_settings(const sq_handle *handle);
// The tag width of those settings.
uint64_t sq_handle_get_tag_length(const sq_handle *handle);
// Local only: links `observe` to or from the store's observation object; their error
// (caller owns). Remote asserts "Cannot attach observe on remote handle!" /
// "Cannot detach observe on remote handle!".
[[nodiscard]] errstack_t *sq_handle_attach_observe(sq_handle *handle, tl_observe_t *observe);
[[nodiscard]] errstack_t *sq_handle_detach_observe(sq_handle *handle, tl_observe_t *observe);

// ---- Remote only ------------------------------------------------------------------

// The client ("Not remote!" on a local handle).
sq_client_t *sq_handle_get_client(const sq_handle *handle);
// The agreed differencing protocol ("Not REMOTE!").
int32_t sq_handle_get_differencing_protocol(const sq_handle *handle);
// The server's connection identifier (the label of the client's transaction).
const char *sq_handle_get_remote_identifier(const sq_handle *handle);
// This client's address as the server reported it at connect.
const char *sq_handle_get_reported_address(const sq_handle *handle);
// "Ping": NULL, the server's error (10017 while it terminates) or 10021.
[[nodiscard]] errstack_t *sq_handle_ping(sq_handle *handle);
// Remembers a socket option for the next connect; a local handle asserts "Socket
// options cannot be set on a local handle.".
bool sq_handle_set_socket_option(sq_handle *handle, int32_t option, int32_t value);
// The read time limit of the client (sq_client_set_read_timeout); 0, the default,
// none. A local handle asserts "Not remote!".
void sq_handle_set_read_timeout(sq_handle *handle, uint64_t milliseconds);
// The connect limit (sq_client_set_connect_limit) and the write stall limit
// (sq_client_set_write_timeout) of the client. A local handle asserts "Not remote!".
void sq_handle_set_connect_limit(sq_handle *handle, uint64_t milliseconds);
void sq_handle_set_write_timeout(sq_handle *handle, uint64_t milliseconds);
