/*
 * Watches a group of sockets and raw handles for readiness and hands the ready ones back one at a
 * time. Each registered handle has an entry with its caller's value, while the wanted and ready
 * handles are kept in separate sets, one pair for reading and one for writing. A caller adds a
 * socket, enables the operations it wants, waits, and then asks for the next ready entry until
 * there is none. The wait fills the ready sets from the wanted ones, and each step of the walk
 * takes its handles out again. Sockets, handles and values stay the caller's; only the records are
 * freed here.
 */
#include "net/tl_socket_poll.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "containers/array.h"
#include "memory/mem_thin.h"
#include "net/tl_socket.h"

static constexpr const char *AS_MODULE = "tl_socket_poll";

void tl_socket_poll_check(const tl_socket_poll_t *poll) {
    TL_ASSERT(poll != nullptr, "Socket poll object is NULL");
    if (poll == nullptr)
        return;
    TL_ASSERT(poll->magic1 == TL_SOCKET_POLL_MAGIC1, "Invalid socket_poll magic number 1");
    TL_ASSERT(poll->magic2 == TL_SOCKET_POLL_MAGIC2, "Invalid socket_poll magic number 2");
}

namespace {

// A linear search, cheap enough because a set is capped at TL_SOCKET_POLL_MAX handles.
bool set_contains(const tl_socket_set_t *set, plat_socket_handle_t handle) {
    for (uint32_t i = 0; i < set->count; ++i)
        if (set->handles[i] == handle)
            return true;
    return false;
}

// Adds the handle unless present or the set is full (a 65th handle is left out).
void set_add(tl_socket_set_t *set, plat_socket_handle_t handle) {
    if (set_contains(set, handle) || set->count >= TL_SOCKET_POLL_MAX)
        return;
    set->handles[set->count++] = handle;
}

// Takes the handle out; the later handles move down. True when it was there.
bool set_remove(tl_socket_set_t *set, plat_socket_handle_t handle) {
    for (uint32_t i = 0; i < set->count; ++i) {
        if (set->handles[i] == handle) {
            // The ranges overlap, hence memmove. Removing index 1 of 4 moves two handles down;
            // removing the last one moves zero bytes. The order of the rest is kept.
            std::memmove(&set->handles[i], &set->handles[i + 1], (set->count - i - 1) * sizeof set->handles[0]);
            --set->count;
            return true;
        }
    }
    return false;
}

// The entry of `handle` and its index, or NULL.
tl_socket_poll_entry_t *find(const tl_socket_poll_t *poll, plat_socket_handle_t handle, uwide *index) {
    if (poll->entries == nullptr)
        return nullptr;
    uwide n = array_get_length(poll->entries);
    for (uwide i = 0; i < n; ++i) {
        auto *entry = static_cast<tl_socket_poll_entry_t *>(array_get(poll->entries, i));
        if (entry->handle == handle) {
            if (index != nullptr)
                *index = i;
            return entry;
        }
    }
    return nullptr;
}

// Exactly one of `socket` and `handle` is given, the other being NULL or PLAT_SOCKET_INVALID. A
// new entry has no operations, so it is not waited on until they are enabled.
void add(tl_socket_poll_t *poll, tl_socket_t *socket, plat_socket_handle_t handle, void *value) {
    tl_socket_poll_check(poll);
    bool by_socket = socket != nullptr;
    TL_ASSERT(by_socket != (handle != PLAT_SOCKET_INVALID), "Must supply exactly one of p_socket and os_socket.");
    if (by_socket)
        handle = tl_socket_get_os_handle(socket);
    TL_ASSERT(handle != PLAT_SOCKET_INVALID, "os_socket contains invalid handle: %d.", handle);
    if (handle == PLAT_SOCKET_INVALID)
        return;
    // Adding a handle again changes nothing: the first `value` is kept and the new one ignored. It
    // must come with the same socket pointer, or with NULL again for a raw handle.
    if (tl_socket_poll_entry_t *entry = find(poll, handle, nullptr)) {
        TL_ASSERT(entry->socket == socket, "Inconsistent p_pollstate.");
        return;
    }
    // The array is made on the first add; the other functions treat NULL as having no entries.
    if (poll->entries == nullptr)
        poll->entries = array_create(sizeof(tl_socket_poll_entry_t));
    tl_socket_poll_entry_t entry = {TL_SOCKET_POLL_ENTRY_MAGIC1, socket, handle, 0, value,
                                    TL_SOCKET_POLL_ENTRY_MAGIC2};
    array_append(poll->entries, &entry);
}

// Shared by enable and disable. The entry's operation bits and the wanted sets are updated
// together, and only for the operations named: disabling writing leaves reading as it was. The
// ready sets are not touched, so a result already found by a wait is still handed out.
void change(tl_socket_poll_t *poll, tl_socket_t *socket, plat_socket_handle_t handle, uint32_t operations,
            bool enable) {
    tl_socket_poll_check(poll);
    TL_ASSERT(operations <= 3, "Illegal poll operation(s)");
    // Read and write fit in two bits; higher ones are dropped if the assertion lets execution go
    // on.
    operations &= 3;
    if (socket != nullptr)
        handle = tl_socket_get_os_handle(socket);
    tl_socket_poll_entry_t *entry = find(poll, handle, nullptr);
    if (entry == nullptr) {
        TL_FAIL(enable ? "Attempt to enable non-existent socket in tl_socket_poll_t."
                       : "Attempt to disable non-existent socket in tl_socket_poll_t.");
        return;
    }
    TL_ASSERT(entry->socket == socket, "Inconsistent p_pollstate.");
    if (enable) {
        entry->operations |= operations;
        if (operations & TL_SOCKET_POLL_READ)
            set_add(&poll->want_read, handle);
        if (operations & TL_SOCKET_POLL_WRITE)
            set_add(&poll->want_write, handle);
    } else {
        entry->operations &= ~operations;
        if (operations & TL_SOCKET_POLL_READ)
            set_remove(&poll->want_read, handle);
        if (operations & TL_SOCKET_POLL_WRITE)
            set_remove(&poll->want_write, handle);
    }
}

// An unknown handle is quietly ignored here, whereas enabling or disabling one is an assertion.
void remove(tl_socket_poll_t *poll, tl_socket_t *socket, plat_socket_handle_t handle) {
    tl_socket_poll_check(poll);
    // The handle is read from the socket itself, so a socket must be removed before it is closed.
    if (socket != nullptr)
        handle = tl_socket_get_os_handle(socket);
    uwide index = 0;
    tl_socket_poll_entry_t *entry = find(poll, handle, &index);
    if (entry == nullptr)
        return;
    // Stamped before the removal, while the pointer and the index still refer to this entry.
    entry->magic1 = TL_SOCKET_POLL_ENTRY_DEAD1;
    entry->magic2 = TL_SOCKET_POLL_ENTRY_DEAD2;
    array_remove(poll->entries, index);
}

}  // namespace

