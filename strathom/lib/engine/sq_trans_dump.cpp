/*
 * Carries diagnostic dumps from a server to a client's output stream. On the client, small typed
 * functions turn their parameters into text arguments and pass them to one shared routine, which
 * sends the request, copies the reply text and then collects the error and the diagnostic tuple.
 * On the server, the type name is looked up in a table, and the handler found there checks and
 * reads its arguments before producing any text. Argument order is the contract between the
 * halves: the first argument travels on channel 3, the next on 4, and the handlers read them back
 * by those numbers.
 */
#include "engine/sq_trans_dump.h"

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/assertion.h"
#include "base/diagnost.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/tl_metrics.h"
#include "base/tl_observe.h"
#include "containers/array.h"
#include "engine/sq_dump_context.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "files/o_stream.h"
#include "handle/sq_handle_report.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "net/transact.h"
#include "text/misc.h"
#include "text/rope.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "sq_trans_dump";

namespace {
// Parcels taken per poll: a peer that keeps sending must not hold the dump here.
constexpr int POLL_PARCELS_MAX = 64;
// Longest text read from a channel of the request or the tuple.
constexpr uint64_t TEXT_MAX = 255;
// Last channel the extra-data check looks at.
constexpr uint32_t LAST_ARGUMENT_CHANNEL = 10;
// Channels 0 to 2 carry the request name, the dump type and the cancel text, so arguments start
// here; seven of them end at channel 9.
constexpr uint32_t FIRST_ARGUMENT_CHANNEL = 3;

// Returns what has already arrived on the channel, cut at `max`, and an empty string when nothing
// waits. The buffer is sized first and then shrunk to the count really read, so no padding zeros
// remain. With 300 bytes waiting and the default limit, the result has at most 255 bytes.
std::string take(transact_t *transaction, uint32_t channel, uint64_t max = TEXT_MAX) {
    const uint64_t available = transact_get_available(transaction, channel);
    std::string text(available < max ? available : max, '\0');
    text.resize(transact_read_available(transaction, channel, text.data(), text.size()));
    return text;
}
}  // namespace

bool sq_trans_dump_poll_cancel(transact_t *transaction) {
    // A transaction that has already failed counts as cancelled, since nobody can receive the rest
    // of the dump.
    if (transact_has_error(transaction))
        return true;
    try {
        // Stops at the first of three events: the peer has ended, no parcel is pending, or the
        // limit of 64 is reached. Anything left over is picked up by a later poll.
        for (int i = 0; i < POLL_PARCELS_MAX && !transact_peer_ended(transaction); ++i) {
            if (!tr_receive_pending(transaction))
                break;
        }
    } catch (const tl::TransactError &) {
        // The failure is turned into a "stop" answer, so code polling in the middle of a dump does
        // not have to handle an exception.
        return true;
    }
    // Receiving may have put the transaction into its error state, so the check is repeated before
    // the cancel channel is looked at.
    if (transact_has_error(transaction))
        return true;
    if (transact_get_available(transaction, SQ_TRANS_DUMP_CANCEL_CHANNEL) == 0)
        return false;
    return take(transaction, SQ_TRANS_DUMP_CANCEL_CHANNEL) == "Cancel";
}

// ---- Client ------------------------------------------------------------------------------

