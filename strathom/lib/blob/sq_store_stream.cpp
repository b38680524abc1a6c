/*
 * Takes the bytes written to a BLOB, cuts them into chunklets with a parser, stores these through
 * a parsed store handle and feeds a calculator that yields the BLOB's tag. Bytes the parser cannot
 * place yet wait in the tail buffer on buffered writes, or stay with the caller on unbuffered
 * ones, which marks the stream pending. A seek moves the write offset alone; the next write
 * notices that the parse offset differs and brings parser and parsed store along. Ranges of other
 * BLOBs can be stitched in, possibly deferred. Asking for the tag parses the tail, flushes
 * stitches, fills holes with zeros and closes the stream to further writes; finishing then commits
 * the parsed store under that tag.
 */
#include "blob/sq_store_stream.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_observe.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_stitch_master.h"
#include "chunking/chunklet_parser.h"
#include "chunking/sq_blob_parser.h"
#include "chunking/sq_parsed_chunklet.h"
#include "chunking/sq_tag_calculator.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_error.h"
#include "engine/sq_misc.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "filters/sq_filter.h"
#include "handle/sq_handle_store_parsed.h"
#include "handle/sq_session_handle.h"
#include "hash/signature.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "text/misc.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_store_stream";

namespace {

constexpr uint64_t kHugePageSize = 2ull << 20;
// Size of the hash buffer in fill_holes, so the hash width of a store must not exceed it.
constexpr uwide kWidestHash = 64;

sq_settings *settings_of(const sq_store_stream_t *stream) { return sq_strathom_get_settings(stream->store); }

// Pending is set when an unbuffered write left bytes unconsumed. Those bytes exist in the caller's
// buffer alone, so the caller has to present them again before it seeks or stitches.
void check_pending(const sq_store_stream_t *stream) {
    TL_ASSERT(!stream->pending,
              "The last write call had unbuffered data that this store stream context does not have. This data would "
              "be lost if an attempt to write at a non-contiguous offset is made.");
}

// Adds the shift to every little-endian 16-bit element of `bytes`; an odd last byte
// stays as it is.
void shift_data(uint8_t *bytes, uint64_t length, uint64_t shift) {
    const auto add = static_cast<uint16_t>(shift);
    for (uint64_t i = 0; i + 1 < length; i += 2) {
        const auto element = static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
        const auto shifted = static_cast<uint16_t>(element + add);
        bytes[i] = static_cast<uint8_t>(shifted);
        bytes[i + 1] = static_cast<uint8_t>(shifted >> 8);
    }
}

// Runs `presented` + `added` bytes of `buffer` through the parser into the parsed
// store; `*stored` the bytes consumed. The added bytes lie `skip` bytes past the parse
// offset (a write parsed in two calls).
errstack_t *parse(sq_store_stream_t *stream, log_t *log, uint8_t *buffer, uint64_t presented, uint64_t added,
                  bool final, uint64_t *stored, uint64_t skip = 0) {
    *stored = 0;
    // The presented bytes were already shifted and given to the calculator by the call that first
    // brought them, so both steps touch the added bytes alone. Treating presented bytes again
    // would shift them twice and count them twice in the tag.
    if (stream->options.data_shift != 0)
        shift_data(buffer + presented, added, stream->options.data_shift);
    // The shift comes first, so the tag describes the bytes as they are stored. parse_offset is
    // the BLOB offset of the first byte added by the current write; it moves on after the write,
    // hence the separate `skip` for a second call.
    if (added != 0)
        sq_tag_calculator_add_bytes(stream->calculator, buffer + presented, added, stream->parse_offset + skip);
    errstack_t *error = nullptr;
    if (presented + added != 0) {
        TL_ASSERT(sq_session_handle_get_type(sq_handle_store_parsed_get_session(stream->parsed)) ==
                      SQ_SESSION_HANDLE_TYPE_LOCAL,
                  "Invalid handle type.");
        error = sq_blob_parser_start(stream->parser, buffer, presented, added, final);
        sq_parsed_chunklet chunklet;
        while (error == nullptr && sq_blob_parser_next(stream->parser, &chunklet)) {
            // Read before the store call, because storing a chunklet advances the parsed store's
            // offset and the calculator needs the place where the chunklet begins.
            const uint64_t offset = sq_handle_store_parsed_get_offset(stream->parsed);
            error = sq_handle_store_parsed_data(stream->parsed, log, &chunklet);
            if (error == nullptr)
                sq_tag_calculator_add_chunklet(stream->calculator, chunklet.hash.bytes, chunklet.unfiltered_length,
                                               offset);
        }
        if (error != nullptr) {
            // Drain: the parser must hand out every chunklet of the call before it ends.
            while (sq_blob_parser_next(stream->parser, &chunklet)) {
            }
        }
        // Ends the parser's call after a failure as well, so the parser is ready for another
        // start. The consumed count is passed on after success only; a failed call reports 0.
        const uint64_t consumed = sq_blob_parser_finish(stream->parser);
        if (error == nullptr)
            *stored = consumed;
    }
    // Waits on the error path too, before control goes back to callers that edit the tail or
    // return the buffer to their own caller.
    sq_tag_calculator_wait(stream->calculator);
    if (error != nullptr)
        return error;
    // A final call may leave nothing behind, since nobody would present the rest again. Otherwise
    // the remainder, presented + added - stored bytes at the end of the buffer, is the caller's to
    // keep.
    if (final)
        TL_ASSERT(*stored == presented + added, "Did not store all data.");
    TL_ASSERT(*stored <= presented + added, "Stored length too high.");
    return nullptr;
}

// Parses what the tail buffer holds as the end of a run of bytes.
errstack_t *parse_tail(sq_store_stream_t *stream, log_t *log) {
    const uint64_t held = rope_get_length(stream->tail);
    if (held == 0)
        return nullptr;
    uint64_t stored = 0;
    errstack_t *error = parse(stream, log, rope_get_data(stream->tail), held, 0, true, &stored);
    if (error != nullptr)
        return error;
    TL_ASSERT(stored == held, "All data should be stored.");
    rope_clear(stream->tail);
    return nullptr;
}

// Parses the tail and `length` new bytes as one run, keeping what the parser leaves
// in the tail. Only a head of the new bytes is copied after the tail: once the parser
// is past the old tail, the rest is parsed where it lies, so a large write is not
// copied whole (nor the tail's memory grown to its size and given back each time).
errstack_t *write_joined(sq_store_stream_t *stream, log_t *log, uint8_t *data, uint64_t length, bool final) {
    const uint64_t held = rope_get_length(stream->tail);
    uint64_t stored = 0;
    // With nothing held, the data is parsed where it lies and just the unconsumed end is copied.
    // After a final write that end is empty, so the tail is too.
    if (held == 0) {
        errstack_t *error = parse(stream, log, data, 0, length, final, &stored);
        if (error == nullptr)
            rope_set_bytes(stream->tail, data + stored, length - stored);
        return error;
    }
    // The parser leaves fewer than three longest chunklets unconsumed; bytes the store
    // shifts are shifted in the tail's copy only, so those go in whole.
    const uint64_t head = stream->options.data_shift != 0
                              ? length
                              : std::min(length, std::max<uint64_t>(3ull * stream->hole_chunk_size, held));
    rope_append_bytes(stream->tail, data, head);
    // The parser may be told that the run ends here only if the head is all of the data; otherwise
    // a chunklet would be cut at the end of the head.
    errstack_t *error = parse(stream, log, rope_get_data(stream->tail), held, head, final && head == length, &stored);
    if (error != nullptr || head == length) {
        if (error == nullptr)
            rope_remove_head(stream->tail, stored);
        return error;
    }
    // The parser stopped before the first new byte, so the next chunklet starts in the tail and
    // needs one continuous buffer. With 50 held, 300 in the head and 30 consumed, 320 bytes remain
    // as presented and the other 700 are appended as added.
    if (stored < held) {
        // Still inside the old tail: the rest joins it after all.
        rope_remove_head(stream->tail, stored);
        const uint64_t presented = rope_get_length(stream->tail);
        rope_append_bytes(stream->tail, data + head, length - head);
        error = parse(stream, log, rope_get_data(stream->tail), presented, length - head, final, &stored, head);
        if (error == nullptr)
            rope_remove_head(stream->tail, stored);
        return error;
    }
    const uint64_t taken = stored - held;  // bytes of `data` consumed
    // The head bytes after `taken` were counted by the first parse, so they go in as presented.
    // What the tail still holds is replaced below, as `data` has the same bytes.
    error = parse(stream, log, data + taken, head - taken, length - head, final, &stored, head);
    if (error == nullptr)
        rope_set_bytes(stream->tail, data + taken + stored, length - taken - stored);
    return error;
}

// Brings the parser and the parsed store to the write offset after a seek.
errstack_t *sync_offsets(sq_store_stream_t *stream, log_t *log) {
    if (stream->parse_offset == stream->write_offset)
        return nullptr;
    if (stream->tag_type == SQ_TAG_ALGORITHM_HASH)
        return sq_error_not_supported("78CA0F88",
                                      "Non-linear BLOB store is not supported with the current BLOB tag type.");
    if (sq_settings_get_integer(settings_of(stream), SQ_SETTINGS_BLOB_STORES_FULL_HASH) == 0)
        return sq_error_not_supported("E654E83E",
                                      "Non-linear BLOB store is only supported with full BLOB chunklet hashes.");
    // The tail belongs to the range before the seek, so it must be stored before the parser and
    // the parsed store move; afterwards it would land at the new offset.
    errstack_t *error = parse_tail(stream, log);
    if (error != nullptr) {
        stream->parse_offset = stream->write_offset;
        return error;
    }
    sq_blob_parser_set_offset(stream->parser, stream->write_offset);
    sq_handle_store_parsed_set_offset(stream->parsed, stream->write_offset);
    stream->parse_offset = stream->write_offset;
    return nullptr;
}

// Records a failure: the stream is in error and its parsed store cancelled.
errstack_t *fail(sq_store_stream_t *stream, log_t *log, errstack_t *error) {
    TL_ASSERT(error != nullptr, "Missing error stack.");
    stream->error = true;
    if (!sq_handle_store_parsed_has_ended(stream->parsed)) {
        errstack_t *cancel = sq_handle_store_parsed_cancel(stream->parsed, log);
        if (cancel != nullptr)
            es_destroy(cancel);
        es_push(error, "Error storing BLOB.");
    }
    return error;
}

// A stream whose store failed takes nothing more: after a failed tag or stitch, or a
// failed chunklet operation that ended its parsed store, the call is an error on this
// store's path (its client hears of it) instead of an assertion that would end the
// whole process.
errstack_t *refuse_after_failure(const sq_store_stream_t *stream) {
    if (!stream->error && !sq_handle_store_parsed_has_ended(stream->parsed))
        return nullptr;
    return es_create(SQ_ERROR_CANCELLED, "Attempt to continue on error.");
}

// Fills every hole of the BLOB of at most the hole chunk size.
errstack_t *fill_holes(sq_store_stream_t *stream, log_t *log) {
    const uwide width = sq_strathom_get_hash_width(stream->store);
    const bool check_data = stream->parsed->store->options.check_data;
    uint8_t hash[kWidestHash];
    // The hash of a run of zeros depends on its length alone, so it is computed again only when
    // the length changes. Zero matches no piece, which makes the first piece compute it.
    uint64_t hashed_length = 0;
    uint64_t previous = 0;
    bool first = true;
    uint64_t start = 0;
    uint64_t length = 0;
    // The search restarts at 0 each time and relies on the previous hole being filled by now. Hole
    // starts must therefore rise strictly; the assertion stops the loop if a filled hole is found
    // again.
    while (sq_handle_store_parsed_find_hole(stream->parsed, 0, &start, &length)) {
        TL_ASSERT(first || start > previous, "Infinite loop in hole detection.");
        first = false;
        previous = start;
        sq_handle_store_parsed_set_offset(stream->parsed, start);
        // A hole of 250 bytes with hole_chunk_size 100 becomes pieces of 100, 100 and 50, with two
        // hash computations. The parsed store's offset was set once for the hole and advances with
        // each stored piece.
        while (length != 0) {
            const auto piece = static_cast<uint32_t>(std::min<uint64_t>(length, stream->hole_chunk_size));
            // Allocated at the first hole and kept for the stream's life, so a BLOB without holes
            // never pays for it. free_stream releases it.
            if (stream->zero == nullptr) {
                stream->zero = static_cast<uint8_t *>(mem_alloc(stream->hole_chunk_size));
                std::memset(stream->zero, 0, stream->hole_chunk_size);
            }
            if (piece != hashed_length) {
                sg_digest_buffer(stream->signature, stream->zero, piece, hash);
                hashed_length = piece;
            }
            sq_parsed_chunklet chunklet;
            const uint64_t offset = sq_handle_store_parsed_get_offset(stream->parsed);
            errstack_t *error = nullptr;
            if (check_data) {
                // A store that compares data needs the bytes themselves.
                sq_parsed_chunklet_init_checked(&chunklet, stream->zero, piece, 0, piece, piece,
                                                SQ_PARSED_CHUNKLET_PATTERN, 0, 0, hash, width);
                error = sq_handle_store_parsed_data(stream->parsed, log, &chunklet);
            } else {
                // Describes the piece by length and hash, without data bytes. The hole flag lets
                // the store accept it without looking for a match or writing, so `stored` must
                // come back true.
                sq_parsed_chunklet_init_checked(&chunklet, nullptr, piece, 0, piece, piece,
                                                SQ_PARSED_CHUNKLET_PATTERN | SQ_PARSED_CHUNKLET_HOLE, 0, 0, hash,
                                                width);
                bool stored = false;
                error = sq_handle_store_parsed_hash(stream->parsed, log, &chunklet, &stored);
                TL_ASSERT(error != nullptr || stored, "No match or I/O is required so success is guaranteed.");
            }
            if (error != nullptr)
                return error;
            sq_tag_calculator_add_chunklet(stream->calculator, hash, piece, offset);
            length -= piece;
        }
    }
    return nullptr;
}

// Runs as soon as the observation is registered and may run until it is deregistered, so `context`
// has to be a stream that passes sq_store_stream_check and has its parsed store set.
errstack_t *observe_length(void *context, char *buffer) {
    const auto *stream = static_cast<const sq_store_stream_t *>(context);
    snprintf(buffer, TL_OBSERVE_VALUE_SIZE, "%llu",
             static_cast<unsigned long long>(sq_store_stream_get_length(stream)));
    return nullptr;
}

// Flags, length and summary are passed in because the parsed store has already finished by the
// time this runs; the caller collects them beforehand.
void log_stored(sq_store_stream_t *stream, log_t *log, const void *tag, uint32_t flags, uint64_t length,
                const sq_store_parsed_summary_t &summary) {
    char tag_text[SQ_BLOB_TAG_HEX_SIZE];
    sq_blob_tag_bytes_to_hex(tag, sq_strathom_get_tag_width(stream->store), tag_text);
    char size_text[64];
    misc_format_exact_size(length, size_text);
    char counts[512] = "";
    sq_store_stream_format_counts(counts, summary, stream->stitches);
    const bool corrupt = (flags & SQ_BLOB_FLAG_POSSIBLY_CORRUPT) != 0;
    log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "Stored %sBLOB %s %s %s%s.",
               corrupt ? "corrupt " : "", tag_text, size_text,
               sq_filter_type_name(sq_blob_parser_filter_type(stream->parser)), counts);
}

