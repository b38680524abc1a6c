#include "qnp4/sq_qnp4_client.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_header.h"
#include "chunking/chunklet_parser.h"
#include "chunking/sq_blob_parser.h"
#include "chunking/sq_parsed_chunklet.h"
#include "chunking/sq_tag_calculator.h"
#include "compress/compress.h"
#include "compress/tl_compress_set.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_client.h"
#include "handle/sq_replicate_request.h"
#include "handle/sq_session_handle.h"
#include "handle/sq_store_options.h"
#include "hash/signature.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_cancel.h"
#include "qnp4/sq_qnp4_chunklet_reply.h"
#include "qnp4/sq_qnp4_chunklet_request.h"
#include "qnp4/sq_qnp4_common.h"
#include "qnp4/sq_qnp4_compressor.h"
#include "qnp4/sq_qnp4_menu_reply.h"
#include "qnp4/sq_qnp4_menu_request.h"
#include "qnp4/sq_qnp4_pull.h"
#include "qnp4/sq_qnp4_replicate.h"
#include "qnp4/sq_qnp4_server.h"
#include "qnp4/sq_qnp4_source.h"
#include "qnp4/sq_qnp4_stitch_reply.h"
#include "qnp4/sq_qnp4_stitch_request.h"
#include "qnp4/sq_qnp4_target.h"
#include "qnp4/sq_qnp_misc.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "sq_qnp4_client";

namespace {

constexpr const char *VERSION_PREFIX = "QNP4Server_V";
constexpr uwide VERSION_PREFIX_LENGTH = 12;
constexpr const char *TARGET_NAME = "QNP4Server";
constexpr uint16_t LAYOUT_LOWEST_STORE = 3;
constexpr uint32_t LZJB = 7;

bool ended_state(uint32_t state) {
    return state == SQ_QNP4_CLIENT_CANCELLED || state == SQ_QNP4_CLIENT_FAILED || state == SQ_QNP4_CLIENT_FINISHED;
}

transact_t *transaction_of(const sq_qnp4_client_t *stream) { return sq_client_get_transaction(stream->client); }

// The compression the stream applies before chunklets travel (0 = none).
uint32_t choose_compression(const sq_settings *settings, uint64_t connection_set, bool skip) {
    const int64_t function = sq_settings_get_integer(settings, SQ_SETTINGS_COMPRESSION_FUNCTION);
    if (skip || function == 0 || sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_RUN_SIZE) != 0)
        return 0;
    if (function >= 1 && function <= 10 &&
        tl_compress_set_contains(tl_compress_set_supported(), static_cast<uint32_t>(function)))
        return static_cast<uint32_t>(function);
    return tl_compress_set_contains(connection_set, LZJB) ? LZJB : 0;
}

void add_shift(uint8_t *bytes, uint64_t length, uint32_t shift) {
    const auto add = static_cast<uint16_t>(shift);
    if (add == 0)
        return;
    for (uint64_t at = 0; at + 1 < length; at += 2) {
        uint16_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        word = static_cast<uint16_t>(word + add);
        std::memcpy(bytes + at, &word, sizeof word);
    }
}

// The digest's current value cut to the tag width.
void digest_tag(sq_qnp4_client_t *stream, sq_blob_tag_t *tag) {
    uint8_t digest[SQ_BLOB_TAG_MAX * 2] = {};
    sg_retrieve_to(stream->tag_digest, digest);
    sq_blob_tag_set(tag, digest, stream->tag_width);
}

// The parser the connection kept from its last store when it is the one the settings
// make, else a new one. Only Flex5 parsers are kept: between parses their state is
// the lengths and the table these derive, where another parser may carry more.
bool keeps_parser(chunklet_parse_function function) {
    return function != nullptr && function == chunklet_parser_find_by_id(CHUNKLET_PARSER_ID_FLEX5);
}

chunklet_parser_t *chunk_parser_for(sq_client_t *client, const sq_settings *settings) {
    chunklet_parser_t *kept = sq_client_take_chunk_parser(client);
    if (kept != nullptr) {
        const auto length = [&](uint32_t n) { return static_cast<uint64_t>(sq_settings_get_integer(settings, n)); };
        if (sq_settings_get_integer(settings, SQ_SETTINGS_CHUNKLET_PARSER) ==
                static_cast<int64_t>(CHUNKLET_PARSER_ID_FLEX5) &&
            keeps_parser(kept->function) &&
            chunklet_parser_get_minimum(kept) == length(SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH) &&
            chunklet_parser_get_expected(kept) == length(SQ_SETTINGS_MEAN_CHUNKLET_LENGTH) &&
            chunklet_parser_get_maximum(kept) == length(SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH))
            return kept;
        chunklet_parser_destroy(kept);
    }
    return sq_qnp_parser_from_settings(settings);
}

void keep_tag(sq_qnp4_client_t *stream, const sq_blob_tag_t *tag) {
    stream->tag = sq_blob_tag_create(sq_blob_tag_get_data(tag), sq_blob_tag_get_length(tag));
}

// Waits for the target's next parcel, without limit or at most `timeout_us`; a target
// that ended its side leaves nothing to wait for.
errstack_t *wait_input(transact_t *transaction, int64_t timeout_us = -1) {
    if (transact_peer_ended(transaction))
        return sq_qnp_protocol_error("4E1D07B2");
    bool ready = false;
    return transact_wait_input(transaction, timeout_us, &ready);
}

errstack_t *settle_hello(sq_qnp4_client_t *stream, size_t sent);

// The cancel request after a failure (its own error is the caller's to keep or
// drop); none when the target already ended its side, since nobody would answer.
errstack_t *cancel_request(sq_qnp4_client_t *stream, const errstack_t *reason) {
    transact_t *transaction = transaction_of(stream);
    // The target answers a cancel after its version reply and hello.
    if (errstack_t *error = settle_hello(stream, 0))
        return error;
    if (transact_peer_ended(transaction))
        return nullptr;
    return sq_qnp4_cancel_request(transaction, SQ_QNP4_CHANNEL_MENU, reason, SQ_QNP4_CANCEL_WAIT_US);
}