tl_socket_poll_t *tl_socket_poll_create() {
    auto *poll = static_cast<tl_socket_poll_t *>(mem_alloc(sizeof(tl_socket_poll_t)));
    // Zeroing leaves the entry array NULL and all four sets empty; the magic words have to follow
    // it.
    std::memset(poll, 0, sizeof *poll);
    poll->magic1 = TL_SOCKET_POLL_MAGIC1;
    poll->magic2 = TL_SOCKET_POLL_MAGIC2;
    return poll;
}

void tl_socket_poll_destroy(tl_socket_poll_t *poll) {
    tl_socket_poll_check(poll);
    if (poll->entries != nullptr) {
        uwide n = array_get_length(poll->entries);
        for (uwide i = 0; i < n; ++i) {
            auto *entry = static_cast<tl_socket_poll_entry_t *>(array_get(poll->entries, i));
            entry->magic1 = TL_SOCKET_POLL_ENTRY_DEAD1;
            entry->magic2 = TL_SOCKET_POLL_ENTRY_DEAD2;
        }
        array_destroy(poll->entries);
    }
    // Wiped first and stamped after, since the other order would erase the dead magic words.
    std::memset(poll, 0, sizeof *poll);
    poll->magic1 = TL_SOCKET_POLL_DEAD1;
    poll->magic2 = TL_SOCKET_POLL_DEAD2;
    mem_free(poll);
}

void tl_socket_poll_add(tl_socket_poll_t *poll, tl_socket_t *socket, void *value) {
    add(poll, socket, PLAT_SOCKET_INVALID, value);
}

void tl_socket_poll_add_os(tl_socket_poll_t *poll, plat_socket_handle_t handle, void *value) {
    // The NULL socket marks the entry as a raw handle, which later decides how
    // `tl_socket_poll_next` reports it.
    add(poll, nullptr, handle, value);
}

void tl_socket_poll_enable(tl_socket_poll_t *poll, tl_socket_t *socket, uint32_t operations) {
    change(poll, socket, PLAT_SOCKET_INVALID, operations, true);
}

