/*
 * Carries buffered byte traffic over one network socket, plain or TLS, under deadlines and time
 * limits. Reads pass through a read buffer down to raw_read; writes pass through write_or_gather,
 * which sends at once or collects bytes while the output is held, and a read that may wait sends
 * the collected bytes first. Failures stay on the connection as one read error and one write
 * error, which the attached streams consult before moving data. The byte counters and the deadline
 * are accessed atomically because other threads touch them. TLS has to be started while the read
 * buffer is empty.
 */
#include "net/clientsv.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "files/i_stream.h"
#include "files/o_stream.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "net/tl_net_addr.h"
#include "net/tl_secure_socket.h"
#include "net/tl_socket.h"
#include "net/tl_socket_addr.h"
#include "net/tl_socket_poll.h"
#include "platform/plat_socket.h"
#include "text/rope.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "clientsv";

// Tells a live connection from a half-built or destroyed one: make() writes magic2 last, and
// cs_destroy() clears magic1 before it frees the members and magic2 just before it frees the
// object. The explicit null test after the assertion keeps the magic checks from reading through a
// null pointer should TL_ASSERT return.
void cs_check(const cs_t *connection) {
    TL_ASSERT(connection != nullptr, "NULL cs object");
    if (connection == nullptr)
        return;
    TL_ASSERT(connection->magic1 == CS_MAGIC1, "Invalid cs magic number 1");
    TL_ASSERT(connection->magic2 == CS_MAGIC2, "Invalid cs magic number 2");
}

namespace {

// The byte counters are added to on the connection's own thread and read by observers
// on others (a status transaction reports every connection's traffic).
void count_bytes(uint64_t &counter, uint64_t n) {
    // Relaxed order is enough: the counter is a plain total, and no reader draws conclusions from
    // it about other memory.
    std::atomic_ref<uint64_t>(counter).fetch_add(n, std::memory_order_relaxed);
}
uint64_t counted(const uint64_t &counter) {
    // The cast is there because atomic_ref is bound to a non-const object here; the function does
    // nothing but load, so the counter is not changed through it.
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(counter)).load(std::memory_order_relaxed);
}

// The arguments are evaluated only when the connection has a log, so they must not carry side
// effects the caller depends on. The do/while wrapper makes a use a single statement that fits
// under an if without braces.
#define CS_LOG(connection, level, ...)                                                  \
    do {                                                                                \
        if ((connection)->log != nullptr)                                               \
            log_printf((connection)->log, (level), __FILE__, "", __LINE__, __VA_ARGS__); \
    } while (0)

// A failed send or receive that only asks to be repeated (non-blocking socket,
// interrupted call).
bool is_try_again(int error) {
    // The codes for "try again" and "would block" are one number on some platforms and two on
    // others, so both are compared.
    return error == static_cast<int>(std::errc::resource_unavailable_try_again) ||
           error == static_cast<int>(std::errc::operation_would_block) ||
           error == static_cast<int>(std::errc::interrupted);
}

// Keeps the first failure of a kind: `error` becomes the record unless one is held.
void record(errstack_t **slot, errstack_t *error) {
    // Takes over `error` in either case: it is stored or destroyed here, so a caller must not
    // touch it afterwards. The first failure is kept because later ones are often just its
    // consequences.
    if (*slot == nullptr) {
        *slot = error;
        return;
    }
    es_destroy(error);
}

// Builds two entries, the reason first and then the peer it concerns. The reason goes in through
// "%s", so a percent sign inside a system or TLS text is not taken for a format. Building the peer
// text runs cs_check, so failures can be recorded only while both magic numbers are intact.
void record_read_failure(cs_t *connection, const char *reason) {
    rope_t *peer = cs_get_peer_text(connection);
    errstack_t *error = es_create(TL_ERROR_NETWORK, "%s", reason);
    es_push(error, "Error reading network socket: %s.", rope_get_string(peer));
    rope_destroy(peer);
    record(&connection->read_error, error);
}

void record_write_failure(cs_t *connection, const char *reason) {
    rope_t *peer = cs_get_peer_text(connection);
    errstack_t *error = es_create(TL_ERROR_NETWORK, "%s", reason);
    es_push(error, "Error writing data to network socket: %s.", rope_get_string(peer));
    rope_destroy(peer);
    record(&connection->write_error, error);
}

// A failed readiness wait: its own entries, then the connection's.
void record_wait_failure(cs_t *connection, errstack_t **slot, errstack_t *error, const char *format) {
    rope_t *peer = cs_get_peer_text(connection);
    // A full stack gets no further entry, but its code is still set below, so callers see a
    // network error either way.
    if (error->count < ES_MAX_ENTRIES)
        es_push(error, format, rope_get_string(peer));
    es_set_code(error, TL_ERROR_NETWORK);
    rope_destroy(peer);
    record(slot, error);
}

// "connection terminated" pushed onto an earlier error of the same kind when there is
// one (room permitting), else recorded as a new error.
void record_terminated(errstack_t **slot, const char *format) {
    if (*slot != nullptr) {
        // A caller that goes on reading or writing after the deadline comes back here on each
        // attempt and adds another entry, so the stack's limit has to be tested every time.
        if ((*slot)->count < ES_MAX_ENTRIES)
            es_push(*slot, format, "connection terminated");
        return;
    }
    *slot = es_create(TL_ERROR_NETWORK, format, "connection terminated");
}

// Now + `seconds`, or 0 (no deadline) when the clock cannot be read.
datetime_t seconds_from_now(int32_t seconds) {
    datetime_t now = datetime_now();
    return now == DATETIME_NONE ? 0 : datetime_add(now, 0, 0, 0, seconds);
}

// The termination deadline rule: arms the deadline 30 s ahead once a termination is
// requested; true when a deadline is set and has passed.
// The deadline is the one field another thread may change while the connection is in
// use (a server hurries its clients when it stops), so it is read and written whole.
std::atomic_ref<datetime_t> deadline_of(cs_t *connection) { return std::atomic_ref<datetime_t>(connection->deadline); }

