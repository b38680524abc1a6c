// Server access registry: the stores and shared-memory segments that the connections
// of one storage server share. A virtual server's store is opened once, as a local
// engine handle, and shared; "TransactionStart" holds a reference to it for the
// length of a session, so "Close" cannot close it under a session. Segments that
// colocated clients map for data transfer are attached once and counted likewise.
//
// A store is identified by its root directory (the virtual server's SQRootDir,
// compared exactly), a segment by its key (compared exactly).
//
// Concurrency: every operation but `sq_server_access_is_store_open` holds the
// "sq server access" lock for its whole duration, opening and closing included, so
// two connections never open one store twice. Reference-count mistakes of callers
// are assertions (module "sq_server_access"). Returned error stacks are the caller's.
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct rope_t;
struct sq_handle;
struct sq_virtual_server;
struct tl_mutex_t;
struct tl_shared_memory_t;
struct transact_t;

constexpr uint32_t SQ_SERVER_ACCESS_MAGIC1 = 0xDC0DCEC4;
constexpr uint32_t SQ_SERVER_ACCESS_MAGIC2 = 0xF6841566;
constexpr uint32_t SQ_SERVER_ACCESS_DEAD1 = 0x23F2313B;
constexpr uint32_t SQ_SERVER_ACCESS_DEAD2 = 0x097BEA99;

// The open argument every registry open passes to the engine.
constexpr uint32_t SQ_SERVER_ACCESS_OPEN_ARGUMENT = 8;

struct sq_server_access_t {
    uint32_t magic1;
    tl_mutex_t *lock;     // "sq server access"
    log_t *log;           // the server's log (not owned)
    array_t *stores;      // sq_server_access_store_t
    array_t *segments;    // sq_server_access_segment_t
    uint32_t magic2;
};

struct sq_server_access_store_t {
    sq_handle *handle;    // local, owned
    uint64_t references;
};

struct sq_server_access_segment_t {
    rope_t *key;                  // owned copy of the segment's name
    tl_shared_memory_t *segment;  // owned, mapped
    uint64_t references;
};

sq_server_access_t *sq_server_access_create(log_t *log);
// Frees the registry: a store still open asserts "Destroying with active Strathoms!",
// a referenced segment "Destroying a segment that is still referenced."; unreferenced
// segments are unmapped (failures logged at Warning).
void sq_server_access_destroy(sq_server_access_t *access);
void sq_server_access_check(const sq_server_access_t *access);

// Opens the virtual server's store with `mode` (or finds it open) without taking a
// reference. `transaction` (may be NULL) lends its observation object to the store
// while it opens. NULL and the handle in `*handle` (the registry's), or the error.
[[nodiscard]] errstack_t *sq_server_access_get_store(sq_server_access_t *access, transact_t *transaction,
                                                     const sq_virtual_server *server, uint32_t mode,
                                                     sq_handle **handle);
// As get, with SQ_OPEN_RECOVER_BACKGROUND, and adds one reference.
[[nodiscard]] errstack_t *sq_server_access_acquire_store(sq_server_access_t *access, transact_t *transaction,
                                                         const sq_virtual_server *server, sq_handle **handle);
// Drops one reference; a store not open is ignored; a count of 0 asserts "Attempt to
// release Strathom with zero reference count!".
void sq_server_access_release_store(sq_server_access_t *access, const sq_virtual_server *server);
// Closes the store when nobody holds a reference (NULL, also when it is not open);
// otherwise code 10019 "Unable to close Strathom \"%s\" due to active client
// connections." and the store stays open.
[[nodiscard]] errstack_t *sq_server_access_close_store(sq_server_access_t *access, transact_t *transaction,
                                                       const sq_virtual_server *server);
// True while the store is open. Reads without the lock (for display values only).
bool sq_server_access_is_store_open(sq_server_access_t *access, const sq_virtual_server *server);
// The references held on the store, 0 when it is not open.
uint64_t sq_server_access_store_references(sq_server_access_t *access, const sq_virtual_server *server);
// Closes every open store whatever its references, logging failures at Severe.
void sq_server_access_close_all(sq_server_access_t *access);

// Attaches the segment `key` of `type` (or finds it attached) and adds one reference;
// NULL and the segment in `*segment` (the registry's). A type this system cannot map
// or a failed attach is code 8; a full count 10009 "Too many shared memory segments
// mapped.".
[[nodiscard]] errstack_t *sq_server_access_map_segment(sq_server_access_t *access, const rope_t *key, int32_t type,
                                                       tl_shared_memory_t **segment);
// Drops one reference of the segment `key`; an unknown key is ignored. With no
// segment at all asserts "Releasing segment not found.", a count of 0 "Releasing
// segment with no references.".
void sq_server_access_release_segment(sq_server_access_t *access, const rope_t *key);
// Unmaps and forgets the unreferenced segment `key`: 10019 "The shared memory segment
// \"%s\" is currently in use." while referenced, 50005 "... can not be found." when
// unknown.
[[nodiscard]] errstack_t *sq_server_access_remove_segment(sq_server_access_t *access, const rope_t *key);
// The references held on segment `key`, 0 when it is not mapped.
uint64_t sq_server_access_segment_references(sq_server_access_t *access, const rope_t *key);
