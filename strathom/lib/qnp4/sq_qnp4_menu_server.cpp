/*
 * Runs the target side of a replicated store: it takes menus, stitches and cancels from the menu
 * channel, asks for the chunklets it lacks on the chunklet channel, stores them in order and
 * finishes the BLOB. One run call reads menus into a bounded queue and then works on the oldest
 * one. That menu either waits for data and keeps its place, or is answered and removed. Two states
 * are kept, since accepting menus runs ahead of storing them: the stream state follows acceptance,
 * the store state follows the data. Entries are stored strictly in queue order, and both the
 * offsets and the in-flight set depend on that.
 */
#include "qnp4/sq_qnp4_menu_server.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <string>
#include <memory>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/tl_observe.h"
#include "blob/sq_stitch_master.h"
#include "blob/sq_store_stream.h"
#include "chunking/sq_parsed_chunklet.h"
#include "chunking/sq_tag_calculator.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_misc.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "handle/sq_handle_store_parsed.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_cancel.h"
#include "qnp4/sq_qnp4_chunklet_reply.h"
#include "qnp4/sq_qnp4_chunklet_request.h"
#include "qnp4/sq_qnp4_common.h"
#include "qnp4/sq_qnp4_hash_check.h"
#include "qnp4/sq_qnp4_match.h"
#include "qnp4/sq_qnp4_menu_reply.h"
#include "qnp4/sq_qnp4_menu_request.h"
#include "qnp4/sq_qnp4_stitch_reply.h"
#include "qnp4/sq_qnp4_stitch_request.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "trans/sq_trans_replicate_log.h"

static constexpr const char *AS_MODULE = "sq_qnp4_menu_server";

namespace {

// Store states of the parsed store.
enum : uint32_t { STORE_NONE = 0, STORE_OPEN = 1, STORE_TAGGED = 2, STORE_FINISHED = 3 };

// Flag bit the parsed store keeps for chunklets whose hash collided.
constexpr uint32_t kStoreCollided = 0x01;

// Shared by the error that match_entries returns and the log line that process writes when it asks
// again.
constexpr const char *RETRY_TEXT = "Replicating by hash failed. Requesting data.";

// Received chunklets whose hashes are checked together. The batch MD5 keeps its
// lanes busy only while records are left to refill them: runs of at most 16 spent
// about half their blocks beside idle lanes. Up to 64 are taken, as far as their
// receive slots (one per entry) stay within kCheckSlotBytes (64 with the default
// MaximumChunkletLength), and never fewer than 16.
constexpr size_t kCheckBatchMost = 64;
// The lower bound wins over the slot budget, so large chunklets may take more than kCheckSlotBytes
// in total.
constexpr size_t kCheckBatchLeast = 16;
constexpr uint64_t kCheckSlotBytes = 4u << 20;

// One accepted store menu waiting to be stored and answered.
struct StoreRequest {
    // An entry's data pointer is set only while store_received works on its batch and is NULL
    // afterwards.
    sq_qnp4_menu_request_t menu;
    // Runs parallel to the menu's entries: same size, same index.
    std::vector<sq_qnp4_outcome_t> outcomes;
    std::vector<std::string> keys;  // in-flight keys this menu added
    // Everything below this index is in the store, so it also serves as the number of outcomes the
    // reply reports.
    size_t next = 0;                // first entry not stored yet
    // Names the step that failed; process uses it to append a matching text to the error sent to
    // the source.
    uint32_t result = SQ_QNP4_RESULT_OK;
};

// The menu result is the index, so the order of the table must follow the result constants. The
// first two slots hold no text, and a value of 10 or more is past the end and yields NULL.
const char *result_text(uint32_t result) {
    static const char *const texts[] = {nullptr,
                                        nullptr,
                                        "Unable to match chunklet.",
                                        "Unable to store data.",
                                        "Unable to store hash.",
                                        "Unable to retrieve chunklet.",
                                        "Protocol error.",
                                        "Unexpected BLOB length.",
                                        "Unexpected BLOB tag.",
                                        "Unable to finalise BLOB."};
    // The bound is taken from the table itself, so it follows when a text is added.
    return result < sizeof texts / sizeof texts[0] ? texts[result] : nullptr;
}

// Joins the hash bytes with the chunklet length, so two chunklets that share a hash but differ in
// length get different keys.
std::string in_flight_key(const sq_parsed_chunklet &chunklet) {
    std::string key(reinterpret_cast<const char *>(sq_chunklet_hash_bytes(&chunklet.hash)),
                    sq_chunklet_hash_width(&chunklet.hash));
    const uint32_t length = chunklet.length;
    // Appends the length with its high byte first: 4096 becomes the bytes 00 00 10 00.
    for (int shift = 24; shift >= 0; shift -= 8)
        key.push_back(static_cast<char>(length >> shift));
    return key;
}

}  // namespace

// Lives across several BLOBs: the store and its stitch master exist for one BLOB at a time, while
// the matcher, the tag calculator, the receive slots and the hash checker stay until destroy.
struct sq_qnp4_menu_server_t {
    uint32_t magic1;
    sq_session_handle *session;
    log_t *log;
    // Owns its requests. The front is the one being stored; those behind it have been accepted,
    // and any chunklets they need have been asked for.
    std::deque<StoreRequest *> queue;
    // While this many menus wait, serve leaves further ones unread in the channel.
    uint32_t queue_bound;
    uint32_t menu_size;
    // NULL between BLOBs; opened by the first menu processed or by a stitch that comes before it.
    sq_handle_store_parsed *store;
    sq_stitch_master_t *stitches;         // with the store when BLOBTag is not 0
    sq_qnp4_match_t *match;
    sq_tag_calculator *tag_calculator;     // BLOBTag 1 and 2; NULL for 0
    int64_t tag_algorithm;
    // Up to check_batch slots of receive_slot bytes, left unset: a chunklet is read into
    // a slot before its bytes are used, and zeroing them cost each store a slot's worth.
    std::vector<std::unique_ptr<uint8_t[]>> receive;
    uint64_t receive_slot;                 // MaximumChunkletLength and framing
    size_t check_batch;                    // received chunklets checked together, at most
    sq_qnp4_hash_check_t *hash_check;      // checks a batch with a helper thread
    uint64_t maximum_chunklet;
    uint64_t hash_width;
    uint64_t tag_width;
    // Chunklets that a queued menu has announced. Each key is recorded in the one request that
    // inserted it, and that request removes it again.
    std::set<std::string> in_flight;
    // Tells which menu may come next. It moves when a menu is accepted, before any of that menu's
    // data is stored.
    uint32_t stream_state;
    uint32_t store_state;
    // Set when the BLOB's length has been checked, and still readable after the BLOB is finished.
    sq_blob_tag_t tag;
    sq_statistics_t *statistics;
    // Starts as the caller's options; below version 5 the menu that opens a store overwrites two
    // of them.
    sq_store_options_t options;
    sq_operation_statistics_t operation_statistics;
    uint32_t version;
    int signature_type;                    // of the store's chunklet hashes
    uint64_t blobs_finished;
    // Once this is above zero, a failing run no longer waits for a cancel.
    uint64_t cancels;
    std::atomic<uint64_t> pre_dedup;       // read by live observations on other threads
    tl_observe_t *observe;                 // may be NULL
    uint32_t magic2;
};

