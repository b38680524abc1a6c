/*
 * Cuts a stream, presented buffer by buffer, into hashed chunklets; with filtering on, metadata
 * regions are first taken out and packed into chunklets of their own. A start call scans the added
 * bytes, prepares the parse data and sets the pipeline cutting. Next is then called until it
 * returns false, which must happen before another start, and finish tells how many buffer bytes
 * were consumed. The caller presents the rest again as the carried bytes of the following call.
 * Positions in the parse data and in the buffer are kept apart, as they differ by the regions
 * taken out.
 */
#include "chunking/sq_blob_parser.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_meta_data.h"
#include "blob/sq_meta_data_array.h"
#include "chunking/chunklets.h"
#include "chunking/sq_pattern_chunklet.h"
#include "containers/array.h"
#include "engine/sq_wrapper.h"
#include "filters/sq_filter.h"
#include "filters/sq_master_filter.h"
#include "hash/signature.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_blob_parser";

namespace {

constexpr const char *NO_LOSS = "The %s filter returned bad metadata. No data loss occurred. %s";

// Stands in for the parse data of an empty call (the pipeline wants a pointer).
const uint8_t kNoBytes[1] = {0};

sq_filter_location *location_at(const sq_blob_parser *parser, uwide i) {
    return static_cast<sq_filter_location *>(array_get(parser->locations, i));
}

uwide location_count(const sq_blob_parser *parser) { return array_get_length(parser->locations); }

// Right only for offsets of 0 or more, as the sum is unsigned. validate_locations drops negative
// ones before they can get here.
uint64_t end_of(const sq_filter_location *location) {
    return static_cast<uint64_t>(location->offset) + location->length;
}

// 2 x maximum - 19, or the maximum itself when below 20.
uint64_t hand_out_limit(uint64_t maximum) {
    // With a maximum of 100 and the 19-byte header this is 181. It bounds the chunklet
    // sq_blob_parser_next may withhold, which sq_settings_unparsed_reserve counts on.
    return maximum < 20 ? maximum : 2 * maximum - SQ_META_DATA_HEADER_SIZE;
}

// The entries own their serialised bytes. Metadata chunklets handed out by sq_blob_parser_next
// therefore point at valid data only until the next start or the destroy.
void free_meta_chunklets(sq_blob_parser *parser) {
    const uwide n = array_get_length(parser->meta_chunklets);
    for (uwide i = 0; i < n; ++i) {
        auto *chunklet = static_cast<sq_parsed_chunklet *>(array_get(parser->meta_chunklets, i));
        mem_free(const_cast<void *>(chunklet->data));
    }
    array_clear(parser->meta_chunklets);
    parser->meta_returned = 0;
}

// Bytes of the emitted metadata regions met walking the buffer from the consumed
// position across `length` parse bytes: every region that starts at or before the
// end reached so far (lengths added included) counts. `*cursor` moves past them.
uint64_t regions_within(const sq_blob_parser *parser, uint64_t length, uint64_t *cursor) {
    // With consumed 0, length 100 and regions of 10 bytes at 50 and 20 bytes at 105, the first
    // region moves the end to 110, which then takes in the second: the result is 30 and the span
    // in the buffer 130. A region that starts right at the end counts as well, so metadata
    // directly behind a chunklet is consumed with it.
    uint64_t added = 0;
    const uwide n = location_count(parser);
    while (*cursor < n) {
        const sq_filter_location *location = location_at(parser, *cursor);
        // The opposite of the test by which filter_step emits a region. Whatever fails to be
        // emitted was not taken out of the data, so it adds nothing and is merely passed.
        if (location->kind != SQ_FILTER_LOCATION_METADATA || end_of(location) > parser->safe_end) {
            if (static_cast<uint64_t>(location->offset) > parser->consumed + length + added)
                break;
            ++*cursor;
            continue;
        }
        if (static_cast<uint64_t>(location->offset) > parser->consumed + length + added)
            break;
        added += location->length;
        ++*cursor;
    }
    return added;
}

void log_bad(const sq_blob_parser *parser, uint32_t filter_type, const char *reason) {
    if (parser->log != nullptr)
        log_printf(parser->log, LOG_LEVEL_DEBUG, AS_MODULE, "", __LINE__, NO_LOSS, sq_filter_type_name(filter_type),
                   reason);
}

// Steps 1-2 of the filter step: forget the previous call's output and carry its
// locations over to this buffer's offsets.
void carry_locations(sq_blob_parser *parser, uint64_t previous_consumed) {
    free_meta_chunklets(parser);
    sq_meta_data_array_clear(parser->records);
    // The cursor is an index into the locations, which are renumbered below.
    parser->cursor = 0;
    array_clear(parser->boundaries);
    while (location_count(parser) > 0 &&
           static_cast<sq_filter_location *>(array_last(parser->locations))->kind == SQ_FILTER_LOCATION_PARTIAL)
        array_remove(parser->locations, location_count(parser) - 1);
    // Buffer byte 0 is now the first byte the previous call left unconsumed. After 100 consumed
    // bytes, locations at 40 and 120 become -60 and 20, and the first is dropped. The walk runs
    // from the back, so the first negative offset met has the highest index and everything up to
    // it goes.
    uwide drop = 0;
    for (uwide i = location_count(parser); i-- > 0;) {
        sq_filter_location *location = location_at(parser, i);
        location->offset -= static_cast<int64_t>(previous_consumed);
        if (location->offset < 0 && drop == 0)
            drop = i + 1;
    }
    if (drop > 0)
        array_remove_range(parser->locations, 0, drop);
}

// Step 4: drops the records that cannot be right, with a Debug line each.
void validate_locations(sq_blob_parser *parser) {
    array_t *kept = array_create_min_capacity(sizeof(sq_filter_location), SQ_BLOB_PARSER_LOCATIONS_CAPACITY);
    // The last record kept, not the last one seen: a rejected record has no say in whether its
    // followers are in order or overlap.
    const sq_filter_location *previous = nullptr;
    const uwide n = location_count(parser);
    for (uwide i = 0; i < n; ++i) {
        const sq_filter_location *location = location_at(parser, i);
        const char *reason = nullptr;
        // The signed comparison keeps a negative offset from passing as a huge one, and the
        // unsigned cast in the overlap test is reached only after negative offsets are ruled out.
        // An offset equal to the buffer length is accepted.
        if (location->offset > static_cast<int64_t>(parser->buffer_length))
            reason = "Metadata offset is out of bounds.";
        else if (location->kind == SQ_FILTER_LOCATION_METADATA && location->length == 0)
            reason = "Zero length metadata block found.";
        else if (location->offset < 0)
            reason = "Metadata offset is negative.";
        else if (previous != nullptr && location->offset < previous->offset)
            reason = "Metadata is out of order.";
        else if (previous != nullptr && static_cast<uint64_t>(location->offset) < end_of(previous))
            reason = "Metadata overlaps.";
        else if (location->kind >= SQ_FILTER_LOCATION_UNCLASSIFIED)
            reason = "Unknown metadata kind.";
        if (reason != nullptr) {
            log_bad(parser, location->filter_type, reason);
            continue;
        }
        array_append(kept, location);
        previous = static_cast<const sq_filter_location *>(array_last(kept));
    }
    array_copy(parser->locations, kept);
    array_destroy(kept);
}

// Step 5: regions longer than `piece` become consecutive records of `piece` bytes,
// so that each serialised record fits one chunklet.
void split_regions(sq_blob_parser *parser, uint64_t piece) {
    // Looks first, so that a list without long regions is left as it is and nothing is allocated.
    bool any = false;
    for (uwide i = 0; i < location_count(parser) && !any; ++i)
        any = location_at(parser, i)->kind == SQ_FILTER_LOCATION_METADATA && location_at(parser, i)->length > piece;
    if (!any)
        return;
    array_t *split = array_create_min_capacity(sizeof(sq_filter_location), SQ_BLOB_PARSER_LOCATIONS_CAPACITY);
    const uwide n = location_count(parser);
    for (uwide i = 0; i < n; ++i) {
        sq_filter_location location = *location_at(parser, i);
        if (location.kind != SQ_FILTER_LOCATION_METADATA) {
            array_append(split, &location);
            continue;
        }
        // With pieces of 100, a region of 250 at offset 40 becomes 100 at 40, 100 at 140 and 50 at
        // 240. The pieces touch but do not overlap, so those carried into the next call pass
        // validate_locations again.
        uint64_t left = location.length;
        int64_t at = location.offset;
        while (left > 0) {
            sq_filter_location part = location;
            part.offset = at;
            part.length = std::min(left, piece);
            array_append(split, &part);
            at += static_cast<int64_t>(part.length);
            left -= part.length;
        }
    }
    array_copy(parser->locations, split);
    array_destroy(split);
}

// Step 8: the buffer bytes this call may consume.
uint64_t safe_end(const sq_blob_parser *parser, uint64_t piece) {
    // No later call can complete anything, so nothing is held back.
    if (parser->final != 0)
        return parser->buffer_length;
    const uwide n = location_count(parser);
    for (uwide i = 0; i < n; ++i) {
        const sq_filter_location *location = location_at(parser, i);
        // A region cut off by the buffer's end, or a partial find within the last `piece` bytes,
        // is left for the next call with all that follows it. With 1000 bytes and a piece of 100,
        // a partial at 950 stops this call at 950, while one at 850 is passed over. The locations
        // are in offset order, so the first hit is the lowest.
        if (location->kind == SQ_FILTER_LOCATION_METADATA && end_of(location) > parser->buffer_length)
            return static_cast<uint64_t>(location->offset);
        if (location->kind == SQ_FILTER_LOCATION_PARTIAL &&
            static_cast<uint64_t>(location->offset) + piece >= parser->buffer_length)
            return static_cast<uint64_t>(location->offset);
    }
    return parser->buffer_length;
}

// Step 11: packs the emitted records into META_DATA chunklets.
void build_meta_chunklets(sq_blob_parser *parser) {
    const uwide n = sq_meta_data_array_get_count(parser->records);
    // One whole record fits an empty block: split_regions holds its data to this length minus the
    // header.
    const uint64_t capacity = parser->maximum_length;
    uint8_t *data = nullptr;
    uint64_t used = 0;
    uint64_t input = 0;
    uint8_t hash[SQ_CHUNKLET_HASH_MAX_WIDTH];
    // Seals the open block. The memory passes to the entry in meta_chunklets, which is why the
    // pointer is only reset and not freed; free_meta_chunklets releases it.
    auto close = [&]() {
        if (data == nullptr)
            return;
        sg_digest_buffer(parser->digest, data, used, hash);
        sq_parsed_chunklet chunklet;
        // The unfiltered length is 0, so a metadata chunklet consumes no buffer bytes. Those of
        // its regions are counted by the data chunklets, through regions_within.
        sq_parsed_chunklet_init_checked(&chunklet, data, static_cast<uint32_t>(used), 0,
                                        static_cast<uint32_t>(input), 0, SQ_PARSED_CHUNKLET_META_DATA, 0, 0, hash,
                                        parser->hash_width);
        array_append(parser->meta_chunklets, &chunklet);
        data = nullptr;
    };
    for (uwide i = 0; i < n; ++i) {
        const sq_meta_data_t *record = sq_meta_data_array_get(parser->records, i);
        const uint64_t size = sq_meta_data_serialised_size(record);
        // Records are not divided: with a capacity of 100, two of 60 bytes go into two chunklets,
        // because 120 would not fit.
        if (data != nullptr && used + size > capacity)
            close();
        if (data == nullptr) {
            data = static_cast<uint8_t *>(mem_alloc(capacity));
            used = 0;
            input = 0;
        }
        used += sq_meta_data_serialise(record, data + used, capacity - used);
        // A flagged record repeats a region that an earlier call emitted, so its bytes are not
        // counted as input a second time.
        if (sq_meta_data_get_flag(record) == 0)
            input += sq_meta_data_get_length(record);
    }
    close();
    // The first record found decides the type, and neither later records nor a seek change it.
    if (n > 0 && parser->detected_filter_type == SQ_FILTER_MODE_UNFILTERED)
        parser->detected_filter_type = sq_meta_data_get_filter_type(sq_meta_data_array_get(parser->records, 0));
}

// Step 13: the filter's boundaries as offsets within the filtered data. Only
// increasing offsets inside the parse data are kept: the pipeline relies on both.
void build_boundaries(sq_blob_parser *parser) {
    if (parser->boundary_distance == 0)
        return;
    // Emitted metadata bytes met so far. With a region of 20 bytes at 100, a boundary at buffer
    // offset 300 lies at 280 in the filtered data.
    uint64_t removed = 0;
    uint64_t previous = 0;
    const uwide n = location_count(parser);
    for (uwide i = 0; i < n; ++i) {
        const sq_filter_location *location = location_at(parser, i);
        const uint64_t offset = static_cast<uint64_t>(location->offset);
        if (location->kind == SQ_FILTER_LOCATION_METADATA) {
            if (end_of(location) <= parser->safe_end)
                removed += location->length;
            continue;
        }
        // An offset below the removed total is skipped because the subtraction that follows would
        // wrap.
        if (location->kind != SQ_FILTER_LOCATION_BOUNDARY || offset > parser->safe_end || offset < removed)
            continue;
        const uint64_t boundary = offset - removed;
        // A boundary at 0 or at the end divides nothing. Two of them can also fall together once a
        // region is gone: with 20 bytes removed at 100, a boundary at 100 listed before the region
        // and one at 120 both become 100, and the second is dropped.
        if (boundary == 0 || boundary <= previous || boundary >= parser->parse_length)
            continue;
        array_append(parser->boundaries, &boundary);
        previous = boundary;
    }
}

errstack_t *filter_step(sq_blob_parser *parser, uint64_t carried, uint64_t added, uint64_t previous_consumed) {
    // The stream offset still stands at the first added byte here; sq_blob_parser_start moves it
    // on only after this step has succeeded.
    const uint64_t position = parser->stream_offset - carried;  // stream position of buffer byte 0
    const uint64_t piece = parser->maximum_length - SQ_META_DATA_HEADER_SIZE;
    carry_locations(parser, previous_consumed);

    // The carried bytes were scanned by an earlier call, so the scan covers the added ones alone
    // and reports offsets relative to them. A find at 20 behind 300 carried bytes is buffer byte
    // 320. Entries below this index already hold buffer offsets and must not be shifted again.
    const uwide before = location_count(parser);
    (void)sq_master_filter_find_next(parser->master, parser->buffer + carried, added, parser->locations);
    for (uwide i = before; i < location_count(parser); ++i)
        location_at(parser, i)->offset += static_cast<int64_t>(carried);

    // Comes before the other steps because they take the offsets as ordered and not negative.
    validate_locations(parser);
    split_regions(parser, piece);
    // With no more bytes to come, a location that runs past the end cannot be completed. It is
    // dropped, and its bytes are parsed as ordinary data.
    if (parser->final != 0) {
        while (location_count(parser) > 0 &&
               end_of(static_cast<sq_filter_location *>(array_last(parser->locations))) > parser->buffer_length)
            array_remove(parser->locations, location_count(parser) - 1);
    }
    // Nothing to take out: the parse data stays the whole buffer, as sq_blob_parser_start has set
    // it.
    if (location_count(parser) == 0) {
        parser->safe_end = parser->buffer_length;
        return nullptr;
    }
    const uint64_t f = safe_end(parser, piece);
    // Stored as well, because regions_within and build_boundaries must apply the same limit as the
    // emission below; otherwise the consumed bytes would not match those taken out.
    parser->safe_end = f;

    // Metadata records of the regions that end within the safe part.
    const uwide n = location_count(parser);
    // Counted in a pass of their own, so that the reserve below is given the exact number of
    // records and bytes.
    uwide count = 0;
    uint64_t total = 0;
    for (uwide i = 0; i < n; ++i) {
        const sq_filter_location *location = location_at(parser, i);
        if (location->kind == SQ_FILTER_LOCATION_METADATA && end_of(location) <= f) {
            ++count;
            total += location->length;
        }
    }
    sq_meta_data_array_reserve(parser->records, count, total);
    uint64_t emitted = parser->emitted_position;
    for (uwide i = 0; i < n; ++i) {
        const sq_filter_location *location = location_at(parser, i);
        if (location->kind != SQ_FILTER_LOCATION_METADATA || end_of(location) > f)
            continue;
        const uint64_t offset = position + static_cast<uint64_t>(location->offset);
        sq_meta_data_t record;
        // The flag marks a region that an earlier call emitted but did not consume. Emitting one
        // at stream offset 500 raises the emitted position to 501; when the region comes back it
        // is below 501 and gets flag 1. The comparison uses the position from before this call,
        // which is raised after the loop.
        sq_meta_data_initialise(&record, static_cast<uint8_t>(location->filter_type), location->magic_kind,
                                offset < parser->emitted_position ? 1 : 0, offset,
                                parser->buffer + location->offset, location->length);
        sq_meta_data_array_add(parser->records, &record);
        emitted = offset + 1;
    }
    parser->emitted_position = std::max(parser->emitted_position, emitted);

    // The old contents are not needed, so the block is freed before a larger one is asked for.
    // Pointer and capacity are cleared first, so that a failed allocation leaves no stale block to
    // a later call or to the destroy.
    if (parser->filtered_capacity < parser->buffer_length) {
        mem_free(parser->filtered);
        parser->filtered = nullptr;
        parser->filtered_capacity = 0;
        void *block = nullptr;
        errstack_t *error = sq_wrap_memory_allocate(parser->log, "352048DF", parser->buffer_length, &block);
        if (error != nullptr)
            return error;
        parser->filtered = static_cast<uint8_t *>(block);
        parser->filtered_capacity = parser->buffer_length;
    }

    build_meta_chunklets(parser);
    // Only a call that emitted a region pays for a copy. Otherwise the buffer itself is parsed, up
    // to the safe end.
    if (count > 0) {
        uint64_t filtered_length = 0;
        sq_meta_data_array_filter(parser->records, parser->buffer, position, f, parser->filtered,
                                  parser->filtered_capacity, &filtered_length);
        parser->parse_data = parser->filtered;
        parser->parse_length = filtered_length;
    } else {
        parser->parse_data = parser->buffer;
        parser->parse_length = f;
    }
    // Last, because boundaries are tested against the parse length just set.
    build_boundaries(parser);
    return nullptr;
}

}  // namespace