errstack_t *sq_trans_dump_client(o_stream_t *output, dg_tuple_t *diagnostics, transact_t *transaction,
                                 const char *type, const rope_t *const *arguments, uint32_t count) {
    // A larger count would put arguments beyond channel 9, outside the range the protocol gives
    // them.
    TL_ASSERT(count <= SQ_TRANS_DUMP_ARGUMENTS_MAX, "Too many arguments.");
    errstack_t *error = nullptr;
    try {
        tr_write_string_end(transaction, 0, "Dump");
        // Arguments go out before the type name. The server waits only for channels 0 and 1 to end
        // and then reads whatever the argument channels hold, so sending the type first could let
        // it start before the arguments arrive.
        for (uint32_t i = 0; i < count; ++i)
            tr_write_end(transaction, FIRST_ARGUMENT_CHANNEL + i, rope_get_data(arguments[i]),
                         rope_get_length(arguments[i]));
        tr_write_string_end(transaction, 1, type);
        bool cancel_sent = false;
        // Each pass blocks for a parcel only when channel 0 is empty, and the loop ends only when
        // it is empty and the peer has ended. Text that arrived together with the end is therefore
        // still copied to `output`.
        for (;;) {
            if (transact_get_available(transaction, 0) == 0) {
                if (transact_peer_ended(transaction))
                    break;
                tr_receive_parcel(transaction);
            }
            uint64_t length = 0;
            // A received parcel may belong to another channel, so there can be no text in this
            // pass. When there is some, the buffer must be released here with mem_free.
            if (char *text = tr_read_string(transaction, 0, &length)) {
                o_stream_write(output, text, length);
                mem_free(text);
            }
            // Checked once per pass and sent once at most. The loop goes on afterwards, because
            // the server still has to finish its text and send its closing reply.
            if (!cancel_sent && ms_is_terminating()) {
                tr_write_string_end(transaction, SQ_TRANS_DUMP_CANCEL_CHANNEL, "Cancel");
                cancel_sent = true;
            }
        }
        tr_end(transaction);
        // The error reply and the tuple are read only after the text loop, when the peer has ended
        // and its other channels can be read without waiting for more parcels.
        error = sq_trans_error_read(transaction, 1, 2);
        const std::string tuple_text = take(transaction, 3);
        // Without a `diagnostics` target the tuple is dropped unparsed, so a malformed one is not
        // reported in that case.
        if (!tuple_text.empty() && diagnostics != nullptr) {
            dg_tuple_t *received = dg_create();
            // Parsed into a separate tuple first, so a malformed text leaves the caller's counts
            // unchanged. If the server also reported an error, the parse failure is pushed onto
            // that stack instead of replacing it.
            if (dg_parse(received, tuple_text.c_str()))
                dg_add(diagnostics, received);
            else if (error == nullptr)
                error = es_create(SQ_ERROR_NETWORK, "Received invalid diagnostic tuple from the server.");
            else
                es_push(error, "Received invalid diagnostic tuple from the server.");
            dg_destroy(received);
        }
        tr_wait_end(transaction);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        // An error already read from the server says more than the lost connection that followed
        // it, so it is kept.
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
    }
    return error;
}

namespace {

// The arguments of one typed request.
class Arguments {
public:
    // Runs at the end of the full expression in the typed functions, after run() has returned, so
    // the ropes outlive the request that uses them.
    ~Arguments() {
        for (rope_t *rope : ropes_)
            rope_destroy(rope);
    }
    // Appends one argument and returns the object for chaining. The order of the calls decides the
    // channels, so reordering a chain changes the protocol.
    Arguments &text(const char *value) {
        ropes_.push_back(rope_create(value));
        return *this;
    }
    Arguments &word(bool first, const char *yes, const char *no) { return text(first ? yes : no); }
    Arguments &number(uint64_t value) {
        // The cast makes the value match %llu on platforms where uint64_t is a different type from
        // unsigned long long.
        ropes_.push_back(rope_create_printf("%llu", static_cast<unsigned long long>(value)));
        return *this;
    }
    Arguments &bytes(const void *data, uint64_t length) {
        ropes_.push_back(rope_create_bytes(data, length));
        return *this;
    }
    // Stores a copy, because the destructor frees everything in the vector and the caller keeps
    // its own rope. A null value becomes an empty argument, so the arguments after it stay on
    // their channels.
    Arguments &rope(const rope_t *value) {
        ropes_.push_back(value != nullptr ? rope_copy(value) : rope_create(""));
        return *this;
    }
    // A null array is sent as empty text; what that means is up to the handler. "ClusterTable"
    // reports it as all clusters, while "BLOBList" rejects it.
    Arguments &list(const array_t *clusters) {
        rope_t *text = rope_create("");
        if (clusters != nullptr)
            sq_trans_format_u32_list(clusters, text);
        ropes_.push_back(text);
        return *this;
    }
    errstack_t *run(o_stream_t *output, dg_tuple_t *diagnostics, transact_t *transaction, const char *type) const {
        return sq_trans_dump_client(output, diagnostics, transaction, type, ropes_.data(),
                                    static_cast<uint32_t>(ropes_.size()));
    }

private:
    // Owned ropes; the one at index i is sent on channel 3 + i.
    std::vector<rope_t *> ropes_;
};

}  // namespace

