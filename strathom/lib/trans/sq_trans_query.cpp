/*
 * Three queries over a store's BLOBs, each as a client half that writes request channels and
 * parses the reply, and a server half that answers from the connection's session. Data is laid out
 * per channel: a listing sends one column per attribute, and entry `i` sits at `i` times the width
 * in each of them, so both halves must agree on channel numbers and widths. A client half writes
 * its request and hands the rest to client_exchange, which calls the parser once the error reply
 * is known to be empty. A server half waits for the client's EOT, checks the session, queries, and
 * ends in server_reply.
 */
#include "trans/sq_trans_query.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/errstack.h"
#include "base/tl_endian.h"
#include "blob/sq_blob_attributes.h"
#include "containers/array.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "handle/sq_handle_query.h"
#include "handle/sq_handle_query_iterator.h"
#include "handle/sq_session_handle.h"
#include "net/transact.h"
#include "text/rope.h"
#include "trans/sq_trans_channels.h"

namespace {

// Stands for "no such value was sent": all ones, because 0 could be a real value.
constexpr uint64_t NO_EXTRA = UINT64_MAX;

// Does no bounds check of its own: a caller makes sure first that `offset + width` bytes are
// there.
uint64_t be(const std::string &bytes, uint64_t offset, int width) {
    return en_get_be(reinterpret_cast<const uint8_t *>(bytes.data()) + offset, width);
}

// The value of entry `i` of a channel of `width`-byte values, or `fallback` when the
// channel does not hold it.
uint64_t entry(const std::string &bytes, uint64_t i, int width, uint64_t fallback) {
    // Computed in 64 bits, so a 32-bit entry number times 8 can't wrap. Entry 2 of a 4-byte
    // channel starts at offset 8 and needs at least 12 bytes; with 11 the fallback is given.
    const uint64_t offset = i * static_cast<uint64_t>(width);
    return bytes.size() >= offset + static_cast<uint64_t>(width) ? be(bytes, offset, width) : fallback;
}

// Appends, so a caller that reuses a string clears it first. `width` is at most 8, the size of the
// local buffer.
void put(std::string &out, uint64_t value, int width) {
    uint8_t bytes[8];
    en_put_be(bytes, value, width);
    out.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(width));
}

// The common end of the client halves: the EOT, the server's EOT and its error reply.
// On success `reply` reads the reply channels and gives their error.
template <typename Reply>
errstack_t *client_exchange(transact_t *transaction, Reply reply) {
    // An error already in hand outlives a later transaction failure: the catch makes one only
    // while this is still NULL, so the server's own reason isn't replaced or leaked when the
    // finish raises.
    errstack_t *error = nullptr;
    try {
        tr_end(transaction);
        tr_wait_end(transaction);
        // Read before the reply channels, because a server that failed may have left them out;
        // parsing them first would report a malformed reply instead of the server's error.
        error = sq_trans_error_read(transaction, 0, 1);
        if (error == nullptr)
            error = reply();
        // Reached after an error reply or a malformed reply too, so the transaction is finished in
        // those cases as well.
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
    }
    return error;
}

// The text goes through "%s", so a percent sign in it is not taken for a format.
errstack_t *network(const char *text) { return es_create(SQ_ERROR_NETWORK, "%s", text); }

// The server's common end: the error reply (taken over), the EOT, the client's EOT
// was seen already, the finish.
int32_t server_reply(transact_t *transaction, log_t *log, errstack_t *error) {
    (void)sq_trans_server_reply(transaction, log, error, 0, 1);
    // Must follow the error reply and all result channels: nothing can be written after the EOT.
    tr_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}

// The tag of a single-BLOB query: channel 1 holding exactly the session's tag width.
errstack_t *read_tag(transact_t *transaction, const sq_session_handle *session, std::string *tag) {
    *tag = sq_trans_take(transaction, 1);
    // The exact width matters beyond politeness to the client: the length query hands on the bare
    // pointer without a size, so a shorter tag must not get past here. An absent channel gives an
    // empty string and is refused the same way.
    if (tag->size() == sq_session_handle_get_tag_length(session))
        return nullptr;
    errstack_t *error = es_create(SQ_ERROR_NETWORK, "Internal reference #%s.", "6F21C0B4");
    // Pushed on top of the first entry, so the stack returned to the client carries both.
    es_push(error, "Error retrieving BLOB tag.");
    return error;
}

}  // namespace

errstack_t *sq_trans_query_need_local_session(const sq_session_handle *session) {
    // The NULL test comes first, so the type is asked of an existing session only.
    if (session == nullptr || sq_session_handle_get_type(session) != SQ_SESSION_HANDLE_TYPE_LOCAL)
        return es_create(SQ_ERROR_SESSION, "The connection has no session on a local store.");
    return nullptr;
}

