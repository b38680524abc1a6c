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
// Remote handles arrive with the client connection; this module creates local handles.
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
struct tl_observe_t;

constexpr uint32_t SQ_HANDLE_MAGIC1 = 0xE289A3EC;
constexpr uint32_t SQ_HANDLE_MAGIC2 = 0xDF624FF1;
constexpr uint32_t SQ_HANDLE_DEAD1 = 0x1D765C13;
constexpr uint32_t SQ_HANDLE_DEAD2 = 0x209DB00E;

// SQ_HANDLE_LOCAL and SQ_HANDLE_REMOTE come with the connection information.

// Open (recovery) modes.
constexpr uint32_t SQ_OPEN_RECOVER_FOREGROUND = 0x53A48CEA;
constexpr uint32_t SQ_OPEN_RECOVER_BACKGROUND = 0x3A972922;

// The engine behind local handles. `open` opens the store at `root` and returns it in
// `*store`; `close` closes it (writing states and statistics when `save`).
struct sq_handle_local_engine_t {
    errstack_t *(*open)(const char *root, uint32_t mode, uint32_t argument, log_t *log, void **store);
    errstack_t *(*close)(void *store, bool save, log_t *log);
};

struct sq_handle {
    uint32_t magic;
    uint32_t type;              // SQ_HANDLE_LOCAL or SQ_HANDLE_REMOTE
    rope_t *root;               // local: the store's root directory once connected; else NULL
    tl_observe_t *observe;      // local: the store's observation object once connected
    void *store;                // local: the store the engine opened; NULL while closed
    int32_t qnp;                // remote: the differencing protocol agreed at connect
    log_t *log;                 // the handle's own log (owned)
    uint32_t magic2;
};

// Installs the engine that local handles open stores with (NULL: opening answers code
// 7 again). Process-wide; only the storage server program and tests call it.
void sq_handle_set_local_engine(const sq_handle_local_engine_t *engine);

// A new unconnected handle of `type`; the three last arguments go to `log_create`.
// A remote type asserts "Remote handles need a client connection.".
sq_handle *sq_handle_create(uint32_t type, dg_tuple_t *tuple, const char *event_source, o_stream_t *stream);
// Connects a local handle to the store at the information's root directory (no
// traffic; nothing can fail): NULL. A type other than the handle's asserts "Handle
// type does not match connection information type", a connected handle "Handle is
// already connected.". The information stays the caller's.
[[nodiscard]] errstack_t *sq_handle_connect(sq_handle *handle, const sq_connect_info_t *info);
// Opens the store: without an installed engine code 7 "Strathom feature is not
// supported."; else the engine's result. An unconnected handle asserts.
[[nodiscard]] errstack_t *sq_handle_open(sq_handle *handle, uint32_t mode, uint32_t argument, log_t *log);
// `close` false asserts "Only a remote handle can be left unclosed" for a local handle;
// otherwise closes an open store (nothing when none) and returns the engine's error.
[[nodiscard]] errstack_t *sq_handle_close(sq_handle *handle, bool close, bool save, log_t *log);
// Local: nothing to do, NULL.
[[nodiscard]] errstack_t *sq_handle_disconnect(sq_handle *handle);
// Frees the handle, its observation object and its log (an open store is not closed).
void sq_handle_destroy(sq_handle *handle);
void sq_handle_check(const sq_handle *handle);

uint32_t sq_handle_get_type(const sq_handle *handle);
log_t *sq_handle_get_log(const sq_handle *handle);
// Local only ("Not local!"): the root directory ("" before connect).
const char *sq_handle_get_root(const sq_handle *handle);
// Local only ("Not local!"): true while the engine holds the store open.
bool sq_handle_is_open(const sq_handle *handle);
// Local only: links `observe` to or from the store's observation object; their error
// (caller owns). Remote asserts "Cannot attach observe on remote handle!" /
// "Cannot detach observe on remote handle!".
[[nodiscard]] errstack_t *sq_handle_attach_observe(sq_handle *handle, tl_observe_t *observe);
[[nodiscard]] errstack_t *sq_handle_detach_observe(sq_handle *handle, tl_observe_t *observe);
