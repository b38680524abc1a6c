/*
 * Sends one stored BLOB to a target by offering menus of chunklet hashes and then serving data for
 * the chunklets the target asks for. The entry point opens the BLOB, creates the chunklet server
 * and runs a loop in which build_menus keeps a bounded number of menus unanswered and reconcile
 * settles replies strictly in sending order. Both sides of the loop share replicate_state_t:
 * building a menu adds its hashes to the offered map, settling its reply removes them, and resolve
 * looks requests up there in between. A failure before the finish menu has gone out is followed by
 * a cancel request to the target.
 */
#include "qnp4/sq_replicate_parsed.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/tl_observe.h"
#include "blob/sq_retrieve_parsed.h"
#include "chunking/sq_parsed_chunklet.h"
#include "chunking/sq_tag_calculator.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_statistics.h"
#include "handle/sq_replicate_request.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_cancel.h"
#include "qnp4/sq_qnp4_chunklet_server.h"
#include "qnp4/sq_qnp4_common.h"
#include "qnp4/sq_qnp4_menu_reply.h"
#include "qnp4/sq_qnp4_menu_request.h"
#include "qnp4/sq_qnp_misc.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

static constexpr const char *AS_MODULE = "sq_replicate_parsed";

namespace {

constexpr uint64_t ALL_ONES = 0xFFFFFFFFFFFFFFFFull;

// Lets the pending queue own its menus, so popping or clearing it destroys them.
struct menu_deleter {
    void operator()(sq_qnp4_menu_request_t *menu) const { sq_qnp4_menu_request_destroy(menu); }
};
using menu_ptr = std::unique_ptr<sq_qnp4_menu_request_t, menu_deleter>;

// The key is the raw hash, not text. Passing the width explicitly keeps zero bytes inside the hash
// from cutting the key short.
std::string hash_key(const sq_parsed_chunklet &chunklet) {
    const uint8_t *bytes = sq_chunklet_hash_bytes(&chunklet.hash);
    return {reinterpret_cast<const char *>(bytes), static_cast<size_t>(sq_parsed_chunklet_get_hash_width(&chunklet))};
}

// What one BLOB's sending keeps between the steps of its loop.
struct replicate_state_t {
    sq_session_handle *session;
    transact_t *transaction;
    log_t *log;
    uint32_t version;
    uint32_t menu_size;
    // Limit on unanswered menus, at least 1.
    uint32_t pending_bound;
    bool skip_compression;
    uint64_t compression_value;
    bool source_flag;
    // Borrowed from the request, which must therefore outlive the state.
    const sq_blob_tag_t *tag;
    int64_t tag_algorithm;
    uint64_t chunklet_count;
    uint64_t blob_length;
    // Between steps, acknowledged <= offered <= chunklet_count, and offered minus acknowledged is
    // the number of entries in the pending menus.
    uint64_t acknowledged = 0;  // chunklets the target answered
    uint64_t offered = 0;       // chunklets put into menus
    uint64_t menus_sent = 0;
    uint64_t replies = 0;
    uint64_t bytes_acknowledged = 0;
    // Set with the menu that reaches chunklet_count. No menu is built after it, and the loop is
    // done once pending is empty as well.
    bool finish_sent = false;
    sq_retrieve_parsed_t *retrieval = nullptr;
    // Unanswered menus, oldest at the front. A reply is matched against the front only.
    std::deque<menu_ptr> pending;
    // The chunklets of the unanswered menus by hash, with how many entries name each:
    // the only chunklets the target may ask for.
    std::unordered_map<std::string, std::pair<sq_parsed_chunklet, uint64_t>> offered_by_hash;
    // Tag from the target's finish reply, handed to the request on success.
    sq_blob_tag_t result;
};

// Callback of the chunklet server: replaces the entry the target named with the full description
// that was offered under the same hash. The length must agree too, so a matching hash with another
// length is refused like an unknown one.
errstack_t *resolve(void *context, sq_parsed_chunklet *entry) {
    auto *state = static_cast<replicate_state_t *>(context);
    const auto found = state->offered_by_hash.find(hash_key(*entry));
    if (found == state->offered_by_hash.end() || found->second.first.length != entry->length)
        return es_create(SQ_ERROR_PROTOCOL, "Chunklet request names a chunklet that was not offered.");
    *entry = found->second.first;
    return nullptr;
}

// Counts one more menu entry for this hash. Only the first occurrence stores the description;
// repeats raise the count alone.
void offer(replicate_state_t *state, const sq_parsed_chunklet &entry) {
    auto &slot = state->offered_by_hash[hash_key(entry)];
    if (slot.second++ == 0)
        slot.first = entry;
}

// Undoes one offer. If two entries share a hash, the first withdrawal takes the count from 2 to 1
// and the chunklet can still be requested; the second erases it.
void withdraw(replicate_state_t *state, const sq_parsed_chunklet &entry) {
    const auto found = state->offered_by_hash.find(hash_key(entry));
    if (found != state->offered_by_hash.end() && --found->second.second == 0)
        state->offered_by_hash.erase(found);
}

// Sends menus while fewer than the bound are unanswered and chunklets remain.
errstack_t *build_menus(replicate_state_t *state) {
    array_t *descriptions = array_create(sizeof(sq_parsed_chunklet));
    errstack_t *error = nullptr;
    bool sent = false;
    // Example with 2500 chunklets and a menu size of 1000: menus start at positions 0, 1000 and
    // 2000 and hold 1000, 1000 and 500 entries. With a bound of 2, the third has to wait until a
    // reply has shortened the queue.
    while (error == nullptr && state->pending.size() < state->pending_bound && !state->finish_sent) {
        const uint64_t ask = std::min<uint64_t>(state->chunklet_count - state->offered, state->menu_size);
        if (ask != 0) {
            error = sq_retrieve_parsed_get_hashes(state->retrieval, ask, descriptions, state->log);
            // The retrieval must deliver exactly what the chunklet count promised. A short batch
            // would shift the positions of later menus, so it ends the sending.
            if (error == nullptr && array_get_length(descriptions) == 0)
                error = es_create(SQ_ERROR_PROTOCOL, "Chunklets exhausted.");
            else if (error == nullptr && array_get_length(descriptions) != ask)
                error = es_create(SQ_ERROR_PROTOCOL, "Blob chunklet count off.");
            if (error != nullptr)
                break;
        } else {
            // Reached only for a BLOB without chunklets, because otherwise the menu that uses up
            // the last chunklet sets finish_sent and ends the loop. The menu then goes out without
            // entries.
            array_clear(descriptions);
        }
        const bool finish = state->offered + ask == state->chunklet_count;
        // The first and finish flags are independent: a BLOB that fits into one menu, or has no
        // chunklets, gets both on the same menu.
        uint16_t flags = SQ_QNP4_MENU_STORE;
        if (state->offered == 0)
            flags |= SQ_QNP4_MENU_FIRST;
        if (finish)
            flags |= SQ_QNP4_MENU_FINISH;
        if (state->skip_compression)
            flags |= SQ_QNP4_MENU_SKIP_COMPRESSION;
        // A compression mask of all ones leaves this flag off; any other value sets it.
        if (state->compression_value != ALL_ONES)
            flags |= SQ_QNP4_MENU_COMPRESSED_CHUNKLETS;
        if (state->source_flag)
            flags |= SQ_QNP4_MENU_SOURCE_FLAG;
        menu_ptr menu(sq_qnp4_menu_request_create(flags, static_cast<uint32_t>(state->offered), state->blob_length,
                                                  state->tag));
        for (uint64_t i = 0; i < array_get_length(descriptions); ++i) {
            const auto *entry = static_cast<const sq_parsed_chunklet *>(array_get(descriptions, i));
            // The menu keeps its own copy of the entries, because the array is refilled for the
            // next menu while this one waits for its reply.
            menu->entries.push_back(*entry);
            offer(state, *entry);
        }
        error = sq_qnp4_menu_request_write(menu.get(), state->version, state->transaction, SQ_QNP4_CHANNEL_MENU,
                                           state->log, nullptr);
        state->offered += ask;
        ++state->menus_sent;
        state->finish_sent = finish;
        state->pending.push_back(std::move(menu));
        sent = true;
    }
    array_destroy(descriptions);
    // One flush covers all menus written in this call. It is skipped after an error, which is
    // returned instead.
    if (error == nullptr && sent)
        error = transact_flush_channel(state->transaction, SQ_QNP4_CHANNEL_MENU);
    return error;
}

errstack_t *offset_error(const char *text) { return es_create(SQ_ERROR_SESSION, "%s", text); }

// Reads one menu reply and settles it against the oldest unanswered menu.
errstack_t *reconcile(replicate_state_t *state, tl_observe_t *observe) {
    // The checks below run as a chain in which the first failure stops the rest. Counters,
    // statistics, offered hashes and the queue change only when all have passed, and the reply is
    // cleared on every path.
    sq_qnp4_menu_reply_t reply;
    sq_qnp4_menu_reply_init(&reply, false, 0, 0, nullptr, nullptr);
    errstack_t *error = sq_qnp4_menu_reply_read(state->transaction, SQ_QNP4_CHANNEL_MENU, state->log, &reply);
    ++state->replies;
    // An error sent by the target becomes the result. Taking it out of the reply keeps the clear
    // at the end from touching a stack that is being returned.
    if (error == nullptr && reply.error != nullptr) {
        error = reply.error;
        reply.error = nullptr;
    }
    // Replies must arrive in menu order without gaps: once a first menu of 1000 entries is
    // settled, the next reply must carry position 1000.
    if (error == nullptr && reply.position != state->acknowledged)
        error = offset_error("Failed to verify offset.");
    // A finish reply must name a tag. It must equal the source's tag unless this store's tag
    // algorithm is the sequence one, in which case a different tag is accepted and passed back to
    // the caller.
    if (error == nullptr && reply.finish) {
        if (sq_blob_tag_get_length(&reply.tag) == 0)
            error = offset_error("Menu blob tag NULL.");
        else if (state->tag_algorithm != SQ_TAG_ALGORITHM_SEQUENCE && !sq_blob_tag_equal(&reply.tag, state->tag))
            error = offset_error("Failed to verify replicated BLOB tag.");
    }
    if (error == nullptr && state->pending.empty())
        error = es_create(SQ_ERROR_PROTOCOL, "Menu reply without an unanswered menu.");
    if (error == nullptr) {
        const sq_qnp4_menu_request_t *menu = state->pending.front().get();
        // The outcome count must equal the entry count, since the tally takes both lists and
        // acknowledged advances by the number of outcomes.
        if (menu->position != reply.position)
            error = es_create(SQ_ERROR_PROTOCOL, "Failed to reconcile offset.");
        else if (reply.outcomes.size() != menu->entries.size())
            error = es_create(SQ_ERROR_PROTOCOL, "Failed to reconcile chunklet count.");
    }
    if (error == nullptr) {
        const sq_qnp4_menu_request_t *menu = state->pending.front().get();
        uint64_t matched = 0;
        uint64_t bytes = 0;
        sq_qnp4_menu_reply_tally(menu->entries, reply.outcomes, &matched, &bytes);
        state->acknowledged += reply.outcomes.size();
        state->bytes_acknowledged += bytes;
        sq_session_handle_add_statistic(state->session, state->log, SQ_STAT_REPLICATE_BLOB_DATA_SENT_SIZE,
                                        static_cast<int64_t>(bytes));
        sq_session_handle_add_statistic(state->session, state->log, SQ_STAT_REPLICATE_CHUNKLETS_SENT,
                                        static_cast<int64_t>(reply.outcomes.size()));
        sq_session_handle_add_statistic(state->session, state->log, SQ_STAT_REPLICATE_CHUNKLETS_BY_HASH_SENT,
                                        static_cast<int64_t>(matched));
        if (observe != nullptr && reply.statistics.valid != 0)
            sq_qnp4_observe_operation_statistics(observe, &reply.statistics);
        // Must come before the pop, which destroys the menu whose entries are read here.
        for (const sq_parsed_chunklet &entry : menu->entries)
            withdraw(state, entry);
        state->pending.pop_front();
        if (reply.finish)
            sq_blob_tag_set(&state->result, sq_blob_tag_get_data(&reply.tag), sq_blob_tag_get_length(&reply.tag));
    }
    sq_qnp4_menu_reply_clear(&reply);
    return error;
}

// 32 characters suffice for the largest 64-bit value, which has 20 digits, and the terminator.
void publish_bytes(tl_observe_t *observe, uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bytes));
    sq_qnp_observe_set(observe, text, SQ_QNP_OBSERVE_PRE_DEDUP_TX);
}