namespace {

using server_t = sq_qnp4_menu_server_t;

// Does not touch the in-flight set, so drop_keys must run first or the request's keys would stay
// there for good.
void free_request(StoreRequest *request) {
    sq_qnp4_menu_request_clear(&request->menu);
    delete request;
}

// Erases only what this request inserted. An entry that found its key present recorded nothing, so
// another menu's key survives.
void drop_keys(server_t *server, StoreRequest *request) {
    for (const std::string &key : request->keys)
        server->in_flight.erase(key);
    request->keys.clear();
}

void clear_queue(server_t *server) {
    for (StoreRequest *request : server->queue) {
        drop_keys(server, request);
        free_request(request);
    }
    server->queue.clear();
}

// An error already at hand wins; the termination test is made only when there is none.
errstack_t *check_termination(errstack_t *error) {
    if (error != nullptr)
        return error;
    return ms_check_terminate();
}

// The reply's failure with the menu result's text appended.
errstack_t *with_result_text(errstack_t *error, uint32_t result) {
    // The error is returned to the caller in each branch, so ownership passes through this
    // function.
    if (error == nullptr && result == SQ_QNP4_RESULT_OK)
        return nullptr;
    // A failure result without an error still has to fail the menu, so one is made here.
    if (error == nullptr)
        return es_create(SQ_ERROR_PROTOCOL, "Menu failed without an error.");
    // Results without a text leave the error as it was.
    if (const char *text = result_text(result))
        es_push(error, "%s", text);
    return error;
}

// Writes a menu reply (taking `error` over) and flushes channel 4.
// A message the source acts on while this side goes on working leaves at once, also
// while the exchange holds its output (only a finish reply waits for the end of the
// exchange, to leave with it).
void send_now(transact_t *transaction) { transact_send_held_output(transaction); }

errstack_t *write_reply(server_t *server, transact_t *transaction, bool finish, uint32_t position,
                        const std::vector<sq_qnp4_outcome_t> &outcomes, size_t count, const sq_blob_tag_t *tag,
                        errstack_t *error, const sq_operation_statistics_t *statistics) {
    // A finish reply names the BLOB's tag; without one it cannot be a finish reply.
    if (finish && error == nullptr && (tag == nullptr || sq_blob_tag_get_length(tag) == 0))
        error = es_create(SQ_ERROR_PROTOCOL, "A finish menu must name the BLOB's tag.");
    // A finish menu that failed is answered without the finish bit, but with the error.
    const bool finish_flag = finish && error == nullptr;
    sq_qnp4_menu_reply_t reply;
    // The reply takes the error over at this point, so the caller must not touch it again.
    sq_qnp4_menu_reply_init(&reply, finish_flag, position, static_cast<uint32_t>(count), tag, error);
    // The outcome list may be shorter than the count; the remaining places keep the NEEDED that
    // init gave them.
    for (size_t i = 0; i < count && i < outcomes.size(); ++i)
        reply.outcomes[i] = outcomes[i];
    if (statistics != nullptr)
        reply.statistics = *statistics;
    errstack_t *written = sq_qnp4_menu_reply_write(&reply, transaction, SQ_QNP4_CHANNEL_MENU, server->log);
    // Frees the carried error whether or not the write succeeded.
    sq_qnp4_menu_reply_clear(&reply);
    if (!finish_flag)
        send_now(transaction);
    return written;
}

// ---- Menus ---------------------------------------------------------------------------

// Refusals of a menu before anything of it is matched.
errstack_t *check_menu(const server_t *server, const sq_qnp4_menu_request_t &menu) {
    // Bounds the work and the memory one menu can claim here.
    if (menu.entries.size() > server->menu_size)
        return es_create(SQ_ERROR_PROTOCOL, "Menu of %llu chunklets exceeds the menu size %u.",
                         static_cast<unsigned long long>(menu.entries.size()), server->menu_size);
    for (const sq_parsed_chunklet &entry : menu.entries) {
        // Hashes of another width could not be compared with those of this store.
        if (sq_chunklet_hash_width(&entry.hash) != server->hash_width)
            return es_create(SQ_ERROR_PROTOCOL, "Incorrect hash length.");
        // Checks both sizes: the length against the setting, the stored form against a receive
        // slot. With a maximum of 64,000 a slot has 65,024 bytes, so a stored form of 65,024
        // passes and one of 65,025 is refused.
        if (entry.length > server->maximum_chunklet || sq_qnp4_chunklet_stored_length(&entry) > server->receive_slot)
            return es_create(SQ_ERROR_PROTOCOL, "Chunklet of %u bytes exceeds the maximum chunklet length %llu.",
                             entry.length, static_cast<unsigned long long>(server->maximum_chunklet));
    }
    return nullptr;
}

// Judges a store menu against the stream state without changing it; handle_menu moves the state
// once the whole menu has been accepted.
errstack_t *check_sequence(server_t *server, const sq_qnp4_menu_request_t &menu) {
    const bool first = sq_qnp4_menu_request_is_first(&menu);
    switch (server->stream_state) {
    case SQ_QNP4_STREAM_IDLE:
    case SQ_QNP4_STREAM_CLOSED:
        // A stream that was closed may be opened again, which is how one server takes several
        // BLOBs in turn.
        if (!first)
            return es_create(-1, "Invalid QNP4 server command sequence. Only idle server streams may be opened.");
        return nullptr;
    case SQ_QNP4_STREAM_OPEN:
        if (first)
            return es_create(-1, "Invalid QNP4 server command sequence. Server stream is already open.");
        return nullptr;
    // What remains is the tagged state. The tag fixed the content, so only an empty finish menu
    // may follow; one with entries would add data behind the tag.
    default:
        if (!sq_qnp4_menu_request_is_finish(&menu) || first || sq_qnp4_menu_request_is_tag(&menu) ||
            !menu.entries.empty())
            return es_create(-1, "Invalid QNP4 server command sequence. Server stream is tagged.");
        return nullptr;
    }
}

// Reads one menu and settles each entry as matched or needed. An accepted store menu goes into the
// queue and is answered later by process; one that only asks, or that fails, is answered here and
// freed. On failure the error is both sent to the source and returned.
errstack_t *handle_menu(server_t *server, transact_t *transaction, uint32_t code, uint32_t declared) {
    auto *request = new StoreRequest;
    // The read below asserts the magic words, so the record has to be initialised first.
    sq_qnp4_menu_request_init(&request->menu, 0, 0, 0, nullptr);
    errstack_t *error = sq_qnp4_menu_request_read(transaction, SQ_QNP4_CHANNEL_MENU, code, declared, server->log,
                                                  &request->menu);
    // The menu may be only partly read at this point, so no reply is written for it.
    if (error != nullptr) {
        free_request(request);
        return error;
    }
    const sq_qnp4_menu_request_t &menu = request->menu;
    // Must follow the read, since the entry count is not known earlier.
    request->outcomes.assign(menu.entries.size(), sq_qnp4_outcome_t{SQ_QNP4_OUTCOME_NEEDED, 0});
    error = check_menu(server, menu);
    if (error == nullptr) {
        for (size_t i = 0; i < menu.entries.size(); ++i) {
            std::string key = in_flight_key(menu.entries[i]);
            // The first entry with a given key claims it; a later one counts as matched and is not
            // requested twice. For entries X, Y, X the source is asked for X and Y, and the third
            // is stored by hash after the first has gone in. If that lookup fails, the retry path
            // asks for the data.
            if (server->in_flight.insert(key).second)
                request->keys.push_back(std::move(key));
            else
                request->outcomes[i] = {SQ_QNP4_OUTCOME_MATCHED, 0};  // already on its way
        }
        // Runs after the in-flight pass, which has already marked the repeated entries.
        error = sq_qnp4_match_menu(server->match, server->log, menu.entries, 0, &request->outcomes);
    }
    // A menu that only asks does not touch the stream, so its order does not matter.
    if (error == nullptr && sq_qnp4_menu_request_is_store(&menu))
        error = check_sequence(server, menu);
    if (error == nullptr && sq_qnp4_menu_request_is_store(&menu)) {
        uint32_t asked = 0;
        // When every entry is matched, or the menu is empty, no chunklet request is sent.
        const bool any = std::any_of(request->outcomes.begin(), request->outcomes.end(),
                                     [](const sq_qnp4_outcome_t &o) { return o.word != SQ_QNP4_OUTCOME_MATCHED; });
        if (any)
            error = sq_qnp4_chunklet_request_write(transaction, SQ_QNP4_CHANNEL_CHUNKLET, server->version, false,
                                                   sq_qnp4_menu_request_compressed_chunklets(&menu), &menu.tag,
                                                   menu.entries, request->outcomes, 0, server->log, &asked);
        if (any)
            send_now(transaction);
        // The state moves only after the request for data was written, so a failed menu leaves it
        // unchanged.
        if (error == nullptr) {
            if (sq_qnp4_menu_request_is_first(&menu))
                server->stream_state = SQ_QNP4_STREAM_OPEN;
            // Opening comes before tagging, so a single menu may carry both the first and the tag
            // flag: the state passes through open to tagged.
            if (sq_qnp4_menu_request_is_tag(&menu)) {
                TL_ASSERT(server->stream_state == SQ_QNP4_STREAM_OPEN, "Tag menu on a stream that is not open.");
                server->stream_state = SQ_QNP4_STREAM_TAGGED;
            } else if (sq_qnp4_menu_request_is_finish(&menu)) {
                server->stream_state = SQ_QNP4_STREAM_CLOSED;
            }
            if (server->observe != nullptr) {
                tl_observe_set_value(server->observe, "Skip Compression",
                                     sq_qnp4_menu_request_skips_compression(&menu) ? "Yes" : "No", 0);
                tl_observe_set_value(server->observe, "Compressed Chunklets Enabled",
                                     sq_qnp4_menu_request_compressed_chunklets(&menu) ? "Yes" : "No", 0);
            }
            // The queue owns the request from here on, and its keys stay in flight until process
            // has answered it.
            server->queue.push_back(request);
            return nullptr;
        }
    }
    // Answered at once: a menu that only asks, or one that failed.
    errstack_t *written = nullptr;
    // A transaction that has already failed cannot carry an answer, so none is tried.
    if (!transact_has_error(transaction)) {
        const bool finish = sq_qnp4_menu_request_is_finish(&menu);
        // The reply gets a copy, because the original error is still returned to the caller.
        written = write_reply(server, transaction, finish, menu.position, request->outcomes, request->outcomes.size(),
                              &menu.tag, error != nullptr ? es_copy(error) : nullptr, nullptr);
    }
    // Nothing of this menu will be stored, so a later menu must not take its chunklets for being
    // on their way.
    drop_keys(server, request);
    free_request(request);
    if (error == nullptr)
        return written;
    // The first failure is the one to report; a failed reply write is only its consequence or
    // comes on top of it.
    if (written != nullptr)
        es_destroy(written);
    return error;
}

// ---- Cancel and stitch -------------------------------------------------------------------

errstack_t *answer_cancel(server_t *server, transact_t *transaction) {
    log_printf(server->log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "QNP server cancelled.");
    // Waiting menus are dropped without replies of their own. An unfinished store stays open and
    // is cancelled when the server is destroyed.
    clear_queue(server);
    errstack_t *error = sq_qnp4_cancel_reply_write(transaction, SQ_QNP4_CHANNEL_MENU);
    send_now(transaction);
    // Counted even if the reply could not be written, so run does not start to wait for a second
    // cancel.
    ++server->cancels;
    return error;
}

// Returns the source's reason as this side's error, so the pass ends with the cause the source
// gave. A cancel without a reason returns NULL, and a failed reply write takes precedence over the
// reason.
errstack_t *handle_cancel(server_t *server, transact_t *transaction, uint32_t declared) {
    errstack_t *reason = nullptr;
    if (errstack_t *error = sq_qnp4_cancel_request_read(transaction, SQ_QNP4_CHANNEL_MENU, declared, &reason))
        return error;
    errstack_t *error = answer_cancel(server, transaction);
    if (error != nullptr) {
        if (reason != nullptr)
            es_destroy(reason);
        return error;
    }
    return reason;
}

// Declared early because a stitch may arrive before any menu has opened the store.
errstack_t *open_store(server_t *server, const sq_qnp4_menu_request_t *menu);

// Copies a range of a BLOB this target holds into the BLOB being stored, at its
// current end, through the stitch master (which feeds the tag calculator). Only
// between answered menus: a stitch behind queued menus would land before their data.
// The stitch reply carries the outcome; the pass fails with it too.
errstack_t *handle_stitch(server_t *server, transact_t *transaction, uint32_t declared) {
    sq_qnp4_stitch_request_t stitch;
    sq_qnp4_stitch_request_init(&stitch, false, nullptr, 0, 0);
    // The request is read in full before it is judged, so a refusal leaves the channel at the next
    // command.
    if (errstack_t *error = sq_qnp4_stitch_request_read(&stitch, transaction, SQ_QNP4_CHANNEL_MENU, declared))
        return error;
    uint64_t stored = 0;
    bool corrupt = false;
    errstack_t *failed = nullptr;
    // The first refusal that applies wins. This one also guards the calls below: open_store
    // creates a stitch master only when there is a tag calculator.
    if (server->tag_calculator == nullptr)
        failed = es_create(SQ_ERROR_UNSUPPORTED, "Stitching is not supported with the BLOB tag type of this store.");
    else if (!server->queue.empty())
        failed = es_create(SQ_ERROR_PROTOCOL, "Invalid QNP4 server command sequence. Stitch behind pending menus.");
    else if (server->stream_state == SQ_QNP4_STREAM_TAGGED)
        failed = es_create(-1, "Invalid QNP4 server command sequence. Server stream is tagged.");
    else if (sq_blob_tag_get_length(&stitch.source) != server->tag_width)
        failed = es_create(SQ_ERROR_PROTOCOL, "Unexpected BLOB tag.");
    // A stitch carries no menu flags, so NULL leaves the store options as they are.
    if (failed == nullptr && server->store == nullptr)
        failed = open_store(server, nullptr);
    // An earlier failed stitch cancels the master, and that is how later ones are turned away
    // here.
    if (failed == nullptr && (sq_handle_store_parsed_has_ended(server->store) ||
                              sq_stitch_master_is_cancelled(server->stitches) ||
                              sq_stitch_master_has_error(server->stitches)))
        failed = es_create(SQ_ERROR_PROTOCOL, "Invalid QNP4 server command sequence. Store has ended.");
    if (failed == nullptr) {
        // Taken before the copy, as the new end is worked out from it: 1,000,000 plus 250,000
        // bytes stored moves the offset to 1,250,000.
        const uint64_t destination = sq_handle_store_parsed_get_offset(server->store);
        failed = sq_stitch_master_stitch(server->stitches, server->store, server->tag_calculator, server->log,
                                         sq_blob_tag_get_data(&stitch.source), stitch.flag, stitch.offset,
                                         stitch.length, &stored, &corrupt);
        if (failed == nullptr)
            sq_handle_store_parsed_set_offset(server->store, destination + stored);
        else if (!sq_stitch_master_is_cancelled(server->stitches))
            sq_stitch_master_cancel(server->stitches);
    }
    sq_blob_tag_finalise(&stitch.source);
    // Written in both cases, with 0 bytes stored on failure. The failure still belongs to this
    // function afterwards and is returned or destroyed below.
    errstack_t *error = sq_qnp4_stitch_reply_write(failed == nullptr ? stored : 0, corrupt, failed, transaction,
                                                   SQ_QNP4_CHANNEL_MENU);
    if (error == nullptr)
        error = transact_flush_channel(transaction, SQ_QNP4_CHANNEL_MENU);
    send_now(transaction);
    // A reply that could not be written outranks the failure it was to carry.
    if (error == nullptr)
        return failed;
    if (failed != nullptr)
        es_destroy(failed);
    return error;
}

// ---- Storing ----------------------------------------------------------------------------

// Opens the parsed store (and its stitch master) for the next BLOB; below layout 5
// the first store menu (`menu`, NULL for a stitch) says how it is stored.
errstack_t *open_store(server_t *server, const sq_qnp4_menu_request_t *menu) {
    // A store may be opened only when none was opened before or the last BLOB was finished; two
    // open BLOBs would mix their offsets.
    TL_ASSERT(server->store_state == STORE_NONE || server->store_state == STORE_FINISHED,
              "Invalid QNP4 store state.");
    // Must happen before the open below, which receives these options.
    if (server->version < 5 && menu != nullptr) {
        server->options.skip_compression = sq_qnp4_menu_request_skips_compression(menu);
        server->options.source_flag = sq_qnp4_menu_request_source_flag(menu);
    }
    errstack_t *error = sq_handle_store_parsed_open(server->session, &server->options, server->log, &server->store);
    if (error != nullptr)
        return error;
    // Stitches are written when they arrive, never deferred: the BLOB takes its
    // chunklets in offset order, as every QNP4 BLOB does.
    if (server->tag_calculator != nullptr) {
        const sq_settings *settings = sq_session_handle_get_settings(server->session);
        error = sq_stitch_master_create(
            server->session, 0,
            static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_DEFERRED_BLOB_STITCH_SOURCES)),
            &server->stitches);
        // Takes the half-made pair apart again: the store is cancelled, then closed, and the
        // pointer reset, so close_store later finds nothing to do. Errors on this path are dropped
        // in favour of the one that caused it.
        if (error != nullptr) {
            if (errstack_t *cancel = sq_handle_store_parsed_cancel(server->store, server->log))
                es_destroy(cancel);
            if (errstack_t *close = sq_handle_store_parsed_close(server->store, server->log))
                es_destroy(close);
            server->store = nullptr;
            return error;
        }
    }
    // Reached only when both parts exist, so a failed open leaves the state as it was.
    server->store_state = STORE_OPEN;
    return nullptr;
}