// ---- Client halves -------------------------------------------------------------------

errstack_t *sq_trans_query_all_blobs_client(transact_t *transaction, const rope_t *start, uint32_t count,
                                            array_t *records) {
    try {
        tr_write_string_end(transaction, 0, "QueryAllBLOBs");
        // Without a start tag channel 1 is not written at all; the server half takes an empty
        // channel 1 as a listing from the beginning.
        if (start != nullptr && rope_get_length(start) != 0)
            tr_write_end(transaction, 1, rope_get_data(start), rope_get_length(start));
        std::string bytes;
        put(bytes, count, 4);
        tr_write_end(transaction, 2, bytes.data(), bytes.size());
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
    // The lambda runs inside client_exchange's try block, so a transaction failure while taking a
    // channel becomes an error stack there.
    return client_exchange(transaction, [&]() -> errstack_t * {
        const std::string width_bytes = sq_trans_take(transaction, 2);
        if (width_bytes.size() != 4)
            return network("Error querying BLOB tag width.");
        const std::string count_bytes = sq_trans_take(transaction, 3);
        if (count_bytes.size() != 4)
            return network("Error querying BLOB counts.");
        const uint64_t width = be(width_bytes, 0, 4);
        const uint64_t n = be(count_bytes, 0, 4);
        // Indexed by channel number to keep the code below readable against the server half;
        // elements 0 to 3 stay empty.
        std::string channel[12];
        for (uint32_t c = 4; c <= 11; ++c)
            channel[c] = sq_trans_take(transaction, c);
        // Servers that send fewer channels are understood: a value channel that does
        // not hold every entry leaves the defaults.
        const bool summaries = channel[7].size() >= 4 * n && channel[8].size() >= 4 * n &&
                               channel[9].size() >= 4 * n && channel[10].size() >= 4 * n;
        // Tested with "at least", not "equal", because the server may send one closing entry it
        // doesn't count. For a count of 3 this needs 24 bytes, and 32 arrive when the closing
        // entry is there.
        const bool extras = channel[11].size() >= 8 * n;
        for (uint64_t i = 0; i < n; ++i) {
            // Tags have no default, so a short tag channel is an error, unlike the value channels.
            // With a width of 20, entry 2 needs 60 bytes. Records appended for earlier entries
            // stay in `records` and are the caller's to free even when this returns an error.
            if (width > 32 || channel[4].size() < (i + 1) * width)
                return network("Error querying BLOB tags.");
            sq_blob_attributes_t *record = sq_blob_attributes_create(width);
            sq_blob_attributes_set_tag(record, channel[4].data() + i * width, width);
            // Reference count and length fall back to 0 entry by entry, whereas the four summary
            // channels below are used together or not at all, so no record mixes sent flags with
            // default statistics.
            sq_blob_attributes_set_reference_count(record, static_cast<uint32_t>(entry(channel[5], i, 4, 0)));
            sq_blob_attributes_set_length(record, entry(channel[6], i, 8, 0));
            if (summaries) {
                sq_blob_attributes_set_flags(record, static_cast<uint32_t>(entry(channel[7], i, 4, 0)));
                sq_blob_attributes_set_cluster_statistics(record, static_cast<uint32_t>(entry(channel[8], i, 4, 0)),
                                                          static_cast<uint32_t>(entry(channel[9], i, 4, 0)),
                                                          static_cast<uint32_t>(entry(channel[10], i, 4, 0)));
            }
            if (extras)
                sq_blob_attributes_set_store_order(record, entry(channel[11], i, 8, NO_EXTRA));
            // The array stores the pointer itself, hence its address here; the record now belongs
            // to whoever owns the array.
            array_append(records, &record);
        }
        return nullptr;
    });
}

errstack_t *sq_trans_query_blob_client(transact_t *transaction, const void *tag, uint64_t tag_length,
                                       uint32_t *references, uint64_t *length, uint32_t *flags, uint32_t summary[3],
                                       uint64_t *extra) {
    *references = 0;
    *length = 0;
    *flags = 0;
    // Outputs are reset before anything is sent, so each early error return leaves them at their
    // defaults.
    summary[0] = summary[1] = summary[2] = 0;
    *extra = NO_EXTRA;
    try {
        tr_write_string_end(transaction, 0, "QueryBLOB");
        tr_write_end(transaction, 1, tag, tag_length);
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
    return client_exchange(transaction, [&]() -> errstack_t * {
        // Both mandatory channels are taken and measured before the first output is written, so a
        // malformed reply changes none of them.
        const std::string count = sq_trans_take(transaction, 2);
        if (count.size() != 4)
            return network("Error retrieving BLOB reference count.");
        const std::string size = sq_trans_take(transaction, 3);
        if (size.size() != 8)
            return network("Error retrieving BLOB length.");
        uint32_t values[4];
        for (uint32_t c = 4; c <= 7; ++c) {
            const std::string bytes = sq_trans_take(transaction, c);
            // Channels 4 to 7 are optional: one that isn't exactly 4 bytes counts as 0. Channel 4
            // lands in `values[0]` (flags), channels 5 to 7 in `values[1]` to `values[3]` (the
            // summary).
            values[c - 4] = bytes.size() == 4 ? static_cast<uint32_t>(be(bytes, 0, 4)) : 0;
        }
        const std::string last = sq_trans_take(transaction, 8);
        *references = static_cast<uint32_t>(be(count, 0, 4));
        *length = be(size, 0, 8);
        *flags = values[0];
        summary[0] = values[1];
        summary[1] = values[2];
        summary[2] = values[3];
        *extra = last.size() == 8 ? be(last, 0, 8) : NO_EXTRA;
        return nullptr;
    });
}

errstack_t *sq_trans_query_blob_length_client(transact_t *transaction, const void *tag, uint64_t tag_length,
                                              bool *exists, uint64_t *length) {
    *exists = false;
    *length = 0;
    try {
        tr_write_string_end(transaction, 0, "QueryBLOBLength");
        tr_write_end(transaction, 1, tag, tag_length);
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
    return client_exchange(transaction, [&]() -> errstack_t * {
        // The answer comes without a terminator and is compared whole, so "yes" or "Yes " is
        // malformed rather than a "No".
        std::string answer = sq_trans_take(transaction, 2);
        if (answer.size() > SQ_TRANS_TEXT_MAX)
            answer.resize(SQ_TRANS_TEXT_MAX);
        if (answer != "Yes" && answer != "No")
            return network("Error retrieving BLOB length.");
        const std::string size = sq_trans_take(transaction, 3);
        const bool found = answer == "Yes";
        // The length is required for "Yes" only. After a "No" the content of channel 3 is ignored
        // and the length stays 0.
        if (found && size.size() != 8)
            return network("Error retrieving BLOB length.");
        *exists = found;
        *length = found ? be(size, 0, 8) : 0;
        return nullptr;
    });
}

// ---- Server halves -------------------------------------------------------------------

int32_t sq_trans_query_all_blobs_server(transact_t *transaction, log_t *log, sq_session_handle *session) {
    // Waiting for the client's EOT first means the request channels are complete, so a short
    // channel is really short and not just late.
    tr_wait_end(transaction);
    if (errstack_t *error = sq_trans_query_need_local_session(session))
        return server_reply(transaction, log, error);
    // The client's count is only a limit: entries are streamed as they come, so nothing
    // here grows with it. Without a whole count there is nothing to list.
    uint8_t requested_bytes[4] = {0, 0, 0, 0};
    if (transact_get_available(transaction, 2) < 4)
        return server_reply(transaction, log,
                            es_create(SQ_ERROR_INVALID_ARGUMENT, "The requested BLOB count is not 4 bytes."));
    (void)transact_read_available(transaction, 2, requested_bytes, sizeof requested_bytes);
    // Big-endian: the bytes 00 00 04 00 ask for 1024 entries. A request for 0 skips the loop below
    // and still gets a width and a count of 0.
    const uint64_t requested = en_get_be(requested_bytes, 4);
    rope_t *start = rope_create("");
    const std::string start_bytes = sq_trans_take(transaction, 1);
    rope_set_bytes(start, start_bytes.data(), start_bytes.size());
    const uint64_t width = sq_session_handle_get_tag_length(session);
    std::string width_bytes;
    put(width_bytes, width, 4);
    // Sent before the iterator is opened, so it may go out ahead of a failure; the client reads
    // the error reply first and then ignores it.
    tr_write_end(transaction, 2, width_bytes.data(), width_bytes.size());
    // Stays NULL when opening fails, which the cleanup tests before destroying it.
    sq_handle_query_iterator *iterator = nullptr;
    errstack_t *error = start_bytes.empty() ? sq_handle_query_iterator_create(session, log, &iterator)
                                            : sq_handle_query_iterator_create_from_tag(session, log, start, &iterator);
    uint64_t counted = 0;
    rope_t *tag = rope_create("");
    std::string entry;
    while (error == nullptr && counted < requested) {
        uint32_t references = 0, flags = 0, summary[3] = {0, 0, 0};
        uint64_t length = 0, order = 0;
        error = sq_handle_query_iterator_next(iterator, log, tag, &references, &length, &flags, summary, &order);
        if (error != nullptr)
            break;
        // Each tag takes exactly `width` bytes on the channel, padded with zero bytes or cut,
        // since the client finds entry `i` by multiplication. One odd length would shift all later
        // tags.
        std::string tag_bytes(static_cast<size_t>(width), '\0');
        std::memcpy(tag_bytes.data(), rope_get_data(tag), std::min<uint64_t>(width, rope_get_length(tag)));
        tr_write(transaction, 4, tag_bytes.data(), tag_bytes.size());
        // Channel, value and width of one entry. This table and the client's reads of channels 5
        // to 11 must change together.
        const struct {
            uint32_t channel;
            uint64_t value;
            int width;
        } values[] = {{5, references, 4}, {6, length, 8},      {7, flags, 4},  {8, summary[0], 4},
                      {9, summary[1], 4}, {10, summary[2], 4}, {11, order, 8}};
        for (const auto &value : values) {
            entry.clear();
            put(entry, value.value, value.width);
            // Written without ending the channel, as the next entry continues it; the single
            // values on channels 2 and 3 use tr_write_end.
            tr_write(transaction, value.channel, entry.data(), entry.size());
        }
        // Zero references is the iterator's end mark. A store of 3 BLOBs listed with a limit of
        // 1024 puts 4 entries on the channels and reports a count of 3; one listed with a limit of
        // 3 stops at the limit and sends no end entry.
        if (references == 0)
            break;  // the end of the store: sent, not counted
        ++counted;
    }
    rope_destroy(tag);
    if (iterator != nullptr)
        sq_handle_query_iterator_destroy(iterator);
    rope_destroy(start);  // the session is local: its iterator only read it
    // The count is known only after the loop, so it follows the entries. After an error it is left
    // out, and the entries already streamed are dropped by the client.
    if (error == nullptr) {
        std::string bytes;
        put(bytes, counted, 4);
        tr_write_end(transaction, 3, bytes.data(), bytes.size());
    }
    return server_reply(transaction, log, error);
}

int32_t sq_trans_query_blob_server(transact_t *transaction, log_t *log, sq_session_handle *session) {
    tr_wait_end(transaction);
    // Must come before read_tag, which asks the session for its tag width.
    errstack_t *error = sq_trans_query_need_local_session(session);
    std::string tag;
    if (error == nullptr)
        error = read_tag(transaction, session, &tag);
    if (error == nullptr) {
        uint32_t references = 0, flags = 0, unique = 0, lowest = 0, highest = 0;
        uint64_t length = 0, order = 0;
        uint32_t summary[3] = {0, 0, 0};
        error = sq_handle_query_blob(session, log, tag.data(), tag.size(), &references, &length, &flags, summary,
                                     &order);
        unique = summary[0];
        lowest = summary[1];
        highest = summary[2];
        // Result channels are written on success only; otherwise the error reply stands alone.
        if (error == nullptr) {
            const struct {
                uint64_t value;
                int width;
            } replies[] = {{references, 4}, {length, 8}, {flags, 4}, {unique, 4},
                           {lowest, 4},     {highest, 4}, {order, 8}};
            // Channels 0 and 1 belong to the error reply. The order of the table sets the channel:
            // references on 2, length on 3, flags on 4, the summary on 5 to 7 and the order on 8.
            uint32_t c = 2;
            for (const auto &reply : replies) {
                std::string bytes;
                put(bytes, reply.value, reply.width);
                tr_write_end(transaction, c++, bytes.data(), bytes.size());
            }
        }
    }
    return server_reply(transaction, log, error);
}

int32_t sq_trans_query_blob_length_server(transact_t *transaction, log_t *log, sq_session_handle *session) {
    tr_wait_end(transaction);
    errstack_t *error = sq_trans_query_need_local_session(session);
    std::string tag;
    if (error == nullptr)
        error = read_tag(transaction, session, &tag);
    if (error == nullptr) {
        bool found = false;
        uint64_t length = 0;
        // Takes no tag size: read_tag has made sure that the session's full width is there.
        error = sq_handle_query_blob_length(session, log, tag.data(), &found, &length);
        if (error == nullptr) {
            // A missing BLOB is a regular answer and not an error: "No" goes out with an empty
            // error reply, and the length channel is written in both cases.
            tr_write_string_end(transaction, 2, found ? "Yes" : "No");
            std::string bytes;
            put(bytes, length, 8);
            tr_write_end(transaction, 3, bytes.data(), bytes.size());
        }
    }
    return server_reply(transaction, log, error);
}