// Copes with a half-built stream, since creation zeroes the memory and calls this on failure. The
// stitch master and the parsed store are not released here: callers deal with them first. The blob
// parser goes before the chunklet parser it was created with.
void free_stream(sq_store_stream_t *stream) {
    if (stream->parser != nullptr)
        sq_blob_parser_destroy(stream->parser);
    if (stream->chunk_parser != nullptr)
        chunklet_parser_destroy(stream->chunk_parser);
    if (stream->calculator != nullptr)
        sq_tag_calculator_destroy(stream->calculator);
    if (stream->signature != nullptr)
        sg_destroy(stream->signature);
    if (stream->tail != nullptr)
        rope_destroy(stream->tail);
    mem_free(stream->zero);
    mem_free(stream->tag);
    mem_free(const_cast<char *>(stream->options.filter_option));
    // Overwrites the marks so that a stale pointer has a chance of failing sq_store_stream_check.
    stream->magic1 = SQ_STORE_STREAM_DEAD1;
    stream->magic2 = SQ_STORE_STREAM_DEAD2;
    mem_free(stream);
}

}  // namespace

void sq_store_stream_check(const sq_store_stream_t *stream) {
    if (stream == nullptr) {
        TL_FAIL("Store stream is NULL");
        return;
    }
    TL_ASSERT(stream->magic1 == SQ_STORE_STREAM_MAGIC1, "Store stream Mag1.");
    TL_ASSERT(stream->tail != nullptr, "Buffer is NULL.");
    TL_ASSERT(stream->magic2 == SQ_STORE_STREAM_MAGIC2, "Store stream Mag2.");
    // Stitching exists exactly when the tag type is not SQ_TAG_ALGORITHM_HASH; other methods rely
    // on this and test `stitches` for null instead of the tag type.
    if (stream->tag_type == SQ_TAG_ALGORITHM_HASH)
        TL_ASSERT(stream->stitches == nullptr, "Stitch master object is not NULL.");
    else
        TL_ASSERT(stream->stitches != nullptr, "Stitch master object is NULL.");
}