errstack_t *unexpected_tag() { return es_create(SQ_ERROR_PROTOCOL, "Unexpected BLOB tag."); }

struct ReplyWriter {
    sq_qnp4_client_t *stream;
    uint16_t flags;
};

errstack_t *write_reply(void *context, uint64_t, const sq_parsed_chunklet *chunklet) {
    const auto *writer = static_cast<const ReplyWriter *>(context);
    return sq_qnp4_chunklet_reply_write(transaction_of(writer->stream), SQ_QNP4_CHANNEL_CHUNKLET,
                                        writer->stream->version, writer->flags, nullptr, chunklet, nullptr,
                                        writer->stream->log);
}

// Chunklets one request must ask for before the compressor's workers are started: a
// small file's one or two chunklets are compressed on the caller's thread sooner than
// a worker thread is started and scheduled (milliseconds on a busy machine).
constexpr size_t COMPRESS_WORKERS_FROM = 2 * SQ_QNP4_COMPRESSOR_AHEAD;

// A compressor for a request of `count` chunklets: one without workers until a request
// is large enough, then one with them, kept for the rest of the stream. A system that
// refuses the worker threads leaves the compression to the caller's thread alone
// rather than failing the store.
errstack_t *ready_compressor(sq_qnp4_client_t *stream, size_t count) {
    const bool workers_wanted = count >= COMPRESS_WORKERS_FROM && !stream->compressor_threads_refused &&
                                sq_qnp4_compressor_default_workers() != 0;
    if (stream->compressor != nullptr) {
        if (!workers_wanted || sq_qnp4_compressor_workers(stream->compressor) != 0)
            return nullptr;
        sq_qnp4_compressor_destroy(stream->compressor);
        stream->compressor = nullptr;
    }
    for (uint32_t workers : {workers_wanted ? sq_qnp4_compressor_default_workers() : 0u, 0u}) {
        errstack_t *error = sq_qnp4_compressor_create(workers, sq_parsed_chunklet_compress, stream->compression_id,
                                                      stream->header_version, stream->work_size,
                                                      stream->compressed_size, stream->log, &stream->compressor);
        if (error == nullptr || workers == 0)
            return error;
        log_printf_optional(stream->log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Compressing QNP4 chunklets without worker threads: %s", es_text(error, ES_STYLE_LINES));
        es_destroy(error);
        stream->compressor_threads_refused = true;
    }
    return nullptr;
}

// A menu sent and not yet answered: the chunklets the target may still ask for, and
// whether its reply settles the tag.
struct SentMenu {
    std::vector<sq_parsed_chunklet> entries;
    bool tag;
};
using SentMenus = std::deque<SentMenu>;

// Answers one chunklet request with the data of the entries it names, searched in the
// unanswered menus in the order sent; the compressor's workers compress ahead while the
// replies go out in the request's order.
errstack_t *answer_request(sq_qnp4_client_t *stream, const SentMenus &sent) {
    transact_t *transaction = transaction_of(stream);
    sq_qnp4_chunklet_request_t request;
    sq_qnp4_chunklet_request_init(&request);
    errstack_t *error =
        sq_qnp4_chunklet_request_read(transaction, SQ_QNP4_CHANNEL_CHUNKLET, stream->log, &request);
    ReplyWriter writer{stream, sq_qnp4_chunklet_reply_flags(static_cast<uint16_t>(
                                   (request.bit0 ? SQ_QNP4_CHUNKLET_REQUEST_BIT0 : 0) |
                                   (request.bit1 ? SQ_QNP4_CHUNKLET_REQUEST_BIT1 : 0)))};
    std::vector<sq_parsed_chunklet> wanted;
    wanted.reserve(request.entries.size());
    size_t menu = 0;  // where the search for the next listed chunklet starts
    size_t next = 0;
    for (size_t i = 0; error == nullptr && i < request.entries.size(); ++i) {
        size_t m = menu;
        size_t found = next;
        while (m < sent.size()) {
            const std::vector<sq_parsed_chunklet> &entries = sent[m].entries;
            while (found < entries.size() && !sq_chunklet_hash_equal(&entries[found].hash, &request.entries[i].hash))
                ++found;
            if (found < entries.size())
                break;
            ++m;
            found = 0;
        }
        if (m == sent.size())
            continue;  // not among the remaining entries: no reply
        menu = m;
        next = found + 1;
        wanted.push_back(sent[m].entries[found]);
    }
    const bool compress = !stream->skip_compression && stream->compression_id != 0;
    if (error == nullptr && compress && !wanted.empty())
        error = ready_compressor(stream, wanted.size());
    if (error == nullptr && compress) {
        error = sq_qnp4_compressor_run(stream->compressor, wanted.data(), wanted.size(), write_reply, &writer);
    } else {
        for (size_t i = 0; error == nullptr && i < wanted.size(); ++i)
            error = write_reply(&writer, i, &wanted[i]);
    }
    if (error == nullptr && !request.entries.empty())
        error = transact_flush_channel(transaction, SQ_QNP4_CHANNEL_CHUNKLET);
    sq_qnp4_chunklet_request_clear(&request);
    return error;
}

// Reads the reply of the menu just sent and settles the tag.
errstack_t *read_menu_reply(sq_qnp4_client_t *stream, bool tag_menu) {
    sq_qnp4_menu_reply_t reply;
    sq_qnp4_menu_reply_init(&reply, false, 0, 0, nullptr, nullptr);
    errstack_t *error = sq_qnp4_menu_reply_read(transaction_of(stream), SQ_QNP4_CHANNEL_MENU, stream->log, &reply);
    if (error == nullptr && reply.error != nullptr) {
        error = reply.error;
        reply.error = nullptr;
    }
    if (error == nullptr) {
        if (reply.statistics.valid != 0)
            sq_operation_statistics_copy(&stream->statistics, &reply.statistics);
        if (sq_blob_tag_get_length(&reply.tag) != 0) {
            if (stream->tag == nullptr)
                keep_tag(stream, &reply.tag);
            else if (!sq_blob_tag_equal(stream->tag, &reply.tag))
                error = unexpected_tag();
        } else if ((tag_menu || reply.finish) && stream->tag == nullptr) {
            if (stream->tag_digest == nullptr) {
                error = unexpected_tag();
            } else {
                sq_blob_tag_t tag;
                sq_blob_tag_init(&tag, nullptr, 0);
                digest_tag(stream, &tag);
                keep_tag(stream, &tag);
                sq_blob_tag_finalise(&tag);
            }
        }
    }
    sq_qnp4_menu_reply_clear(&reply);
    return error;
}

// Sends one menu; its reply is read by `serve_next`.
errstack_t *write_menu(sq_qnp4_client_t *stream, const std::vector<sq_parsed_chunklet> &entries, bool tag_flag,
                       bool finish_flag) {
    transact_t *transaction = transaction_of(stream);
    uint16_t flags = SQ_QNP4_MENU_STORE;
    if (stream->state == SQ_QNP4_CLIENT_ACTIVE && stream->chunklets_sent == 0)
        flags |= SQ_QNP4_MENU_FIRST;
    if (stream->skip_compression)
        flags |= SQ_QNP4_MENU_SKIP_COMPRESSION;
    if (tag_flag)
        flags |= SQ_QNP4_MENU_TAG;
    if (finish_flag)
        flags |= SQ_QNP4_MENU_FINISH;
    if (stream->compression_id != 0)
        flags |= SQ_QNP4_MENU_COMPRESSED_CHUNKLETS;
    sq_blob_tag_t running;
    sq_blob_tag_init(&running, nullptr, 0);
    if (stream->tag_digest != nullptr)
        digest_tag(stream, &running);
    sq_qnp4_menu_request_t menu;
    sq_qnp4_menu_request_init(&menu, flags, static_cast<uint32_t>(stream->chunklets_sent), stream->blob_length,
                              &running);
    sq_blob_tag_finalise(&running);
    menu.entries = entries;
    errstack_t *error = sq_qnp4_menu_request_write(&menu, stream->version, transaction, SQ_QNP4_CHANNEL_MENU,
                                                   stream->log, nullptr);
    sq_qnp4_menu_request_clear(&menu);
    if (error != nullptr)
        return error;
    stream->chunklets_sent += entries.size();
    return settle_hello(stream, entries.size());
}

// How long a wait for the target looks away from a parser that may make a menu due.
constexpr int64_t PARSER_GLANCE_US = 200;

// Serves the target's next message: a chunklet request, or the reply of the oldest
// unanswered menu (which is then answered). With `glance` the wait for it ends early
// once the parser has a chunklet ready (nothing served then).
errstack_t *serve_next(sq_qnp4_client_t *stream, SentMenus &sent, bool glance) {
    transact_t *transaction = transaction_of(stream);
    for (;;) {
        if (transact_get_available(transaction, SQ_QNP4_CHANNEL_CHUNKLET) != 0)
            return answer_request(stream, sent);
        if (transact_get_available(transaction, SQ_QNP4_CHANNEL_MENU) != 0) {
            errstack_t *error = read_menu_reply(stream, sent.front().tag);
            sent.pop_front();
            return error;
        }
        if (glance && sq_blob_parser_ready(stream->parser))
            return nullptr;
        if (errstack_t *error = wait_input(transaction, glance ? PARSER_GLANCE_US : -1))
            return error;
    }
}

// Chunklets a menu holds before it may leave with only what the parser has ready (a
// menu costs both sides a round trip and the target a check-in of its open clusters).
constexpr size_t MENU_EARLY_FROM = 64;

// Parses what is buffered and sends every menu that is due, with as many unanswered as
// the target takes: it stores one menu's chunklets while the next one's are asked for,
// compressed and sent. All are answered before the write returns (their entries point
// into the buffer).
errstack_t *send_menus(sq_qnp4_client_t *stream, uint32_t write_type) {
    const bool tag_write = write_type == SQ_QNP4_WRITE_TAG;
    const bool finish_write = write_type == SQ_QNP4_WRITE_FINISH;
    std::vector<sq_parsed_chunklet> entries;
    entries.reserve(SQ_QNP4_MENU_SIZE_DEFAULT);
    SentMenus sent;
    const uint64_t hash_width = sq_settings_get_hash_width(sq_client_get_settings(stream->client));
    errstack_t *error = nullptr;
    bool more = true;   // the parser may still hand out chunklets of this write
    bool last = false;  // the write's last menu is sent (or there is none to send)
    while (error == nullptr && !(last && sent.empty())) {
        if (!last && sent.size() < stream->pending_menus) {
            sq_parsed_chunklet chunklet;
            while (more && entries.size() < stream->menu_size) {
                // Once the menu holds a few chunklets it leaves with what the parser has
                // ready: the target stores them while the pipeline cuts and hashes the
                // next ones, where a full menu would keep each side waiting for the other.
                // With menus unanswered the target's messages come before the parser's.
                if ((entries.size() >= MENU_EARLY_FROM || !sent.empty()) && !sq_blob_parser_ready(stream->parser))
                    break;
                if (!(more = sq_blob_parser_next(stream->parser, &chunklet)))
                    break;
                entries.push_back(chunklet);
                if (stream->tag_algorithm == SQ_TAG_ALGORITHM_HASH_OF_HASHES)
                    sg_add_bytes(stream->tag_digest, sq_chunklet_hash_bytes(&chunklet.hash), hash_width);
            }
            if (!more || entries.size() >= std::min<size_t>(stream->menu_size, MENU_EARLY_FROM)) {
                last = !more;
                // An empty menu leaves only to tag or finish the BLOB.
                if (!entries.empty() || (last && (tag_write || finish_write))) {
                    const bool tag_menu = tag_write && last;
                    error = write_menu(stream, entries, tag_menu, finish_write && last);
                    if (error == nullptr)
                        sent.push_back({std::move(entries), tag_menu});
                    entries = {};
                    entries.reserve(SQ_QNP4_MENU_SIZE_DEFAULT);
                }
                continue;
            }
        }
        if (!sent.empty())
            error = serve_next(stream, sent, !last && more && sent.size() < stream->pending_menus);
    }
    if (error != nullptr) {
        // Hand out what the parser still holds so that it can be destroyed.
        sq_parsed_chunklet rest;
        while (sq_blob_parser_next(stream->parser, &rest)) {
        }
    }
    return error;
}

// Reads the target's version reply on channel 0 and its hello on channel 6 (defaults
// when it sends none).
errstack_t *read_hello(transact_t *transaction, sq_client_qnp4_hello_t *hello) {
    uint16_t version = 0;
    errstack_t *error = sq_qnp4_read_version_reply(transaction, &version);
    if (error == nullptr && (version == 1 || version == 2))
        error = es_create(SQ_ERROR_PROTOCOL, "QNP4 store unsupported by remote server.");
    else if (error == nullptr && (version < LAYOUT_LOWEST_STORE || version > SQ_QNP4_LAYOUT_HIGHEST))
        error = es_create(SQ_ERROR_PROTOCOL, "Incompatible QNP4 version.");
    if (!transact_has_error(transaction))
        error = es_keep_first(error, transact_reset_channel(transaction, 0));
    if (error != nullptr)
        return error;
    uint32_t pending = SQ_QNP4_PENDING_MENUS_DEFAULT;
    uint32_t menu_size = SQ_QNP4_MENU_SIZE_DEFAULT;
    uint32_t header_version = SQ_QNP4_COMPRESS_HEADER_VERSION;
    if (transact_get_available(transaction, SQ_QNP4_CHANNEL_HELLO) == 0 &&
        (error = wait_input(transaction)) != nullptr)
        return error;
    // A target without a hello is not known to take more than one menu at a time.
    if (transact_get_available(transaction, SQ_QNP4_CHANNEL_HELLO) == 0)
        pending = 1;
    else if ((error = sq_qnp4_server_hello_read(transaction, SQ_QNP4_CHANNEL_HELLO, &pending, &menu_size,
                                                &header_version)) != nullptr)
        return error;
    hello->known = true;
    hello->pending_menus = pending;
    hello->version = version;
    hello->menu_size = menu_size;
    hello->header_version = header_version;
    return nullptr;
}

// Takes the menu size, layout and compression the target's hello sets.
void apply_hello(sq_qnp4_client_t *stream, const sq_client_qnp4_hello_t *hello, bool skip_compression,
                 bool skip_source_compression) {
    stream->version = hello->version;
    // A menu size of 0 would never let a chunklet into a menu.
    stream->menu_size = hello->menu_size != 0 ? hello->menu_size : SQ_QNP4_MENU_SIZE_DEFAULT;
    // The target's bound on unanswered menus, at most as many as a pulling client asks for.
    stream->pending_menus = std::clamp<uint32_t>(hello->pending_menus, 1, SQ_QNP4_PENDING_MENUS_DEFAULT);
    stream->header_version =
        hello->header_version <= 3 ? hello->header_version : SQ_QNP4_COMPRESS_HEADER_VERSION;
    const sq_settings *settings = sq_client_get_settings(stream->client);
    stream->compression_id = choose_compression(settings, sq_client_get_compression_set(stream->client),
                                                skip_compression || skip_source_compression);
    // Compress headers exist only from version 2: an older server takes plain chunklets.
    if (!sq_qnp4_server_takes_compressed(stream->header_version))
        stream->compression_id = 0;
    if (stream->compression_id != 0) {
        const auto maximum =
            static_cast<uwide>(sq_settings_get_integer(settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH));
        const uwide header = compress_header_size(stream->header_version);
        stream->work_size = header + maximum + SQ_PARSED_CHUNKLET_PREFIX_SIZE;
        stream->compressed_size = maximum + header + SQ_PARSED_CHUNKLET_PREFIX_SIZE;
    }
}

void release_output(sq_qnp4_client_t *stream) {
    if (!stream->output_held)
        return;
    stream->output_held = false;
    transact_release_output(transaction_of(stream));
}

// Reads the version reply and hello that an opening on a known connection left
// unread. A target that answers otherwise than the connection's earlier opening was
// told (its settings changed between two stores) is taken as it answers now, for this
// stream and the connection's next ones, as long as the menu already sent with the
// opening (`sent` entries) is one it takes: a menu of more entries than its menu size
// fails the store. Chunklets announced as uncompressed stay so.
errstack_t *settle_hello(sq_qnp4_client_t *stream, size_t sent) {
    if (!stream->hello_pending)
        return nullptr;
    stream->hello_pending = false;
    release_output(stream);
    const sq_client_qnp4_hello_t kept = sq_client_get_qnp4_hello(stream->client);
    sq_client_qnp4_hello_t told{};
    if (errstack_t *error = read_hello(transaction_of(stream), &told)) {
        const sq_client_qnp4_hello_t unknown{};
        sq_client_set_qnp4_hello(stream->client, &unknown);
        return error;
    }
    if (told.version == kept.version && told.menu_size == kept.menu_size &&
        told.header_version == kept.header_version && told.pending_menus == kept.pending_menus)
        return nullptr;
    sq_client_set_qnp4_hello(stream->client, &told);
    const bool announced = stream->compression_id != 0;
    apply_hello(stream, &told, stream->skip_compression, !announced);
    if (sent > stream->menu_size)
        return es_create(SQ_ERROR_PROTOCOL,
                         "The QNP4 target's menu size changed to %u on an open connection; a menu of %llu "
                         "entries was sent.",
                         stream->menu_size, static_cast<unsigned long long>(sent));
    return nullptr;
}

// The opening's answer: read now on a new connection, taken from the connection's
// earlier opening otherwise (read later, once the first menu has left with the
// opening).
errstack_t *open_exchange(sq_qnp4_client_t *stream, bool skip_compression, bool skip_source_compression) {
    sq_client_qnp4_hello_t hello = sq_client_get_qnp4_hello(stream->client);
    if (hello.known) {
        stream->hello_pending = true;
        apply_hello(stream, &hello, skip_compression, skip_source_compression);
        return nullptr;
    }
    if (errstack_t *error = read_hello(transaction_of(stream), &hello))
        return error;
    sq_client_set_qnp4_hello(stream->client, &hello);
    apply_hello(stream, &hello, skip_compression, skip_source_compression);
    return nullptr;
}

}  // namespace