// The chain puts the tag on channel 3 and the two option words on 4 and 5, which is where dump_tag
// reads them.
errstack_t *sq_trans_dump_tag(o_stream_t *o, dg_tuple_t *d, transact_t *t, const rope_t *tag, bool list_metadata,
                              bool cluster_info) {
    return Arguments()
        .rope(tag)
        .word(list_metadata, "ListMetaData", "DontListMetaData")
        .word(cluster_info, "ClusterInfo", "NoClusterInfo")
        .run(o, d, t, "Tag");
}

errstack_t *sq_trans_dump_blob_list(o_stream_t *o, dg_tuple_t *d, transact_t *t, const array_t *clusters) {
    return Arguments().list(clusters).run(o, d, t, "BLOBList");
}

errstack_t *sq_trans_dump_blobs_report(o_stream_t *o, dg_tuple_t *d, transact_t *t, const rope_t *tag) {
    return Arguments().rope(tag).run(o, d, t, "BLOBSReport");
}

// Types without arguments skip the builder and pass a null array with a count of 0, so the
// argument loop never touches the pointer.
errstack_t *sq_trans_dump_blob_tree_stats(o_stream_t *o, dg_tuple_t *d, transact_t *t) {
    return sq_trans_dump_client(o, d, t, "BLOB-Tree-Stats", nullptr, 0);
}

errstack_t *sq_trans_dump_blob_tree_free_list(o_stream_t *o, dg_tuple_t *d, transact_t *t) {
    return sq_trans_dump_client(o, d, t, "BLOB-Tree-Free-List", nullptr, 0);
}

errstack_t *sq_trans_dump_blob_tree(o_stream_t *o, dg_tuple_t *d, transact_t *t, bool nodes) {
    return Arguments().word(nodes, "NODES-YES", "NODES-NO").run(o, d, t, "BLOB-Tree");
}

// The hash is sent as hex text, two digits per byte, so a 20-byte hash becomes 40 characters. The
// server decodes it again to check it.
errstack_t *sq_trans_dump_chunklet(o_stream_t *o, dg_tuple_t *d, transact_t *t, const uint8_t *hash,
                                   uint64_t hash_length, uint32_t cluster, bool dump_data, bool list_metadata) {
    rope_t *hex = rope_create("");
    misc_bintohex(hash, hash_length, hex);
    errstack_t *error = Arguments()
                            .rope(hex)
                            .number(cluster)
                            .word(dump_data, "DumpData", "DontDumpData")
                            .word(list_metadata, "ListMetaData", "DontListMetaData")
                            .run(o, d, t, "Chunklet");
    // Can be freed here because the builder sent its own copy.
    rope_destroy(hex);
    return error;
}

errstack_t *sq_trans_dump_all_chunklets(o_stream_t *o, dg_tuple_t *d, transact_t *t, bool dump_data,
                                        bool list_metadata, uint32_t minimum_references) {
    return Arguments()
        .word(dump_data, "DumpData", "DontDumpData")
        .word(list_metadata, "ListMetaData", "DontListMetaData")
        .number(minimum_references)
        .run(o, d, t, "All-Chunklets");
}

errstack_t *sq_trans_dump_cluster(o_stream_t *o, dg_tuple_t *d, transact_t *t, uint32_t cluster, bool dump_data,
                                  bool list_metadata) {
    return Arguments()
        .number(cluster)
        .word(dump_data, "DumpData", "DontDumpData")
        .word(list_metadata, "ListMetaData", "DontListMetaData")
        .run(o, d, t, "Cluster");
}

errstack_t *sq_trans_dump_cluster_stats(o_stream_t *o, dg_tuple_t *d, transact_t *t, bool yes) {
    return Arguments().word(yes, "YES", "NO").run(o, d, t, "ClusterStats");
}

errstack_t *sq_trans_dump_cluster_cache(o_stream_t *o, dg_tuple_t *d, transact_t *t) {
    return sq_trans_dump_client(o, d, t, "ClusterCache", nullptr, 0);
}

errstack_t *sq_trans_dump_cluster_cache_index(o_stream_t *o, dg_tuple_t *d, transact_t *t) {
    return sq_trans_dump_client(o, d, t, "ClusterCacheIndex", nullptr, 0);
}

errstack_t *sq_trans_dump_cluster_queue(o_stream_t *o, dg_tuple_t *d, transact_t *t) {
    return sq_trans_dump_client(o, d, t, "ClusterQueue", nullptr, 0);
}