// Also does the arming, so it has to be called regularly during a transfer: without a deadline, a
// requested termination begins its grace period at the first call that notices it. A deadline set
// earlier by cs_set_deadline is not replaced.
bool deadline_passed(cs_t *connection) {
    // Zero stands for "no deadline" throughout.
    datetime_t deadline = deadline_of(connection).load(std::memory_order_relaxed);
    if (deadline == 0 && (ms_is_soft_terminating() || ms_is_hard_terminating())) {
        datetime_t armed = seconds_from_now(CS_TERMINATION_GRACE_S);
        // A deadline set meanwhile by another thread is kept.
        if (deadline_of(connection).compare_exchange_strong(deadline, armed, std::memory_order_relaxed))
            deadline = armed;
    }
    // Still zero when nothing asks for an end, or when the clock could not be read while arming;
    // in the second case the next call tries to arm again. When the exchange above fails, it loads
    // the other thread's value into `deadline`, so the test below uses that one.
    if (deadline == 0)
        return false;
    datetime_t now = datetime_now();
    // An unreadable clock counts as "not passed", so a clock failure alone does not break a
    // connection.
    return now != DATETIME_NONE && now > deadline;
}

// The longest wait of one slice before the deadline is checked again: the full slice,
// or a short one once a deadline is set or a termination is requested, so that a
// deadline another thread set meanwhile (a server stopping hurries its clients) ends a
// blocked read or write within a short slice of passing, not a full slice later.
uint64_t wait_slice_us(cs_t *connection) {
    // A termination shortens the slice even before deadline_passed has armed a deadline, so the
    // first wait after the request is a short one too.
    if (deadline_of(connection).load(std::memory_order_relaxed) != 0 || ms_is_soft_terminating() ||
        ms_is_hard_terminating())
        return CS_DEADLINE_SLICE_US;
    return CS_WAIT_SLICE_US;
}

bool read_deadline_passed(cs_t *connection) {
    if (!deadline_passed(connection))
        return false;
    record_terminated(&connection->read_error, "Error reading network socket: %s.");
    return true;
}

bool write_deadline_passed(cs_t *connection) {
    if (!deadline_passed(connection))
        return false;
    record_terminated(&connection->write_error, "Error writing data to network socket: %s.");
    return true;
}

// Why a transfer failed: TLS's own reason when it had one (a refused certificate, a
// broken record), else the system's error text.
std::string failure_text(cs_t *connection, int system_error) {
    // The TLS error is handed over by the call and destroyed here once its text is copied. Asking
    // for it first matters because a TLS failure need not leave a meaningful system error code.
    errstack_t *tls = tl_socket_take_tls_error(connection->socket);
    if (tls == nullptr)
        return os_error_text(system_error);
    std::string text = es_text(tls, ES_STYLE_ONE_LINE);
    es_destroy(tls);
    return text;
}

bool send_held_before_wait(cs_t *connection);

// One receive of at most `size` bytes, waiting in slices until the socket is
// readable: the count, 0 when the peer closed, -1 on failure (recorded).
int64_t raw_read(cs_t *connection, void *buffer, uint64_t size) {
    if (!send_held_before_wait(connection))
        return -1;
    uint32_t not_ready = 0;
    uint32_t loops = 0;
    const uint64_t limit_us = connection->read_timeout_ms * 1000;
    // The clock is read only when a limit is set; `started_us` has no use otherwise.
    const uint64_t started_us = limit_us != 0 ? datetime_clock_us() : 0;
    for (;;) {
        ++loops;
        uint64_t slice_us = wait_slice_us(connection);
        if (limit_us != 0) {
            const uint64_t waited_us = datetime_clock_us() - started_us;
            if (waited_us >= limit_us) {
                char reason[80];
                std::snprintf(reason, sizeof reason, "Read time limit of %llu milliseconds exceeded.",
                              static_cast<unsigned long long>(connection->read_timeout_ms));
                record_read_failure(connection, reason);
                // Lets cs_read_timed_out tell this failure from the others, which share the same
                // error code.
                connection->read_timed_out = true;
                return -1;
            }
            // Trims the last slice to what is left of the limit. With a limit of 5000 ms and 4900
            // ms already waited, the wait is at most 100000 us even if the slice is longer.
            slice_us = std::min(slice_us, limit_us - waited_us);
        }
        // The first round tries the receive at once: a stream's next bytes are usually
        // there already, and a wait before it would cost a poll for nothing. The socket
        // does not block; a receive with nothing there yet is tried again after a wait.
        // Right after a send the peer's answer takes a round trip: the wait comes
        // first, sparing a receive that finds nothing (one call per request). Not for
        // TLS, whose layer may hold decrypted bytes that no wait would announce.
        const bool after_send = connection->awaiting_answer.load(std::memory_order_relaxed);
        // From the second round on this is false, so a receive that found nothing is followed by a
        // real wait and the loop does not spin. It is also false when the socket may block
        // (transfer_first is unset), since a blocking receive would sit past the slices and never
        // look at the deadline.
        bool available = loops == 1 && connection->transfer_first &&
                         !(after_send && !tl_socket_is_secure(connection->socket));
        if (!available) {
            if (errstack_t *error = tl_socket_wait_readable(connection->socket, slice_us, &available)) {
                record_wait_failure(connection, &connection->read_error, error,
                                    "Error reading network socket: %s.");
                return -1;
            }
        }
        // Tested after the wait and before the receive, so a passed deadline ends the read even if
        // data has just become ready.
        if (read_deadline_passed(connection))
            return -1;
        if (!available) {
            ++not_ready;
            continue;
        }
        int64_t count = tl_socket_recv(connection->socket, buffer, size);
        // Fetched right after the receive, before logging or any other call can overwrite the
        // socket's error code.
        int error = os_error_get_socket();
        CS_LOG(connection, LOG_LEVEL_DEBUG_3,
               "[raw_read()] Attempted to read %lli bytes, actually read %lli bytes after %u times not ready. "
               "Looped %u times.",
               static_cast<long long>(size), static_cast<long long>(count), not_ready, loops);
        // Neither case is a failure. The next round waits for readiness first, because `loops` is
        // then above 1.
        if (count == TL_SOCKET_REPEAT || (count == TL_SOCKET_FAILED && is_try_again(error))) {
            ++not_ready;
            continue;
        }
        if (count > 0) {
            // The answer has begun to arrive, so later receives may again be tried without a wait.
            connection->awaiting_answer.store(false, std::memory_order_relaxed);
            count_bytes(connection->bytes_read, static_cast<uint64_t>(count));
            // The bytes are counted before the test, and the total since the connection began is
            // what counts. With a limit of 1000, a total of 1000 passes and 1001 fails; the
            // receive that crosses the limit is reported as -1 and its bytes are not handed on.
            if (connection->read_limit != 0 && counted(connection->bytes_read) > connection->read_limit) {
                char reason[80];
                std::snprintf(reason, sizeof reason, "Peer sent more than the %llu bytes allowed.",
                              static_cast<unsigned long long>(connection->read_limit));
                record_read_failure(connection, reason);
                return -1;
            }
            return count;
        }
        if (count == 0) {
            // A close by the peer is recorded as a read error as well, although it returns 0 and
            // not -1. The input stream therefore stays at its end after it.
            record_read_failure(connection, "Socket has been closed at remote.");
            return 0;
        }
        record_read_failure(connection, failure_text(connection, error).c_str());
        return -1;
    }
}