// Reads the next chunklet reply into `entry`, its data into `buffer` (a receive slot).
// The failure's menu result goes to `*result`.
errstack_t *receive_chunklet(server_t *server, transact_t *transaction, uint8_t *buffer, sq_parsed_chunklet *entry,
                             uint32_t *result) {
    sq_qnp4_chunklet_reply_t reply;
    sq_qnp4_chunklet_reply_init(&reply);
    // The slot size is passed along as the limit for the data that may be written into the buffer.
    errstack_t *error = sq_qnp4_chunklet_reply_read(transaction, SQ_QNP4_CHANNEL_CHUNKLET, buffer,
                                                    server->receive_slot, server->statistics, server->log, &reply);
    // The source reported that it could not supply the chunklet. The error is moved out of the
    // reply, so clearing the reply does not free what is returned.
    if (error == nullptr && reply.error != nullptr) {
        error = reply.error;
        reply.error = nullptr;
        *result = SQ_QNP4_RESULT_RETRIEVE;
    }
    // Runs only for a reply without error. A read that fails by itself leaves the result
    // untouched.
    if (error == nullptr) {
        error = sq_qnp4_chunklet_accept(&reply.chunklet, entry);
        if (error != nullptr)
            *result = SQ_QNP4_RESULT_PROTOCOL;
    }
    sq_qnp4_chunklet_reply_clear(&reply);
    return error;
}