// Copies the filter argument's pointer, not its text, so the attributes must live until
// sq_store_stream_create has made its own copy. The shift is cut to 16 bits: 0x10001 becomes 1.
void sq_stream_options_from_attributes(const sq_store_attributes_t *attributes, sq_stream_options_t *options) {
    options->filter_type = static_cast<uint64_t>(attributes->filter_data_type);
    options->filter_option = static_cast<const char *>(attributes->filter_argument);
    options->data_shift = static_cast<uint16_t>(attributes->shift_word);
}

// Opens the parsed store and wraps a stream round it. On success the stream owns the parsed store
// and closes it when destroyed; on failure `*out` is null and the parsed store is given back here.
errstack_t *sq_store_stream_open(sq_session_handle *session, log_t *log, const sq_stream_options_t *options,
                                 const sq_store_options_t *store_options, tl_observe_t *observe,
                                 sq_store_stream_t **out) {
    *out = nullptr;
    TL_ASSERT(sq_session_handle_get_type(session) == SQ_SESSION_HANDLE_TYPE_LOCAL, "Invalid handle type passed in.");
    sq_store_options_t effective = *store_options;
    if (options->filter_type == SQ_STREAM_FILTER_NONE)
        effective.source_flag = true;
    // Where seeks and stitches are allowed, the BLOB must take chunklets out of order.
    const sq_settings *settings = sq_strathom_get_settings(sq_session_handle_get_host_strathom(session));
    effective.non_linear = sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_TAG) != 0 &&
                           sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_STORES_FULL_HASH) != 0;
    sq_handle_store_parsed *parsed = nullptr;
    errstack_t *error = sq_handle_store_parsed_open(session, &effective, log, &parsed);
    if (error != nullptr)
        return error;
    sq_strathom *store = sq_session_handle_get_host_strathom(session);
    error = sq_store_stream_create(session, store, log, parsed, options, effective.check_data, observe, out);
    if (error != nullptr) {
        // Cancelled before it is closed, and errors of both steps are dropped so that the creation
        // error is the one returned.
        errstack_t *cancel = sq_handle_store_parsed_cancel(parsed, log);
        if (cancel != nullptr)
            es_destroy(cancel);
        errstack_t *close = sq_handle_store_parsed_close(parsed, log);
        if (close != nullptr)
            es_destroy(close);
    }
    return error;
}