// Bytes waiting in the read buffer.
uint64_t held(const cs_t *connection) {
    // Keeps the subtraction from wrapping: an offset beyond `buffered` would turn into a huge
    // count.
    TL_ASSERT(connection->offset <= connection->buffered, "Offset exceeds length.");
    return connection->buffered - connection->offset;
}

// Copies up to `n` buffered bytes; the count.
uint64_t take_buffered(cs_t *connection, uint8_t *buffer, uint64_t n) {
    uint64_t count = std::min(held(connection), n);
    TL_ASSERT(count <= n, "Returned too much.");
    if (count > 0) {
        std::memcpy(buffer, connection->buffer + connection->offset, count);
        connection->offset += count;
        // Rewinds as soon as the buffer is drained. With 100 bytes buffered and offset 60, a
        // request for 30 moves the offset to 90; the next request for 30 gets the last 10 and sets
        // both fields to 0.
        if (connection->offset == connection->buffered)
            connection->offset = connection->buffered = 0;
    }
    return count;
}

// Fills `buffer` with up to `n` bytes: from the read buffer when it holds any, else
// straight from the socket for 64 KiB or more, else through one refill of the read
// buffer. The count, 0 when the peer closed, -1 on failure.
int64_t buffered_read(cs_t *connection, uint8_t *buffer, uint64_t n) {
    if (held(connection) > 0)
        return static_cast<int64_t>(take_buffered(connection, buffer, n));
    // A request at least as large as the buffer is received straight into the caller's memory,
    // which saves a copy. It is reached only with an empty read buffer, so no older bytes are
    // overtaken.
    if (n >= connection->capacity)
        return raw_read(connection, buffer, n);
    int64_t count = raw_read(connection, connection->buffer, connection->capacity);
    // On a close or a failure `buffered` and `offset` stay equal, so the buffer still counts as
    // empty.
    if (count <= 0)
        return count;
    connection->offset = 0;
    connection->buffered = static_cast<uint64_t>(count);
    return static_cast<int64_t>(take_buffered(connection, buffer, n));
}

// Writes the pieces' bytes in order, the ones left in one gathered send each round.
bool raw_write(cs_t *connection, const plat_socket_piece_t *given, uint32_t count_given) {
    TL_ASSERT(count_given <= PLAT_SOCKET_PIECES_MAX, "Too many pieces.");
    // A local copy, because partial sends move the data pointers and shrink the lengths; the
    // caller's array stays as it was.
    plat_socket_piece_t pieces[PLAT_SOCKET_PIECES_MAX];
    uint32_t kept = 0;
    uint64_t n = 0;
    for (uint32_t i = 0; i < count_given; ++i) {
        // Empty pieces are dropped so that `first + 1 == kept` truly means one piece with data is
        // left.
        if (given[i].length != 0)
            pieces[kept++] = given[i];
        n += given[i].length;
    }
    uint32_t first = 0;  // the first piece not yet sent whole
    uint64_t stall_ms = 0;
    uint64_t remaining = n;
    uint32_t not_ready = 0;
    uint32_t loops = 0;
    while (remaining > 0) {
        ++loops;
        uint64_t started = datetime_clock_ms();
        // Wait no longer than the stall limit allows, so a stalled write fails on time.
        uint64_t budget_ms = connection->timeout_ms > stall_ms ? connection->timeout_ms - stall_ms + 1 : 1;
        // The extra millisecond in the budget lets the stall reach a value above the limit, which
        // is what the check below asks for. With a timeout of 30000 ms and 29990 ms stalled, the
        // budget is 11 ms, so the wait is at most 11000 us.
        uint64_t wait_us = std::min<uint64_t>(wait_slice_us(connection), budget_ms * 1000);
        // The first round sends at once (room is the rule); only a send that found no
        // room waits for the socket to become writable.
        bool available = loops == 1 && connection->transfer_first;
        if (!available) {
            if (errstack_t *error = tl_socket_wait_writable(connection->socket, wait_us, &available)) {
                record_wait_failure(connection, &connection->write_error, error,
                                    "Error writing data to network socket: %s.");
                return false;
            }
        }
        bool progressed = false;
        if (available) {
            uint64_t piece = remaining;
            int64_t count = 0;
            if (first + 1 == kept) {
                // One send is capped at 2147483647 bytes. A piece of 3000000000 bytes thus needs
                // at least two rounds, the second starting where the first stopped.
                piece = std::min<uint64_t>(pieces[first].length, INT32_MAX);
                count = tl_socket_send(connection->socket, pieces[first].data, piece);
            } else {
                count = tl_socket_send_pieces(connection->socket, pieces + first, kept - first);
            }
            // Saved before the log call, which could change the socket's error code.
            int error = os_error_get_socket();
            CS_LOG(connection, LOG_LEVEL_DEBUG_3,
                   "[raw_write()] Attempted to write %lli bytes, actually wrote %lli bytes after %u times not ready. "
                   "Looped %u times.",
                   static_cast<long long>(piece), static_cast<long long>(count), not_ready, loops);
            if (count == TL_SOCKET_FAILED && !is_try_again(error)) {
                record_write_failure(connection, failure_text(connection, error).c_str());
                return false;
            }
            if (count > 0) {
                // Makes the next raw_read on a plain socket wait before its first receive.
                connection->awaiting_answer.store(true, std::memory_order_relaxed);
                remaining -= static_cast<uint64_t>(count);
                // Spreads the sent count over the pieces. With pieces of 10 and 20 bytes and 15
                // sent, the first is used up and `first` moves on; the second then starts 5 bytes
                // further with 15 left.
                for (auto left = static_cast<uint64_t>(count); left != 0;) {
                    const uint64_t step = std::min<uint64_t>(left, pieces[first].length);
                    pieces[first].data = static_cast<const uint8_t *>(pieces[first].data) + step;
                    pieces[first].length -= step;
                    left -= step;
                    if (pieces[first].length == 0)
                        ++first;
                }
                // Progress resets the stall, so timeout_ms limits the time without any byte
                // accepted, not the length of the whole write. A slow but moving transfer may take
                // far longer.
                stall_ms = 0;
                progressed = true;
            }
        }
        // Comes after the send attempt, so a non-blocking socket gets one try even when the
        // deadline had passed before the call.
        if (write_deadline_passed(connection))
            return false;
        if (!progressed) {
            ++not_ready;
            // Adds the full time of the round, wait included. A first try that finds no room costs
            // next to nothing; the waits that follow make up the stall.
            stall_ms += datetime_clock_ms() - started;
            if (stall_ms > connection->timeout_ms) {
                CS_LOG(connection, LOG_LEVEL_DEBUG, "[raw_write()] timeout after %llu milliseconds.",
                       static_cast<unsigned long long>(stall_ms));
                rope_t *peer = cs_get_peer_text(connection);
                record(&connection->write_error,
                       es_create(TL_ERROR_NETWORK, "Timeout after %llu(ms) writing %llu bytes to network socket: %s.",
                                 static_cast<unsigned long long>(stall_ms),
                                 static_cast<unsigned long long>(remaining), rope_get_string(peer)));
                rope_destroy(peer);
                return false;
            }
        }
    }
    // Added once for the whole write, so a write that fails part way leaves the counter unchanged.
    count_bytes(connection->bytes_written, n);
    return true;
}