errstack_t *sq_trans_dump_cluster_table(o_stream_t *o, dg_tuple_t *d, transact_t *t, bool entire_table,
                                        const array_t *clusters) {
    return Arguments()
        .word(entire_table, "DumpEntireTable", "DontDumpEntireTable")
        .list(clusters)
        .run(o, d, t, "ClusterTable");
}

errstack_t *sq_trans_dump_cycle(o_stream_t *o, dg_tuple_t *d, transact_t *t, uint32_t cycle, bool list_cycle_data,
                                bool dump_cycle_cache) {
    return Arguments()
        .number(cycle)
        .word(list_cycle_data, "ListCycleData", "DontListCycleData")
        .word(dump_cycle_cache, "DumpCycleCache", "DontDumpCycleCache")
        .run(o, d, t, "Cycle");
}

errstack_t *sq_trans_dump_cluster_header_log(o_stream_t *o, dg_tuple_t *d, transact_t *t) {
    return sq_trans_dump_client(o, d, t, "ClusterHeaderLog", nullptr, 0);
}

errstack_t *sq_trans_dump_cluster_header_index(o_stream_t *o, dg_tuple_t *d, transact_t *t) {
    return sq_trans_dump_client(o, d, t, "ClusterHeaderIndex", nullptr, 0);
}

errstack_t *sq_trans_dump_index_tree(o_stream_t *o, dg_tuple_t *d, transact_t *t, bool dump_array, bool dump_graph,
                                     uint32_t number) {
    return Arguments()
        .word(dump_array, "DumpArray", "NoDumpArray")
        .word(dump_graph, "DumpGraph", "NoDumpGraph")
        .number(number)
        .run(o, d, t, "Index-Tree");
}

errstack_t *sq_trans_dump_find_chunklet(o_stream_t *o, dg_tuple_t *d, transact_t *t, const rope_t *text) {
    return Arguments().rope(text).run(o, d, t, "Find-Chunklet");
}

errstack_t *sq_trans_dump_metrics(o_stream_t *o, dg_tuple_t *d, transact_t *t, bool reset) {
    return Arguments().word(reset, "ResetMetrics", "NoResetMetrics").run(o, d, t, "Metrics");
}

errstack_t *sq_trans_dump_retrieve_queue(o_stream_t *o, dg_tuple_t *d, transact_t *t) {
    return sq_trans_dump_client(o, d, t, "RetrieveQueue", nullptr, 0);
}

errstack_t *sq_trans_dump_work_queue(o_stream_t *o, dg_tuple_t *d, transact_t *t) {
    return sq_trans_dump_client(o, d, t, "WorkQueue", nullptr, 0);
}

// ---- Server ------------------------------------------------------------------------------

errstack_t *sq_trans_dump_no_extra_data(transact_t *transaction, uint32_t first) {
    // Handlers pass the channel after their last argument: "Tag" uses 3 to 5 and passes 6. The
    // scan stops at channel 10, one past the last channel a full set of seven arguments can use.
    for (uint32_t channel = first; channel <= LAST_ARGUMENT_CHANNEL; ++channel) {
        const std::string text = take(transaction, channel);
        if (!text.empty())
            return es_create(SQ_ERROR_UNSUPPORTED, "Dump type %s received unexpected data on channel %hu.",
                             text.c_str(), static_cast<unsigned short>(channel));
    }
    return nullptr;
}

namespace {

// One running dump on the server.
struct Dump {
    // The four pointers are borrowed from sq_trans_dump_server, which keeps them valid until the
    // handler returns.
    transact_t *transaction;
    log_t *log;
    sq_session_handle *session;
    sq_dump_context *context;

