/*
 * Finds metadata inside a stream that arrives in successive buffers and lists its locations, along
 * with boundaries and partial headers. sq_filter_find_next repeats three steps: search looks for a
 * known byte pattern, process asks the matching filter about the header there, and take records
 * the answer and moves on. Offsets are relative to the current buffer, so a position that crosses
 * its end is carried over by subtracting the buffer length and may be negative. Buffers must
 * therefore come in stream order, with sq_filter_reset called where the stream breaks off.
 */
#include "filters/sq_filter.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "containers/array.h"
#include "filters/sq_filter_library.h"
#include "filters/sq_filter_registrar.h"
#include "log/log.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "text/tl_scanner.h"

static constexpr const char *AS_MODULE = "sq_filter";

namespace {

constexpr const char *NO_LOSS = "Filter encountered unexpected meta-data. No data loss occurred.";

// The format must consume exactly one string, which is `detail`.
void debug(const sq_filter_t *filter, int line, const char *format, const char *detail) {
    if (filter->log != nullptr)
        log_printf(filter->log, LOG_LEVEL_DEBUG, AS_MODULE, "", line, format, detail);
}

// a - b held at the lowest value instead of overflowing (b >= 0).
int64_t subtract_held(int64_t a, int64_t b) { return a < INT64_MIN + b ? INT64_MIN : a - b; }

// The none code counts as valid, so an ordinary rejection passes through process without a debug
// line.
bool is_header_code(uint32_t code) {
    return code == SQ_FILTER_HEADER_NONE || code == SQ_FILTER_HEADER_METADATA || code == SQ_FILTER_HEADER_PARTIAL ||
           code == SQ_FILTER_HEADER_SKIP;
}

// The active fields are set only after create has succeeded, so a failure leaves the filter
// inactive.
bool activate(sq_filter_t *filter, const sq_filter_registration *registration) {
    uwide index = 0;
    if (!sq_filter_registrar_index_of(registration, &index)) {
        TL_FAIL("Invalid filter state.");
        return false;
    }
    void *handle = nullptr;
    if (registration->create(filter->log, filter->argument, filter->argument_length, &filter->filter_private,
                             &handle) != 0)
        return false;
    filter->active = registration;
    filter->handle = handle;
    filter->active_scanner = sq_filter_registration_scanner(index);
    return true;
}

// Does nothing without an active filter, so sq_filter_destroy can call it in either state.
void deactivate(sq_filter_t *filter) {
    if (filter->active == nullptr)
        return;
    if (filter->active_scanner == nullptr)
        TL_FAIL("Invalid filter state: Scanner object does not exist for valid context.");
    filter->active->destroy(filter->handle, filter->log, &filter->filter_private);
    filter->active = nullptr;
    filter->handle = nullptr;
    filter->active_scanner = nullptr;
}

// Appends one location; a metadata region that starts where the last one (also
// metadata) ends extends it.
void append_location(array_t *locations, const sq_filter_location &location) {
    if (location.kind == SQ_FILTER_LOCATION_METADATA && array_get_length(locations) > 0) {
        auto *last = static_cast<sq_filter_location *>(array_last(locations));
        if (last->kind == SQ_FILTER_LOCATION_METADATA &&
            static_cast<uint64_t>(last->offset) + last->length == static_cast<uint64_t>(location.offset)) {
            // The joined entry keeps the type and magic kind of the first: metadata at 0 of length
            // 32 followed by padding at 32 of length 16 becomes one entry of length 48.
            last->length += location.length;
            return;
        }
    }
    array_append(locations, &location);
}

// Padding is listed as metadata, and a type not named here, such as the none marker, as
// unclassified.
uint32_t marker_kind(uint32_t marker_type) {
    if (marker_type == SQ_FILTER_MARKER_METADATA || marker_type == SQ_FILTER_MARKER_PADDING)
        return SQ_FILTER_LOCATION_METADATA;
    if (marker_type == SQ_FILTER_MARKER_BOUNDARY)
        return SQ_FILTER_LOCATION_BOUNDARY;
    return SQ_FILTER_LOCATION_UNCLASSIFIED;
}

// Reports the locations of the header at `pos`: its metadata, its boundary and its
// marker where they lie in this buffer, then the filter's additional markers.
void report(sq_filter_t *filter, int64_t length, int64_t pos, array_t *locations) {
    TL_ASSERT(pos < length, "Filter offset out of bounds.");
    const sq_filter_registration *registration = filter->active;
    if (registration == nullptr || pos >= length)
        return;
    // A reference on purpose: clearing the boundary flag or marker type marks it as delivered, and
    // what stays set is tried again with the next buffer.
    sq_filter_header_result &result = filter->result;
    const uint32_t type = registration->type_id;
    const uint8_t magic_kind = registration->magic_kind;
    sq_filter_location found[3];
    int count = 0;
    // When report is called for a carried header, take has already cleared this code, so the
    // header itself is not listed twice.
    if (result.code == SQ_FILTER_HEADER_METADATA)
        found[count++] = {SQ_FILTER_LOCATION_METADATA, type, pos, result.header_length, magic_kind};
    if (result.boundary_flag != 0) {
        // A boundary may lie exactly on the next header, but a marker must lie before it. With the
        // next header at 150, a boundary at 150 is accepted and a marker at 150 is dropped.
        if (result.boundary_offset < pos || result.boundary_offset > result.next_header_offset) {
            debug(filter, __LINE__, "%s Filter boundary reported outside of context.", NO_LOSS);
            result.boundary_flag = 0;
        } else if (result.boundary_offset < length) {
            found[count++] = {SQ_FILTER_LOCATION_BOUNDARY, type, result.boundary_offset, 0, magic_kind};
            result.boundary_flag = 0;
        }
    }
    switch (result.marker_type) {
    case SQ_FILTER_MARKER_NONE:
        break;
    case SQ_FILTER_MARKER_METADATA:
    case SQ_FILTER_MARKER_PADDING:
    case SQ_FILTER_MARKER_BOUNDARY:
        if (result.marker_offset < pos || result.marker_offset >= result.next_header_offset) {
            debug(filter, __LINE__, "%s Filter marker reported outside of context.", NO_LOSS);
            result.marker_type = SQ_FILTER_MARKER_NONE;
        } else if (result.marker_offset < length) {
            found[count++] = {marker_kind(result.marker_type), type, result.marker_offset, result.marker_length,
                              magic_kind};
            result.marker_type = SQ_FILTER_MARKER_NONE;
        }
        break;
    case SQ_FILTER_MARKER_INVALID:
        debug(filter, __LINE__, "%s Invalid extra metadata marker type reported.", NO_LOSS);
        result.marker_type = SQ_FILTER_MARKER_NONE;
        break;
    default:
        TL_FAIL("Unknown extra metadata marker type reported.");
        result.marker_type = SQ_FILTER_MARKER_NONE;
        break;
    }
    // At most three: an insertion sort (std::sort here trips a false -Warray-bounds of GCC 12 at -O3).
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && (found[j].offset != found[j - 1].offset ? found[j].offset < found[j - 1].offset
                                                                         : found[j].length < found[j - 1].length);
             --j)
            std::swap(found[j], found[j - 1]);
    // At equal offsets the shorter entry comes first, so a boundary of length 0 at 100 precedes
    // metadata starting at 100. append_location only compares with the last entry and relies on
    // this order to join neighbours.
    for (int i = 0; i < count; ++i)
        append_location(locations, found[i]);