void sq_qnp4_client_check(const sq_qnp4_client_t *stream) {
    TL_ASSERT(stream != nullptr, "NULL.");
    TL_ASSERT(stream->magic1 == SQ_QNP4_CLIENT_MAGIC1, "Mag1.");
    TL_ASSERT(stream->magic2 == SQ_QNP4_CLIENT_MAGIC2, "Mag2.");
}

errstack_t *sq_qnp4_read_version_reply(transact_t *transaction, uint16_t *version) {
    if (errstack_t *error = transact_wait_channel_end(transaction, 0))
        return error;
    const uint64_t available = transact_get_available(transaction, 0);
    if (available > SQ_QNP4_VERSION_REPLY_MAX) {
        (void)tr_skip(transaction, 0, available);
        return es_create(SQ_ERROR_PROTOCOL, "QNP4 version reply of %llu bytes is longer than %llu bytes.",
                         static_cast<unsigned long long>(available),
                         static_cast<unsigned long long>(SQ_QNP4_VERSION_REPLY_MAX));
    }
    char text[SQ_QNP4_VERSION_REPLY_MAX + 1] = {};
    const uint64_t length = transact_read_available(transaction, 0, text, available);
    text[length] = '\0';
    if (tl_string_has_prefix(VERSION_PREFIX, text, TL_CASE_INSENSITIVE)) {
        if (const char *message = tl_string_to_u16(text + VERSION_PREFIX_LENGTH, version))
            return es_create(-1, "%s", message);
        return nullptr;
    }
    if (tl_string_equal(text, "Cancelled", TL_CASE_INSENSITIVE))
        return es_create(SQ_ERROR_CANCELLED, "QNP4 cancelled by target server");
    return es_create(SQ_ERROR_PROTOCOL, "Incompatible QNP4 version \"%s\".", text);
}