// The exchange once the BLOB and the chunklet server are open.
errstack_t *run(replicate_state_t *state, sq_qnp4_chunklet_server_t *server, tl_observe_t *observe) {
    errstack_t *error = nullptr;
    errstack_t *build_error = nullptr;
    // A BLOB without chunklets still gets its one (empty) finish menu.
    auto done = [&] { return state->finish_sent && state->pending.empty(); };
    while (error == nullptr && !done()) {
        // After a build error no further menu is built. The chunklet server is told of the error,
        // but the stack stays owned here and is returned or destroyed after the loop.
        if (build_error == nullptr && !state->finish_sent) {
            build_error = build_menus(state);
            if (build_error == nullptr)
                build_error = ms_check_terminate();
            if (build_error != nullptr)
                sq_qnp4_chunklet_server_set_error(server, build_error);
        }
        if (!state->pending.empty()) {
            transact_t *transaction = state->transaction;
            // Waits only when no job is open and neither channel holds input; otherwise the loop
            // could block with work at hand. The check for an ended peer comes first, because
            // menus are still unanswered and no reply can follow.
            if (sq_qnp4_chunklet_server_job_count(server) == 0 &&
                transact_get_available(transaction, SQ_QNP4_CHANNEL_MENU) == 0 &&
                transact_get_available(transaction, SQ_QNP4_CHANNEL_CHUNKLET) == 0) {
                if (transact_peer_ended(transaction)) {
                    error = es_create(SQ_ERROR_PROTOCOL, "Replicate ended prematurely.");
                    break;
                }
                bool ready = false;
                error = transact_wait_input(transaction, -1, &ready);
                if (error != nullptr)
                    break;
            }
            // Chunklet work goes before the reply in the same pass. Settling a reply withdraws its
            // hashes, after which resolve refuses requests for those that no other pending menu
            // offers.
            if (sq_qnp4_chunklet_server_issued_count(server) != 0)
                error = sq_qnp4_chunklet_server_finish_job(server);
            if (error == nullptr && (sq_qnp4_chunklet_server_unissued_count(server) != 0 ||
                                     transact_get_available(transaction, SQ_QNP4_CHANNEL_CHUNKLET) != 0 ||
                                     transact_channel_status(transaction, SQ_QNP4_CHANNEL_CHUNKLET) == 0))
                error = sq_qnp4_chunklet_server_service(server);
            if (error == nullptr && transact_get_available(transaction, SQ_QNP4_CHANNEL_MENU) != 0)
                error = reconcile(state, observe);
            if (error == nullptr && observe != nullptr)
                publish_bytes(observe, state->bytes_acknowledged);
        } else if (build_error != nullptr) {
            break;
        }
    }
    // An error from the exchange takes precedence. The build error is returned only if there is
    // none, and is destroyed otherwise.
    if (error == nullptr && build_error != nullptr) {
        error = build_error;
        build_error = nullptr;
    }
    if (build_error != nullptr)
        es_destroy(build_error);
    if (error == nullptr && state->acknowledged != state->chunklet_count)
        error = es_create(SQ_ERROR_PROTOCOL, "Replicate ended prematurely.");
    return error;
}

}  // namespace