void sq_blob_parser_check(const sq_blob_parser *parser) {
    if (parser == nullptr) {
        TL_FAIL("NULL.");
        return;
    }
    if (parser->magic1 != SQ_BLOB_PARSER_MAGIC1) {
        TL_FAIL("Mag1.");
        return;
    }
    TL_ASSERT(parser->magic2 == SQ_BLOB_PARSER_MAGIC2, "Mag2.");
}

errstack_t *sq_blob_parser_create(const sq_settings *settings, chunklet_parser_t *parser_object,
                                  const sq_pattern_chunklet_matcher *matcher, bool verify_patterns, log_t *log,
                                  int filter_mode, const char *option_text, sq_blob_parser **out) {
    TL_ASSERT(out != nullptr && *out == nullptr, "NULL context required.");
    const int type = sq_settings_get_hash_signature_type(settings);
    chunklets_t *pipeline = nullptr;
    errstack_t *error = chunklets_create_background_from(log, parser_object, type, SQ_BLOB_PARSER_HASH_BLOCK_COUNT,
                                                         SQ_BLOB_PARSER_BACKGROUND_FROM, &pipeline);
    // The pipeline is made before the parser record, so a failure here leaves nothing to free.
    if (error != nullptr) {
        es_set_code(error, 10009);
        return error;
    }
    auto *parser = static_cast<sq_blob_parser *>(mem_alloc(sizeof(sq_blob_parser)));
    memset(parser, 0, sizeof *parser);
    parser->magic1 = SQ_BLOB_PARSER_MAGIC1;
    parser->log = log;
    parser->maximum_length =
        static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH));
    parser->boundary_distance =
        static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_MINIMUM_FILTER_CHUNKLET_LENGTH));
    parser->signature_type = type;
    parser->hash_width = sg_width_of_type(type);
    parser->pipeline = pipeline;
    parser->matcher = matcher;
    parser->filtering = filter_mode != SQ_FILTER_MODE_UNFILTERED ? 1 : 0;
    // The first buffer is taken to hold no metadata; after that, each successful start sets this
    // from what its own buffer showed.
    parser->cut_ahead = 1;
    parser->detected_filter_type = SQ_FILTER_MODE_UNFILTERED;
    // What is created here exists only with filtering, and sq_blob_parser_destroy frees it under
    // the same condition. Any use elsewhere has to test for filtering first.
    if (parser->filtering != 0) {
        rope_t *argument = option_text == nullptr ? nullptr : rope_create(option_text);
        parser->master = sq_master_filter_create_from_values(
            sq_settings_get_integer(settings, SQ_SETTINGS_FILTER_SCAN_WINDOW),
            static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_FILTER_SKIP_LENGTH)),
            static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_DISABLED_FILTERS)), filter_mode,
            argument, log);
        if (argument != nullptr)
            rope_destroy(argument);
        parser->meta_chunklets = array_create(sizeof(sq_parsed_chunklet));
        parser->records = sq_meta_data_array_create();
        parser->locations =
            array_create_min_capacity(sizeof(sq_filter_location), SQ_BLOB_PARSER_LOCATIONS_CAPACITY);
        parser->boundaries = array_create(sizeof(uint64_t));
        // Hashes the metadata chunklets and the ones without data; ordinary data chunklets get
        // their hash from the pipeline.
        parser->digest = sg_create(type);
        parser->verify_patterns = verify_patterns ? 1 : 0;
    }
    parser->magic2 = SQ_BLOB_PARSER_MAGIC2;
    *out = parser;
    return nullptr;
}

