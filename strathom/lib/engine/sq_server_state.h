// The shared state of one run of the storage server: its start time, the server
// configuration from which connections select virtual servers, the registry of open
// stores and segments, the differencing methods offered, and the list of live
// connections.
//
// Concurrency: "sq_server mutex" guards the connection list and nothing else; the
// registry has its own lock; the start time, the configuration pointer and the
// differencing list do not change after creation and are read without a lock.
#pragma once

#include "containers/link.h"
#include "time/datetime.h"

struct log_t;
struct rope_t;
struct sq_config;
struct sq_server_access_t;
struct tl_mutex_t;

// The differencing methods the server offers.
constexpr const char *SQ_SERVER_DIFFERENCING = "None,QNP4";

struct sq_server_state_t {
    datetime_t start_time;
    sq_config *config;              // not owned
    tl_mutex_t *mutex;              // "sq_server mutex": the connection list only
    sq_server_access_t *access;     // owned
    rope_t *differencing;           // "None,QNP4"
    link_t connections;             // live connection records
    uint32_t withheld_features;     // left out of "Hello" (bit n = feature n), atomic_ref; 0
    uint8_t stopping;               // set by the server's stop: no new request is waited for, atomic_ref
};

// A new state for `config` (kept, not owned) with an empty connection list; `log` is
// the server's log, which the registry of open stores writes to.
sq_server_state_t *sq_server_state_create(sq_config *config, log_t *log);
// Frees the state. The stores must already be closed (`sq_server_access_close_all`).
void sq_server_state_destroy(sq_server_state_t *state);
datetime_t sq_server_get_start_time(const sq_server_state_t *state);