errstack_t *sq_replicate_parsed(sq_session_handle *session, transact_t *transaction, uint32_t version,
                                uint32_t menu_size, uint32_t pending_menus, uint64_t buffer_size,
                                sq_replicate_request *request, bool source_flag, log_t *log, tl_observe_t *observe) {
    sq_replicate_request_check(request);
    // Either value at 0 would keep the loop from finishing: a bound of 0 never sends a menu, and a
    // menu size of 0 never advances through a BLOB that has chunklets.
    TL_ASSERT(menu_size != 0 && pending_menus != 0, "Menu size and pending menus must not be 0.");
    const sq_blob_tag_t *tag = sq_replicate_request_get_source_tag(request);
    replicate_state_t state{};
    state.session = session;
    state.transaction = transaction;
    state.log = log;
    state.version = version;
    state.menu_size = menu_size;
    state.pending_bound = pending_menus;
    state.skip_compression = request->skip_compression != 0;
    state.compression_value = request->compression_mask;
    state.source_flag = source_flag;
    state.tag = tag;
    state.tag_algorithm = sq_settings_get_integer(sq_session_handle_get_settings(session), SQ_SETTINGS_BLOB_TAG);
    sq_blob_tag_init(&state.result, nullptr, 0);
    errstack_t *error = sq_retrieve_parsed_open(sq_session_handle_get_transaction(session),
                                                sq_blob_tag_get_data(tag), sq_blob_tag_get_length(tag),
                                                request->compression_mask, request->pattern_chunklets != 0,
                                                &state.retrieval, log);
    if (error != nullptr) {
        sq_blob_tag_finalise(&state.result);
        return error;
    }
    state.chunklet_count = sq_retrieve_parsed_get_chunklet_count(state.retrieval);
    state.blob_length = sq_retrieve_parsed_get_length(state.retrieval);
    // The server receives the retrieval and a pointer to the local state for resolve, so both have
    // to outlive it.
    sq_qnp4_chunklet_server_t *server =
        sq_qnp4_chunklet_server_create(session, transaction, SQ_QNP4_CHANNEL_CHUNKLET, log, version,
                                       request->compression_mask, state.retrieval, buffer_size, resolve, &state);
    error = run(&state, server, observe);
    // The target is asked to cancel only while the transaction itself has no error and the finish
    // menu has not gone out. If cancelling fails too, its text is added to the original error,
    // which remains the one returned.
    if (error != nullptr && !transact_has_error(transaction) && !state.finish_sent) {
        if (errstack_t *cancel = sq_qnp4_cancel_request(transaction, SQ_QNP4_CHANNEL_MENU, error,
                                                        SQ_QNP4_CANCEL_WAIT_US)) {
            es_push(error, "%s", es_text(cancel, ES_STYLE_ONE_LINE));
            es_destroy(cancel);
        }
    }
    if (error == nullptr) {
        sq_blob_tag_set(sq_replicate_request_get_target_tag(request), sq_blob_tag_get_data(&state.result),
                        sq_blob_tag_get_length(&state.result));
        if (observe != nullptr)
            publish_bytes(observe, state.bytes_acknowledged);
    }
    // Teardown runs in reverse order of dependence: the server goes first, since it was given the
    // retrieval and the state, and the retrieval is closed after it.
    sq_qnp4_chunklet_server_destroy(server);
    state.pending.clear();
    sq_retrieve_parsed_close(state.retrieval);
    sq_blob_tag_finalise(&state.result);
    return error;
}