void sq_blob_parser_destroy(sq_blob_parser *parser) {
    sq_blob_parser_check(parser);
    // The pipeline goes first, as a cut still under way may be reading the filtered block freed
    // below.
    chunklets_destroy(parser->pipeline);
    if (parser->filtering != 0) {
        mem_free(parser->filtered);
        sg_destroy(parser->digest);
        free_meta_chunklets(parser);
        array_destroy(parser->meta_chunklets);
        sq_meta_data_array_destroy(parser->records);
        array_destroy(parser->locations);
        array_destroy(parser->boundaries);
        sq_master_filter_destroy(parser->master);
    }
    parser->magic1 = SQ_BLOB_PARSER_DEAD1;
    parser->magic2 = SQ_BLOB_PARSER_DEAD2;
    mem_free(parser);
}

errstack_t *sq_blob_parser_start(sq_blob_parser *parser, const void *buffer, uint64_t carried, uint64_t added,
                                 bool final) {
    sq_blob_parser_check(parser);
    // The mark is cleared when sq_blob_parser_next returns false, so a caller has to draw all
    // chunklets of one call, up to that false, before it starts the next.
    if (parser->active != 0) {
        TL_FAIL("Not all previous parsed chunklets returned.");
        return nullptr;
    }
    TL_ASSERT(buffer != nullptr || carried + added == 0, "NULL buffer.");
    TL_ASSERT(carried <= parser->stream_offset, "Carried bytes lie before the stream start.");
    chunklets_reset(parser->pipeline);
    // Saved before the reset below, as carry_locations shifts the old locations by it. It fits
    // only when byte 0 of the new buffer is the first unconsumed byte of the last one: after 900
    // of 1000 bytes, the next call carries the remaining 100.
    const uint64_t previous_consumed = parser->consumed;
    parser->final = final ? 1 : 0;
    parser->next_index = 0;
    parser->data_chunklets_returned = 0;
    parser->data_bytes_returned = 0;
    parser->consumed = 0;
    parser->active = 1;
    parser->buffer = buffer == nullptr ? kNoBytes : static_cast<const uint8_t *>(buffer);
    parser->parse_data = parser->buffer;
    parser->handed_out = 0;
    parser->buffer_length = carried + added;
    parser->parse_length = parser->buffer_length;
    parser->safe_end = parser->buffer_length;

    // Most buffers hold no metadata: when the last one held none, this one is cut as
    // it is on the pipeline's thread while the filter scans it here. The cut is kept
    // when the filter leaves the buffer whole and unbounded (the same cut it would ask
    // for); else it is stopped and the filtered data cut instead.
    const bool ahead = parser->filtering != 0 && parser->cut_ahead != 0 && parser->buffer_length != 0;
    if (ahead)
        chunklets_parse(parser->pipeline, parser->buffer, parser->buffer_length, nullptr, 0,
                        parser->boundary_distance);
    if (parser->filtering != 0) {
        errstack_t *error = filter_step(parser, carried, added, previous_consumed);
        if (error != nullptr) {
            if (ahead)
                chunklets_abandon(parser->pipeline);  // the cut reads the caller's buffer
            // Lets a further start through; the stream offset has not moved.
            parser->active = 0;
            return error;
        }
    }
    const bool forced = parser->filtering != 0 && array_get_length(parser->boundaries) > 0;
    const bool whole =
        parser->parse_data == parser->buffer && parser->parse_length == parser->buffer_length && !forced;
    // A region taken out, a forced boundary or bytes held back turn the early cut off for the next
    // call, and a buffer parsed whole turns it on again.
    parser->cut_ahead = whole ? 1 : 0;
    if (ahead && !whole)
        chunklets_abandon(parser->pipeline);
    // The early cut stands only when there was one and the buffer stayed whole; in the other cases
    // the pipeline is given the final parse data now.
    if (!ahead || !whole)
        chunklets_parse(parser->pipeline, parser->parse_data, parser->parse_length,
                        forced ? static_cast<const uint64_t *>(array_data(parser->boundaries)) : nullptr,
                        forced ? array_get_length(parser->boundaries) : 0, parser->boundary_distance);
    parser->stream_offset += added;
    // The furthest end reached so far: a seek backwards does not lower it.
    parser->high_water = std::max(parser->high_water, parser->stream_offset);
    return nullptr;
}