// What follows the store of the oldest request's next entry, `offset` its stream
// position: the tag calculator and the counters learn of it.
errstack_t *entry_stored(server_t *server, StoreRequest *request, uint64_t offset) {
    // Reads the index before it is advanced below; the caller must have stored exactly this entry.
    const sq_parsed_chunklet &entry = request->menu.entries[request->next];
    // The offset is the one from before the store, because storing moves the end of the BLOB.
    if (server->tag_calculator != nullptr)
        sq_tag_calculator_add_chunklet(server->tag_calculator, sq_chunklet_hash_bytes(&entry.hash),
                                       entry.unfiltered_length, offset);
    // Relaxed order is enough for a counter that other threads merely display.
    server->pre_dedup.fetch_add(entry.input_length, std::memory_order_relaxed);
    // Advanced before the termination test, so an entry that is already stored is counted even
    // when this returns an error.
    ++request->next;
    return ms_check_terminate();
}

// Whether chunklet data waits on channel 5, taking in without waiting what has reached
// the connection. A failure here is left to the next read, which reports it.
bool chunklet_waiting(transact_t *transaction) {
    // Loops because one round of input may bring bytes for another channel only.
    while (transact_get_available(transaction, SQ_QNP4_CHANNEL_CHUNKLET) == 0) {
        // Nothing more arrives once the source has ended its side (and asking the
        // ended input for more is a misuse of the transaction).
        if (transact_peer_ended(transaction))
            return false;
        bool ready = false;
        if (errstack_t *error = transact_wait_input(transaction, 0, &ready)) {
            es_destroy(error);
            return false;
        }
        // The wait has a timeout of 0, so not ready means that nothing has arrived.
        if (!ready)
            return false;
    }
    return true;
}