    std::string argument(uint32_t channel) const { return take(transaction, channel); }
    // An option word: only the first of its two texts counts as set.
    bool word(uint32_t channel, const char *first) const { return argument(channel) == first; }
    void observe(const char *description, const std::string &value) const {
        tl_observe_set_value(transact_get_observe(transaction), description, value.c_str(), 0);
    }
    // Only a local session has a tag length here; for other types the result is 0, so an empty tag
    // is the only one that passes a width comparison.
    uint64_t tag_length() const {
        return sq_session_handle_get_type(session) == SQ_SESSION_HANDLE_TYPE_LOCAL
                   ? sq_session_handle_get_tag_length(session)
                   : 0;
    }
};

// Returns null and fills `value` on success. On failure the parser's message forms the base of the
// stack and `context`, if given, is pushed on top to say which argument was wrong.
errstack_t *parse_u32(const std::string &text, uint32_t *value, const char *context) {
    if (const char *message = tl_string_to_u32(text.c_str(), value)) {
        errstack_t *error = es_create(SQ_ERROR_INVALID_ARGUMENT, "%s", message);
        if (context != nullptr)
            es_push(error, "%s", context);
        return error;
    }
    return nullptr;
}

// The dump operations of this build write nothing.
errstack_t *empty_dump(const Dump &) { return nullptr; }

errstack_t *dump_tag(const Dump &d) {
    if (errstack_t *error = sq_trans_dump_no_extra_data(d.transaction, 6))
        return error;
    const std::string tag = d.argument(3);
    (void)d.word(4, "ListMetaData");
    (void)d.word(5, "ClusterInfo");
    // The width must match exactly, so an empty tag is refused whenever the session's tag length
    // is not 0.
    if (tag.size() != d.tag_length())
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Tag width was %llu but should be %llu.",
                         static_cast<unsigned long long>(tag.size()), static_cast<unsigned long long>(d.tag_length()));
    // The tag is raw bytes and may contain zeros, while the observed value is passed as a C
    // string, so it is shown as hex.
    rope_t *hex = rope_create("");
    misc_bintohex(tag.data(), tag.size(), hex);
    d.observe("BLOB Tag", rope_get_string(hex));
    rope_destroy(hex);
    return empty_dump(d);
}

// Only validates: the parsed numbers are thrown away and the result is the parser's error or null.
errstack_t *parse_cluster_list(const std::string &text) {
    array_t *clusters = array_create(sizeof(uint32_t));
    errstack_t *error = sq_trans_parse_u32_list(text.c_str(), clusters);
    array_destroy(clusters);
    return error;
}

errstack_t *dump_blob_list(const Dump &d) {
    if (errstack_t *error = sq_trans_dump_no_extra_data(d.transaction, 4))
        return error;
    const std::string list = d.argument(3);
    // Tested before parsing so that a missing list gets its own message.
    if (list.empty())
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Didn't receive any cluster number arguments.");
    if (errstack_t *error = parse_cluster_list(list))
        return error;
    return empty_dump(d);
}

errstack_t *dump_blobs_report(const Dump &d) {
    if (errstack_t *error = sq_trans_dump_no_extra_data(d.transaction, 4))
        return error;
    const std::string tag = d.argument(3);
    // An empty tag is let through, unlike in dump_tag, because it asks for a report on all BLOBs.
    // Any other tag must have the session's width.
    if (!tag.empty() && tag.size() != d.tag_length())
        return es_create(SQ_ERROR_TAG_LENGTH, "The specified tag was an incorrect length. Expected %llu characters.",
                         static_cast<unsigned long long>(d.tag_length()));
    log_printf(d.log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "%s", "Generating BLOBs report.");
    rope_t *hex = rope_create("");
    misc_bintohex(tag.data(), tag.size(), hex);
    // The report is written to the context's stream, which was built on channel 0, so its text
    // goes straight to the client.
    errstack_t *error =
        sq_handle_report_blob(d.session, sq_dump_context_get_stream(d.context), rope_get_string(hex), d.log);
    rope_destroy(hex);
    return error;
}

errstack_t *dump_blob_tree(const Dump &d) {
    if (errstack_t *error = sq_trans_dump_no_extra_data(d.transaction, 4))
        return error;
    (void)d.word(3, "NODES-YES");
    return empty_dump(d);
}

errstack_t *dump_chunklet(const Dump &d) {
    if (errstack_t *error = sq_trans_dump_no_extra_data(d.transaction, 7))
        return error;
    const std::string hash = d.argument(3);
    const std::string cluster = d.argument(4);
    (void)d.word(5, "DumpData");
    (void)d.word(6, "ListMetaData");
    // Observed before validation, so a rejected request still shows the values it arrived with.
    d.observe("Cluster Number", cluster);
    d.observe("Chunklet Hash", hash);
    uint32_t number = 0;
    if (errstack_t *error = parse_u32(cluster, &number, "Error parsing received cluster number."))
        return error;
    // Decoded just to find out whether the text is valid hex; the bytes are released at once and
    // only `message` is used.
    rope_t *bytes = rope_create("");
    const char *message = misc_hextobin(hash.data(), hash.size(), bytes);
    rope_destroy(bytes);
    if (message != nullptr) {
        errstack_t *error = es_create(SQ_ERROR_INVALID_ARGUMENT, "%s", message);
        es_push(error, "Error parsing received chunklet hash.");
        return error;
    }
    return empty_dump(d);
}

