/*
 * Asks a server to copy a BLOB or a file to its remote target, and carries that request out on the
 * server. The client half writes the request onto numbered channels, ends them, waits for the
 * reply and turns it into an error stack, a tag and observations. The server half gathers the
 * whole request into one record before it acts, so the copying code never touches the transaction.
 * replicate checks that record and picks one of two routes, file_to_blob or to_file. Failures of a
 * copy come back as error stacks for a single reply, while a broken transaction travels as an
 * exception.
 */
#include "trans/sq_trans_replicate_blob_v2.h"

#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "base/tl_observe.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_client.h"
#include "engine/sq_config.h"
#include "engine/sq_connect_info.h"
#include "engine/sq_misc.h"
#include "engine/sq_server_features.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_trans.h"
#include "handle/sq_file_description.h"
#include "handle/sq_handle.h"
#include "handle/sq_handle_store.h"
#include "handle/sq_session_handle.h"
#include "handle/sq_store_options.h"
#include "handle/sq_write_file.h"
#include "log/log.h"
#include "net/transact.h"
#include "platform/plat_file.h"
#include "qnp4/sq_qnp4_common.h"
#include "qnp4/sq_qnp_misc.h"
#include "settings/sq_settings.h"
#include "text/rope.h"
#include "text/tl_string.h"
#include "trans/sq_trans_channels.h"
#include "trans/sq_trans_local_blob.h"

static constexpr const char *AS_MODULE = "sq_trans_replicate_blob_v2";