// Each step runs only if the earlier ones succeeded, and one block at the end undoes them. On
// failure the caller still owns `parsed`.
errstack_t *sq_store_stream_create(sq_session_handle *session, sq_strathom *store, log_t *log,
                                   sq_handle_store_parsed *parsed, const sq_stream_options_t *options,
                                   bool check_data, tl_observe_t *observe, sq_store_stream_t **out) {
    (void)check_data;  // the parsed store keeps it
    *out = nullptr;
    const sq_settings *settings = sq_strathom_get_settings(store);
    auto *stream = static_cast<sq_store_stream_t *>(mem_alloc(sizeof(sq_store_stream_t)));
    std::memset(static_cast<void *>(stream), 0, sizeof *stream);
    stream->magic1 = SQ_STORE_STREAM_MAGIC1;
    stream->magic2 = SQ_STORE_STREAM_MAGIC2;
    stream->session = session;
    stream->store = store;
    stream->options = *options;
    // Cleared before the copy is made, so that free_stream can never free the caller's string.
    stream->options.filter_option = nullptr;
    if (options->filter_option != nullptr) {
        const uwide size = strlen(options->filter_option) + 1;
        auto *copy = static_cast<char *>(mem_alloc(size));
        std::memcpy(copy, options->filter_option, size);
        stream->options.filter_option = copy;
    }
    stream->blob_tree = sq_strathom_get_blob_tree(store);
    stream->tag_type = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_TAG));
    stream->hole_chunk_size =
        static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH));
    stream->tail = rope_create_length(0);
    stream->signature = sg_create(sq_strathom_get_hash_signature_type(store));
    stream->chunk_parser = sq_settings_create_parser(settings);
    errstack_t *error = sq_blob_parser_create(settings, stream->chunk_parser, sq_strathom_get_pattern_matcher(store),
                                              false, log, static_cast<int>(options->filter_type),
                                              stream->options.filter_option, &stream->parser);
    if (error == nullptr)
        error = sq_tag_calculator_create(settings, log, &stream->calculator);
    if (error == nullptr && stream->tag_type != SQ_TAG_ALGORITHM_HASH)
        error = sq_stitch_master_create(
            session, static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_DEFERRED_BLOB_STITCH_COUNT)),
            static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_DEFERRED_BLOB_STITCH_SOURCES)),
            &stream->stitches);
    // Comes last because registering calls observe_length at once, and that checks the stream,
    // including its stitch master, and reads the parser.
    if (error == nullptr && observe != nullptr) {
        stream->observe = observe;
        tl_observe_attach_context(observe, stream);
        tl_observe_set_value(observe, "Stream Type", "Store", 0);
        stream->parsed = parsed;  // the observations read it at once
        error = tl_observe(observe, observe_length, stream, "Length", 0);
        if (error == nullptr)
            error = tl_observe(observe, observe_length, stream, "Offset", 0);
    }
    if (error != nullptr) {
        if (stream->observe != nullptr)
            tl_observe_detach_context(stream->observe, stream);
        if (stream->stitches != nullptr)
            sq_stitch_master_destroy(stream->stitches, log);
        free_stream(stream);
        return error;
    }
    stream->parsed = parsed;
    *out = stream;
    return nullptr;
}