// Receives the data of the oldest request's next run of needed entries (up to
// check_batch, as many as have reached the connection: the run never waits for the
// source),
// checks every one against its hash in one batch and stores them in order. Every
// chunklet is decompressed and digested: no peer plants wrong data under a hash that
// other BLOBs share. The first chunklet whose data does not match is refused, and
// nothing after it is stored.
errstack_t *store_received(server_t *server, transact_t *transaction, StoreRequest *request) {
    std::vector<sq_parsed_chunklet> &entries = request->menu.entries;
    size_t end = request->next;
    // A run ends at the batch limit, at the end of the menu or at the first matched entry. With
    // next at 10, 100 entries, a batch of 64 and entry 30 matched, it covers 10 to 29.
    while (end < entries.size() && end - request->next < server->check_batch &&
           request->outcomes[end].word != SQ_QNP4_OUTCOME_MATCHED)
        ++end;
    // With less than a header at hand the coming read may have to wait, so the store is flushed
    // first.
    if (transact_get_available(transaction, SQ_QNP4_CHANNEL_CHUNKLET) < SQ_QNP4_HEADER_SIZE)
        if (errstack_t *error = sq_handle_store_parsed_flush(server->store, server->log))
            return error;
    errstack_t *received = nullptr;  // the failure that ended the run early
    uint32_t received_result = SQ_QNP4_RESULT_OK;
    sq_parsed_chunklet *batch[kCheckBatchMost];
    size_t count = 0;
    for (size_t i = request->next; i < end; ++i) {
        // The first chunklet is read without asking, as the caller has seen data for it. The
        // others are taken only if something has arrived, so received data is not held back for
        // late data.
        if (count != 0 && !chunklet_waiting(transaction))
            break;
        // Slots are added as deep runs need them; a slot's bytes never move.
        if (server->receive.size() == count)
            server->receive.push_back(std::make_unique_for_overwrite<uint8_t[]>(server->receive_slot));
        received = receive_chunklet(server, transaction, server->receive[count].get(), &entries[i],
                                    &received_result);
        // The entry may point into a slot that is about to be reused, so its pointer is reset. The
        // chunklets received before it are still checked and stored.
        if (received != nullptr) {
            entries[i].data = nullptr;
            break;
        }
        // The count doubles as the number of the next free slot, so entry and slot stay paired.
        batch[count++] = &entries[i];
    }
    bool matches[kCheckBatchMost];
    // All results are needed before the loop below, which stores in order and stops at the first
    // mismatch.
    if (count != 0)
        sq_qnp4_hash_check_run(server->hash_check, batch, count, matches);
    errstack_t *error = nullptr;
    for (size_t k = 0; k < count && error == nullptr; ++k) {
        // This is batch[k]: the run began at next, and entry_stored moves next by one for each
        // success.
        sq_parsed_chunklet &entry = entries[request->next];
        const uint64_t offset = sq_handle_store_parsed_get_offset(server->store);
        if (!matches[k]) {
            error = es_create(SQ_ERROR_NETWORK, "Chunklet hash or CRC does not match contents.");
        } else {
            error = sq_handle_store_parsed_data(server->store, server->log, &entry);
            if (error != nullptr)
                request->result = SQ_QNP4_RESULT_STORE_DATA;
        }
        if (error == nullptr)
            error = entry_stored(server, request, offset);
    }
    // Done for the whole batch, also for entries behind a failure, since the next run overwrites
    // the slots.
    for (size_t k = 0; k < count; ++k)
        batch[k]->data = nullptr;  // the receive slots are reused
    // The receive failure is reported only once everything before it is in the store. If the
    // fourth of five reads fails, three entries are stored and then the read's error is returned.
    if (error == nullptr && received != nullptr) {
        request->result = received_result;
        return received;
    }
    // A mismatch or store failure lies earlier in the stream than the failed read, so that one is
    // reported.
    if (received != nullptr)
        es_destroy(received);
    return error;
}

// Stores the oldest request's entries from its next one on. `*waiting`: the data of
// the next entry has not arrived yet; `*retry`: a by-hash store found nothing (the
// error says so) and the data must be asked for.
errstack_t *match_entries(server_t *server, transact_t *transaction, StoreRequest *request, bool *waiting,
                          bool *retry) {
    *waiting = false;
    *retry = false;
    std::vector<sq_parsed_chunklet> &entries = request->menu.entries;
    // Each round stores at least one entry, returns because data is missing, or fails, so the loop
    // ends.
    while (request->next < entries.size()) {
        if (request->outcomes[request->next].word != SQ_QNP4_OUTCOME_MATCHED) {
            // Returning instead of blocking lets the caller take further menus; the request keeps
            // its position for the next call.
            if (transact_get_available(transaction, SQ_QNP4_CHANNEL_CHUNKLET) == 0) {
                *waiting = true;
                return nullptr;
            }
            if (errstack_t *error = store_received(server, transaction, request))
                return error;
            // store_received has advanced the position itself, maybe past several entries.
            continue;
        }
        const uint64_t offset = sq_handle_store_parsed_get_offset(server->store);
        // Works on a copy, so that clearing the pointer and the flag does not change the menu's
        // entry.
        sq_parsed_chunklet by_hash = entries[request->next];
        by_hash.data = nullptr;
        by_hash.flags &= ~kStoreCollided;  // the store's own mark, never the peer's
        bool stored = false;
        if (errstack_t *error = sq_handle_store_parsed_hash(server->store, server->log, &by_hash, &stored)) {
            request->result = SQ_QNP4_RESULT_STORE_HASH;
            return error;
        }
        if (!stored) {
            // Turned into a needed entry without advancing, so the new request starts at exactly
            // this one.
            request->outcomes[request->next] = {SQ_QNP4_OUTCOME_NEEDED, 0};
            *retry = true;
            return es_create(SQ_ERROR_PROTOCOL, "%s", RETRY_TEXT);
        }
        // Entries stored by hash feed the tag calculator and the counter just like received ones.
        if (errstack_t *stop = entry_stored(server, request, offset))
            return stop;
    }
    return nullptr;
}