// The bytes gathered while held, in one send.
bool send_held(cs_t *connection) {
    if (connection->held_length == 0)
        return true;
    const plat_socket_piece_t piece{connection->held_output, static_cast<size_t>(connection->held_length)};
    // Cleared before the send, so bytes whose send failed are not sent a second time by a later
    // write, read or cs_destroy. The block itself stays allocated for the next hold, and `piece`
    // has already taken its length.
    connection->held_length = 0;
    return raw_write(connection, &piece, 1);
}

// A read about to wait for the peer sends what is held first: the peer may be waiting
// for it. A failed send fails the read.
bool send_held_before_wait(cs_t *connection) {
    if (send_held(connection))
        return true;
    // The write error was recorded by raw_write; this adds a read error too, so a caller that only
    // reads learns why its read failed.
    record_read_failure(connection, "The output held for this connection could not be sent.");
    return false;
}

// Writes the pieces, or gathers them while the output is held. Bytes a released hold
// carried over lead the pieces in the same send.
bool write_or_gather(cs_t *connection, const plat_socket_piece_t *pieces, uint32_t count) {
    // Joining needs one spare slot for the carried bytes, hence `count` must be below the maximum.
    // With a full array the carried bytes go out in a send of their own below, still ahead of the
    // pieces.
    if (connection->hold_depth == 0 && connection->held_length != 0 && count < PLAT_SOCKET_PIECES_MAX) {
        plat_socket_piece_t joined[PLAT_SOCKET_PIECES_MAX];
        joined[0] = plat_socket_piece_t{connection->held_output, static_cast<size_t>(connection->held_length)};
        std::copy(pieces, pieces + count, joined + 1);
        connection->held_length = 0;
        return raw_write(connection, joined, count + 1);
    }
    if (connection->hold_depth == 0)
        return send_held(connection) && raw_write(connection, pieces, count);
    uint64_t n = 0;
    for (uint32_t i = 0; i < count; ++i)
        n += pieces[i].length;
    // Keeps the gathered block within the limit and the bytes in order: what is held goes out
    // first. Pieces that reach the limit by themselves are then sent directly; smaller ones are
    // gathered into the emptied block.
    if (connection->held_length + n > CS_HELD_OUTPUT_LIMIT) {
        if (!send_held(connection))
            return false;
        if (n >= CS_HELD_OUTPUT_LIMIT)
            return raw_write(connection, pieces, count);
    }
    if (connection->held_length + n > connection->held_capacity) {
        // Grows to exactly what is needed, with a floor of 4096. A first write of 100 bytes
        // allocates 4096; with 4000 held, another 200 bring the block to 4200.
        const uint64_t capacity = std::max<uint64_t>(connection->held_length + n, 4096);
        void *block = connection->held_output;
        mem_realloc(&block, capacity);
        connection->held_output = static_cast<uint8_t *>(block);
        connection->held_capacity = capacity;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // An empty piece may have a null pointer, which must not reach memcpy.
        if (pieces[i].length == 0)
            continue;
        std::memcpy(connection->held_output + connection->held_length, pieces[i].data, pieces[i].length);
        connection->held_length += pieces[i].length;
    }
    return true;
}

// Used by the stream callbacks only. A failure in one direction stops both streams, while direct
// calls to cs_read and cs_write do not look at it.
bool has_error(const cs_t *connection) {
    return connection->read_error != nullptr || connection->write_error != nullptr;
}