    // A filter that keeps yielding markers is cut off after two per byte of the buffer.
    const uint64_t most = 2 * static_cast<uint64_t>(length - std::max<int64_t>(pos, 0) + 1);
    // With a length of 100 and a header at 60 the limit is 2 * 41 = 82 markers.
    for (uint64_t n = 0; n < most; ++n) {
        sq_filter_marker marker{SQ_FILTER_MARKER_NONE, 0, 0};
        if (registration->additional_info(filter->handle, filter->log, &filter->filter_private,
                                          static_cast<uint32_t>(pos), static_cast<uint32_t>(length), &marker) != 0)
            break;
        // An offset equal to the length is still accepted; one outside the range ends the loop and
        // not just this marker.
        if (marker.offset < pos || marker.offset > length)
            break;
        const sq_filter_location location{marker_kind(marker.type), type, marker.offset, marker.length, magic_kind};
        // Added as they come, neither sorted nor joined to a neighbour.
        array_append(locations, &location);
    }
}

// Step S: searches [*pos, limit) for a header; on success *pos is its start.
bool search(sq_filter_t *filter, const uint8_t *buffer, int64_t length, int64_t *pos, int64_t limit) {
    block_t haystack{const_cast<uint8_t *>(buffer), static_cast<uwide>(length)};
    tl_scanner_match_t match{0, 0};
    // take drops a filter that has not yet found metadata, so a directed one may have to be set up
    // again here.
    if (filter->active == nullptr && filter->directed != nullptr) {
        const sq_filter_registration *directed = filter->directed;
        if (!activate(filter, directed)) {
            debug(filter, __LINE__, "Failed to set persistent filter \"%s\". Switching filter mode to auto detect.",
                  directed->name);
            // Later searches use the global scanner, because the directed type is not restored.
            filter->directed = nullptr;
            return false;
        }
    }
    if (filter->active != nullptr) {
        TL_ASSERT(*pos >= 0, "Filter cannot identify magic in a partial header.");
        TL_ASSERT(*pos < limit, "Filter offset exceeds buffer length while looking for magic.");
        if (filter->active_scanner == nullptr) {
            TL_FAIL("Invalid filter state: Scanner object does not exist for valid context.");
            return false;
        }
        uwide at = static_cast<uwide>(std::max<int64_t>(*pos, 0));
        while (at < static_cast<uwide>(limit) &&
               tl_scanner_find_one(filter->active_scanner, &haystack, static_cast<uwide>(limit), at, &match)) {
            const int64_t offset = filter->active->get_magic_offset(filter->handle, filter->log, &filter->filter_private,
                                                                    match.position, buffer, static_cast<uwide>(length));
            // The pattern may sit inside the header, which then starts `offset` bytes earlier. A
            // match at 20 with offset 4 gives a start of 16; a match at 3 with offset 8 would
            // start before the buffer and is passed over.
            if (offset >= 0 && static_cast<int64_t>(match.position) >= offset) {
                filter->magic_offset = static_cast<uint32_t>(offset);
                *pos = static_cast<int64_t>(match.position) - offset;
                return true;
            }
            // Moves one byte and not a whole pattern, so that an overlapping match is still seen.
            at = match.position + 1;
        }
        *pos = limit;
        return false;
    }
    const tl_scanner_t *global = sq_filter_global_scanner();
    uwide at = static_cast<uwide>(std::max<int64_t>(*pos, 0));
    while (global != nullptr && at < static_cast<uwide>(limit) &&
           tl_scanner_find_one(global, &haystack, static_cast<uwide>(limit), at, &match)) {
        const sq_filter_registration *candidate = sq_filter_registrar_get(sq_filter_needle_registration(match.needle));
        // get_magic_offset needs a live handle, so the candidate is activated first and
        // deactivated again below when it does not fit.
        if (!activate(filter, candidate)) {
            *pos = static_cast<int64_t>(at);
            return false;
        }
        // The mask governs only this detection path; a directed or already active filter is not
        // tested against it.
        if (sq_filter_mask_test(filter->enable_mask, candidate->type_id)) {
            const int64_t offset = candidate->get_magic_offset(filter->handle, filter->log, &filter->filter_private,
                                                               match.position, buffer, static_cast<uwide>(length));
            if (offset >= 0 && static_cast<int64_t>(match.position) >= offset) {
                filter->magic_offset = static_cast<uint32_t>(offset);
                *pos = static_cast<int64_t>(match.position) - offset;
                return true;
            }
        }
        at = match.position + 1;
        deactivate(filter);
    }
    *pos = limit;
    return false;
}