errstack_t *sq_qnp4_client_open(sq_client_t *client, int filter_type, bool skip_compression,
                                bool skip_source_compression, bool skip_compaction, uint32_t shift, log_t *log,
                                uint64_t capacity, sq_qnp4_client_t **out) {
    *out = nullptr;
    const sq_settings *settings = sq_client_get_settings(client);
    auto *stream = static_cast<sq_qnp4_client_t *>(mem_alloc(sizeof(sq_qnp4_client_t)));
    std::memset(static_cast<void *>(stream), 0, sizeof *stream);
    stream->magic1 = SQ_QNP4_CLIENT_MAGIC1;
    stream->magic2 = SQ_QNP4_CLIENT_MAGIC2;
    stream->capacity = capacity;
    stream->buffer = static_cast<uint8_t *>(mem_alloc(capacity != 0 ? capacity : 1));
    stream->client = client;
    stream->state = SQ_QNP4_CLIENT_NEW;
    stream->menu_size = SQ_QNP4_MENU_SIZE_DEFAULT;
    stream->pending_menus = 1;
    stream->header_version = SQ_QNP4_COMPRESS_HEADER_VERSION;
    stream->skip_compression = skip_compression;
    stream->shift = shift;
    stream->log = log;
    sq_operation_statistics_init(&stream->statistics);
    stream->tag_width = sq_settings_get_tag_width(settings);
    stream->tag_algorithm = sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_TAG);
    stream->chunk_parser = chunk_parser_for(client, settings);
    if (stream->tag_algorithm == SQ_TAG_ALGORITHM_HASH || stream->tag_algorithm == SQ_TAG_ALGORITHM_HASH_OF_HASHES)
        stream->tag_digest = sg_create(sq_settings_get_hash_signature_type(settings));
    errstack_t *error = sq_blob_parser_create(settings, stream->chunk_parser, nullptr, false, log, filter_type,
                                              nullptr, &stream->parser);
    if (error != nullptr) {
        sq_qnp4_client_destroy(stream);
        return error;
    }
    transact_t *transaction = sq_client_get_transaction(client);
    uint32_t options = 0;
    if (skip_compaction)
        options |= SQ_QNP4_OPTION_STORE_OPTION_1;
    if (skip_compression)
        options |= SQ_QNP4_OPTION_SKIP_COMPRESSION;
    // On a connection whose target is known the opening waits for the first menu and
    // leaves with it in one send.
    if (sq_client_get_qnp4_hello(client).known) {
        transact_hold_output(transaction);
        stream->output_held = true;
    }
    error = sq_qnp4_client_answer_write(transaction, SQ_QNP4_CHANNEL_HELLO, options, SQ_QNP4_LAYOUT_HIGHEST);
    if (error == nullptr)
        error = transact_write_string_end(transaction, 0, TARGET_NAME);
    if (error != nullptr) {
        sq_qnp4_client_destroy(stream);
        return error;
    }
    stream->state = SQ_QNP4_CLIENT_ACTIVE;
    error = open_exchange(stream, skip_compression, skip_source_compression);
    if (error != nullptr) {
        error = es_keep_first(error, sq_qnp4_client_cancel(stream));
        sq_qnp4_client_destroy(stream);
        return error;
    }
    *out = stream;
    return nullptr;
}