namespace {

constexpr uint64_t TEXT_MAX = 255;
constexpr uint64_t YES_NO_MAX = 5;
// Compared with the connection's channel count, so it must rise with any channel added to the
// request: channels 0 to 22 need a count of at least 23.
constexpr uint32_t CHANNEL_LAST = 22;  // the request's highest channel

// The client calls this for both kinds before it writes anything, so an invalid kind asserts while
// the transaction is still untouched.
const char *kind_name(uint32_t kind) {
    TL_ASSERT(kind == SQ_REPLICATE_KIND_BLOB || kind == SQ_REPLICATE_KIND_FILE, "Unknown source replicate_blob_v2 type.");
    return kind == SQ_REPLICATE_KIND_BLOB ? "BLOB" : "File";
}

const char *yes_no(bool flag) { return flag ? "Yes" : "No"; }

// Writes and ends the channel in one step, so each channel can carry one number only. The buffer
// limits size to 8; the value 4096 with size 4 goes out as 00 00 10 00.
void write_be(transact_t *transaction, uint32_t channel, uint64_t value, uint32_t size) {
    uint8_t bytes[8];
    en_put_be(bytes, value, size);
    tr_write_end(transaction, channel, bytes, size);
}

// A missing or short number counts as zero instead of failing the request. Three bytes on channel
// 6, for example, give a block size of 0, which later selects the default size.
uint64_t read_be_or_zero(transact_t *transaction, uint32_t channel, uint32_t size) {
    const std::string bytes = sq_trans_take(transaction, channel, size);
    return bytes.size() < size ? 0 : en_get_be(reinterpret_cast<const uint8_t *>(bytes.data()), size);
}

// Only the exact text "Yes" sets a flag; "yes" or "No" leaves it false.
bool read_yes(transact_t *transaction, uint32_t channel) {
    return sq_trans_take(transaction, channel, YES_NO_MAX) == "Yes";
}

// Zero is neither of the two kinds, so the server can use it as the mark of an unknown text and
// refuse the request.
uint32_t parse_kind(const std::string &text) {
    if (text == "BLOB")
        return SQ_REPLICATE_KIND_BLOB;
    if (text == "File")
        return SQ_REPLICATE_KIND_FILE;
    return 0;
}

// Zero has to count as unrecorded because read_be_or_zero yields it when the client sent no time;
// otherwise such a request would fail the check for a changed file.
bool time_recorded(int64_t time) { return time != 0 && time != SQ_FILE_DESCRIPTION_NO_TIME; }

// What the server reads of the request.
struct request_t {
    // Stays 0 unless read_request recognises the text; the server goes no further with a request
    // that has 0 in either kind.
    uint32_t source_kind = 0;
    // Tag bytes may include zeros, so a BLOB source must be passed on with data() and size(); only
    // a file name may go through c_str().
    std::string source;  // tag bytes or file name
    sq_file_description_t source_file{};
    uint32_t target_kind = 0;
    std::string target_name;
    sq_file_description_t target_file{};
    bool observe = false;
    sq_store_attributes_t attributes{};
    sq_store_options_t options{};
    bool qnp4 = false;
};

// Must run after the client has ended its channels, since each read takes what has arrived by
// then. It does not fail on odd values: numbers fall back to zero, flags to false and unknown
// kinds to 0, and the callers judge the result.
void read_request(transact_t *transaction, request_t *request) {
    request->source_kind = parse_kind(sq_trans_take(transaction, 1, TEXT_MAX));
    request->source = sq_trans_take(transaction, 2);
    request->source_file.offset = read_be_or_zero(transaction, 3, 8);
    request->source_file.length = read_be_or_zero(transaction, 4, 8);
    request->source_file.direct = read_yes(transaction, 5);
    request->source_file.block_size = static_cast<uint32_t>(read_be_or_zero(transaction, 6, 4));
    request->source_file.modification_time = static_cast<int64_t>(read_be_or_zero(transaction, 7, 8));
    request->target_kind = parse_kind(sq_trans_take(transaction, 8, TEXT_MAX));
    request->target_name = sq_trans_take(transaction, 9);
    // For a BLOB target these fields keep their zero values and the channels are left unread.
    if (request->target_kind == SQ_REPLICATE_KIND_FILE) {
        request->target_file.offset = read_be_or_zero(transaction, 10, 8);
        request->target_file.direct = read_yes(transaction, 11);
        request->target_file.block_size = static_cast<uint32_t>(read_be_or_zero(transaction, 12, 4));
        request->target_file.socket_allowed = read_yes(transaction, 16);
    }
    request->observe = sq_trans_take(transaction, 13, TEXT_MAX) == "RequestObservation";
    // Both records get their defaults before single fields are set; run later, the initialisers
    // could overwrite what the request said.
    sq_store_options_init(&request->options);
    sq_store_attributes_init(&request->attributes);
    request->options.skip_compression = sq_trans_take(transaction, 15, TEXT_MAX) == "DontCompress";
    request->options.skip_deduplication = read_yes(transaction, 17);
    // Only the low 16 bits survive: 0x00012345 becomes 0x2345.
    request->attributes.shift_word = static_cast<int32_t>(read_be_or_zero(transaction, 18, 4) & 0xFFFF);
    request->options.check_data = read_yes(transaction, 19);
    // An absent channel keeps the default from sq_store_attributes_init here, whereas
    // read_be_or_zero alone would replace that default with 0.
    if (transact_get_available(transaction, 20) >= 4)
        request->attributes.filter_data_type = static_cast<int32_t>(read_be_or_zero(transaction, 20, 4) & 0xFF);
    request->qnp4 = read_yes(transaction, 21);
    request->options.skip_compaction = read_yes(transaction, 22);
}

// The block size matters only for direct access, so a buffered file passes with any value. Zero
// stands for the default size and is checked as that size.
errstack_t *check_block_size(const sq_file_description_t &file) {
    if (!file.direct)
        return nullptr;
    return sq_misc_check_block_size(file.block_size == 0 ? SQ_FILE_DESCRIPTION_BLOCK_SIZE : file.block_size);
}

// A missing client, a client without a feature record and a server that lacks the feature all get
// the same answer, so callers need no null check of their own first.
errstack_t *needs_feature(sq_client_t *remote) {
    const sq_server_features_t *features = remote != nullptr ? sq_client_get_server_features(remote) : nullptr;
    if (features != nullptr && sq_server_features_has(features, SQ_SERVER_FEATURES_REPLICATE_BLOB_V2))
        return nullptr;
    return es_create(SQ_ERROR_UNSUPPORTED, "Replicate file not supported.");
}

// Stores the client's file, opened beneath FileWriteRoot, as a new BLOB on the
// target through the remote client; `tag` receives its tag.
errstack_t *file_to_blob(const request_t &request, const sq_virtual_server *server, sq_statistics_t *statistics,
                         sq_client_t *remote, log_t *log, tl_observe_t *observe, std::vector<uint8_t> *tag) {
    if (errstack_t *error = needs_feature(remote))
        return error;
    int fd = -1;
    if (errstack_t *error = sq_trans_local_blob_open_file(server, request.source.c_str(), O_RDONLY, &fd))
        return error;
    // The copy reads the very file opened here, whatever the name comes to mean.
    const std::string through = "/proc/self/fd/" + std::to_string(fd);
    // A shallow copy, so the request stays as received. Its path points into the local string
    // above, which has to live until the store call returns.
    sq_file_description_t source = request.source_file;
    source.path = through.c_str();
    // The same rule as in check_block_size: the default that was checked there for a zero size is
    // the one used here.
    source.block_size = source.block_size == 0 ? SQ_FILE_DESCRIPTION_BLOCK_SIZE : source.block_size;
    source.socket_allowed = true;
    // The tag buffer takes the width of the target's settings, because the target's tag is what
    // the store call writes into it. It must be sized before data() is handed over.
    tag->assign(sq_settings_get_tag_width(sq_client_get_settings(remote)), 0);
    // This handle lives on the stack and merely borrows the remote client and the log. The session
    // made from it must therefore be destroyed before this function returns, and the client must
    // not be closed through it.
    sq_handle handle{};
    handle.magic = SQ_HANDLE_MAGIC1;
    handle.type = SQ_HANDLE_REMOTE;
    handle.client = remote;
    handle.qnp = sq_client_get_difference_protocol(remote);
    handle.log = log;
    handle.magic2 = SQ_HANDLE_MAGIC2;
    sq_session_handle *session = nullptr;
    errstack_t *error = sq_session_handle_create(&handle, log, &session);
    uint64_t read = 0;
    sq_operation_statistics_t operation;
    sq_operation_statistics_init(&operation);
    if (error == nullptr)
        error = sq_handle_store_file(session, log, statistics, &source, &request.attributes, &request.options, false,
                                     false, request.qnp4, observe, tag->data(), &read, nullptr, &operation);
    // Runs after a failed store as well. es_keep_first lets the store's error win, so a failure to
    // close the session is reported only when nothing went wrong before.
    if (session != nullptr)
        error = es_keep_first(error, sq_session_handle_destroy(session, log));
    // The time is compared after the copy, on the same descriptor, so a change made before or
    // during the reading is noticed. The BLOB may already be stored on the target by then; the
    // error only keeps its tag from being sent to the client.
    if (error == nullptr && time_recorded(request.source_file.modification_time)) {
        int64_t now = 0;
        if (!plat_file_modification_time(fd, &now))
            error = es_create(SQ_ERROR_FILE_IO, "Error accessing file closing properties for \"%s\".\n",
                              request.source.c_str());
        else if (now != request.source_file.modification_time)
            error = es_create(SQ_ERROR_FILE_CHANGED, "Error file modification time is incorrect for \"%s\".\n",
                              request.source.c_str());
    }
    (void)os_file_close(fd);
    return error;
}

// Opens the client's source file beneath FileWriteRoot. A name that is refused and
// one that does not exist get the same answer, so that nothing is learnt of files
// the server does not offer.
errstack_t *open_source_file(const sq_virtual_server *server, const std::string &name, int *fd) {
    errstack_t *error = sq_trans_local_blob_open_file(server, name.c_str(), O_RDONLY, fd);
    if (error == nullptr)
        return nullptr;
    // The code has to be read before the stack is destroyed, as the new error is built from it.
    // Other codes are kept, but their text is still replaced. A missing file, reported as
    // SQ_ERROR_FILE_IO, therefore leaves here as SQ_ERROR_INVALID_ARGUMENT.
    const int32_t code = es_get_code(error);
    es_destroy(error);
    if (code != SQ_ERROR_INVALID_ARGUMENT && code != SQ_ERROR_FILE_IO)
        return es_create(code, "The file \"%s\" could not be opened.", name.c_str());
    return es_create(SQ_ERROR_INVALID_ARGUMENT,
                     "The file \"%s\" is not available: the server reads and writes files only beneath its file "
                     "root.",
                     name.c_str());
}

// BLOB or file to a file below the target's FileWriteRoot, through "WriteFile" on the
// remote connection.
errstack_t *to_file(const request_t &request, const sq_virtual_server *server, sq_session_handle *session,
                    sq_client_t *remote, log_t *log, tl_observe_t *observe) {
    // The copied description borrows its path from the request, which outlives the call.
    sq_file_description_t target = request.target_file;
    target.path = request.target_name.c_str();
    // A BLOB is read through the session's own store, so it needs a local session. A file source
    // skips this test and works without any session.
    if (request.source_kind == SQ_REPLICATE_KIND_BLOB) {
        if (session == nullptr || sq_session_handle_get_type(session) != SQ_SESSION_HANDLE_TYPE_LOCAL)
            return es_create(SQ_ERROR_SESSION, "Replication needs an open session.");
        return sq_write_file_from_blob(session, remote, log, request.source.data(), request.source.size(),
                                       request.source_file.offset, request.source_file.length, &target, observe);
    }
    int fd = -1;
    if (errstack_t *error = open_source_file(server, request.source, &fd))
        return error;
    // The copy reads the very file opened here, whatever the name comes to mean.
    const std::string through = "/proc/self/fd/" + std::to_string(fd);
    // Only the path changes; offset, length and the other fields go on as the client sent them.
    sq_file_description_t source = request.source_file;
    source.path = through.c_str();
    errstack_t *error = sq_write_file_from_local_file(remote, log, &source, &target, observe);
    (void)os_file_close(fd);
    return error;
}

// Decides the route and returns the first failure found. Checks that need only the request come
// first, then the remote connection, then the combination of kinds, so a request with several
// faults gets a predictable answer. The tag is filled only on the route from file to BLOB.
errstack_t *replicate(const request_t &request, const sq_virtual_server *server, sq_session_handle *session,
                      sq_client_t *remote, log_t *log, tl_observe_t *observe, std::vector<uint8_t> *tag) {
    if (errstack_t *error = check_block_size(request.source_file))
        return error;
    if (request.target_kind == SQ_REPLICATE_KIND_FILE)
        if (errstack_t *error = check_block_size(request.target_file))
            return error;
    // Tested before the kinds are looked at: with no connection open, a BLOB to BLOB request gets
    // this answer and not the one about QNP3.
    if (remote == nullptr || !sq_client_is_connected(remote))
        return es_create(SQ_ERROR_SESSION, "No remote connection is open.");
    const bool blob_source = request.source_kind == SQ_REPLICATE_KIND_BLOB;
    if (blob_source && request.target_kind == SQ_REPLICATE_KIND_BLOB)
        return es_create(SQ_ERROR_UNSUPPORTED, "QNP3 has been removed and can no longer be selected.");
    if (request.target_kind == SQ_REPLICATE_KIND_FILE) {
        if (errstack_t *error = needs_feature(remote))
            return error;
        // The expected length comes from the session, so without one the test is skipped and
        // to_file reports the missing session instead. With a tag length of 24, a source of 20
        // bytes is refused here, before anything is sent to the target.
        if (blob_source && session != nullptr && request.source.size() != sq_session_handle_get_tag_length(session)) {
            errstack_t *error = es_create(SQ_ERROR_STORE_INTERNAL,
                                          "The tag argument is not the correct length.\nExpecting %llu characters, "
                                          "got %llu.",
                                          static_cast<unsigned long long>(sq_session_handle_get_tag_length(session)),
                                          static_cast<unsigned long long>(request.source.size()));
            es_push(error, "The tag argument contained an error.");
            return error;
        }
        return to_file(request, server, session, remote, log, observe);
    }
    // The file itself is not read through the session. A local one is required because it leads to
    // the host store whose statistics the copy updates.
    if (session == nullptr || sq_session_handle_get_type(session) != SQ_SESSION_HANDLE_TYPE_LOCAL)
        return es_create(SQ_ERROR_SESSION, "Replication needs an open session.");
    sq_statistics_t *statistics = sq_strathom_get_statistics(sq_session_handle_get_host_strathom(session));
    return file_to_blob(request, server, statistics, remote, log, observe, tag);
}

}  // namespace