// The parsed store must still be present, even after a finish or cancel, because it is closed
// here. Of all the errors met on the way, the result carries just those from deregistering the
// length and offset observations; the others are destroyed.
errstack_t *sq_store_stream_destroy(sq_store_stream_t *stream, log_t *log) {
    sq_store_stream_check(stream);
    errstack_t *result = nullptr;
    if (stream->observe != nullptr) {
        errstack_t *error = tl_observe_remove(stream->observe, "Stream Type", 0);
        if (error != nullptr)
            es_destroy(error);
        // Observations go before anything is torn down, since their callback reads the parsed
        // store, the parser and the stitch master.
        result = tl_observe_deregister(stream->observe, stream, "Offset", false, 0);
        errstack_t *length = tl_observe_deregister(stream->observe, stream, "Length", false, 0);
        if (result == nullptr)
            result = length;
        else if (length != nullptr)
            es_destroy(length);
        tl_observe_detach_context(stream->observe, stream);
    }
    // A stream its client left neither finished nor cancelled gives back everything
    // it holds, as a cancel would.
    const bool abandoned = !sq_handle_store_parsed_has_ended(stream->parsed);
    if (stream->stitches != nullptr) {
        if ((stream->error || abandoned || sq_stitch_master_has_error(stream->stitches)) &&
            !sq_stitch_master_is_cancelled(stream->stitches))
            sq_stitch_master_cancel(stream->stitches);
        sq_stitch_master_destroy(stream->stitches, log);
    }
    if (abandoned) {
        errstack_t *error = sq_handle_store_parsed_cancel(stream->parsed, log);
        if (error != nullptr)
            es_destroy(error);
    }
    errstack_t *close = sq_handle_store_parsed_close(stream->parsed, log);
    if (close != nullptr)
        es_destroy(close);
    free_stream(stream);
    return result;
}