// Source of the input stream: one byte per character request.
int input_source(void *context, char action, uwide, uwide) {
    auto *connection = static_cast<cs_t *>(context);
    switch (action) {
    case 'C': {
        // Once an error is recorded the stream is at its end, even if bytes remain in the read
        // buffer. The end looks the same for a close and a failure, so a caller has to ask
        // cs_get_read_error which it was.
        if (has_error(connection))
            return IS_END;
        uint8_t byte = 0;
        // Asking for a single byte is cheap because buffered_read refills the whole buffer and
        // serves the following requests from memory.
        return cs_read(connection, &byte, 1) == 1 ? byte : IS_END;
    }
    case 'z':
        return 0;
    case 'Y':
        TL_FAIL("Attempt to send message to netstream.");
        return 0;
    default:
        TL_FAIL("Bad action.");
        return 0;
    }
}

void output_write(void *context, const void *data, uint64_t length) {
    auto *connection = static_cast<cs_t *>(context);
    TL_ASSERT(data != nullptr, "Attempt to write output stream with NULL data.");
    // Output is dropped without notice once the connection has an error. The result of the
    // cs_write below is ignored too, so whoever prints to this stream has to check
    // cs_get_write_error at the end.
    if (data == nullptr || length == 0 || has_error(connection))
        return;
    (void)cs_write(connection, data, static_cast<int64_t>(length));
}

// Has nothing to do because output_write keeps no bytes of its own. Flushing the stream does not
// send output that is being held.
void output_flush(void *) {}

// Numeric address and port of one end of a socket.
errstack_t *address_of(const tl_socket_addr_t *list, tl_net_addr_t **address, uint16_t *port) {
    rope_t *host = rope_create(nullptr);
    errstack_t *error = tl_socket_addr_get_host(list, host);
    if (error == nullptr)
        error = tl_net_addr_resolve(rope_get_string(host), TL_NET_FAMILY_ANY, false, address);
    rope_destroy(host);
    if (error == nullptr)
        error = tl_socket_addr_get_port(list, port);
    if (error != nullptr && *address != nullptr) {
        tl_net_addr_destroy(*address);
        *address = nullptr;
    }
    return error;
}

// Takes ownership of the socket and both addresses; cs_destroy releases them. `log` stays the
// caller's, and the connection logs through a child it creates and destroys itself.
cs_t *make(tl_socket_t *socket, tl_net_addr_t *local, uint16_t local_port, tl_net_addr_t *peer, uint16_t peer_port,
           uint64_t timeout_ms, log_t *log) {
    auto *connection = static_cast<cs_t *>(mem_alloc(sizeof(cs_t)));
    connection->magic1 = CS_MAGIC1;
    connection->id = 0;
    connection->socket = socket;
    connection->local_address = local;
    connection->local_port = local_port;
    connection->peer_address = peer;
    connection->peer_port = peer_port;
    connection->input = i_stream_create();
    // The callbacks get the connection itself as their context, so the streams must not be used
    // after cs_destroy.
    is_att(connection->input, connection, input_source, UWIDE_MAX);
    connection->output = o_stream_create();
    os_att(connection->output, connection, output_write, output_flush);
    connection->read_error = nullptr;
    connection->write_error = nullptr;
    connection->timeout_ms = timeout_ms;
    connection->deadline = 0;
    connection->read_limit = 0;
    connection->read_timeout_ms = 0;
    connection->read_timed_out = false;
    connection->buffer = static_cast<uint8_t *>(mem_alloc(CS_READ_BUFFER_SIZE));
    connection->buffered = 0;
    connection->offset = 0;
    connection->capacity = CS_READ_BUFFER_SIZE;
    connection->bytes_read = 0;
    connection->bytes_written = 0;
    connection->log = log != nullptr ? log_create_child(log, "{CS}") : nullptr;
    connection->hold_depth = 0;
    connection->held_output = nullptr;
    connection->held_length = 0;
    connection->held_capacity = 0;
    // Sending or receiving before any wait is allowed only on a socket that cannot block. Read
    // once here, so changing the socket's mode later would leave this field out of date.
    connection->transfer_first = plat_socket_is_nonblocking(tl_socket_get_os_handle(socket));
    // The object comes from mem_alloc and not from new, so placement new is needed to start the
    // life of the atomic member.
    new (&connection->awaiting_answer) std::atomic<bool>(false);
    connection->magic2 = CS_MAGIC2;
    return connection;
}

}  // namespace

errstack_t *cs_connect(const char *host, uint16_t port, uint64_t timeout_ms, log_t *log, const hash_table_t *options,
                       cs_t **out) {
    TL_ASSERT(out != nullptr && host != nullptr, "NULL argument.");
    *out = nullptr;
    tl_socket_t *socket = nullptr;
    if (errstack_t *error = tl_socket_connect(host, port, timeout_ms,
                                              TL_SOCKET_NODELAY | TL_SOCKET_KEEPALIVE | TL_SOCKET_NONBLOCKING,
                                              options, &socket))
        return error;
    TL_ASSERT(socket != nullptr, "No error, but NULL socket!");
    tl_net_addr_t *local = nullptr;
    tl_net_addr_t *peer = nullptr;
    uint16_t local_port = 0;
    // The local end is asked of the socket, while the peer address is resolved again from `host`
    // and the peer port is the one the caller passed.
    errstack_t *error = address_of(tl_socket_get_local_address(socket), &local, &local_port);
    if (error == nullptr)
        error = tl_net_addr_resolve(host, TL_NET_FAMILY_ANY, true, &peer);
    // No connection owns these parts yet, so they are released here before the error goes back to
    // the caller.
    if (error != nullptr) {
        tl_net_addr_destroy(local);
        tl_net_addr_destroy(peer);
        tl_socket_close(socket);
        return error;
    }
    *out = make(socket, local, local_port, peer, port, timeout_ms, log);
    return nullptr;
}

// Takes over `socket` in both outcomes: on success the connection owns it, and on failure it is
// closed here, so the caller must not close it again.
errstack_t *cs_create(tl_socket_t *socket, uint64_t timeout_ms, log_t *log, cs_t **out) {
    TL_ASSERT(out != nullptr, "NULL argument.");
    tl_socket_check(socket);
    *out = nullptr;
    tl_net_addr_t *local = nullptr;
    tl_net_addr_t *peer = nullptr;
    uint16_t local_port = 0;
    uint16_t peer_port = 0;
    errstack_t *error = address_of(tl_socket_get_local_address(socket), &local, &local_port);
    if (error == nullptr)
        error = address_of(tl_socket_get_peer_address(socket), &peer, &peer_port);
    if (error != nullptr) {
        tl_net_addr_destroy(local);
        tl_socket_close(socket);
        return error;
    }
    *out = make(socket, local, local_port, peer, peer_port, timeout_ms, log);
    return nullptr;
}