namespace {

// Makes room for `n` bytes in the stream's buffer behind the buffered ones.
void reserve_buffer(sq_qnp4_client_t *stream, uint64_t n) {
    if (stream->buffered + n <= stream->capacity)
        return;
    void *block = stream->buffer;
    mem_realloc(&block, stream->buffered + n);
    stream->buffer = static_cast<uint8_t *>(block);
    stream->capacity = stream->buffered + n;
}

// Hands `presented` + `added` bytes of `bytes` to the parser (the added ones new to the
// BLOB), sends the menus that are due and keeps what the parser left in the buffer.
errstack_t *parse_and_send(sq_qnp4_client_t *stream, const uint8_t *bytes, uint64_t presented, uint64_t added,
                           uint32_t write_type, bool in_buffer) {
    if (stream->tag_algorithm == SQ_TAG_ALGORITHM_HASH && added != 0)
        sg_add_bytes(stream->tag_digest, bytes + presented, added);
    sq_blob_parser_set_offset(stream->parser, stream->blob_length);
    errstack_t *error = sq_blob_parser_start(stream->parser, const_cast<uint8_t *>(bytes), presented, added,
                                             write_type != SQ_QNP4_WRITE_DATA);
    stream->blob_length += added;
    if (error != nullptr) {
        if (in_buffer)
            stream->buffered = presented + added;
        return error;
    }
    error = send_menus(stream, write_type);
    const uint64_t consumed = sq_blob_parser_finish(stream->parser);
    const uint64_t left = presented + added - consumed;
    if (in_buffer) {
        std::memmove(stream->buffer, stream->buffer + consumed, left);
    } else {
        reserve_buffer(stream, left);
        std::memcpy(stream->buffer, bytes + consumed, left);
    }
    stream->buffered = left;
    return error;
}

// Appends `length` bytes to the buffer (shifted there) and parses the buffer.
errstack_t *parse_buffered(sq_qnp4_client_t *stream, const uint8_t *data, uint64_t length, uint32_t write_type) {
    const uint64_t carried = stream->buffered;
    reserve_buffer(stream, length);
    if (length != 0) {
        std::memcpy(stream->buffer + carried, data, length);
        add_shift(stream->buffer + carried, length, stream->shift);
    }
    return parse_and_send(stream, stream->buffer, carried, length, write_type, true);
}

// Parses bytes where the caller holds them; the buffer holds nothing meanwhile.
errstack_t *parse_direct(sq_qnp4_client_t *stream, const uint8_t *bytes, uint64_t presented, uint64_t added,
                         uint32_t write_type) {
    return parse_and_send(stream, bytes, presented, added, write_type, false);
}

}  // namespace