// Accepts any length, including 0 with `final`, which just parses the tail to its end. After a
// non-final write the unconsumed bytes are in the tail, so the caller may reuse its buffer.
errstack_t *sq_store_stream_write(sq_store_stream_t *stream, log_t *log, void *data, uint64_t length, bool final) {
    sq_store_stream_check(stream);
    if (stream->tag != nullptr)
        return es_create(7, "Writing BLOB data after the tag has been retrieved is not supported.");
    errstack_t *error = refuse_after_failure(stream);
    if (error != nullptr)
        return error;
    error = sync_offsets(stream, log);
    if (error != nullptr)
        return error;
    TL_ASSERT(!stream->pending, "Previously stored BLOB data missing.");
    error = write_joined(stream, log, static_cast<uint8_t *>(data), length, final);
    if (error == nullptr)
        stream->pending = false;
    // Both offsets count the bytes received, not those consumed. After 1000 bytes at offset 0 of
    // which the parser took 900, both are 1000 and the tail holds the last 100.
    stream->write_offset += length;
    stream->parse_offset += length;
    return error;
}

// `data` starts with the `presented` bytes the previous call did not consume, followed by `length`
// new ones. If 1000 new bytes go in and `*stored` is 900, the caller keeps the last 100 and passes
// them at the front next time with presented 100.
errstack_t *sq_store_stream_write_unbuffered(sq_store_stream_t *stream, log_t *log, void *data, uint64_t presented,
                                             uint64_t length, bool final, uint64_t *stored) {
    sq_store_stream_check(stream);
    *stored = 0;
    if (stream->tag != nullptr)
        return es_create(7, "Writing BLOB data after the tag has been retrieved is not supported.");
    errstack_t *error = refuse_after_failure(stream);
    if (error != nullptr)
        return error;
    error = sync_offsets(stream, log);
    // Bytes a buffered write left come first.
    if (error == nullptr)
        error = parse_tail(stream, log);
    if (error != nullptr)
        return error;
    error = parse(stream, log, static_cast<uint8_t *>(data), presented, length, final, stored);
    if (error == nullptr)
        stream->pending = *stored < presented + length;
    // The presented bytes were counted by the call that first brought them, so only the new ones
    // move the offsets.
    stream->write_offset += length;
    stream->parse_offset += length;
    return error;
}