errstack_t *cs_accept(tl_socket_t *listener, uint64_t timeout_ms, log_t *log, cs_t **out) {
    TL_ASSERT(out != nullptr, "NULL argument.");
    *out = nullptr;
    tl_socket_t *socket = nullptr;
    for (;;) {
        errstack_t *error = tl_socket_accept(listener, timeout_ms, TL_SOCKET_NONBLOCKING, &socket);
        if (error == nullptr)
            break;
        // An interrupted accept is started over, each time with the full timeout. Any other
        // failure, a timeout included, goes to the caller with `*out` still null.
        if (os_error_get_socket() != static_cast<int>(std::errc::interrupted))
            return error;
        es_destroy(error);
    }
    return cs_create(socket, timeout_ms, log, out);
}

// The returned error reports only a failed shutdown. The socket is closed and the object freed
// regardless, so the connection must not be used again whatever comes back.
errstack_t *cs_destroy(cs_t *connection) {
    cs_check(connection);
    // Carried bytes (a transaction's end) still reach a peer that is there to read them.
    if (connection->hold_depth == 0 && connection->write_error == nullptr)
        (void)send_held(connection);
    // Cleared only after the held bytes are sent: a failed send builds the peer text, and that
    // runs cs_check.
    connection->magic1 = 0;
    tl_net_addr_destroy(connection->local_address);
    tl_net_addr_destroy(connection->peer_address);
    i_stream_destroy(connection->input);
    o_stream_destroy(connection->output);
    if (connection->read_error != nullptr)
        es_destroy(connection->read_error);
    if (connection->write_error != nullptr)
        es_destroy(connection->write_error);
    if (connection->log != nullptr)
        log_destroy_child(connection->log);
    mem_free(connection->buffer);
    mem_free(connection->held_output);
    errstack_t *error = nullptr;
    if (!tl_socket_shutdown(connection->socket, 2))
        error = es_create(-1, "Error closing network socket.");
    tl_socket_close(connection->socket);
    connection->magic2 = 0;
    mem_free(connection);
    return error;
}

// Loops until all `n` bytes are there. A count below `n` means the peer closed first; -1 means a
// failure, and bytes received before it may already be in `buffer` without being reported.
int64_t cs_read(cs_t *connection, void *buffer, int64_t n) {
    cs_check(connection);
    TL_ASSERT(n >= 0, "Length is negative.");
    if (n <= 0)
        return 0;
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint64_t wanted = static_cast<uint64_t>(n);
    uint64_t count = 0;
    while (count < wanted) {
        // Tested every round, so a passed deadline also fails a read that the buffer alone could
        // have satisfied.
        if (read_deadline_passed(connection))
            return -1;
        int64_t got = buffered_read(connection, bytes + count, wanted - count);
        CS_LOG(connection, LOG_LEVEL_DEBUG_2, "[cs_read()] Attempted to read %lli bytes, actually read %lli bytes.",
               static_cast<long long>(wanted - count), static_cast<long long>(got));
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        count += static_cast<uint64_t>(got);
    }
    return static_cast<int64_t>(count);
}

// Returns 0 when all bytes arrived, -1 on a failure or a close by the peer, and -2 when the time
// ran out. `*count` holds the bytes placed in `buffer` in all of these cases, so a caller can go
// on from a partial read.
int cs_read_timeout(cs_t *connection, void *buffer, int64_t n, uint64_t timeout_us, int64_t *count) {
    cs_check(connection);
    TL_ASSERT(n >= 0, "Length is negative.");
    TL_ASSERT(count != nullptr, "NULL argument.");
    *count = 0;
    if (n <= 0)
        return 0;
    CS_LOG(connection, LOG_LEVEL_DEBUG_2, "[cs_read_timeout()] Attempting to read %lli bytes.",
           static_cast<long long>(n));
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint64_t wanted = static_cast<uint64_t>(n);
    uint64_t done = 0;
    uint64_t remaining_us = timeout_us;
    uint64_t began = datetime_clock_us();
    uint32_t loops = 0;
    int result = 0;
    while (done < wanted) {
        ++loops;
        uint64_t started = datetime_clock_us();
        if (read_deadline_passed(connection)) {
            result = -1;
            break;
        }
        // Taken before any wait: bytes already in the read buffer are no longer in the socket, so
        // waiting there would not announce them.
        done += take_buffered(connection, bytes + done, wanted - done);
        if (done == wanted)
            break;
        if (!send_held_before_wait(connection)) {
            result = -1;
            break;
        }
        bool available = false;
        if (errstack_t *error = tl_socket_wait_readable(connection->socket, remaining_us, &available)) {
            record_wait_failure(connection, &connection->read_error, error, "Error reading network socket: %s.");
            result = -1;
            break;
        }
        if (!available) {
            result = -2;
            break;
        }
        int64_t got = buffered_read(connection, bytes + done, wanted - done);
        if (got <= 0) {
            result = -1;
            break;
        }
        done += static_cast<uint64_t>(got);
        uint64_t spent = datetime_clock_us() - started;
        // Only what is left of the time goes to the next wait. From 1000000 us, a round of 300000
        // us leaves 700000; an overrun gives 0 and not a wrapped, enormous value.
        remaining_us = remaining_us > spent ? remaining_us - spent : 0;
    }
    *count = static_cast<int64_t>(done);
    CS_LOG(connection, LOG_LEVEL_DEBUG_2,
           "[cs_read_timeout()] Attempted to read %lli bytes, Actually read %lli bytes. Looped %u times. Time taken: "
           "%llu.",
           static_cast<long long>(n), static_cast<long long>(done), loops,
           static_cast<unsigned long long>(datetime_clock_us() - began));
    return result;
}