// Step P: asks the active filter about the header at `pos`. False when the
// callback failed.
bool process(sq_filter_t *filter, const uint8_t *buffer, int64_t length, int64_t pos) {
    TL_ASSERT(pos < length, "Filter offset exceeds buffer length.");
    const sq_filter_registration *registration = filter->active;
    if (registration == nullptr) {
        TL_FAIL("Invalid filter state.");
        return false;
    }
    const uint8_t *bytes = nullptr;
    uwide available = 0;
    if (pos < 0) {
        // The header began -pos bytes before this buffer; the partial buffer holds the
        // last partial_held bytes before it.
        const uwide back = static_cast<uwide>(-pos);
        if (back > filter->partial_held) {
            TL_FAIL("Filter offset precedes the partial filter buffer.");
            return false;
        }
        // Happens when a header within the held bytes was taken and the next one also starts
        // before the buffer. With 10 bytes held and the next header at -6, the last 6 bytes move
        // to the front and the other 4 are dropped.
        if (back < filter->partial_held) {
            memmove(filter->partial, filter->partial + (filter->partial_held - back), back);
            filter->partial_held = back;
        }
        // Adds no more than the largest header needs: with a maximum of 32 and a header at -10, up
        // to 22 bytes of this buffer.
        const int64_t n = std::min<int64_t>(pos + int64_t{registration->maximum_header_size}, length);
        if (n <= 0) {
            TL_FAIL("Negative remaining bytes in partial filter buffer.");
            return false;
        }
        if (back + static_cast<uwide>(n) > filter->partial_size) {
            TL_FAIL("Partial filter buffer overflow.");
            return false;
        }
        // partial_held is not raised here, since it counts only bytes from earlier buffers. take
        // adds the new ones if the header is still incomplete.
        memcpy(filter->partial + back, buffer, static_cast<uwide>(n));
        bytes = filter->partial;
        available = back + static_cast<uwide>(n);
    } else {
        bytes = buffer + pos;
        available = static_cast<uwide>(length - pos);
    }
    // Cleared first, so that a callback that fills in only some fields leaves no values of the
    // previous header behind.
    sq_filter_result_reset(&filter->result);
    if (registration->process_header(filter->handle, filter->log, &filter->result, &filter->filter_private, pos,
                                     bytes, available) != 0)
        return false;
    // Turned into a rejection, which makes take search on from behind the pattern.
    if (filter->result.code == SQ_FILTER_HEADER_METADATA && filter->result.header_length == 0) {
        debug(filter, __LINE__, "%s Zero length metadata found", NO_LOSS);
        sq_filter_result_reset(&filter->result);
    } else if (!is_header_code(filter->result.code)) {
        debug(filter, __LINE__, "%s Invalid header code reported", NO_LOSS);
        sq_filter_result_reset(&filter->result);
    }
    return true;
}