errstack_t *sq_store_stream_write_blob(sq_store_stream_t *stream, log_t *log, const void *source_tag,
                                       bool allow_corrupt, uint64_t source_offset, uint64_t length, uint64_t *stored,
                                       bool *corrupt) {
    sq_store_stream_check(stream);
    *stored = 0;
    *corrupt = false;
    check_pending(stream);
    if (stream->tag != nullptr)
        return es_create(7, "Writing BLOB data after the tag has been retrieved is not supported.");
    if (errstack_t *refused = refuse_after_failure(stream))
        return refused;
    if (stream->stitches == nullptr)
        return sq_error_not_supported("8DEE24F2",
                                      "Writing another BLOB's data is not supported with the current BLOB tag type.");
    if (stream->options.data_shift != 0)
        return sq_error_not_supported("23903599", "Writing another BLOB's data is not supported with data shifting.");
    // The stitch goes in at the parsed store's offset, so that must match the write offset and
    // earlier tail bytes must be stored first.
    errstack_t *error = sync_offsets(stream, log);
    if (error == nullptr)
        error = parse_tail(stream, log);
    if (error == nullptr)
        error = sq_stitch_master_stitch(stream->stitches, stream->parsed, stream->calculator, log, source_tag,
                                        allow_corrupt, source_offset, length, stored, corrupt);
    if (error != nullptr)
        return fail(stream, log, error);
    // A deferred stitch leaves the parsed store where it was: the next write finds the
    // offsets apart and moves it past the stitch.
    stream->parse_offset = sq_handle_store_parsed_get_offset(stream->parsed);
    sq_blob_parser_set_offset(stream->parser, stream->parse_offset);
    stream->write_offset += *stored;
    return nullptr;
}

// Records the target alone. The tail is parsed and the parser moved by the next write, so seeking
// away and back before writing leaves the run unbroken, and an unsupported seek is reported by
// that write.
void sq_store_stream_set_offset(sq_store_stream_t *stream, uint64_t offset) {
    sq_store_stream_check(stream);
    check_pending(stream);
    stream->write_offset = offset;
}

uint64_t sq_store_stream_get_offset(const sq_store_stream_t *stream) {
    sq_store_stream_check(stream);
    return stream->write_offset;
}

// Takes the furthest of three ends, as none of them has to cover the others: a deferred stitch,
// for one, can reach beyond what the parsed store has received.
uint64_t sq_store_stream_get_length(const sq_store_stream_t *stream) {
    sq_store_stream_check(stream);
    uint64_t length = sq_handle_store_parsed_get_length(stream->parsed);
    length = std::max(length, sq_blob_parser_high_water(stream->parser));
    if (stream->stitches != nullptr)
        length = std::max(length, sq_stitch_master_get_end(stream->stitches));
    return length;
}

// Flushes what has reached the parsed store; bytes in the tail stay there, because parsing them
// now would force a chunklet boundary.
errstack_t *sq_store_stream_flush(sq_store_stream_t *stream, log_t *log) {
    sq_store_stream_check(stream);
    return sq_handle_store_parsed_flush(stream->parsed, log);
}

// Drops the pending mark, as bytes the caller still holds no longer matter. The stream itself
// remains and has to be destroyed, which then finds the parsed store ended.
errstack_t *sq_store_stream_cancel(sq_store_stream_t *stream, log_t *log) {
    sq_store_stream_check(stream);
    if (stream->stitches != nullptr && !sq_stitch_master_is_cancelled(stream->stitches))
        sq_stitch_master_cancel(stream->stitches);
    stream->pending = false;
    // A parsed store its failure ended (cancelled) has nothing left to give back.
    return sq_handle_store_parsed_cancel(stream->parsed, log);
}