errstack_t *dump_all_chunklets(const Dump &d) {
    if (errstack_t *error = sq_trans_dump_no_extra_data(d.transaction, 6))
        return error;
    (void)d.word(3, "DumpData");
    (void)d.word(4, "ListMetaData");
    const std::string minimum = d.argument(5);
    uint32_t value = 0;
    // Parsed directly and not through parse_u32, because the pushed text includes the received
    // value, which that helper's fixed context string cannot carry.
    if (const char *message = tl_string_to_u32(minimum.c_str(), &value)) {
        errstack_t *error = es_create(SQ_ERROR_INVALID_ARGUMENT, "%s", message);
        es_push(error, "Error parsing received received minimum reference count (%s).", minimum.c_str());
        return error;
    }
    return empty_dump(d);
}

errstack_t *dump_cluster(const Dump &d) {
    if (errstack_t *error = sq_trans_dump_no_extra_data(d.transaction, 6))
        return error;
    const std::string cluster = d.argument(3);
    (void)d.word(4, "DumpData");
    (void)d.word(5, "ListMetaData");
    d.observe("Cluster Number", cluster);
    uint32_t number = 0;
    if (errstack_t *error = parse_u32(cluster, &number, "Error parsing received cluster number."))
        return error;
    return empty_dump(d);
}

errstack_t *dump_cluster_stats(const Dump &d) {
    if (errstack_t *error = sq_trans_dump_no_extra_data(d.transaction, 4))
        return error;
    (void)d.word(3, "YES");
    return empty_dump(d);
}

errstack_t *dump_cluster_cache(const Dump &d) {
    if (errstack_t *error = sq_trans_dump_no_extra_data(d.transaction, 4))
        return error;
    return empty_dump(d);
}

errstack_t *dump_cluster_table(const Dump &d) {
    if (errstack_t *error = sq_trans_dump_no_extra_data(d.transaction, 5))
        return error;
    const bool entire = d.word(3, "DumpEntireTable");
    const std::string list = d.argument(4);
    if (errstack_t *error = parse_cluster_list(list))
        return error;
    // An empty list is observed as "All Clusters", and only after the list has passed parsing.
    d.observe("Cluster Number", list.empty() ? "All Clusters" : list);
    d.observe("Dump Cache?", entire ? "Yes" : "No");
    return empty_dump(d);
}

errstack_t *dump_cycle(const Dump &d) {
    if (errstack_t *error = sq_trans_dump_no_extra_data(d.transaction, 6))
        return error;
    const std::string cycle = d.argument(3);
    (void)d.word(4, "ListCycleData");
    (void)d.word(5, "DumpCycleCache");
    d.observe("Cycle Number", cycle);
    uint32_t number = 0;
    if (errstack_t *error = parse_u32(cycle, &number, "Error parsing received cycle number."))
        return error;
    return empty_dump(d);
}

errstack_t *dump_find_chunklet(const Dump &d) {
    if (errstack_t *error = sq_trans_dump_no_extra_data(d.transaction, 4))
        return error;
    (void)d.argument(3);
    return empty_dump(d);
}

errstack_t *dump_index_tree(const Dump &d) {
    if (errstack_t *error = sq_trans_dump_no_extra_data(d.transaction, 6))
        return error;
    (void)d.word(3, "DumpArray");
    (void)d.word(4, "DumpGraph");
    const std::string text = d.argument(5);
    uint32_t number = 0;
    // The parser's own message is dropped in favour of one that quotes the received text.
    if (tl_string_to_u32(text.c_str(), &number) != nullptr)
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "'%s' is not a valid uint32.", text.c_str());
    return empty_dump(d);
}

errstack_t *dump_metrics(const Dump &d) {
    if (errstack_t *error = sq_trans_dump_no_extra_data(d.transaction, 4))
        return error;
    // Unlike most handlers here, this one produces text: the metrics go to channel 0, and the flag
    // is true only if channel 3 holds exactly "ResetMetrics".
    tl_metrics_c_dump(sq_dump_context_get_stream(d.context), d.word(3, "ResetMetrics"));
    return nullptr;
}

