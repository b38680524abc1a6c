/*
 * Builds socket records around operating system handles and moves bytes through them. Connect,
 * listen and accept work on a loose handle and loose address lists, and join them into a record
 * only when nothing further can fail, so each error path frees just what it has gathered. A
 * handshake may then attach a TLS state, after which reads and writes go through TLS instead of
 * straight to the handle. Transfers return plain counts, so a TLS failure is parked in the record
 * until the caller takes it. Closing releases everything the record owns.
 */
#include "net/tl_socket.h"

#include <cstdint>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/progparam.h"
#include "containers/hash_table.h"
#include "low/low_log.h"
#include "memory/mem_thin.h"
#include "net/tl_net_addr.h"
#include "net/tl_secure_socket.h"
#include "net/tl_socket_addr.h"
#include "platform/plat_net_addr.h"

static constexpr const char *AS_MODULE = "tl_socket";

// Guards the record before its fields are used. The two magic numbers sit at its ends, so a stray
// write, a wrong pointer or a record already marked dead by tl_socket_close is likely to show up
// here.
void tl_socket_check(const tl_socket_t *socket) {
    TL_ASSERT(socket != nullptr, "Socket object is NULL");
    // Repeats the asserted condition so that a NULL is not dereferenced should TL_ASSERT return.
    if (socket == nullptr)
        return;
    TL_ASSERT(socket->magic1 == TL_SOCKET_MAGIC1, "Invalid socket magic number 1");
    TL_ASSERT(socket->magic2 == TL_SOCKET_MAGIC2, "Invalid socket magic number 2");
}

namespace {

// Closes a handle that never became a socket record.
void close_handle(plat_socket_handle_t handle) {
    // Closing can overwrite the system's socket error, so the value from before the close is put
    // back for a caller that still wants to read it.
    int saved = os_error_get_socket();
    plat_socket_close(handle);
    os_error_set_socket(saved);
}

// Applies the option bits of `flags` that are among `allowed`, ignoring failures.
void apply_flags(plat_socket_handle_t handle, int32_t flags, int32_t allowed) {
    // Each caller passes the bits that make sense at its stage, and other requested bits are
    // dropped silently. Connect, for example, leaves out TL_SOCKET_NONBLOCKING here and handles it
    // after the connection is up.
    int32_t wanted = flags & allowed;
    if (wanted & TL_SOCKET_NODELAY)
        plat_socket_set_option(handle, PLAT_SOCKET_OPTION_NODELAY, 1, nullptr);
    if (wanted & TL_SOCKET_REUSE_ADDRESS)
        plat_socket_set_option(handle, PLAT_SOCKET_OPTION_REUSE_ADDRESS, 1, nullptr);
    if (wanted & TL_SOCKET_KEEPALIVE) {
        // Probing is switched on before its timing is set; both are best effort, like the other
        // options here.
        plat_socket_set_option(handle, PLAT_SOCKET_OPTION_KEEPALIVE, 1, nullptr);
        plat_socket_set_keepalive_timing(handle, TL_SOCKET_KEEPALIVE_IDLE_S, TL_SOCKET_KEEPALIVE_INTERVAL_S,
                                         TL_SOCKET_KEEPALIVE_PROBES);
    }
    if (wanted & TL_SOCKET_SEND_BUFFER)
        plat_socket_set_option(handle, PLAT_SOCKET_OPTION_SEND_BUFFER, TL_SOCKET_SEND_BUFFER_SIZE, nullptr);
    if (wanted & TL_SOCKET_RECEIVE_BUFFER)
        plat_socket_set_option(handle, PLAT_SOCKET_OPTION_RECEIVE_BUFFER, TL_SOCKET_RECEIVE_BUFFER_SIZE, nullptr);
    if (wanted & TL_SOCKET_NONBLOCKING)
        plat_socket_set_nonblocking(handle);
    // Failures above are ignored on purpose, so the error they may have left must not be mistaken
    // for that of a later call.
    os_error_clear_socket();
}

// Any family other than IPv6 is treated as IPv4.
int32_t plat_family_of(const tl_socket_addr_t *list) {
    return tl_socket_addr_get_family(list) == TL_NET_FAMILY_IPV6 ? PLAT_NET_FAMILY_IPV6 : PLAT_NET_FAMILY_IPV4;
}

// Takes over the handle and both address lists, which tl_socket_close later releases. Either list
// may be NULL, as a listener has no peer. The flags are only recorded; applying them to the handle
// is the caller's work.
tl_socket_t *make_socket(plat_socket_handle_t handle, tl_socket_addr_t *peer, tl_socket_addr_t *local,
                         int32_t flags) {
    auto *socket = static_cast<tl_socket_t *>(mem_alloc(sizeof(tl_socket_t)));
    socket->magic1 = TL_SOCKET_MAGIC1;
    socket->handle = handle;
    socket->tls = nullptr;
    socket->peer = peer;
    socket->local = local;
    socket->flags = flags;
    socket->tls_error = nullptr;
    socket->magic2 = TL_SOCKET_MAGIC2;
    return socket;
}

// The system's local address of a connected socket as a socket address list.
errstack_t *local_address_of(plat_socket_handle_t handle, const char *message, tl_socket_addr_t **out) {
    // The buffer has room for the largest platform address; length goes in as that capacity and
    // comes back as the size actually used.
    uint8_t address[PLAT_NET_ADDR_MAX];
    uint32_t length = sizeof address;
    os_error_clear_socket();
    if (plat_socket_local_address(handle, address, &length) != 0)
        return es_create_socket(message, os_error_text(os_error_get_socket()));
    return tl_socket_addr_create(address, length, out);
}

}  // namespace