// After a by-hash store found nothing: drops the replies still on their way and asks
// again, from the failed entry on.
errstack_t *request_again(server_t *server, transact_t *transaction) {
    // Takes the data of replies that are dropped; the receive slots are not used here.
    std::vector<uint8_t> scratch(server->receive_slot);
    for (size_t q = 0; q < server->queue.size(); ++q) {
        StoreRequest *request = server->queue[q];
        // The failed entry was matched until now, so no reply for it is on its way and the count
        // starts behind it. If entry 3 failed, 4 and 6 are needed and 5 is matched, two replies
        // are read here, and then 3, 4 and 6 are asked for.
        const size_t from = q == 0 ? request->next + 1 : request->next;
        for (size_t i = from; i < request->outcomes.size(); ++i) {
            if (request->outcomes[i].word == SQ_QNP4_OUTCOME_MATCHED)
                continue;
            sq_qnp4_chunklet_reply_t reply;
            sq_qnp4_chunklet_reply_init(&reply);
            // No statistics are passed, so chunklets that are thrown away do not count as received
            // by this call.
            errstack_t *error = sq_qnp4_chunklet_reply_read(transaction, SQ_QNP4_CHANNEL_CHUNKLET, scratch.data(),
                                                            scratch.size(), nullptr, server->log, &reply);
            // Also frees an error the source put into the reply; the chunklet is asked for again
            // anyway.
            sq_qnp4_chunklet_reply_clear(&reply);
            error = check_termination(error);
            if (error != nullptr)
                return error;
        }
    }
    // The second pass starts after the old replies have been read, so what comes next on the
    // channel answers the new requests. It follows queue order, which is the order of storing.
    for (StoreRequest *request : server->queue) {
        uint32_t asked = 0;
        const bool any = std::any_of(request->outcomes.begin() + static_cast<ptrdiff_t>(request->next),
                                     request->outcomes.end(),
                                     [](const sq_qnp4_outcome_t &o) { return o.word != SQ_QNP4_OUTCOME_MATCHED; });
        // Requests without needed entries from their position on are skipped.
        if (!any)
            continue;
        errstack_t *error = sq_qnp4_chunklet_request_write(
            transaction, SQ_QNP4_CHANNEL_CHUNKLET, server->version, false,
            sq_qnp4_menu_request_compressed_chunklets(&request->menu), &request->menu.tag, request->menu.entries,
            request->outcomes, request->next, server->log, &asked);
        send_now(transaction);
        if (error == nullptr) {
            // Counts the chunklets asked for again, as the request writer reported them.
            sq_statistics_add(server->statistics, server->log, SQ_STAT_REPLICATION_RESENDS, asked);
            error = ms_check_terminate();
        }
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

// Closes the content of the BLOB: flush the stitches, compare the length, then fix the tag. It
// runs for a tag menu, or for a finish menu that no tag menu preceded.
errstack_t *check_length(server_t *server, StoreRequest *request) {
    TL_ASSERT(server->store_state == STORE_NONE || server->store_state == STORE_OPEN, "Invalid store QNP state.");
    // Every stitch is written; the sources it kept open are let go.
    if (server->stitches != nullptr && server->store != nullptr)
        if (errstack_t *error =
                sq_stitch_master_flush(server->stitches, server->store, server->tag_calculator, server->log)) {
            sq_stitch_master_cancel(server->stitches);
            request->result = SQ_QNP4_RESULT_STORE_DATA;
            return error;
        }
    // Read after the flush above, so that the stitches are included.
    const uint64_t length = server->store != nullptr ? sq_handle_store_parsed_get_length(server->store) : 0;
    if (length != request->menu.blob_length) {
        request->result = SQ_QNP4_RESULT_LENGTH;
        return es_create(SQ_ERROR_PROTOCOL, "Unexpected BLOB length.");
    }
    // The calculator derives the tag from the entries and stitches it was given along the way.
    if (server->tag_calculator != nullptr) {
        if (errstack_t *error =
                sq_tag_calculator_finish(server->tag_calculator, server->store, server->log, &server->tag)) {
            request->result = SQ_QNP4_RESULT_TAG;
            return error;
        }
    } else {
        // BLOBTag 0: the source's digest of all its bytes names the BLOB.
        if (sq_blob_tag_get_length(&request->menu.tag) != server->tag_width) {
            // Caught here because the copy below takes tag_width bytes from the source's tag.
            request->result = SQ_QNP4_RESULT_TAG;
            return es_create(SQ_ERROR_PROTOCOL, "Unexpected BLOB tag.");
        }
        sq_blob_tag_set(&server->tag, sq_blob_tag_get_data(&request->menu.tag), server->tag_width);
    }
    // Set last, since finish_store asserts it and must not run after a failed check.
    server->store_state = STORE_TAGGED;
    return nullptr;
}

// Commits the BLOB under the tag that check_length fixed. On failure the state stays at tagged, so
// close_store later cancels the store instead of taking it for finished.
errstack_t *finish_store(server_t *server, transact_t *transaction, StoreRequest *request) {
    TL_ASSERT(server->store_state == STORE_TAGGED, "BLOB not tagged.");
    // Taken before and again after the finish: the first set serves the reply if the finish fails,
    // the second replaces it on success.
    sq_handle_store_parsed_get_operation_statistics(server->store, &server->operation_statistics);
    sq_store_parsed_summary_t summary;
    // The summary for the log line is taken while the store is still open for writing.
    sq_handle_store_parsed_get_summary(server->store, &summary);
    errstack_t *error = sq_handle_store_parsed_finish(server->store, server->log, sq_blob_tag_get_data(&server->tag));
    if (error != nullptr) {
        request->result = SQ_QNP4_RESULT_FINALISE;
        return error;
    }
    sq_handle_store_parsed_get_operation_statistics(server->store, &server->operation_statistics);
    server->store_state = STORE_FINISHED;
    char counts[512] = "";
    sq_store_stream_format_counts(counts, summary, server->stitches);
    sq_trans_replicate_log_blob(sq_session_handle_get_host_strathom(server->session), server->log, transaction, true,
                                false, true, sq_blob_tag_get_data(&server->tag), nullptr, nullptr, counts);
    ++server->blobs_finished;
    return nullptr;
}

// Can be called in any state, also when nothing is open. The stitch master goes first and the
// store after it; errors are dropped because no caller could act on them.
void close_store(server_t *server) {
    if (server->stitches != nullptr) {
        // Only a finished BLOB had its stitches flushed; anything else drops them.
        if (server->store_state != STORE_FINISHED && !sq_stitch_master_is_cancelled(server->stitches))
            sq_stitch_master_cancel(server->stitches);
        sq_stitch_master_destroy(server->stitches, server->log);
        server->stitches = nullptr;
    }
    if (server->store == nullptr)
        return;
    // A store that has neither finished nor been cancelled must be cancelled before it is closed.
    if (!sq_handle_store_parsed_has_ended(server->store))
        if (errstack_t *error = sq_handle_store_parsed_cancel(server->store, server->log))
            es_destroy(error);
    if (errstack_t *error = sq_handle_store_parsed_close(server->store, server->log))
        es_destroy(error);
    server->store = nullptr;
}

// Works on the oldest menu in three steps: store its entries, run the tag and finish steps its
// flags ask for, then answer and remove it. While data is missing it returns early and leaves the
// menu in front, so a later call goes on from the saved position.
errstack_t *process(server_t *server, transact_t *transaction) {
    StoreRequest *request = server->queue.front();
    errstack_t *error = nullptr;
    // Also true for an empty first menu, so a BLOB without chunklets gets a store too.
    if (server->store == nullptr) {
        error = open_store(server, &request->menu);
        if (error != nullptr)
            request->result = SQ_QNP4_RESULT_STORE_DATA;
    }
    bool waiting = false;
    bool retry = false;
    if (error == nullptr) {
        error = match_entries(server, transaction, request, &waiting, &retry);
        // Finding nothing by hash is not fatal: the error is dropped, the data is asked for, and
        // the menu then waits as if the data had merely not arrived.
        if (error != nullptr && retry) {
            log_printf(server->log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "%s Retrying.", RETRY_TEXT);
            es_destroy(error);
            error = request_again(server, transaction);
            waiting = error == nullptr;
        }
    }
    const bool tag = sq_qnp4_menu_request_is_tag(&request->menu);
    const bool finish = sq_qnp4_menu_request_is_finish(&request->menu);
    // No reply yet; the store is flushed before control goes back to wait for input.
    if (error == nullptr && waiting)
        return sq_handle_store_parsed_flush(server->store, server->log);
    if (error == nullptr && tag)
        error = check_length(server, request);
    // After a tag menu the BLOB is already tagged and only the commit is left. A finish menu
    // without one does the length check here first.
    if (error == nullptr && finish) {
        if (server->store_state != STORE_TAGGED)
            error = check_length(server, request);
        if (error == nullptr)
            error = finish_store(server, transaction, request);
    }
    // The request leaves the queue but is still needed for the reply, and is freed further down.
    server->queue.pop_front();
    errstack_t *written = nullptr;
    if (!transact_has_error(transaction)) {
        // The source gets a copy with the step's text appended; the caller gets the original.
        errstack_t *carried = error != nullptr ? with_result_text(es_copy(error), request->result) : nullptr;
        // The tag is named only to answer a tag or finish menu that succeeded.
        const bool named = carried == nullptr && (tag || finish);
        sq_operation_statistics_t statistics = server->operation_statistics;
        // While the BLOB is unfinished the live counters are used; afterwards those saved by
        // finish_store apply.
        if (server->store != nullptr && server->store_state != STORE_FINISHED)
            sq_handle_store_parsed_get_operation_statistics(server->store, &statistics);
        if (server->observe != nullptr && server->store != nullptr)
            sq_qnp4_observe_operation_statistics(server->observe, &statistics);
        // Reports only the entries that were stored: after a failure at the eighth of ten the
        // reply carries seven.
        written = write_reply(server, transaction, finish && carried == nullptr, request->menu.position,
                              request->outcomes, request->next, named ? &server->tag : nullptr, carried, &statistics);
        uint64_t matched = 0;
        uint64_t covered = 0;
        sq_qnp4_menu_reply_tally(request->menu.entries, request->outcomes, &matched, &covered);
        sq_statistics_add_3(server->statistics, server->log, SQ_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE,
                            static_cast<int64_t>(covered), SQ_STAT_REPLICATE_CHUNKLETS_RECEIVED,
                            static_cast<int64_t>(request->menu.entries.size()),
                            SQ_STAT_REPLICATE_CHUNKLETS_BY_HASH_RECEIVED, static_cast<int64_t>(matched));
    }
    // From now on these chunklets are no longer in flight, and a later menu has to find them by a
    // regular match.
    drop_keys(server, request);
    free_request(request);
    // Only a finished BLOB is closed here. After a failure the store stays open until the server
    // is destroyed.
    if (server->store_state == STORE_FINISHED)
        close_store(server);
    else if (server->store != nullptr && !sq_handle_store_parsed_has_ended(server->store) && error == nullptr)
        error = sq_handle_store_parsed_flush(server->store, server->log);
    if (error == nullptr)
        return written;
    if (written != nullptr)
        es_destroy(written);
    return error;
}

// After a failure: waits for the source's cancel, answering it; every outcome of
// this is dropped.
void wait_cancel(server_t *server, transact_t *transaction) {
    errstack_t *error = nullptr;
    // Ends when a cancel has been answered or when something fails, the timeout and the end of the
    // input included.
    while (error == nullptr && server->cancels == 0) {
        if (transact_get_available(transaction, SQ_QNP4_CHANNEL_MENU) == 0) {
            // No cancel can come once the channel or the peer has ended, so there is nothing to
            // wait for.
            if (transact_channel_ended(transaction, SQ_QNP4_CHANNEL_MENU) || transact_peer_ended(transaction)) {
                error = es_create(SQ_ERROR_PROTOCOL, "Unexpected EOC");
                break;
            }
            bool ready = false;
            // The limit applies to each wait for input, not to the loop as a whole.
            error = transact_wait_input(transaction, SQ_QNP4_MENU_SERVER_CANCEL_WAIT_US, &ready);
            if (error == nullptr && !ready)
                error = es_create(SQ_ERROR_PROTOCOL, "Timeout waiting for cancel request.");
        } else {
            uint32_t code = 0;
            uint32_t length = 0;
            error = sq_qnp4_header_read(transaction, SQ_QNP4_CHANNEL_MENU, &code, &length);
            if (error == nullptr) {
                // Menus and stitches sent before the source learned of the failure are passed over
                // by their declared length, which keeps the channel aligned until the cancel is
                // reached.
                if (code == SQ_QNP4_MENU_REQUEST_OLD || code == SQ_QNP4_MENU_REQUEST ||
                    code == SQ_QNP4_STITCH_REQUEST)
                    error = sq_qnp4_skip(transaction, SQ_QNP4_CHANNEL_MENU, length);
                else if (code == SQ_QNP4_CANCEL_REQUEST)
                    error = handle_cancel(server, transaction, length);
                else
                    error = sq_qnp4_unexpected_command(code);
            }
        }
        error = check_termination(error);
        if (error == nullptr && !transact_has_error(transaction)) {
            const uint64_t waiting = transact_get_available(transaction, SQ_QNP4_CHANNEL_CHUNKLET);
            // Nothing stores chunklets any more, so what arrives for them is discarded in each
            // round.
            if (waiting != 0)
                tr_skip(transaction, SQ_QNP4_CHANNEL_CHUNKLET, waiting);
        }
    }
    if (error != nullptr)
        es_destroy(error);
}

// First takes menu commands until the queue is full or the channel has no more input, then
// processes one menu. Reading ahead lets the requests for later menus go out while earlier data is
// still on its way.
errstack_t *serve(server_t *server, transact_t *transaction) {
    while (server->queue.size() < server->queue_bound &&
           transact_get_available(transaction, SQ_QNP4_CHANNEL_MENU) != 0) {
        uint32_t code = 0;
        uint32_t length = 0;
        errstack_t *error = sq_qnp4_header_read(transaction, SQ_QNP4_CHANNEL_MENU, &code, &length);
        if (error == nullptr) {
            switch (code) {
            case SQ_QNP4_MENU_REQUEST_OLD:
            case SQ_QNP4_MENU_REQUEST:
                error = handle_menu(server, transaction, code, length);
                break;
            case SQ_QNP4_CANCEL_REQUEST:
                // Leaves at once: the cancel emptied the queue, and commands behind it are not
                // read in this call.
                return handle_cancel(server, transaction, length);
            case SQ_QNP4_STITCH_REQUEST:
                error = handle_stitch(server, transaction, length);
                break;
            default:
                error = sq_qnp4_unexpected_command(code);
                break;
            }
        }
        // Tested after each command, so a shutdown is noticed during a long series of menus.
        error = check_termination(error);
        if (error != nullptr)
            return error;
    }
    if (server->queue.empty())
        return nullptr;
    return process(server, transaction);
}

}  // namespace

// A single message covers a NULL pointer and a wrong word at either end of the object.
void sq_qnp4_menu_server_check(const sq_qnp4_menu_server_t *server) {
    TL_ASSERT(server != nullptr && server->magic1 == SQ_QNP4_MENU_SERVER_MAGIC1 &&
                  server->magic2 == SQ_QNP4_MENU_SERVER_MAGIC2,
              "Corrupted Menu Server object");
}

// The tag calculator is the step that can return an error, so it comes before the allocation and a
// failure leaves nothing to free. On success the caller owns the server and ends it with destroy.
errstack_t *sq_qnp4_menu_server_create(sq_session_handle *session, log_t *log, uint32_t queue_bound,
                                       uint32_t menu_size, const sq_store_options_t *options, uint32_t version,
                                       sq_qnp4_menu_server_t **out) {
    *out = nullptr;
    const sq_settings *settings = sq_session_handle_get_settings(session);
    const int64_t algorithm = sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_TAG);
    sq_tag_calculator *calculator = nullptr;
    // With this setting the tag comes from the source, the calculator stays NULL, and stitches are
    // refused.
    if (algorithm != SQ_TAG_ALGORITHM_HASH)
        if (errstack_t *error = sq_tag_calculator_create(settings, log, &calculator))
            return error;
    auto *server = new sq_qnp4_menu_server_t{};
    server->magic1 = SQ_QNP4_MENU_SERVER_MAGIC1;
    server->session = session;
    server->log = log;
    // With a bound of 0, serve would not read any menu, so 1 is the least.
    server->queue_bound = queue_bound == 0 ? 1 : queue_bound;
    server->menu_size = menu_size;
    server->match = sq_qnp4_match_create(session);
    server->tag_calculator = calculator;
    server->tag_algorithm = algorithm;
    server->maximum_chunklet =
        static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH));
    // Room for a compressed block that did not shrink: its framing on top.
    server->receive_slot = server->maximum_chunklet + 1024;
    // A maximum of 64,000 gives slots of 65,024 bytes; 4,194,304 / 65,024 is 64, which is kept. A
    // maximum of 1,000,000 gives 4, which is raised to 16.
    server->check_batch =
        std::clamp(static_cast<size_t>(kCheckSlotBytes / server->receive_slot), kCheckBatchLeast, kCheckBatchMost);
    // One slot is made up front; store_received adds the others when a run first gets that deep.
    server->receive.push_back(std::make_unique_for_overwrite<uint8_t[]>(server->receive_slot));
    server->hash_width = sq_settings_get_hash_width(settings);
    server->tag_width = sq_session_handle_get_tag_length(session);
    server->stream_state = SQ_QNP4_STREAM_IDLE;
    server->store_state = STORE_NONE;
    sq_blob_tag_init(&server->tag, nullptr, 0);
    server->statistics = sq_strathom_get_statistics(sq_session_handle_get_host_strathom(session));
    server->options = *options;
    sq_operation_statistics_init(&server->operation_statistics);
    server->version = version;
    server->signature_type = sq_settings_get_hash_signature_type(settings);
    server->hash_check = sq_qnp4_hash_check_create(server->signature_type, log);
    // Written after the other fields are set up, so the check cannot pass on a server that is only
    // half built.
    server->magic2 = SQ_QNP4_MENU_SERVER_MAGIC2;
    *out = server;
    return nullptr;
}