errstack_t *sq_trans_replicate_blob_v2_client(transact_t *transaction, uint32_t source_kind,
                                              const sq_file_description_t *source, const void *tag,
                                              uint64_t tag_length, const sq_store_attributes_t *attributes,
                                              const sq_store_options_t *options, uint32_t target_kind,
                                              const sq_file_description_t *target, bool dont_update_references,
                                              bool qnp4, rope_t *new_tag, tl_observe_t *observe) {
    // Resolved first because kind_name asserts; later on, half a request would already be written.
    const char *source_name = kind_name(source_kind);
    const char *target_name = kind_name(target_kind);
    // Cleared at once, so that any failure leaves an empty tag and not one from an earlier call.
    if (new_tag != nullptr)
        rope_set_string(new_tag, "");
    if (observe != nullptr) {
        sq_qnp_observe_start_time(observe);
        tl_observe_set_value(observe, "Update Reference Counts on Target", yes_no(!dont_update_references), 0);
        tl_observe_set_value(observe, "Skip Compression", yes_no(options->skip_compression), 0);
    }
    errstack_t *error = nullptr;
    try {
        tr_write_string_end(transaction, 0, "ReplicateBLOBV2");
        tr_write_string_end(transaction, 1, source_name);
        if (source_kind == SQ_REPLICATE_KIND_BLOB)
            tr_write_end(transaction, 2, tag, tag_length);
        else
            tr_write_string_end(transaction, 2, source->path);
        // Read for a BLOB source too, where it gives the range, so source must not be null for
        // either kind.
        write_be(transaction, 3, source->offset, 8);
        write_be(transaction, 4, source->length, 8);
        tr_write_string_end(transaction, 5, yes_no(source->direct));
        write_be(transaction, 6, source->block_size, 4);
        write_be(transaction, 7, static_cast<uint64_t>(source->modification_time), 8);
        tr_write_string_end(transaction, 8, target_name);
        // Without a target description the channel is still written, with an empty name, and the
        // target fields below carry zeros and "No".
        tr_write_string_end(transaction, 9, target != nullptr ? target->path : "");
        write_be(transaction, 10, target != nullptr ? target->offset : 0, 8);
        tr_write_string_end(transaction, 11, yes_no(target != nullptr && target->direct));
        write_be(transaction, 12, target != nullptr ? target->block_size : 0, 4);
        tr_write_string_end(transaction, 16, yes_no(target != nullptr && target->socket_allowed));
        // Channels 13 to 15 are written only when their option is on; their absence means off,
        // unlike the "Yes" or "No" channels.
        if (observe != nullptr)
            tr_write_string_end(transaction, 13, "RequestObservation");
        if (dont_update_references)
            tr_write_string_end(transaction, 14, "DontUpdateRefcounts");
        if (options->skip_compression)
            tr_write_string_end(transaction, 15, "DontCompress");
        tr_write_string_end(transaction, 17, yes_no(options->skip_deduplication));
        write_be(transaction, 18, static_cast<uint32_t>(attributes->shift_word), 4);
        tr_write_string_end(transaction, 19, yes_no(options->check_data));
        // Narrowed to one byte before it is widened to four, which matches the mask on the server:
        // 300 would travel as 44.
        write_be(transaction, 20, static_cast<uint8_t>(attributes->filter_data_type), 4);
        tr_write_string_end(transaction, 21, yes_no(qnp4));
        tr_write_string_end(transaction, 22, yes_no(options->skip_compaction));
        // Ends the remaining channels so that the server's wait can finish; only then can this
        // side wait for the reply without both sides standing still.
        tr_end(transaction);
        tr_wait_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        // An error reply leaves the tag empty. The read is bounded by the largest QNP4 width.
        if (error == nullptr && new_tag != nullptr && transact_get_available(transaction, 3) != 0) {
            const std::string bytes = sq_trans_take(transaction, 3, SQ_QNP4_WIDTH_MAX);
            rope_set_string(new_tag, "");
            rope_append_bytes(new_tag, bytes.data(), bytes.size());
        }
        if (error == nullptr && observe != nullptr)
            error = sq_trans_observe_receive(transaction, 4, observe);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        // If the server's error had already been read when the transaction broke, that error is
        // kept as the more telling one.
        error = es_keep_first(error, sq_trans_exception_error(transaction));
    }
    return error;
}