// Tries the resolved addresses in turn until one connects. If all fail, the caller gets the first
// attempt's error; if a later one succeeds, that error is destroyed. On success the list becomes
// the record's peer address, still positioned at the entry that connected.
errstack_t *tl_socket_connect(const char *host, uint64_t port, uint64_t timeout_ms, int32_t flags,
                              const hash_table_t *options, tl_socket_t **out) {
    TL_ASSERT(out != nullptr, "NULL socket argument.");
    *out = nullptr;
    tl_socket_addr_t *list = nullptr;
    if (errstack_t *error = tl_socket_addr_create_active(host, port, &list))
        return error;
    errstack_t *kept = nullptr;  // the first attempt's error
    plat_socket_handle_t handle = PLAT_SOCKET_INVALID;
    for (;;) {
        os_error_clear_socket();
        // Created anew for each address, since family, type and protocol can differ between
        // entries, for instance an IPv6 entry followed by an IPv4 one.
        handle = plat_socket_create(plat_family_of(list), tl_socket_addr_get_type(list),
                                    tl_socket_addr_get_protocol(list));
        if (handle == PLAT_SOCKET_INVALID) {
            kept = es_keep_first(kept, es_create_socket("Error creating client socket: %s.",
                                                        os_error_text(os_error_get_socket())));
        } else {
            apply_flags(handle, flags, TL_SOCKET_NODELAY | TL_SOCKET_KEEPALIVE | TL_SOCKET_SEND_BUFFER |
                                           TL_SOCKET_RECEIVE_BUFFER);
            // Unlike the flags, these options are strict: each is set through
            // tl_socket_set_option, which reports failures. Keys and values point to 32-bit
            // integers, and a NULL value means a setting of 0. They are applied before connecting,
            // so they are in force during the attempt.
            if (options != nullptr) {
                uwide iterator = 0;
                if (hash_table_iterate_begin(options, &iterator)) {
                    void *value = nullptr;
                    while (void *entry = hash_table_iterate_next(options, &iterator, &value)) {
                        int32_t option = 0, setting = 0;
                        // Copied bytewise, so the table's key and value storage need not be
                        // aligned for an int32_t.
                        std::memcpy(&option, entry, sizeof option);
                        if (value != nullptr)
                            std::memcpy(&setting, value, sizeof setting);
                        // A refused option ends the whole call rather than moving on to the next
                        // address. Its error replaces the kept one, which has to be destroyed here
                        // along with the handle and the list.
                        if (errstack_t *error = tl_socket_set_option(handle, option, setting)) {
                            close_handle(handle);
                            tl_socket_addr_destroy(list);
                            if (kept != nullptr)
                                es_destroy(kept);
                            return error;
                        }
                    }
                }
            }
            os_error_clear_socket();
            // The timeout covers one attempt, not the whole call: with 5000 ms and three addresses
            // that never answer, the caller may wait about 15000 ms.
            if (plat_socket_connect_timeout(handle, tl_socket_addr_get_sockaddr(list), tl_socket_addr_get_length(list),
                                            timeout_ms) == 0)
                break;
            kept = es_keep_first(kept, es_create_socket("Error connecting socket: %s.",
                                                        os_error_text(os_error_get_socket())));
            close_handle(handle);
            handle = PLAT_SOCKET_INVALID;
        }
        // Advances the list in place. When it is exhausted, kept cannot be NULL, because every
        // pass that gets this far has recorded a failure.
        if (!tl_socket_addr_next(list)) {
            tl_socket_addr_destroy(list);
            return kept;
        }
    }
    if (kept != nullptr)
        es_destroy(kept);
    // Left until now so that the option does not affect the connect attempt above.
    if (flags & TL_SOCKET_NONBLOCKING)
        plat_socket_set_nonblocking(handle);
    tl_socket_addr_t *local = nullptr;
    errstack_t *error = nullptr;
    uint8_t address[PLAT_NET_ADDR_MAX];
    uint32_t length = sizeof address;
    os_error_clear_socket();
    // The local address is known only once the connection exists. A failure from here on gives up
    // the working connection instead of trying another address.
    if (plat_socket_local_address(handle, address, &length) != 0) {
        error = es_create_socket("getsockname failed: %s", os_error_text(os_error_get_socket()));
    } else if ((error = tl_socket_addr_create(address, length, &local)) != nullptr) {
        es_push(error, "tl_socket_addr_create failed on already  connected socket.");
    }
    if (error != nullptr) {
        tl_socket_addr_destroy(list);
        close_handle(handle);
        return error;
    }
    *out = make_socket(handle, list, local, flags);
    return nullptr;
}