// `tag` must have room for the store's tag width. The first success keeps a copy, so later calls
// return the same tag without more work, and from then on writes are refused. A failure on the way
// cancels the parsed store.
errstack_t *sq_store_stream_get_tag(sq_store_stream_t *stream, log_t *log, void *tag) {
    sq_store_stream_check(stream);
    TL_ASSERT(!stream->pending, "Not all BLOB data stored.");
    const uwide width = sq_strathom_get_tag_width(stream->store);
    if (stream->tag != nullptr) {
        std::memcpy(tag, stream->tag, width);
        return nullptr;
    }
    errstack_t *error = refuse_after_failure(stream);
    if (error != nullptr)
        return error;
    // The order matters: the tail and the deferred stitches supply their ranges before holes are
    // looked for, and the calculator finishes when the whole BLOB is covered.
    error = parse_tail(stream, log);
    if (error == nullptr && stream->stitches != nullptr)
        error = sq_stitch_master_flush(stream->stitches, stream->parsed, stream->calculator, log);
    if (error == nullptr)
        error = fill_holes(stream, log);
    sq_blob_tag_t computed;
    sq_blob_tag_init(&computed, nullptr, width);
    if (error == nullptr)
        error = sq_tag_calculator_finish(stream->calculator, stream->parsed, log, &computed);
    if (error != nullptr) {
        sq_blob_tag_finalise(&computed);
        return fail(stream, log, error);
    }
    stream->tag = static_cast<uint8_t *>(mem_alloc(width));
    std::memcpy(stream->tag, sq_blob_tag_get_data(&computed), width);
    std::memcpy(tag, stream->tag, width);
    sq_blob_tag_finalise(&computed);
    return nullptr;
}

// Works with or without an earlier sq_store_stream_get_tag, whose kept tag is then reused. The
// stream must still be destroyed afterwards.
errstack_t *sq_store_stream_finish(sq_store_stream_t *stream, log_t *log, void *tag) {
    sq_store_stream_check(stream);
    TL_ASSERT(!stream->pending, "Not all BLOB data stored.");
    errstack_t *error = sq_store_stream_get_tag(stream, log, tag);
    if (error != nullptr)
        return error;
    // Read before the finish, which ends the parsed store, for use in the log line.
    const uint32_t flags = sq_handle_store_parsed_get_blob_flags(stream->parsed);
    const uint64_t length = sq_handle_store_parsed_get_length(stream->parsed);
    sq_store_parsed_summary_t summary;
    sq_handle_store_parsed_get_summary(stream->parsed, &summary);
    error = sq_handle_store_parsed_finish(stream->parsed, log, tag);
    if (error == nullptr && sq_strathom_is_verbose(stream->store))
        log_stored(stream, log, tag, flags, length, summary);
    return error;
}

void sq_store_stream_get_statistics(const sq_store_stream_t *stream, sq_operation_statistics_t *out) {
    sq_store_stream_check(stream);
    sq_handle_store_parsed_get_operation_statistics(stream->parsed, out);
}

bool sq_store_stream_is_ended(const sq_store_stream_t *stream) {
    sq_store_stream_check(stream);
    return sq_handle_store_parsed_has_ended(stream->parsed);
}

// Rounds down twice, to the unit and then to 2 MiB. For 10 MiB in thirds with a 64 KiB unit:
// 3495253, then 3473408, then 2097152. A share below 2 MiB gives 0, for example any size under 4
// MiB when halved, so callers must expect 0.
uint64_t sq_store_stream_get_buffer_size(uint64_t size, uint64_t unit, bool halve) {
    uint64_t result = halve ? size / 2 : size / 3;
    if (unit != 0)
        result -= result % unit;
    return result - result % kHugePageSize;
}

// Without a stitch master both stitch counters stay 0. The function receives no buffer size, so
// the caller must provide enough room; log_stored uses 512 bytes.
void sq_store_stream_format_counts(char *text, const sq_store_parsed_summary_t &summary,
                                   const sq_stitch_master_t *stitches) {
    // Filled by position, so the order here has to follow the declaration of
    // sq_blob_store_counters.
    sq_blob_store_counters counters{summary.chunklets,       summary.new_chunklets,       summary.meta_data_chunklets,
                                    summary.hole_chunklets,  summary.pattern_chunklets,   summary.non_linear_segments,
                                    summary.unique_clusters, summary.possibly_corrupt};
    sq_blob_stitch_counters stitch{0, 0};
    if (stitches != nullptr)
        sq_stitch_master_get_counters(stitches, &stitch.r, &stitch.s);
    text[0] = '\0';
    sq_misc_format_counts(text, &counters, &stitch);
}