// Step T: takes the result for the header at *pos. True when scanning of this
// buffer stops (a partial header).
bool take(sq_filter_t *filter, const uint8_t *buffer, int64_t length, int64_t *pos, array_t *locations) {
    TL_ASSERT(*pos < length, "Filter offset exceeds buffer length.");
    sq_filter_header_result &result = filter->result;
    const sq_filter_registration *registration = filter->active;
    // Must come before *pos moves, because report checks the offsets in the result against the
    // start of this header.
    if (result.code == SQ_FILTER_HEADER_METADATA)
        report(filter, length, *pos, locations);
    if (result.code == SQ_FILTER_HEADER_METADATA || result.code == SQ_FILTER_HEADER_SKIP) {
        // An accepted header must advance the position by its own length and by at least one byte,
        // or the scan might not end. A header at 100 of length 32 needs a next offset of 132 or
        // more.
        const uint64_t least = std::max<uint64_t>(result.header_length, 1);
        if (result.next_header_offset < *pos ||
            static_cast<uint64_t>(result.next_header_offset) - static_cast<uint64_t>(*pos) < least) {
            result.code = SQ_FILTER_HEADER_NONE;
            debug(filter, __LINE__, "%s Meta-data is out of order.", NO_LOSS);
        } else {
            *pos = result.next_header_offset;
        }
    } else if (result.code == SQ_FILTER_HEADER_PARTIAL) {
        // For a negative position the earlier bytes are already held, so copying starts at the
        // head of this buffer and appends to them.
        const int64_t held = std::max<int64_t>(*pos, 0);
        const uwide before = *pos < 0 ? filter->partial_held : 0;
        const uwide maximum = registration->maximum_header_size;
        const uwide count = static_cast<uwide>(length - held);
        // With a maximum of 32 and 10 bytes held, 22 new bytes are enough for any header of this
        // filter, so a request for more is treated as a rejection. With 15 new bytes, 25 are held
        // for the next call.
        if (maximum <= before || maximum - before <= count) {
            result.code = SQ_FILTER_HEADER_NONE;  // it should have been complete
        } else if (before + count > filter->partial_size) {
            TL_FAIL("Partial filter buffer overflow.");
            result.code = SQ_FILTER_HEADER_NONE;
        } else {
            memcpy(filter->partial + before, buffer + held, count);
            filter->partial_held = before + count;
            const sq_filter_location location{SQ_FILTER_LOCATION_PARTIAL, registration->type_id, *pos, count,
                                              registration->magic_kind};
            array_append(locations, &location);
            return true;
        }
    }
    // Counted only after the order check has passed; this count is what keeps the filter active
    // from then on.
    if (result.code == SQ_FILTER_HEADER_METADATA)
        ++filter->metadata_taken;
    // The search resumes one byte past the start of the rejected pattern: a header start of 16
    // with magic offset 4 gives 21. Resuming at 17 would find the same pattern again.
    if (result.code == SQ_FILTER_HEADER_NONE) {
        *pos += int64_t{filter->magic_offset} + 1;
        filter->header_pending = 0;
        filter->partial_held = 0;
        sq_filter_result_reset(&result);
        // A filter that has found nothing yet makes room for another candidate; one that has taken
        // metadata stays active, and later searches use its scanner alone.
        if (filter->metadata_taken == 0)
            deactivate(filter);
        // The rejected header began in an earlier buffer, whose bytes can no longer be searched.
        if (*pos < 0)
            *pos = 0;
    } else {
        // The boundary and marker are left alone, because they may lie in a later buffer where
        // report still has to deliver them.
        result.code = SQ_FILTER_HEADER_NONE;
        result.header_length = 0;
    }
    return false;
}

}  // namespace