// Binds the first resolved address only; there is no fallback to later entries as in
// tl_socket_connect. The resolved list becomes the record's local address, and the peer stays
// NULL.
errstack_t *tl_socket_listen(const char *host, uint64_t port, uint32_t backlog, uint64_t timeout_ms, int32_t flags,
                             tl_socket_t **out) {
    (void)timeout_ms;
    TL_ASSERT(out != nullptr, "NULL socket argument.");
    *out = nullptr;
    // Checked before resolving, so 65536 is refused without a lookup. Port 0 passes.
    if (port > 65535)
        return es_create(-1, "Port (%llu) not in [0,65535]", static_cast<unsigned long long>(port));
    if (backlog == 0)
        return es_create(-1, "Queuelen == 0.");
    tl_socket_addr_t *list = nullptr;
    if (errstack_t *error = tl_socket_addr_create_passive(host, port, &list))
        return error;
    os_error_clear_socket();
    plat_socket_handle_t handle = plat_socket_create(plat_family_of(list),
                                                     tl_socket_addr_get_type(list), tl_socket_addr_get_protocol(list));
    errstack_t *error = nullptr;
    if (handle == PLAT_SOCKET_INVALID) {
        error = es_create_socket("Error creating server socket: %s.", os_error_text(os_error_get_socket()));
    } else {
        // Must come before the bind, because address reuse has an effect only if it is set by
        // then.
        apply_flags(handle, flags, TL_SOCKET_NODELAY | TL_SOCKET_REUSE_ADDRESS | TL_SOCKET_KEEPALIVE |
                                       TL_SOCKET_SEND_BUFFER | TL_SOCKET_RECEIVE_BUFFER);
        // Listening needs a bound socket, so the first failure skips the rest. The backlog is
        // clamped to fit the platform's int: 3000000000 becomes 2147483647 rather than a negative
        // number.
        if (plat_socket_bind(handle, tl_socket_addr_get_sockaddr(list), tl_socket_addr_get_length(list)) != 0)
            error = es_create_socket("Error binding socket: %s.", os_error_text(os_error_get_socket()));
        else if (plat_socket_listen(handle, backlog > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(backlog)) != 0)
            error = es_create_socket("Error listening on socket: %s.", os_error_text(os_error_get_socket()));
    }
    if (error != nullptr) {
        if (handle != PLAT_SOCKET_INVALID)
            close_handle(handle);
        tl_socket_addr_destroy(list);
        return error;
    }
    *out = make_socket(handle, nullptr, list, flags);
    return nullptr;
}