errstack_t *sq_qnp4_client_write(sq_qnp4_client_t *stream, const void *data, uint64_t length, uint32_t write_type) {
    sq_qnp4_client_check(stream);
    TL_ASSERT(write_type == SQ_QNP4_WRITE_DATA || write_type == SQ_QNP4_WRITE_PARSE_ALL ||
                  write_type == SQ_QNP4_WRITE_TAG || write_type == SQ_QNP4_WRITE_FINISH,
              "Unexpected write type.");
    TL_ASSERT(stream->state == SQ_QNP4_CLIENT_ACTIVE || (write_type == SQ_QNP4_WRITE_FINISH &&
                                                         stream->state == SQ_QNP4_CLIENT_TAGGED && length == 0),
              "Invalid store QNP4 state.");
    TL_ASSERT(length == 0 || data != nullptr, "Missing data to store.");
    TL_ASSERT(length != 0 || write_type != SQ_QNP4_WRITE_DATA, "Zero blocks are only on parse all data or tag or finish.");
    errstack_t *error = nullptr;
    if (static_cast<uint16_t>(stream->shift) != 0 || length == 0) {
        error = parse_buffered(stream, static_cast<const uint8_t *>(data), length, write_type);
    } else {
        // Only a head of the new bytes joins the carried ones in the buffer: once the
        // parser is past them, the rest is parsed where the caller holds it (the menus
        // are answered before this call returns) and only its unparsed end is kept.
        const auto maximum = static_cast<uint64_t>(
            sq_settings_get_integer(sq_client_get_settings(stream->client), SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH));
        const auto *bytes = static_cast<const uint8_t *>(data);
        const uint64_t carried = stream->buffered;
        const uint64_t head = carried == 0 ? 0 : std::min(length, std::max(3 * maximum, carried));
        if (head != 0)
            error = parse_buffered(stream, bytes, head, head == length ? write_type : SQ_QNP4_WRITE_DATA);
        if (error == nullptr && head < length) {
            if (stream->buffered > head) {
                // Still inside the carried bytes: the rest joins them after all.
                error = parse_buffered(stream, bytes + head, length - head, write_type);
            } else {
                const uint64_t presented = stream->buffered;  // the head's unparsed end
                stream->buffered = 0;
                error = parse_direct(stream, bytes + head - presented, presented, length - head, write_type);
            }
        }
    }
    if (error == nullptr) {
        if (write_type == SQ_QNP4_WRITE_TAG) {
            TL_ASSERT(stream->tag != nullptr, "QNP4 client stream is not tagged #1.");
            stream->state = SQ_QNP4_CLIENT_TAGGED;
        } else if (write_type == SQ_QNP4_WRITE_FINISH) {
            TL_ASSERT(stream->tag != nullptr, "QNP4 client stream is not tagged #2.");
            stream->state = SQ_QNP4_CLIENT_FINISHED;
        }
        return nullptr;
    }
    transact_t *transaction = transaction_of(stream);
    const int32_t code = es_get_code(error);
    if (!transact_has_error(transaction) && code != SQ_ERROR_NETWORK && code != SQ_ERROR_PROTOCOL_VERSION) {
        if (errstack_t *cancel = cancel_request(stream, error))
            es_destroy(cancel);
    }
    stream->state = SQ_QNP4_CLIENT_FAILED;
    return error;
}

errstack_t *sq_qnp4_client_stitch(sq_qnp4_client_t *stream, const sq_blob_tag_t *source, bool flag,
                                  uint64_t offset, uint64_t length, uint64_t *stitched, uint8_t *stitch_flag) {
    sq_qnp4_client_check(stream);
    TL_ASSERT(stream->state == SQ_QNP4_CLIENT_ACTIVE, "Invalid store QNP4 state.");
    *stitched = 0;
    *stitch_flag = 0;
    if (errstack_t *error = sq_qnp4_client_write(stream, nullptr, 0, SQ_QNP4_WRITE_PARSE_ALL))
        return error;
    transact_t *transaction = transaction_of(stream);
    errstack_t *error = settle_hello(stream, 0);
    if (error == nullptr)
        error = sq_qnp4_stitch_request_write(flag, source, offset, length, transaction, SQ_QNP4_CHANNEL_MENU);
    if (error == nullptr)
        error = transact_flush_channel(transaction, SQ_QNP4_CHANNEL_MENU);
    sq_qnp4_stitch_reply_t *reply = nullptr;
    if (error == nullptr)
        error = sq_qnp4_stitch_reply_read(&reply, transaction, SQ_QNP4_CHANNEL_MENU);
    if (error == nullptr && reply->error != nullptr)
        error = es_copy(reply->error);
    if (error == nullptr) {
        *stitched = reply->bytes;
        *stitch_flag = reply->flag ? 1 : 0;
        stream->blob_length += reply->bytes;
    }
    if (reply != nullptr)
        sq_qnp4_stitch_reply_destroy(reply);
    if (error != nullptr)
        stream->state = SQ_QNP4_CLIENT_FAILED;
    return error;
}