int32_t sq_trans_replicate_blob_v2_server(transact_t *transaction, log_t *log, sq_session_handle *session,
                                          const sq_virtual_server *server, sq_client_t *remote) {
    tl_observe_t *observe = transact_get_observe(transaction);
    try {
        // Waits for the complete request, because read_request looks only at bytes that have
        // already arrived.
        tr_wait_end(transaction);
        // The peer may have agreed on fewer channels than the request has: reading one
        // beyond them would assert.
        if (transact_get_channel_count(transaction) <= CHANNEL_LAST)
            return sq_trans_refuse_malformed(transaction, log, "Too few transaction channels for ReplicateBLOBV2.");
        request_t request;
        read_request(transaction, &request);
        if (request.source_kind == 0 || request.target_kind == 0)
            return sq_trans_refuse_malformed(transaction, log, "Unknown replication source or target kind.");
        std::vector<uint8_t> tag;
        errstack_t *error = replicate(request, server, session, remote, log, observe, &tag);
        int32_t result = SQ_SERVER_RESULT_OK;
        // A network error at this point belongs to the connection to the target. The new code lets
        // the client tell it from trouble on its own connection. The reply is still sent below,
        // and the result then ends the connection.
        if (error != nullptr && es_get_code(error) == SQ_ERROR_NETWORK) {
            es_set_code(error, SQ_ERROR_REPLICATION_NETWORK);
            result = SQ_SERVER_RESULT_ABORT;
        }
        // Observations go out before the reply because sending them can fail, and that failure
        // must still be able to become the reported error. The tag follows only if they succeeded.
        if (error == nullptr && request.observe)
            error = sq_trans_observe_send(transaction, 4, observe);
        if (error == nullptr && request.target_kind == SQ_REPLICATE_KIND_BLOB)
            tr_write_end(transaction, 3, tag.data(), tag.size());
        (void)sq_trans_server_reply(transaction, log, error, 0, 1);
        // Observations are removed on this path and in the handler below, so none stay on the
        // transaction's observe object. A failure to remove them is dropped, since the reply has
        // already been written.
        if (errstack_t *removed = sq_qnp_observe_remove_all(observe))
            es_destroy(removed);
        tr_end(transaction);
        tr_finish(transaction);
        return result;
    } catch (const tl::TransactError &) {
        if (errstack_t *removed = sq_qnp_observe_remove_all(observe))
            es_destroy(removed);
        // Rethrown so that the caller learns the transaction is broken; no reply could be
        // delivered on it.
        throw;
    }
}