// Takes one connection from the listener and gives it a record of its own, with both addresses
// copied from the system. The new socket gets its options from the flags passed here, not from the
// listener's.
errstack_t *tl_socket_accept(tl_socket_t *listener, uint64_t timeout_ms, int32_t flags, tl_socket_t **out) {
    (void)timeout_ms;
    tl_socket_check(listener);
    TL_ASSERT(out != nullptr, "NULL socket argument.");
    *out = nullptr;
    uint8_t address[PLAT_NET_ADDR_MAX];
    uint32_t length = sizeof address;
    os_error_clear_socket();
    plat_socket_handle_t handle = plat_socket_accept(listener->handle, address, &length);
    if (handle == PLAT_SOCKET_INVALID)
        return es_create_socket("Error accepting socket connection: %s.", os_error_text(os_error_get_socket()));
    tl_socket_addr_t *peer = nullptr;
    if (errstack_t *error = tl_socket_addr_create(address, length, &peer)) {
        close_handle(handle);
        return error;
    }
    tl_socket_addr_t *local = nullptr;
    if (errstack_t *error = local_address_of(handle, "Error getting local socket address: %s.", &local)) {
        tl_socket_addr_destroy(peer);
        close_handle(handle);
        return error;
    }
    tl_socket_t *socket = make_socket(handle, peer, local, flags);
    tl_socket_apply_options(socket, flags);
    *out = socket;
    return nullptr;
}

plat_socket_handle_t tl_socket_get_os_handle(const tl_socket_t *socket) {
    tl_socket_check(socket);
    return socket->handle;
}

// The address returned still belongs to the socket and dies with it, so callers must not destroy
// it. The same holds for the peer address, which is NULL for a listener.
tl_socket_addr_t *tl_socket_get_local_address(const tl_socket_t *socket) {
    tl_socket_check(socket);
    return socket->local;
}

tl_socket_addr_t *tl_socket_get_peer_address(const tl_socket_t *socket) {
    tl_socket_check(socket);
    return socket->peer;
}

void tl_socket_apply_options(tl_socket_t *socket, int32_t flags) {
    tl_socket_check(socket);
    apply_flags(socket->handle, flags, TL_SOCKET_NODELAY | TL_SOCKET_KEEPALIVE | TL_SOCKET_SEND_BUFFER |
                                           TL_SOCKET_RECEIVE_BUFFER | TL_SOCKET_NONBLOCKING);
}

namespace {

// Keeps the latest TLS failure for the caller to explain a failed transfer.
void keep_tls_error(tl_socket_t *socket, errstack_t *error) {
    if (error == nullptr)
        return;
    if (socket->tls_error != nullptr)
        es_destroy(socket->tls_error);
    socket->tls_error = error;
}

}  // namespace

// Hands the error to the caller, who must destroy it. Clearing the field keeps tl_socket_close
// from freeing it a second time.
errstack_t *tl_socket_take_tls_error(tl_socket_t *socket) {
    tl_socket_check(socket);
    errstack_t *error = socket->tls_error;
    socket->tls_error = nullptr;
    return error;
}

// Over TLS the count is passed on unchanged, so callers can also see -2, meaning repeat the call,
// as well as 0 for an orderly close. On a plain socket every negative result becomes
// TL_SOCKET_FAILED.
int64_t tl_socket_recv(tl_socket_t *socket, void *buffer, uint64_t size) {
    tl_socket_check(socket);
    // The result is a signed 64-bit count, so a size of 2^63 or more could not be reported.
    TL_ASSERT(size < (1ull << 63), "Length is negative.");
    if (socket->tls != nullptr) {
        int64_t count = TL_SOCKET_FAILED;
        keep_tls_error(socket, tl_secure_socket_read(socket->tls, buffer, size, &count));
        return count;
    }
    os_error_clear_socket();
    int64_t count = plat_socket_recv(socket->handle, buffer, size);
    return count < 0 ? TL_SOCKET_FAILED : count;
}