void sq_filter_result_reset(sq_filter_header_result *result) {
    result->code = SQ_FILTER_HEADER_NONE;
    result->header_length = 0;
    result->next_header_offset = 0;
    result->boundary_flag = 0;
    result->boundary_offset = 0;
    result->marker_type = SQ_FILTER_MARKER_NONE;
    result->marker_offset = 0;
    result->marker_length = 0;
}

void sq_filter_set_text(char (&field)[SQ_FILTER_NAME_SIZE], const char *text) {
    memset(field, 0, SQ_FILTER_NAME_SIZE);
    // One byte of the zeroed field is left over, so the text is always terminated; longer text is
    // cut and NULL gives an empty field.
    if (text != nullptr)
        memcpy(field, text, strnlen(text, SQ_FILTER_NAME_SIZE - 1));
}

uint64_t sq_filter_mask_all() { return ~uint64_t{0}; }
// Identifiers are reduced modulo 64, so types 1 and 65 share a bit.
uint64_t sq_filter_mask_set(uint64_t mask, uint32_t type_id) { return mask | uint64_t{1} << (type_id % 64); }
uint64_t sq_filter_mask_clear(uint64_t mask, uint32_t type_id) { return mask & ~(uint64_t{1} << (type_id % 64)); }
bool sq_filter_mask_test(uint64_t mask, uint32_t type_id) { return (mask >> (type_id % 64) & 1) != 0; }

void sq_filter_check(const sq_filter_t *filter) {
    if (filter == nullptr) {
        TL_FAIL("Filter is NULL.");
        return;
    }
    if (filter->magic1 != SQ_FILTER_MAGIC1) {
        TL_FAIL("Filter MAG1.");
        return;
    }
    if (filter->magic2 != SQ_FILTER_MAGIC2)
        TL_FAIL("Filter MAG2.");
}