// Does one round of work and is meant to be called repeatedly. After a failure it may first stay
// to answer the source's cancel, but it returns the original error in either case.
errstack_t *sq_qnp4_menu_server_run(sq_qnp4_menu_server_t *server, transact_t *transaction) {
    sq_qnp4_menu_server_check(server);
    errstack_t *error = serve(server, transaction);
    // Waiting makes sense only if no cancel was answered yet and the connection still works.
    // Network and protocol version errors are returned without waiting.
    if (error != nullptr && server->cancels == 0 && !transact_has_error(transaction) &&
        es_get_code(error) != SQ_ERROR_NETWORK && es_get_code(error) != SQ_ERROR_PROTOCOL_VERSION)
        wait_cancel(server, transaction);
    return error;
}

// The server only keeps the pointer and does not free it, so the observation must outlive its use
// here; NULL turns the reporting off.
void sq_qnp4_menu_server_set_observe(sq_qnp4_menu_server_t *server, tl_observe_t *observe) {
    sq_qnp4_menu_server_check(server);
    server->observe = observe;
}

// Tells whether the oldest menu can go on by hash, without any chunklet data from the source.
bool sq_qnp4_menu_server_head_matched(const sq_qnp4_menu_server_t *server) {
    sq_qnp4_menu_server_check(server);
    if (server->queue.empty())
        return false;
    const StoreRequest *request = server->queue.front();
    return request->next < request->outcomes.size() &&
           request->outcomes[request->next].word == SQ_QNP4_OUTCOME_MATCHED;
}