bool sq_blob_parser_next(sq_blob_parser *parser, sq_parsed_chunklet *chunklet) {
    sq_blob_parser_check(parser);
    TL_ASSERT(chunklet != nullptr, "NULL chunklet.");
    // Metadata goes out ahead of the data of the same call, and without moving the consumed
    // position.
    if (parser->filtering != 0 && parser->meta_returned < array_get_length(parser->meta_chunklets)) {
        *chunklet = *static_cast<sq_parsed_chunklet *>(array_get(parser->meta_chunklets, parser->meta_returned));
        ++parser->meta_returned;
        return true;
    }
    if (parser->active != 0 && chunklets_wait_parsed(parser->pipeline, parser->next_index)) {
        uint64_t length = 0;
        uint8_t hash[SQ_CHUNKLET_HASH_MAX_WIDTH] = {};
        chunklets_get(parser->pipeline, parser->next_index, &length, hash);
        // A copy, stored back only when the chunklet is handed out, so that a withheld one is
        // measured from the same place again.
        uint64_t cursor = parser->cursor;
        const uint64_t unfiltered = length + (parser->filtering != 0 ? regions_within(parser, length, &cursor) : 0);
        TL_ASSERT(unfiltered != 0, "Attempted to create zero unfiltered length chunklet.");
        // The last chunklet of a call that is not final is withheld, since further bytes could
        // move its end; it stays unconsumed and returns among the carried bytes. One above the
        // limit goes out all the same: with a maximum of 100, a last chunklet of 150 bytes waits,
        // while one of 190 exceeds 181 and is handed out.
        const bool hand_out = parser->final != 0 ||
                              chunklets_wait_parsed(parser->pipeline, uint64_t{parser->next_index} + 1) ||
                              unfiltered > hand_out_limit(parser->maximum_length);
        if (hand_out && unfiltered != 0) {
            const uint8_t *data = parser->parse_data + parser->handed_out;
            TL_ASSERT(parser->handed_out + length <= parser->parse_length, "Parsed past the parse data.");
            uint32_t flags = parser->filtering != 0 ? 0u : uint32_t{SQ_PARSED_CHUNKLET_SKIPPED_FILTER};
            uint32_t pattern = 0;
            if (parser->matcher != nullptr &&
                sq_pattern_chunklet_matcher_match(parser->matcher, hash, parser->hash_width, data, length,
                                                  parser->verify_patterns != 0, &pattern))
                flags |= SQ_PARSED_CHUNKLET_PATTERN;
            else
                pattern = 0;
            sq_parsed_chunklet_init_checked(chunklet, data, static_cast<uint32_t>(length), 0,
                                            static_cast<uint32_t>(length), static_cast<uint32_t>(unfiltered), flags,
                                            0, pattern, hash, parser->hash_width);
            // One position runs in the parse data, the other in the caller's buffer. A 100-byte
            // chunklet that takes in 30 bytes of regions moves the first by 100 and the second by
            // 130.
            parser->handed_out += length;
            parser->consumed += unfiltered;
            parser->cursor = cursor;
            ++parser->next_index;
            ++parser->data_chunklets_returned;
            parser->data_bytes_returned += length;
            return true;
        }
    }
    // Reached when no data chunklet went out, because there was no data or the only one was
    // withheld. Regions lying at the consumed position are then consumed by themselves, or the
    // next call would present and emit them again. The cursor ends up behind them, so a repeat
    // finds 0 and falls through to the end.
    if (parser->active != 0 && parser->filtering != 0 && parser->meta_returned > 0 &&
        parser->data_chunklets_returned == 0) {
        uint64_t cursor = parser->cursor;
        const uint64_t regions = regions_within(parser, 0, &cursor);
        if (regions != 0) {
            // Only metadata was handed out: a chunklet without data consumes it.
            uint8_t hash[SQ_CHUNKLET_HASH_MAX_WIDTH] = {};
            sg_digest_buffer(parser->digest, kNoBytes, 0, hash);
            sq_parsed_chunklet_init_checked(chunklet, parser->parse_data, 0, 0, 0,
                                            static_cast<uint32_t>(regions), SQ_PARSED_CHUNKLET_PATTERN, 0, 0, hash,
                                            parser->hash_width);
            parser->cursor = cursor;
            parser->consumed += regions;
            return true;
        }
    }
    // End of this call's chunklets: the output is zeroed, and clearing the mark permits the next
    // start.
    memset(chunklet, 0, sizeof *chunklet);
    parser->active = 0;
    return false;
}