sq_filter_t *sq_filter_create(const char *argument, uwide argument_length, int mode, uint32_t scan_window,
                              uint32_t skip_length, const void *, uwide, log_t *log) {
    auto *filter = static_cast<sq_filter_t *>(mem_alloc(sizeof(sq_filter_t)));
    memset(filter, 0, sizeof *filter);
    filter->magic1 = SQ_FILTER_MAGIC1;
    filter->scan_window = scan_window;
    filter->skip_length = skip_length;
    // The log and the argument are kept as pointers and used again at each activation, so both
    // must outlive the filter.
    filter->log = log;
    filter->argument = argument;
    filter->argument_length = argument == nullptr ? 0 : argument_length;
    filter->enable_mask = sq_filter_mask_all();
    sq_filter_result_reset(&filter->result);
    // Without registrations there is nothing to detect, and the unfiltered mode lets
    // sq_filter_find_next return at once.
    if (mode == SQ_FILTER_MODE_AUTO_DETECT && sq_filter_registrar_count() == 0)
        mode = SQ_FILTER_MODE_UNFILTERED;
    if (mode != SQ_FILTER_MODE_UNFILTERED && mode != SQ_FILTER_MODE_AUTO_DETECT) {
        // Any other mode value is taken as a type identifier; a negative or unregistered one falls
        // back to auto detection.
        filter->directed = mode < 0 ? nullptr : sq_filter_registrar_find_type(static_cast<uint32_t>(mode));
        if (filter->directed == nullptr) {
            if (log != nullptr)
                log_printf(log, LOG_LEVEL_DEBUG, AS_MODULE, "", __LINE__,
                           "Directed filter type is not registered. Filter type is set to \"auto detect\".");
            mode = SQ_FILTER_MODE_AUTO_DETECT;
        }
    }
    filter->mode = mode;
    // One buffer serves whichever filter becomes active, so it is sized by the largest header and
    // not by the directed type.
    filter->partial_size = std::max<uwide>(sq_filter_largest_header_size(), 1);
    filter->partial = static_cast<uint8_t *>(mem_alloc(filter->partial_size));
    filter->magic2 = SQ_FILTER_MAGIC2;
    return filter;
}