int64_t tl_socket_send(tl_socket_t *socket, const void *data, uint64_t length) {
    tl_socket_check(socket);
    TL_ASSERT(length < (1ull << 63), "Length is negative.");
    if (socket->tls != nullptr) {
        int64_t count = TL_SOCKET_FAILED;
        keep_tls_error(socket, tl_secure_socket_write(socket->tls, data, length, &count));
        return count;
    }
    os_error_clear_socket();
    int64_t count = plat_socket_send(socket->handle, data, length);
    return count < 0 ? TL_SOCKET_FAILED : count;
}

int64_t tl_socket_send_pieces(tl_socket_t *socket, const plat_socket_piece_t *pieces, uint32_t count) {
    tl_socket_check(socket);
    TL_ASSERT(count <= PLAT_SOCKET_PIECES_MAX, "Too many pieces.");
    // TLS takes one buffer per write, so only the first non-empty piece is sent. With lengths 0,
    // 10 and 20 the call returns at most 10, and the caller must come back with the remainder. A
    // result of 0 here can mean that all the pieces were empty.
    if (socket->tls != nullptr || count == 1) {
        for (uint32_t i = 0; i < count; ++i)
            if (pieces[i].length != 0)
                return tl_socket_send(socket, pieces[i].data, pieces[i].length);
        return 0;
    }
    os_error_clear_socket();
    int64_t count_sent = plat_socket_send_pieces(socket->handle, pieces, count);
    return count_sent < 0 ? TL_SOCKET_FAILED : count_sent;
}

errstack_t *tl_socket_wait(tl_socket_t *socket, int direction, uint64_t microseconds, bool *available) {
    tl_socket_check(socket);
    TL_ASSERT(available != nullptr, "p_available cannot be NULL.");
    if (available == nullptr)
        return nullptr;
    *available = false;
    // An unknown direction is not an error; the caller just sees that nothing is available.
    if (direction != 0 && direction != 1)
        return nullptr;
    // Clamped because the platform call takes a signed limit, and a huge unsigned wait would
    // otherwise turn negative.
    int64_t limit = microseconds > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(microseconds);
    os_error_clear_socket();
    int result = plat_socket_wait(socket->handle, direction, limit);
    if (result < 0) {
        int error = os_error_get_socket();
        // The system text goes through "%s" so that a percent sign in it is not read as a format
        // directive.
        return es_create(os_error_to_code(error), "%s", os_error_text(error));
    }
    *available = result > 0;
    return nullptr;
}

errstack_t *tl_socket_wait_readable(tl_socket_t *socket, uint64_t microseconds, bool *available) {
    return tl_socket_wait(socket, 0, microseconds, available);
}

errstack_t *tl_socket_wait_writable(tl_socket_t *socket, uint64_t microseconds, bool *available) {
    return tl_socket_wait(socket, 1, microseconds, available);
}

errstack_t *tl_socket_secure_connect(tl_socket_t *socket, const tl_secure_socket_t *context) {
    tl_socket_check(socket);
    // A second handshake would overwrite the pointer to the existing state and leak it.
    TL_ASSERT(socket->tls == nullptr, "Socket is already secure.");
    return tl_secure_socket_connect(socket->handle, context, &socket->tls);
}

errstack_t *tl_socket_secure_accept(tl_socket_t *socket, const tl_secure_socket_t *context) {
    tl_socket_check(socket);
    TL_ASSERT(socket->tls == nullptr, "Socket is already secure.");
    return tl_secure_socket_accept(socket->handle, context, &socket->tls);
}

errstack_t *tl_socket_secure_shutdown(tl_socket_t *socket) {
    tl_socket_check(socket);
    if (socket->tls == nullptr)
        return nullptr;
    errstack_t *error = tl_secure_socket_close(socket->tls);
    // The close frees the state even when it returns an error, so the pointer is dropped in both
    // cases. The socket itself stays open.
    socket->tls = nullptr;
    return error;
}