int cs_wait_readable(cs_t *connection, uint64_t timeout_us) {
    cs_check(connection);
    if (read_deadline_passed(connection))
        return -1;
    // Buffered bytes count as readable, since the socket wait cannot see them.
    if (held(connection) > 0)
        return 1;
    // A pure poll, with a timeout of 0, does not wait for the peer and so leaves held output where
    // it is.
    if (timeout_us != 0 && !send_held_before_wait(connection))
        return -1;
    bool available = false;
    if (errstack_t *error = tl_socket_wait_readable(connection->socket, timeout_us, &available)) {
        record_wait_failure(connection, &connection->read_error, error, "Error reading network socket: %s.");
        return -1;
    }
    // The answer is there: the receive that follows goes at once instead of waiting
    // for the readiness this wait just saw (a second poll per answer).
    if (available)
        connection->awaiting_answer.store(false, std::memory_order_relaxed);
    return available ? 1 : 0;
}

int cs_poll(cs_t *connection) {
    return cs_wait_readable(connection, 0);
}

// True means sent or, while the output is held, merely gathered. A gathered write can still fail
// later, in the call that sends the held bytes.
bool cs_write(cs_t *connection, const void *data, int64_t n) {
    cs_check(connection);
    TL_ASSERT(data != nullptr, "Address is NULL.");
    TL_ASSERT(n >= 0, "Length is negative.");
    TL_ASSERT(n != 0, "Length is non-positive");
    if (data == nullptr || n <= 0)
        return false;
    CS_LOG(connection, LOG_LEVEL_DEBUG_2, "[cs_write()] Attempting to write %lli bytes.", static_cast<long long>(n));
    const plat_socket_piece_t piece{data, static_cast<size_t>(n)};
    bool ok = write_or_gather(connection, &piece, 1);
    CS_LOG(connection, LOG_LEVEL_DEBUG_2, "[cs_write()] Attempted to write %lli bytes, Success: %s.",
           static_cast<long long>(n), ok ? "TRUE" : "FALSE");
    return ok;
}

bool cs_write_pieces(cs_t *connection, const plat_socket_piece_t *pieces, uint32_t count) {
    cs_check(connection);
    TL_ASSERT(count <= PLAT_SOCKET_PIECES_MAX, "Too many pieces.");
    uint64_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A null pointer is allowed only for an empty piece.
        TL_ASSERT(pieces[i].data != nullptr || pieces[i].length == 0, "Address is NULL.");
        n += pieces[i].length;
    }
    TL_ASSERT(n != 0, "Length is non-positive");
    if (n == 0 || count > PLAT_SOCKET_PIECES_MAX)
        return false;
    return write_or_gather(connection, pieces, count);
}

// Does not send held output; cs_send_held_output does that.
bool cs_flush(cs_t *connection) {
    cs_check(connection);
    return true;
}

// Holds nest, and each needs its own release. After two holds the first release lowers the depth
// from 2 to 1 and sends nothing; the second reaches 0 and sends.
void cs_hold_output(cs_t *connection) {
    cs_check(connection);
    ++connection->hold_depth;
}

bool cs_release_output(cs_t *connection) {
    cs_check(connection);
    TL_ASSERT(connection->hold_depth > 0, "Output not held.");
    if (connection->hold_depth == 0 || --connection->hold_depth != 0)
        return true;
    return send_held(connection);
}

// Ends a hold without sending, which saves a send when more output follows soon. The bytes then
// leave with the next write, before a read that may wait, or in cs_destroy.
void cs_release_output_carried(cs_t *connection) {
    cs_check(connection);
    TL_ASSERT(connection->hold_depth > 0, "Output not held.");
    if (connection->hold_depth != 0)
        --connection->hold_depth;
}

// Leaves the hold depth alone, so later writes are gathered again.
bool cs_send_held_output(cs_t *connection) {
    cs_check(connection);
    return send_held(connection);
}

// Sets the stall limit of writes; reads take theirs from cs_set_read_timeout.
void cs_set_timeout(cs_t *connection, uint64_t milliseconds) {
    cs_check(connection);
    connection->timeout_ms = milliseconds;
}

void cs_set_deadline(cs_t *connection, uint32_t seconds) {
    cs_check(connection);
    // The clamp keeps a large unsigned value from turning negative in the signed parameter, which
    // would put the deadline in the past. If the clock cannot be read the stored value is 0,
    // meaning no deadline.
    deadline_of(connection).store(seconds_from_now(static_cast<int32_t>(std::min<uint32_t>(seconds, INT32_MAX))),
                                  std::memory_order_relaxed);
}

// During a termination the effect is brief: the next deadline check finds 0 and arms the grace
// period again.
void cs_clear_deadline(cs_t *connection) {
    cs_check(connection);
    deadline_of(connection).store(0, std::memory_order_relaxed);
}

// The limit applies to the total received since the connection was made, not from this call on.
// With 500 bytes already received, a limit of 800 leaves room for 300 more; 0 removes the limit.
void cs_set_read_limit(cs_t *connection, uint64_t bytes) {
    cs_check(connection);
    connection->read_limit = bytes;
}

// The most a caller can still get: what the peer may yet send plus what waits in the read buffer.
// With a limit of 1000, 600 received and 100 of those unread, the result is 400 + 100 = 500.
uint64_t cs_get_read_allowance(const cs_t *connection) {
    cs_check(connection);
    if (connection->read_limit == 0)
        return UINT64_MAX;
    const uint64_t read = counted(connection->bytes_read);
    // Once the total has passed the limit this gives 0, where a plain subtraction would wrap.
    const uint64_t unsent = connection->read_limit > read ? connection->read_limit - read : 0;
    return unsent + (connection->buffered - connection->offset);
}

// Becomes true when raw_read uses up the limit from cs_set_read_timeout. A -2 from cs_read_timeout
// or a passed deadline does not set it.
bool cs_read_timed_out(const cs_t *connection) {
    cs_check(connection);
    return connection->read_timed_out;
}

// A value of 0 lets a read wait without this limit; a deadline still applies.
void cs_set_read_timeout(cs_t *connection, uint64_t milliseconds) {
    cs_check(connection);
    connection->read_timeout_ms = milliseconds;
}

void cs_set_id(cs_t *connection, uint64_t id) {
    cs_check(connection);
    connection->id = id;
}

