// Poll sets: waiting on many sockets (or plain handles) at once for reading and
// writing.
//
// Each entry is a socket object or a plain handle with the operations enabled for
// it (TL_SOCKET_POLL_READ, TL_SOCKET_POLL_WRITE) and a caller's value; entries are
// found by handle. At most TL_SOCKET_POLL_MAX handles per direction take part in a
// wait; further enabled handles are left out. A caller disables an entry's
// operations before removing it. A poll set is used by one thread at a time. Misuse
// is an assertion of module "tl_socket_poll"; every operation checks the set first
// ("Socket poll object is NULL", "Invalid socket_poll magic number 1", "Invalid
// socket_poll magic number 2").
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "platform/plat_socket.h"

struct array_t;
struct errstack_t;
struct tl_socket_t;

constexpr uint32_t TL_SOCKET_POLL_MAGIC1 = 0x01D63791;
constexpr uint32_t TL_SOCKET_POLL_MAGIC2 = 0x03A912EF;
constexpr uint32_t TL_SOCKET_POLL_DEAD1 = 0xFE29C86E;
constexpr uint32_t TL_SOCKET_POLL_DEAD2 = 0xFC56ED10;
constexpr uint32_t TL_SOCKET_POLL_ENTRY_MAGIC1 = 0x0116DBDA;
constexpr uint32_t TL_SOCKET_POLL_ENTRY_MAGIC2 = 0x023ACB7B;
constexpr uint32_t TL_SOCKET_POLL_ENTRY_DEAD1 = 0xFEE92425;
constexpr uint32_t TL_SOCKET_POLL_ENTRY_DEAD2 = 0xFDC53484;

constexpr uint32_t TL_SOCKET_POLL_MAX = PLAT_SOCKET_POLL_MAX;  // handles per direction

// Operations (bits).
enum : uint32_t {
    TL_SOCKET_POLL_READ = 1,
    TL_SOCKET_POLL_WRITE = 2,
};

// A set of handles: a count and room for TL_SOCKET_POLL_MAX handles.
struct tl_socket_set_t {
    uint32_t count;
    plat_socket_handle_t handles[TL_SOCKET_POLL_MAX];
};

struct tl_socket_poll_entry_t {
    uint32_t magic1;
    tl_socket_t *socket;          // NULL for an entry added by handle
    plat_socket_handle_t handle;  // the socket's handle or the plain handle
    uint32_t operations;          // enabled operations
    void *value;                  // the caller's value
    uint32_t magic2;
};

struct tl_socket_poll_t {
    uint32_t magic1;
    array_t *entries;  // of tl_socket_poll_entry_t; NULL until the first add
    tl_socket_set_t want_read, want_write;
    tl_socket_set_t ready_read, ready_write;  // filled by a wait
    uint32_t magic2;
};

// A new empty set; the caller destroys it.
tl_socket_poll_t *tl_socket_poll_create();
// Frees the set and its entries (not the sockets).
void tl_socket_poll_destroy(tl_socket_poll_t *poll);

// Adds an entry with no operations enabled. An existing entry of the handle is kept
// unchanged (its value too); one of another socket object asserts "Inconsistent
// p_pollstate.". A handle of -1 asserts "os_socket contains invalid handle: %d.".
void tl_socket_poll_add(tl_socket_poll_t *poll, tl_socket_t *socket, void *value);
void tl_socket_poll_add_os(tl_socket_poll_t *poll, plat_socket_handle_t handle, void *value);
// Enables or disables operations (bits above 3 assert "Illegal poll operation(s)").
// An entry that does not exist asserts "Attempt to enable non-existent socket in
// tl_socket_poll_t." / "Attempt to disable non-existent socket in tl_socket_poll_t.".
void tl_socket_poll_enable(tl_socket_poll_t *poll, tl_socket_t *socket, uint32_t operations);
void tl_socket_poll_enable_os(tl_socket_poll_t *poll, plat_socket_handle_t handle, uint32_t operations);
void tl_socket_poll_disable(tl_socket_poll_t *poll, tl_socket_t *socket, uint32_t operations);
void tl_socket_poll_disable_os(tl_socket_poll_t *poll, plat_socket_handle_t handle, uint32_t operations);
// Removes the entry of the socket or handle; nothing when there is none.
void tl_socket_poll_remove(tl_socket_poll_t *poll, tl_socket_t *socket);
void tl_socket_poll_remove_os(tl_socket_poll_t *poll, plat_socket_handle_t handle);

// Waits at most `milliseconds` (negative: no limit) until an enabled operation is
// ready; `*available` tells whether one is ("p_available cannot be NULL."). With no
// entries it sleeps the time. A failure: "poll() or select() failed." with the
// socket error's code and text.
[[nodiscard]] errstack_t *tl_socket_poll_wait(tl_socket_poll_t *poll, int64_t milliseconds, bool *available);
// The next entry with ready operations since the last wait: its socket (or NULL and
// its handle in `*handle`; -1 when a socket is returned), the ready operations and
// the value; each ready entry is returned once. False when none is left. Out
// arguments may be NULL.
bool tl_socket_poll_next(tl_socket_poll_t *poll, tl_socket_t **socket, plat_socket_handle_t *handle,
                         uint32_t *operations, void **value);

void tl_socket_poll_check(const tl_socket_poll_t *poll);