bool tl_socket_is_secure(const tl_socket_t *socket) {
    tl_socket_check(socket);
    return socket->tls != nullptr;
}

bool tl_socket_shutdown(tl_socket_t *socket, int how) {
    tl_socket_check(socket);
    if (how != 0 && how != 1 && how != 2) {
        TL_FAIL("Unknown shutdown mode.");
        return false;
    }
    os_error_clear_socket();
    return plat_socket_shutdown(socket->handle, how) == 0;
}

// Frees the record and all it owns, without a TLS close exchange; call tl_socket_secure_shutdown
// first for an orderly end. A failing system close is only logged, and the record is freed
// regardless.
void tl_socket_close(tl_socket_t *socket) {
    tl_socket_check(socket);
    if (socket->tls != nullptr)
        tl_secure_socket_discard(socket->tls);
    if (socket->peer != nullptr)
        tl_socket_addr_destroy(socket->peer);
    if (socket->local != nullptr)
        tl_socket_addr_destroy(socket->local);
    if (socket->tls_error != nullptr)
        es_destroy(socket->tls_error);
    socket->tls_error = nullptr;
    os_error_clear_socket();
    if (plat_socket_close(socket->handle) != 0)
        low_log_printf(LOG_LEVEL_WARNING, progparam_event_source(), "Failed to close socket. %s",
                       os_error_text(os_error_get_socket()));
    // Dead marks and cleared fields make a later use through a stale pointer more likely to fail
    // in tl_socket_check while the memory has not been reused.
    socket->magic1 = TL_SOCKET_DEAD1;
    socket->handle = PLAT_SOCKET_INVALID;
    socket->tls = nullptr;
    socket->peer = nullptr;
    socket->local = nullptr;
    socket->magic2 = TL_SOCKET_DEAD2;
    mem_free(socket);
}

// Sets one option on a bare handle, then reads it back to confirm that the system took it. Working
// on the handle lets tl_socket_connect use it before a record exists.
errstack_t *tl_socket_set_option(plat_socket_handle_t handle, int32_t option, int32_t value) {
    if (option < PLAT_SOCKET_OPTION_NONE || option > PLAT_SOCKET_OPTION_RECEIVE_BUFFER) {
        TL_FAIL("Invalid socket option");
        return es_create(TL_ERROR_INVALID_ARGUMENT, "Invalid socket option");
    }
    if (option == PLAT_SOCKET_OPTION_NONE)
        return nullptr;
    int32_t system_option = 0;
    os_error_clear_socket();
    if (plat_socket_set_option(handle, option, value, &system_option) != 0)
        return es_create_socket("Failed to set socket option: %d", system_option);
    // Accepted without being read back.
    if (option == PLAT_SOCKET_OPTION_NONBLOCKING)
        return nullptr;
    int32_t read_back = 0;
    if (plat_socket_get_option(handle, option, &read_back) != 0)
        return es_create_socket("Failed to get socket option: %d", system_option);
    if (option == PLAT_SOCKET_OPTION_SEND_BUFFER || option == PLAT_SOCKET_OPTION_RECEIVE_BUFFER) {
        // The system doubles a buffer size for its own book-keeping.
        int64_t expected = static_cast<int64_t>(value) * 2;
        // A request for 65536 must read back as 131072. If the system limits the size to something
        // smaller, the call fails even though setting it reported success. The doubling is done in
        // 64 bits so that a large value cannot overflow.
        if (read_back != expected)
            return es_create(TL_ERROR_NETWORK, "Failed to verify buffer socket option: %d, expected %d, got %d",
                             system_option, static_cast<int>(expected), read_back);
        return nullptr;
    }
    // Compares truth only, since the system may report any non-zero number for an enabled option:
    // a value of 1 matches a read-back of 8.
    if ((read_back != 0) != (value != 0))
        return es_create(TL_ERROR_NETWORK, "Failed to verify boolean socket option: %d, expected %d, got %d",
                         system_option, value != 0 ? 1 : 0, read_back != 0 ? 1 : 0);
    return nullptr;
}