void tl_socket_poll_enable_os(tl_socket_poll_t *poll, plat_socket_handle_t handle, uint32_t operations) {
    change(poll, nullptr, handle, operations, true);
}

void tl_socket_poll_disable(tl_socket_poll_t *poll, tl_socket_t *socket, uint32_t operations) {
    change(poll, socket, PLAT_SOCKET_INVALID, operations, false);
}

void tl_socket_poll_disable_os(tl_socket_poll_t *poll, plat_socket_handle_t handle, uint32_t operations) {
    change(poll, nullptr, handle, operations, false);
}

void tl_socket_poll_remove(tl_socket_poll_t *poll, tl_socket_t *socket) {
    remove(poll, socket, PLAT_SOCKET_INVALID);
}

void tl_socket_poll_remove_os(tl_socket_poll_t *poll, plat_socket_handle_t handle) {
    remove(poll, nullptr, handle);
}

errstack_t *tl_socket_poll_wait(tl_socket_poll_t *poll, int64_t milliseconds, bool *available) {
    tl_socket_poll_check(poll);
    TL_ASSERT(available != nullptr, "p_available cannot be NULL.");
    if (available == nullptr)
        return nullptr;
    *available = false;
    // Results of the previous wait that were not collected are dropped here, so a failed or
    // timed-out wait leaves nothing to walk.
    poll->ready_read.count = 0;
    poll->ready_write.count = 0;
    if (poll->entries == nullptr || array_get_length(poll->entries) == 0) {
        // With nothing registered the time is slept away, so a caller's polling loop keeps its
        // pace instead of spinning. Zero or a negative time returns at once in this case.
        if (milliseconds > 0)
            ms_sleep_ms(static_cast<uint64_t>(milliseconds));
        return nullptr;
    }
    bool read_ready[TL_SOCKET_POLL_MAX] = {};
    bool write_ready[TL_SOCKET_POLL_MAX] = {};
    // Cleared first so that the error built below does not pick up a stale code from an earlier
    // call.
    os_error_clear_socket();
    // The flag arrays run parallel to the wanted handles: `read_ready[i]` speaks for
    // `want_read.handles[i]`. The wanted sets themselves are kept, so the next wait needs no new
    // enabling.
    int count = plat_socket_poll(poll->want_read.handles, poll->want_read.count, read_ready,
                                 poll->want_write.handles, poll->want_write.count, write_ready, milliseconds);
    if (count < 0)
        return es_create_socket("poll() or select() failed.");
    // The ready sets keep the ready handles only, in the wanted sets' order.
    for (uint32_t i = 0; i < poll->want_read.count; ++i)
        if (read_ready[i])
            poll->ready_read.handles[poll->ready_read.count++] = poll->want_read.handles[i];
    for (uint32_t i = 0; i < poll->want_write.count; ++i)
        if (write_ready[i])
            poll->ready_write.handles[poll->ready_write.count++] = poll->want_write.handles[i];
    *available = count > 0;
    return nullptr;
}

// Every call scans from the first entry, and those already reported are skipped because their
// ready marks are gone. If only the second of three entries is ready, for both reading and
// writing, the first call returns it with both bits and the next returns false.
bool tl_socket_poll_next(tl_socket_poll_t *poll, tl_socket_t **socket, plat_socket_handle_t *handle,
                         uint32_t *operations, void **value) {
    tl_socket_poll_check(poll);
    if (poll->entries == nullptr)
        return false;
    uwide n = array_get_length(poll->entries);
    for (uwide i = 0; i < n; ++i) {
        auto *entry = static_cast<tl_socket_poll_entry_t *>(array_get(poll->entries, i));
        uint32_t ready = 0;
        // Testing and taking out are one step, and both sets are tried, so one call uses up
        // everything that is ready on this entry.
        if (set_remove(&poll->ready_read, entry->handle))
            ready |= TL_SOCKET_POLL_READ;
        if (set_remove(&poll->ready_write, entry->handle))
            ready |= TL_SOCKET_POLL_WRITE;
        if (ready == 0)
            continue;
        if (socket != nullptr)
            *socket = entry->socket;
        // The raw handle is given only for entries added by handle; for a socket entry the caller
        // gets the socket pointer and an invalid handle.
        if (handle != nullptr)
            *handle = entry->socket != nullptr ? PLAT_SOCKET_INVALID : entry->handle;
        if (operations != nullptr)
            *operations = ready;
        if (value != nullptr)
            *value = entry->value;
        return true;
    }
    return false;
}