int sq_filter_find_next(sq_filter_t *filter, const uint8_t *buffer, uwide length, array_t *locations) {
    sq_filter_check(filter);
    if (filter->scan_window == 0 || filter->mode == SQ_FILTER_MODE_UNFILTERED)
        return SQ_FILTER_SCAN_WINDOW_USED;
    if (!sq_filter_library_started() || buffer == nullptr || length == 0)
        return SQ_FILTER_SCAN_NOTHING;
    TL_ASSERT(locations != nullptr, "NULL locations array.");
    TL_ASSERT(length < static_cast<uwide>(INT64_MAX), "Data buffer exceeds maximum filter buffer length.");
    if (locations == nullptr || length >= static_cast<uwide>(INT64_MAX))
        return SQ_FILTER_SCAN_NOTHING;
    const auto end = static_cast<int64_t>(length);

    // A boundary or marker of the carried header may lie in this buffer even when the next header
    // does not.
    if (filter->header_pending != 0)
        report(filter, end, 0, locations);
    // Negative for a partial header, zero for a fresh search, positive when the next header lies
    // further on. An offset of 150 in a buffer of 100 passes over the loop and is carried on as
    // 50.
    int64_t pos = filter->result.next_header_offset;  // the carried offset
    while (pos < end) {
        const int64_t start = pos;
        if (filter->header_pending == 0) {
            // Not pending: pos is never negative here.
            const uint64_t remaining = filter->scan_window - filter->window_used;
            // The window spans buffers: with a window of 100 and 70 used, only 30 more bytes are
            // searched.
            const int64_t limit = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(end),
                                                                          static_cast<uint64_t>(pos) + remaining));
            bool found = false;
            // In the middle of a skip nothing of the window remains, so the search is left out and
            // control goes on to the skip.
            if (limit > pos)
                found = search(filter, buffer, end, &pos, limit);
            filter->header_pending = found ? 1 : 0;
            // A found header can begin before `start`, as with a match at 52 and offset 8 when the
            // search began at 50. Nothing is then charged to the window.
            if (pos > start)
                filter->window_used += static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(pos - start), remaining));
            if (!found) {
                // Unused window ends the work on this buffer; the count carries on into the next
                // one.
                if (filter->window_used < filter->scan_window)
                    break;
                // What is left of the skip, so that the alternation of window and skip
                // holds across buffer boundaries.
                const uint64_t left = filter->skip_length - std::min(filter->skipped, filter->skip_length);
                const uint64_t skip = std::min<uint64_t>(left, static_cast<uint64_t>(end - pos));
                pos += static_cast<int64_t>(skip);
                filter->skipped += static_cast<uint32_t>(skip);
                // With a skip length of 0 this holds at once and a new window opens at the same
                // position.
                if (filter->skipped >= filter->skip_length) {
                    filter->skipped = 0;
                    filter->window_used = 0;
                }
                continue;
            }
        }
        // A failed callback gives up the rest of this buffer, but the filter stays active for the
        // next one.
        if (!process(filter, buffer, end, pos)) {
            filter->header_pending = 0;
            filter->partial_held = 0;
            sq_filter_result_reset(&filter->result);
            pos = end;
            break;
        }
        // A processed candidate opens a full window again, even if take then rejects it.
        filter->window_used = 0;
        if (take(filter, buffer, end, &pos, locations))
            break;
        if (pos <= start)
            debug(filter, __LINE__, "%s", "Filter encountered unexpected condition. No data loss occurred. "
                                          "Inconsistent offset found.");
    }

    if (filter->header_pending == 0) {
        // Without a carried header the next buffer is searched from its first byte.
        filter->result.next_header_offset = 0;
    } else if (filter->active == nullptr ||
               filter->active->advance_offsets(filter->handle, filter->log, &filter->filter_private, end) != 0) {
        // Offsets kept by the filter itself must move along with the buffer; if that fails, the
        // carried header is dropped because the two sides would disagree on its position.
        filter->header_pending = 0;
        filter->partial_held = 0;
        sq_filter_result_reset(&filter->result);
    } else {
        sq_filter_header_result &result = filter->result;
        // A partial header at 90 in a buffer of 100 becomes -10, which tells process how many held
        // bytes belong to it.
        result.next_header_offset = pos - end;
        if (result.boundary_flag != 0)
            result.boundary_offset = subtract_held(result.boundary_offset, end);
        if (result.marker_type != SQ_FILTER_MARKER_NONE && result.marker_type != SQ_FILTER_MARKER_INVALID)
            result.marker_offset = subtract_held(result.marker_offset, end);
    }
    if (filter->header_pending != 0)
        return SQ_FILTER_SCAN_PENDING;
    // A fully used window means that the next call begins with a skip, or with what is left of
    // one.
    return filter->window_used == filter->scan_window ? SQ_FILTER_SCAN_WINDOW_USED : SQ_FILTER_SCAN_DONE;
}

// Forgets a carried header and returns false if there was one. The active filter, the mask and the
// window and skip counts stay as they are.
bool sq_filter_reset(sq_filter_t *filter) {
    sq_filter_check(filter);
    const bool was_pending = filter->header_pending != 0;
    filter->header_pending = 0;
    filter->partial_held = 0;
    sq_filter_result_reset(&filter->result);
    return !was_pending;
}

void sq_filter_set_mask(sq_filter_t *filter, uint64_t mask) {
    sq_filter_check(filter);
    filter->enable_mask = mask;
}

uint64_t sq_filter_get_mask(const sq_filter_t *filter) {
    sq_filter_check(filter);
    return filter->enable_mask;
}

void sq_filter_destroy(sq_filter_t *filter) {
    if (filter == nullptr)
        return;
    sq_filter_check(filter);
    // The destroy callback is handed the log, so the log must still be valid at this point.
    deactivate(filter);
    mem_free(filter->partial);
    filter->partial = nullptr;
    filter->magic1 = SQ_FILTER_DEAD1;
    filter->magic2 = SQ_FILTER_DEAD2;
    mem_free(filter);
}

const char *sq_filter_type_name(uint32_t type_id) {
    if (type_id == SQ_FILTER_MODE_UNFILTERED)
        return "unfiltered";
    const sq_filter_registration *registration = sq_filter_registrar_find_type(type_id);
    return registration == nullptr ? "unknown" : registration->name;
}