uint64_t cs_get_id(const cs_t *connection) {
    cs_check(connection);
    return connection->id;
}

// The stream belongs to the connection and goes with it in cs_destroy, so callers must not destroy
// it.
i_stream_t *cs_get_input_stream(cs_t *connection) {
    cs_check(connection);
    return connection->input;
}

o_stream_t *cs_get_output_stream(cs_t *connection) {
    cs_check(connection);
    return connection->output;
}

tl_net_addr_t *cs_get_local_address(cs_t *connection) {
    cs_check(connection);
    return connection->local_address;
}

uint16_t cs_get_local_port(const cs_t *connection) {
    cs_check(connection);
    return connection->local_port;
}

// Returns the connection's own object, valid until cs_destroy; the caller must not free it.
tl_net_addr_t *cs_get_peer_address(cs_t *connection) {
    cs_check(connection);
    return connection->peer_address;
}

uint16_t cs_get_peer_port(const cs_t *connection) {
    cs_check(connection);
    return connection->peer_port;
}

// The caller has to destroy the returned rope. An address that cannot be turned into text yields a
// placeholder and no error, so failure messages can be built regardless.
rope_t *cs_get_peer_text(const cs_t *connection) {
    cs_check(connection);
    rope_t *address = rope_create(nullptr);
    rope_t *text = nullptr;
    if (errstack_t *error = tl_net_addr_to_text(connection->peer_address, TL_NET_ADDR_NUMERIC, address)) {
        es_destroy(error);
        text = rope_create_printf("%s:%hu", "<error>", connection->peer_port);
    } else if (tl_net_addr_get_family(connection->peer_address) == TL_NET_FAMILY_IPV4) {
        text = rope_create_printf("%s:%hu", rope_get_string(address), connection->peer_port);
    } else {
        // Brackets keep the colons inside an IPv6 address apart from the one before the port.
        text = rope_create_printf("[%s]:%hu", rope_get_string(address), connection->peer_port);
    }
    rope_destroy(address);
    return text;
}

bool cs_has_read_error(const cs_t *connection) {
    cs_check(connection);
    return connection->read_error != nullptr;
}

// Returns a copy that the caller must destroy, or null when no error is recorded; the connection
// keeps its own.
errstack_t *cs_get_read_error(const cs_t *connection) {
    cs_check(connection);
    return connection->read_error != nullptr ? es_copy(connection->read_error) : nullptr;
}

errstack_t *cs_get_write_error(const cs_t *connection) {
    cs_check(connection);
    return connection->write_error != nullptr ? es_copy(connection->write_error) : nullptr;
}

uint64_t cs_get_bytes_read(const cs_t *connection) {
    cs_check(connection);
    return counted(connection->bytes_read);
}

uint64_t cs_get_bytes_written(const cs_t *connection) {
    cs_check(connection);
    return counted(connection->bytes_written);
}

namespace {

errstack_t *check_before_securing(cs_t *connection) {
    cs_check(connection);
    // Bytes already in the read buffer would be missing from the TLS handshake and would later be
    // handed out as if they had come through TLS. The switch is therefore refused until they are
    // consumed.
    if (held(connection) > 0)
        return es_create(TL_ERROR_NETWORK, "Error securing socket: %s.", "Clientsv read buffer is not empty.");
    return nullptr;
}

}  // namespace

errstack_t *cs_secure_client(cs_t *connection, const tl_secure_socket_t *credentials) {
    if (errstack_t *error = check_before_securing(connection))
        return error;
    return tl_socket_secure_connect(connection->socket, credentials);
}

errstack_t *cs_secure_server(cs_t *connection, const tl_secure_socket_t *credentials) {
    if (errstack_t *error = check_before_securing(connection))
        return error;
    return tl_socket_secure_accept(connection->socket, credentials);
}

// Needs a connection already secured by cs_secure_client or cs_secure_server, since the socket has
// no TLS object before that.
errstack_t *cs_secure_check_host(cs_t *connection, const char *host) {
    cs_check(connection);
    TL_ASSERT(connection->socket->tls != nullptr, "Connection is not secure.");
    return tl_secure_socket_check_host(connection->socket->tls, host);
}

errstack_t *cs_secure_shutdown(cs_t *connection) {
    cs_check(connection);
    return tl_socket_secure_shutdown(connection->socket);
}

bool cs_is_secure(const cs_t *connection) {
    cs_check(connection);
    return tl_socket_is_secure(connection->socket);
}

void cs_poll_add(cs_t *connection, tl_socket_poll_t *poll, uint32_t interest, void *value) {
    cs_check(connection);
    // The socket has to be added to the poll before its interest can be enabled; cs_poll_remove
    // undoes the two steps in reverse.
    tl_socket_poll_add(poll, connection->socket, value);
    tl_socket_poll_enable(poll, connection->socket, interest);
}

void cs_poll_remove(cs_t *connection, tl_socket_poll_t *poll) {
    cs_check(connection);
    tl_socket_poll_disable(poll, connection->socket, 3);
    tl_socket_poll_remove(poll, connection->socket);
}

namespace {

errstack_t *observe_counter(void *context, char *buffer, bool written) {
    TL_ASSERT(context != nullptr, "NULL observe callback context");
    if (context == nullptr)
        return nullptr;
    auto *observed = static_cast<cs_observe_context_t *>(context);
    TL_ASSERT(observed->connection != nullptr, "NULL cs object");
    if (observed->connection == nullptr)
        return nullptr;
    const uint64_t value =
        counted(written ? observed->connection->bytes_written : observed->connection->bytes_read);
    // Reports traffic since observation began: with a start of 1000 and a counter of 1500 the text
    // is "500". `buffer` is taken to hold 128 bytes, so callers must supply that much.
    std::snprintf(buffer, 128, "%llu", static_cast<unsigned long long>(value - observed->start));
    return nullptr;
}

}  // namespace

errstack_t *cs_observe_bytes_written(void *context, char *buffer) {
    return observe_counter(context, buffer, true);
}

errstack_t *cs_observe_bytes_read(void *context, char *buffer) {
    return observe_counter(context, buffer, false);
}