// Tells a caller whether to wait for input before the next run. It mirrors the conditions in serve
// and match_entries, so a change there has to be repeated here, or a caller could wait although
// work is ready.
bool sq_qnp4_menu_server_needs_input(const sq_qnp4_menu_server_t *server, transact_t *transaction) {
    sq_qnp4_menu_server_check(server);
    if (server->queue.size() < server->queue_bound && transact_get_available(transaction, SQ_QNP4_CHANNEL_MENU) != 0)
        return false;
    if (server->queue.empty())
        return true;
    const StoreRequest *request = server->queue.front();
    // A menu whose entries are all stored, or that has none, still needs its tag or finish step
    // and its reply, so it counts as ready.
    if (request->next >= request->outcomes.size() || sq_qnp4_menu_server_head_matched(server))
        return false;
    return transact_get_available(transaction, SQ_QNP4_CHANNEL_CHUNKLET) == 0;
}

uint64_t sq_qnp4_menu_server_blobs_finished(const sq_qnp4_menu_server_t *server) {
    sq_qnp4_menu_server_check(server);
    return server->blobs_finished;
}

uint64_t sq_qnp4_menu_server_cancels(const sq_qnp4_menu_server_t *server) {
    sq_qnp4_menu_server_check(server);
    return server->cancels;
}

// Reads the counter in the same relaxed order in which entry_stored adds to it.
uint64_t sq_qnp4_menu_server_pre_dedup(const sq_qnp4_menu_server_t *server) {
    sq_qnp4_menu_server_check(server);
    return server->pre_dedup.load(std::memory_order_relaxed);
}

// Gives an empty tag until a first BLOB has been tagged, and after that the latest one.
void sq_qnp4_menu_server_get_tag(const sq_qnp4_menu_server_t *server, sq_blob_tag_t *tag) {
    sq_qnp4_menu_server_check(server);
    sq_blob_tag_set(tag, sq_blob_tag_get_data(&server->tag), sq_blob_tag_get_length(&server->tag));
}

// The queue and the store go first, as closing the store may still have to cancel an unfinished
// BLOB. The matcher, calculator, tag and hash checker follow. The session, log and observation are
// not freed here.
void sq_qnp4_menu_server_destroy(sq_qnp4_menu_server_t *server) {
    sq_qnp4_menu_server_check(server);
    clear_queue(server);
    close_store(server);
    sq_qnp4_match_destroy(server->match, server->log);
    if (server->tag_calculator != nullptr)
        sq_tag_calculator_destroy(server->tag_calculator);
    sq_blob_tag_finalise(&server->tag);
    sq_qnp4_hash_check_destroy(server->hash_check);
    // Makes a stale pointer fail the check for as long as the memory is not reused.
    server->magic1 = ~SQ_QNP4_MENU_SERVER_MAGIC1;
    server->magic2 = ~SQ_QNP4_MENU_SERVER_MAGIC2;
    delete server;
}