errstack_t *sq_qnp4_client_tag(sq_qnp4_client_t *stream) {
    sq_qnp4_client_check(stream);
    TL_ASSERT(stream->state == SQ_QNP4_CLIENT_ACTIVE, "Invalid QNP4 stream state.");
    return sq_qnp4_client_write(stream, nullptr, 0, SQ_QNP4_WRITE_TAG);
}

errstack_t *sq_qnp4_client_finish(sq_qnp4_client_t *stream) {
    sq_qnp4_client_check(stream);
    if (ended_state(stream->state))
        return nullptr;
    return sq_qnp4_client_write(stream, nullptr, 0, SQ_QNP4_WRITE_FINISH);
}

void sq_qnp4_client_get_tag(const sq_qnp4_client_t *stream, void *out) {
    sq_qnp4_client_check(stream);
    TL_ASSERT(stream->tag != nullptr, "QNP4 client stream is not tagged #3.");
    std::memcpy(out, sq_blob_tag_get_data(stream->tag), sq_blob_tag_get_length(stream->tag));
}

errstack_t *sq_qnp4_client_cancel(sq_qnp4_client_t *stream) {
    sq_qnp4_client_check(stream);
    TL_ASSERT(stream->state == SQ_QNP4_CLIENT_ACTIVE, "Stream must be active.");
    errstack_t *error = cancel_request(stream, nullptr);
    stream->state = error == nullptr ? SQ_QNP4_CLIENT_CANCELLED : SQ_QNP4_CLIENT_FAILED;
    return error;
}

uint64_t sq_qnp4_client_get_length(const sq_qnp4_client_t *stream) {
    sq_qnp4_client_check(stream);
    return stream->blob_length;
}

errstack_t *sq_qnp4_client_get_statistics(const sq_qnp4_client_t *stream, sq_operation_statistics_t *out) {
    sq_qnp4_client_check(stream);
    if (stream->statistics.valid == 0)
        return es_create(SQ_ERROR_UNSUPPORTED, "Strathom feature is not supported.");
    sq_operation_statistics_copy(out, &stream->statistics);
    return nullptr;
}

bool sq_qnp4_client_is_active(const sq_qnp4_client_t *stream) {
    sq_qnp4_client_check(stream);
    return stream->state == SQ_QNP4_CLIENT_ACTIVE;
}

bool sq_qnp4_client_has_ended(const sq_qnp4_client_t *stream) {
    sq_qnp4_client_check(stream);
    return ended_state(stream->state);
}

void sq_qnp4_client_destroy(sq_qnp4_client_t *stream) {
    sq_qnp4_client_check(stream);
    TL_ASSERT(stream->state != SQ_QNP4_CLIENT_ACTIVE, "Stream must not be active.");
    TL_ASSERT(stream->tag_digest == nullptr || stream->tag_algorithm != SQ_TAG_ALGORITHM_SEQUENCE,
              "Invalid state for BLOB signature function.");
    if (stream->parser != nullptr)
        sq_blob_parser_destroy(stream->parser);
    // The BLOB parser, which borrowed the chunk parser, has waited for its pipeline.
    if (stream->chunk_parser != nullptr && keeps_parser(stream->chunk_parser->function))
        sq_client_keep_chunk_parser(stream->client, stream->chunk_parser);
    else if (stream->chunk_parser != nullptr)
        chunklet_parser_destroy(stream->chunk_parser);
    if (stream->tag_digest != nullptr)
        sg_destroy(stream->tag_digest);
    if (stream->tag != nullptr)
        sq_blob_tag_destroy(stream->tag);
    if (stream->compressor != nullptr)
        sq_qnp4_compressor_destroy(stream->compressor);
    release_output(stream);
    mem_free(stream->buffer);
    stream->magic1 = SQ_QNP4_CLIENT_DEAD1;
    stream->magic2 = SQ_QNP4_CLIENT_DEAD2;
    mem_free(stream);
}

// ---- Replication between two stores -----------------------------------------------

namespace {

constexpr const char *SOURCE_NAME = "QNP4Source";
constexpr uint16_t LAYOUT_LOWEST_REPLICATE = 2;

void keep_request_error(sq_replicate_request *request, errstack_t *error) {
    request->error = es_keep_first(request->error, error);
}

errstack_t *same_chunking(sq_session_handle *session, sq_client_t *client) {
    if (sq_settings_compare(sq_session_handle_get_settings(session), sq_client_get_settings(client),
                            SQ_SETTINGS_COMPARE_CHUNKING, nullptr))
        return nullptr;
    errstack_t *error = es_create(SQ_ERROR_UNSUPPORTED, "Strathom feature is not supported.");
    es_push(error, "QNP4 only supports same settings replicate.");
    return error;
}

uint32_t setting_u32(const sq_settings *settings, uint64_t number, uint32_t fallback) {
    const int64_t value = sq_settings_get_integer(settings, number);
    return value > 0 && value <= 0x7FFFFFFF ? static_cast<uint32_t>(value) : fallback;
}

errstack_t *check_version(uint16_t version, log_t *log) {
    log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "QNP4 version in use %s%u", VERSION_PREFIX, version);
    if (version < LAYOUT_LOWEST_REPLICATE || version > SQ_QNP4_LAYOUT_HIGHEST)
        return es_create(SQ_ERROR_PROTOCOL, "Incompatible QNP4 version.");
    return nullptr;
}

}  // namespace