// Maps type names to handlers. The names must equal the strings the client functions send, so a
// new type needs an entry here and a matching request. Types bound to empty_dump succeed with no
// text.
constexpr struct {
    const char *name;
    errstack_t *(*run)(const Dump &);
} DUMP_TYPES[] = {
    {"Tag", dump_tag},
    {"BLOBList", dump_blob_list},
    {"BLOBSReport", dump_blobs_report},
    {"BLOB-Tree-Stats", empty_dump},
    {"BLOB-Tree-Free-List", empty_dump},
    {"BLOB-Tree", dump_blob_tree},
    {"Chunklet", dump_chunklet},
    {"All-Chunklets", dump_all_chunklets},
    {"Cluster", dump_cluster},
    {"ClusterStats", dump_cluster_stats},
    {"ClusterCache", dump_cluster_cache},
    {"ClusterCacheIndex", empty_dump},
    {"ClusterQueue", empty_dump},
    {"ClusterTable", dump_cluster_table},
    {"ClusterHeaderLog", empty_dump},
    {"ClusterHeaderIndex", empty_dump},
    {"Cycle", dump_cycle},
    {"Find-Chunklet", dump_find_chunklet},
    {"Index-Tree", dump_index_tree},
    {"Metrics", dump_metrics},
    {"RetrieveQueue", empty_dump},
    {"WorkQueue", empty_dump},
};

// Searches the table in order and runs the first match. Names are compared exactly apart from one:
// "clusterstats" is found, "clustercache" is not.
errstack_t *run_named(const Dump &d, const std::string &type) {
    for (const auto &entry : DUMP_TYPES) {
        // "ClusterStats" alone is also accepted in any case.
        const bool match = type == entry.name ||
                           (std::strcmp(entry.name, "ClusterStats") == 0 && strcasecmp(type.c_str(), entry.name) == 0);
        if (match)
            return entry.run(d);
    }
    return es_create(SQ_ERROR_UNSUPPORTED, "Dump type \"%s\" is unknown.", type.c_str());
}

}  // namespace

int32_t sq_trans_dump_server(transact_t *transaction, log_t *log, sq_session_handle *session) {
    // Shared with the dump context, which receives it on creation; its counts are sent back as the
    // tuple after the dump.
    dg_tuple_t *diagnostics = dg_create();
    sq_dump_context *context =
        sq_dump_context_create_remote(transact_channel_stream(transaction, 0), diagnostics, log, transaction);
    try {
        // Both ends must arrive before the type is read, because take() does not wait and could
        // otherwise return a partial name.
        tr_wait_channel_end(transaction, 0);
        tr_wait_channel_end(transaction, 1);
        const std::string type = take(transaction, 1);
        tl_observe_set_value(transact_get_observe(transaction), "Dump Type", type.c_str(), 0);
        errstack_t *error = nullptr;
        // A missing session becomes an ordinary error instead of an early return, so the client
        // still gets its full reply and both sides close in step.
        if (session == nullptr)
            error = es_create(SQ_ERROR_SESSION, "The connection has no session on a local store.");
        else
            error = run_named(Dump{transaction, log, session, context}, type);
        // Pushes out buffered dump text before the tuple and the error reply are written.
        o_stream_flush(transact_channel_stream(transaction, 0));
        char tuple[DG_TUP_SIZE];
        dg_tup(diagnostics, tuple);
        // `error` is still owned here, and the outer handler cannot see it, so it is released
        // before the exception travels on.
        try {
            tr_write_string_end(transaction, 3, tuple);
            sq_trans_error_write(transaction, error, 1, 2);
        } catch (const tl::TransactError &) {
            if (error != nullptr)
                es_destroy(error);
            throw;
        }
        // The dump's failure is logged and freed once the client has been told. It does not change
        // the return value, which reports on the exchange and not on the dump.
        if (error != nullptr) {
            sq_trans_log_error(log, error);
            es_destroy(error);
        }
        tr_end(transaction);
        tr_wait_end(transaction);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        // The context was created with `diagnostics`, so it is destroyed first, here and on the
        // normal path.
        sq_dump_context_destroy(context);
        dg_destroy(diagnostics);
        throw;
    }
    sq_dump_context_destroy(context);
    dg_destroy(diagnostics);
    return SQ_SERVER_RESULT_OK;
}