bool sq_blob_parser_ready(sq_blob_parser *parser) {
    sq_blob_parser_check(parser);
    // Tells whether sq_blob_parser_next can answer without waiting: metadata chunklets are already
    // built, and an inactive parser reports its end at once.
    if (parser->filtering != 0 && parser->meta_returned < array_get_length(parser->meta_chunklets))
        return true;
    if (parser->active == 0)
        return true;
    // A chunklet of a call that is not the final one is handed out once the next one is
    // cut (the last one may still grow with the next call's bytes).
    return chunklets_ready(parser->pipeline, parser->next_index, parser->final == 0);
}

uint64_t sq_blob_parser_finish(sq_blob_parser *parser) {
    sq_blob_parser_check(parser);
    chunklets_finish(parser->pipeline);
    TL_ASSERT(parser->consumed <= parser->buffer_length, "Parsed too much data.");
    // Counts buffer bytes, regions taken out included. The bytes from this position on are the
    // ones to carry into the next call.
    return parser->consumed;
}

void sq_blob_parser_set_offset(sq_blob_parser *parser, uint64_t offset) {
    sq_blob_parser_check(parser);
    // Setting the current offset changes nothing, so a contiguous write keeps its carried
    // locations; any other offset discards them.
    if (offset == parser->stream_offset)
        return;
    if (parser->filtering != 0) {
        sq_master_filter_reset(parser->master);
        // What was found belongs to the stream before the seek.
        array_clear(parser->locations);
    }
    parser->consumed = 0;
    parser->stream_offset = offset;
    // Regions found from the new offset on are not flagged as repeats, even after a seek back over
    // ones already emitted. The high-water mark stays as it was.
    parser->emitted_position = offset;
}

uint64_t sq_blob_parser_get_offset(const sq_blob_parser *parser) {
    sq_blob_parser_check(parser);
    return parser->stream_offset;
}

uint64_t sq_blob_parser_high_water(sq_blob_parser *parser) {
    sq_blob_parser_check(parser);
    chunklets_finish(parser->pipeline);
    return parser->high_water;
}

uint8_t sq_blob_parser_filter_type(const sq_blob_parser *parser) {
    sq_blob_parser_check(parser);
    // Remains the unfiltered mode until a first metadata region has been emitted, whatever mode
    // the parser was created with.
    return parser->detected_filter_type;
}

void sq_blob_parser_wait(sq_blob_parser *parser) {
    sq_blob_parser_check(parser);
    chunklets_finish(parser->pipeline);
}

uint64_t sq_settings_unparsed_reserve(const sq_settings *settings) {
    const auto maximum = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH));
    // Room for what a call that is not final can leave unconsumed: a withheld chunklet of up to 2
    // x maximum - 19 bytes, plus up to maximum - 19 bytes held back behind the safe end. For a
    // maximum of 100 that is 181 + 81 = 262.
    return maximum < 20 ? maximum : 3 * maximum - 2 * uint64_t{SQ_META_DATA_HEADER_SIZE};
}