void sq_qnp4_client_open_for_replicate(sq_session_handle *session, sq_client_t *client,
                                       sq_replicate_request *request, bool skip_compaction, log_t *log,
                                       tl_observe_t *observe) {
    sq_replicate_request_check(request);
    if (errstack_t *error = same_chunking(session, client))
        return keep_request_error(request, error);
    sq_qnp_blob_properties_t properties{};
    if (errstack_t *error = sq_qnp_blob_properties_get(session, log, &request->source, &properties))
        return keep_request_error(request, error);
    if ((properties.flags & SQ_BLOB_FLAG_POSSIBLY_CORRUPT) != 0)
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Source BLOB %s is corrupt, attempting to replicate anyway.", properties.tag_text);
    transact_t *transaction = sq_client_get_transaction(client);
    uint32_t options = 0;
    if (skip_compaction)
        options |= SQ_QNP4_OPTION_STORE_OPTION_1;
    if (request->skip_compression != 0)
        options |= SQ_QNP4_OPTION_SKIP_COMPRESSION;
    if ((properties.flags & SQ_BLOB_FLAG_SKIPPED_FILTER) != 0)
        options |= SQ_QNP4_OPTION_SOURCE_FLAG;
    errstack_t *error =
        sq_qnp4_client_answer_write(transaction, SQ_QNP4_CHANNEL_HELLO, options, SQ_QNP4_LAYOUT_HIGHEST);
    if (error == nullptr)
        error = transact_write_string_end(transaction, 0, TARGET_NAME);
    uint16_t version = 0;
    if (error == nullptr)
        error = sq_qnp4_read_version_reply(transaction, &version);
    if (error == nullptr)
        error = check_version(version, log);
    if (error == nullptr)
        error = transact_reset_channel(transaction, 0);
    uint32_t pending = SQ_QNP4_PENDING_MENUS_DEFAULT;
    uint32_t menu_size = SQ_QNP4_MENU_SIZE_DEFAULT;
    uint32_t header_version = 0;
    if (error == nullptr && transact_get_available(transaction, SQ_QNP4_CHANNEL_HELLO) == 0)
        error = wait_input(transaction);
    if (error == nullptr && transact_get_available(transaction, SQ_QNP4_CHANNEL_HELLO) != 0)
        error = sq_qnp4_server_hello_read(transaction, SQ_QNP4_CHANNEL_HELLO, &pending, &menu_size, &header_version);
    if (error != nullptr)
        return keep_request_error(request, error);
    const sq_settings *settings = sq_session_handle_get_settings(session);
    pending = std::min(std::max<uint32_t>(pending, 1),
                       setting_u32(settings, SQ_SETTINGS_QNP4_PENDING_MENU_COUNT, SQ_QNP4_PENDING_MENUS_DEFAULT));
    menu_size = std::min(std::max<uint32_t>(menu_size, 1),
                         setting_u32(settings, SQ_SETTINGS_QNP4_MENU_COUNT, SQ_QNP4_MENU_SIZE_DEFAULT));
    sq_qnp4_replicate(session, transaction, version, request, menu_size, pending, &properties,
                      sq_qnp4_source_buffer_size(settings), observe, log);
}

void sq_qnp4_client_open_pull(sq_session_handle *session, sq_client_t *client, sq_replicate_request *request,
                              bool skip_compaction, log_t *log, tl_observe_t *observe) {
    sq_replicate_request_check(request);
    if (errstack_t *error = same_chunking(session, client))
        return keep_request_error(request, error);
    transact_t *transaction = sq_client_get_transaction(client);
    sq_qnp4_pull_request_fields_t fields{};
    fields.version = SQ_QNP4_LAYOUT_HIGHEST;
    fields.pending_menus = SQ_QNP4_PENDING_MENUS_DEFAULT;
    fields.menu_size = SQ_QNP4_MENU_SIZE_DEFAULT;
    fields.compression_set = tl_compress_set_supported();
    fields.skip_compression = request->skip_compression != 0;
    errstack_t *error = sq_qnp4_pull_request_write(transaction, SQ_QNP4_CHANNEL_HELLO, &fields, &request->source);
    if (error == nullptr)
        error = transact_write_string_end(transaction, 0, SOURCE_NAME);
    if (error == nullptr && !transact_has_error(transaction))
        error = transact_reset_channel(transaction, 0);
    uint16_t version = 0;
    bool flag = false;
    bool agreed = false;
    if (error == nullptr)
        error = sq_qnp4_pull_reply_read(transaction, SQ_QNP4_CHANNEL_HELLO, &version, &flag, &agreed);
    if (error == nullptr && !agreed)
        error = es_create(SQ_ERROR_PROTOCOL, "Unexpected command received.");
    if (error == nullptr)
        error = check_version(version, log);
    if (error == nullptr && !transact_has_error(transaction))
        error = transact_reset_channel(transaction, 0);
    request->outcome = SQ_REPLICATE_STARTED;
    if (error != nullptr)
        return keep_request_error(request, error);
    const sq_settings *settings = sq_session_handle_get_settings(session);
    const uint32_t pending =
        std::min(setting_u32(settings, SQ_SETTINGS_QNP4_PENDING_MENU_COUNT, SQ_QNP4_PENDING_MENUS_DEFAULT),
                 SQ_QNP4_PENDING_MENUS_DEFAULT);
    sq_store_options_t options{};
    sq_store_options_init(&options);
    options.skip_compaction = skip_compaction;
    options.skip_compression = request->skip_compression != 0;
    options.source_flag = flag;
    options.initial_reference_count = 1;
    // The source always asks for a reference; a caller that keeps the counts wins.
    error = sq_qnp4_target_receive(session, transaction, pending, SQ_QNP4_MENU_SIZE_DEFAULT, &options, version,
                                   &request->target, log, request->update_references != 0, observe);
    request->outcome = error == nullptr ? SQ_REPLICATE_SENT : SQ_REPLICATE_FAILED_SENDING;
    keep_request_error(request, error);
}
