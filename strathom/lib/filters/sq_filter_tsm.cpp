/*
 * Follows a stream in which frame headers, record headers and verbs interleave, each with its own
 * length, so that any of them may fall inside another. The handle holds a tracker for each of the
 * three with the buffer position of its next header, plus the type of header expected next. Each
 * process-header call judges that one type, updates its tracker, looks for a verb if none is
 * tracked and then picks the nearest next position. Verbs are read through a walker that steps
 * over the headers cutting them. A header that fails confirmation clears the trackers, and the
 * handle waits for a frame again.
 */
#include "filters/sq_filter_tsm.h"

#include <cstring>

#include "log/log.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "text/tl_scanner.h"

static constexpr const char *AS_MODULE = "sq_filter_tsm";

namespace {

constexpr uint8_t MAGIC[8] = {'Z', 'M', 'N', 'P', 0, 0, 0, 5};
// Which of these two patterns a record header starts with decides the byte order in which its
// numbers are read.
constexpr uint8_t RECORD_LITTLE[8] = {'R', 'F', 'E', 'S', 0x02, 0x00, 0x20, 0x00};
constexpr uint8_t RECORD_BIG[8] = {'S', 'E', 'F', 'R', 0x00, 0x02, 0x00, 0x20};
constexpr uint8_t VERB_SIGNATURE[2] = {0xC5, 0xA5};
// The last nine bytes of a verb of the first kind must equal this, which confirms the length taken
// from its start.
constexpr uint8_t VERB_TRAILER[9] = {0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04};
// 48 + 32 = 80 bytes: inside a verb a frame header and the record header after it are stepped over
// as one.
constexpr uint32_t FRAME_WITH_RECORD = SQ_FILTER_TSM_FRAME_HEADER_SIZE + SQ_FILTER_TSM_RECORD_HEADER_SIZE;
constexpr uint32_t SEQUENCE_STEP = 2;  // how far a sequence or record number may move on

constexpr const char *CONFIRMATION_FAILED =
    "Suspected TSM header failed confirmation. No data was lost. Dedupe performance may be impacted.";
constexpr const char *UNEXPECTED_LENGTH =
    "Filter encountered unexpected TSM header length. No data loss occurred. Dedupe performance may be impacted.";

uint32_t read_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint32_t read_le32(const uint8_t *p) {
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[0]};
}

void debug(log_t *log, const char *text) {
    if (log != nullptr)
        log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "%s", text);
}

// ---- Frame and record headers -------------------------------------------------

// Checks the frame header at `p` (48 bytes readable) against the tracker and takes it.
bool take_frame(sq_filter_tsm_frame_tracker *frame, const uint8_t *p) {
    // Frame numbers are big-endian whatever the byte order of the records inside.
    const uint32_t sequence = read_be32(p + 12);
    const uint32_t length = read_be32(p + 16);
    if (std::memcmp(p, MAGIC, sizeof MAGIC) != 0 || length > SQ_FILTER_TSM_MAXIMUM_FRAME)
        return false;
    // The unsigned difference also refuses steps backwards: after 7, the numbers 7, 8 and 9 pass,
    // while 6 gives 0xFFFFFFFF. With no valid frame before it, any number is accepted.
    if (frame->valid != 0 && sequence - frame->last_sequence > SEQUENCE_STEP)
        return false;
    frame->last_sequence = sequence;
    frame->last_length = length;
    frame->header_length = SQ_FILTER_TSM_FRAME_HEADER_SIZE;
    // The distance to the next frame header is reckoned from the largest length seen, not from
    // this frame's own. The caller sets valid and next, since the position is not known here.
    if (length > frame->largest_length)
        frame->largest_length = length;
    return true;
}

// Checks the record header at `p` (32 bytes readable) and takes it; `header_length`
// gets its metadata length (a record of length 0 covers the rest of the frame).
bool take_record(sq_filter_tsm_record_tracker *record, const sq_filter_tsm_frame_tracker *frame, const uint8_t *p,
                 uint32_t *header_length) {
    // Stays null until a pattern matches; after that the three numbers are read through it without
    // further regard to byte order.
    uint32_t (*read)(const uint8_t *) = nullptr;
    if (std::memcmp(p, RECORD_LITTLE, sizeof RECORD_LITTLE) == 0)
        read = read_le32;
    else if (std::memcmp(p, RECORD_BIG, sizeof RECORD_BIG) == 0)
        read = read_be32;
    else
        return false;
    const uint32_t first = read(p + 8);
    const uint32_t length = read(p + 12);
    const uint32_t second = read(p + 20);
    if (length >= SQ_FILTER_TSM_RECORD_LIMIT)
        return false;
    // A first number of 0 or 1 may begin a new run, so it is not compared with the record before.
    // Otherwise the second number must stay the same and the first may move on by at most two.
    if (record->valid != 0 && first > 1 &&
        (second != record->last_second || first - record->last_first > SEQUENCE_STEP))
        return false;
    uint32_t metadata = SQ_FILTER_TSM_RECORD_HEADER_SIZE;
    if (length == 0) {
        // The rest of the frame; a frame too short for it is no header.
        const int64_t rest = int64_t{frame->largest_length} - record->last_length - SQ_FILTER_TSM_RECORD_HEADER_SIZE;
        // With a largest frame of 1000 and a previous record of 600 the rest is 1000 - 600 - 32 =
        // 368. The sum is done in signed 64 bits, so too short a frame gives a negative rest
        // instead of a huge one.
        if (rest < 1)
            return false;
        metadata = uint32_t(rest);
    }
    // Stored only after every check, so a refused header leaves the tracker as it was.
    record->last_first = first;
    record->last_second = second;
    record->last_length = length;
    record->last_header_length = metadata;
    *header_length = metadata;
    return true;
}

// ---- Verbs ----------------------------------------------------------------------

enum walk_status { WALK_OK, WALK_PARTIAL, WALK_BAD };

// Maps the logical bytes of a verb to the bytes at hand, stepping over the frame
// headers (with the record header after them) and record headers due inside it.
// Works on copies of the trackers; every step moves forward by at least 32 bytes.
struct verb_walk {
    const uint8_t *bytes;
    uwide available;
    // Subtracted from the trackers' buffer positions to make them comparable with physical.
    int64_t origin;  // the verb's buffer position
    // Copies, so that a walk that fails or runs out of bytes leaves the handle's trackers
    // untouched.
    sq_filter_tsm_frame_tracker frame;
    sq_filter_tsm_record_tracker record;
    // Offset in bytes with the headers counted, while logical counts the verb's own bytes;
    // physical is at all times logical + extra.
    uwide physical;
    uint64_t logical;
    uint32_t extra;  // header bytes stepped over

    // Goes back to the verb's first byte with the handle's trackers as they stand; bytes,
    // available and origin are kept.
    void start(const sq_filter_tsm_handle *handle) {
        frame = handle->frame;
        record = handle->record;
        physical = 0;
        logical = 0;
        extra = 0;
    }

    // Header positions relative to the verb; -1 when none is due.
    int64_t frame_due() const { return frame.valid != 0 ? frame.next - origin : -1; }
    // The -1 can match no place in the walk, since physical starts at 0 and only grows.
    int64_t record_due() const { return record.valid != 0 ? record.next - origin : -1; }

    walk_status step_headers() {
        // Loops because one header may directly follow another. The frame is tested before the
        // record, since a frame header brings its own record header and thereby sets the record's
        // next position anew.
        for (;;) {
            const int64_t here = int64_t(physical);
            if (frame_due() == here) {
                if (available < physical || available - physical < FRAME_WITH_RECORD)
                    return WALK_PARTIAL;
                uint32_t record_header = 0;
                // Both headers must confirm. A record header counting other than 32 bytes, as one
                // of length 0 may, is not accepted inside a verb.
                if (!take_frame(&frame, bytes + physical) ||
                    !take_record(&record, &frame, bytes + physical + SQ_FILTER_TSM_FRAME_HEADER_SIZE,
                                 &record_header) ||
                    record_header != SQ_FILTER_TSM_RECORD_HEADER_SIZE)
                    return WALK_BAD;
                frame.valid = 1;
                // For a frame at buffer position 100 and a largest length of 1000 the next is due
                // at 100 + 48 + 1000 = 1148; the record after it ends at 100 + 80 + its length.
                frame.next = origin + here + SQ_FILTER_TSM_FRAME_HEADER_SIZE + frame.largest_length;
                record.valid = 1;
                record.next = origin + here + FRAME_WITH_RECORD + record.last_length;
                physical += FRAME_WITH_RECORD;
                extra += FRAME_WITH_RECORD;
            } else if (record_due() == here) {
                if (available < physical || available - physical < SQ_FILTER_TSM_RECORD_HEADER_SIZE)
                    return WALK_PARTIAL;
                uint32_t record_header = 0;
                if (!take_record(&record, &frame, bytes + physical, &record_header) ||
                    record_header != SQ_FILTER_TSM_RECORD_HEADER_SIZE)
                    return WALK_BAD;
                record.valid = 1;
                record.next = origin + here + SQ_FILTER_TSM_RECORD_HEADER_SIZE + record.last_length;
                physical += SQ_FILTER_TSM_RECORD_HEADER_SIZE;
                extra += SQ_FILTER_TSM_RECORD_HEADER_SIZE;
            } else {
                return WALK_OK;
            }
        }
    }

    // Moves to logical byte `target` (not before the current one) and makes sure it is
    // at hand: its offset in `bytes` goes to `offset`.
    walk_status seek(uint64_t target, uwide *offset) {
        // Each pass first steps over the headers due here, then moves no further than the next
        // one. For target 100 with a record header due at 40 it moves 40, steps over 32, then
        // moves 60, ending at physical 132.
        for (;;) {
            const walk_status status = step_headers();
            if (status != WALK_OK)
                return status;
            if (logical == target)
                break;
            uint64_t move = target - logical;
            // Only headers still ahead can shorten the move; one already passed, or the -1 of an
            // untracked one, is ignored.
            for (int64_t due : {frame_due(), record_due()}) {
                if (due > int64_t(physical) && uint64_t(due) - physical < move)
                    move = uint64_t(due) - physical;
            }
            physical += move;
            logical += move;
            if (physical >= available)
                return WALK_PARTIAL;
        }
        // Headers due right at the target have been stepped over by now, which may have used up
        // the bytes at hand.
        if (physical >= available)
            return WALK_PARTIAL;
        *offset = physical;
        return WALK_OK;
    }

    // Reads `count` logical bytes from `from` into `out`, starting over from the verb's start.
    walk_status read(const sq_filter_tsm_handle *handle, uint64_t from, uint8_t *out, uwide count) {
        start(handle);
        // Goes byte by byte because a header may fall between any two bytes of the verb, and each
        // byte then has an offset of its own.
        for (uwide i = 0; i < count; ++i) {
            uwide offset = 0;
            const walk_status status = seek(from + i, &offset);
            if (status != WALK_OK)
                return status;
            out[i] = bytes[offset];
        }
        return WALK_OK;
    }
};

struct verb_result {
    int32_t kind;
    int32_t next_state;
    uint64_t length;    // with the headers inside it
    uint64_t metadata;
};

// Parses the verb at `bytes` (buffer position `position`) in the handle's expected
// state; with `commit` the trackers take over the headers inside it and the verb.
uint32_t parse_verb(sq_filter_tsm_handle *handle, const uint8_t *bytes, uwide available, int64_t position,
                    bool commit, verb_result *out) {
    // The lead that gives a verb its kind and length takes nine bytes.
    if (available <= 8)
        return SQ_FILTER_HEADER_PARTIAL;
    verb_walk walk{bytes, available, position, {}, {}, 0, 0, 0};
    // Running out of bytes asks for more, while a header that fails inside the verb means there is
    // no verb.
    const auto fail = [](walk_status status) {
        return status == WALK_PARTIAL ? SQ_FILTER_HEADER_PARTIAL : SQ_FILTER_HEADER_NONE;
    };
    uint8_t lead[9];
    walk_status status = walk.read(handle, 0, lead, sizeof lead);
    if (status != WALK_OK)
        return fail(status);

    int32_t state = handle->verb.state;
    // In these two states the bytes decide the kind. The signature goes first because a first-kind
    // verb starts with its length: one starting 02 10 is 528 + 11 = 539 bytes long, yet its 2
    // would pass for the fourth kind.
    if (state == SQ_FILTER_TSM_VERB_CLASSIFY || state == SQ_FILTER_TSM_VERB_AFTER_FIRST) {
        if (std::memcmp(lead + 2, VERB_SIGNATURE, sizeof VERB_SIGNATURE) == 0)
            state = SQ_FILTER_TSM_VERB_FIRST;
        else if (lead[0] == 2 || lead[0] == 32)
            state = SQ_FILTER_TSM_VERB_FOURTH;
        else if (lead[0] == 14)
            state = SQ_FILTER_TSM_VERB_THIRD;
        else
            return SQ_FILTER_HEADER_NONE;
    }
    uint64_t length = 0;
    uint64_t metadata = 0;
    int32_t next_state = 0;
    switch (state) {
    case SQ_FILTER_TSM_VERB_NONE:
    case SQ_FILTER_TSM_VERB_FIRST: {
        // A lead of 00 20 gives 32 + 11 = 43 bytes, with the trailer from byte 34. The length is
        // at least 11, so taking the trailer's nine bytes off it cannot wrap.
        length = uint64_t(lead[0] << 8 | lead[1]) + 11;
        metadata = length;
        next_state = SQ_FILTER_TSM_VERB_AFTER_FIRST;
        if (std::memcmp(lead + 2, VERB_SIGNATURE, sizeof VERB_SIGNATURE) != 0)
            return SQ_FILTER_HEADER_NONE;
        uint8_t trailer[sizeof VERB_TRAILER];
        // Starts the walk over from the verb's first byte, so headers cutting the verb before or
        // within the trailer are stepped over.
        status = walk.read(handle, length - sizeof trailer, trailer, sizeof trailer);
        if (status != WALK_OK)
            return fail(status);
        if (std::memcmp(trailer, VERB_TRAILER, sizeof trailer) != 0)
            return SQ_FILTER_HEADER_NONE;
        break;
    }
    case SQ_FILTER_TSM_VERB_THIRD:
        // A 32-bit length from bytes 5 to 8, plus the nine lead bytes, in 64 bits so that the
        // largest value does not wrap. The whole verb is metadata.
        length = uint64_t{read_be32(lead + 5)} + 9;
        metadata = length;
        next_state = SQ_FILTER_TSM_VERB_CLASSIFY;
        break;
    case SQ_FILTER_TSM_VERB_FOURTH:
        length = uint64_t{read_be32(lead + 5)} + 9;
        // Only the lead is metadata here; what follows is the verb's data. A verb with the
        // signature must come next.
        metadata = 9;
        next_state = SQ_FILTER_TSM_VERB_FIRST;
        break;
    default:
        return SQ_FILTER_HEADER_NONE;
    }
    // The whole verb must be at hand: walk to its last byte.
    walk.start(handle);
    uwide last = 0;
    status = walk.seek(length - 1, &last);
    if (status != WALK_OK)
        return fail(status);
    // Lengths are kept in 32 bits; a verb that long is no verb.
    if (last + 1 > UINT32_MAX || metadata + walk.extra > UINT32_MAX)
        return SQ_FILTER_HEADER_NONE;
    out->kind = state;
    out->next_state = next_state;
    // Physical length: a verb of 100 logical bytes cut by one record header ends at offset 131 and
    // is 132 long.
    out->length = last + 1;
    out->metadata = metadata + walk.extra;
    // The trial parse in search_verb passes false and leaves the handle's trackers alone. The
    // verb's valid flag and next position are left to the caller in either case.
    if (commit) {
        handle->frame = walk.frame;
        handle->record = walk.record;
        handle->verb.kind = uint8_t(state);
        handle->verb.length = uint32_t(out->length);
        handle->verb.metadata_length = uint32_t(out->metadata);
        handle->verb.state = next_state;
    }
    return SQ_FILTER_HEADER_METADATA;
}

// ---- Handle ---------------------------------------------------------------------

void clear_trackers(sq_filter_tsm_handle *handle) {
    // The numbers taken earlier stay in place; with valid at 0 the next frame and record are not
    // compared with them.
    handle->frame.valid = 0;
    handle->record.valid = 0;
    handle->verb.valid = 0;
    handle->verb.state = SQ_FILTER_TSM_VERB_NONE;
    handle->current_type = SQ_FILTER_TSM_NEXT_FRAME;
}

// Looks for a verb in the bytes after the header just taken, up to `limit`. A verb
// starts at or after the header's end (one inside the header would be due before the
// header is over), and the searched-up-to position is the end of what was searched.
void search_verb(sq_filter_tsm_handle *handle, const uint8_t *header, uwide available, int64_t position,
                 uwide header_length, uwide limit) {
    if (limit > available)
        limit = available;
    // The signature stands at bytes 2 and 3 of a verb, after its two-byte length. Scanning from
    // two bytes past the header thus allows a verb that starts right at the header's end; a hit at
    // 200 means a verb at 198.
    const uwide from = header_length + sizeof VERB_SIGNATURE;
    if (from >= limit)
        return;
    tl_scanner_match_t match{};
    const block_t haystack{const_cast<uint8_t *>(header), limit};
    if (!tl_scanner_find_one(handle->verb.scanner, &haystack, limit, from, &match)) {
        // Headers that start at or before this position do not set off another search.
        handle->verb.searched = position + int64_t(limit);
        return;
    }
    const uwide verb_start = match.position - sizeof VERB_SIGNATURE;
    handle->verb.next = position + int64_t(verb_start);
    verb_result verb{};
    const int32_t saved_state = handle->verb.state;
    // The trial parse must expect the first kind, the one that carries the signature. If it fails
    // or lacks bytes, the old state comes back and the position stored above goes unused, as the
    // verb is not tracked.
    handle->verb.state = SQ_FILTER_TSM_VERB_FIRST;
    const bool parses =
        parse_verb(handle, header + verb_start, available - verb_start, handle->verb.next, false, &verb) ==
        SQ_FILTER_HEADER_METADATA;
    handle->verb.state = parses ? SQ_FILTER_TSM_VERB_FIRST : saved_state;
    handle->verb.searched = position + int64_t(match.position);
}

uint32_t tsm_create(log_t *, const char *, uwide, void *, void **handle) {
    if (handle == nullptr)
        return SQ_FILTER_FAILED;
    auto *state = static_cast<sq_filter_tsm_handle *>(mem_try_alloc(sizeof(sq_filter_tsm_handle)));
    if (state == nullptr)
        return SQ_FILTER_FAILED;
    // Marks all three trackers as invalid, so the first frame and record are accepted without
    // comparison with earlier ones.
    std::memset(state, 0, sizeof *state);
    state->current_type = SQ_FILTER_TSM_NEXT_FRAME;
    state->frame.header_length = SQ_FILTER_TSM_FRAME_HEADER_SIZE;
    block_t needle{const_cast<uint8_t *>(VERB_SIGNATURE), sizeof VERB_SIGNATURE};
    // The scanner belongs to the handle and serves each search until tsm_destroy releases it.
    state->verb.scanner = tl_scanner_create_auto(&needle, 1);
    *handle = state;
    return 0;
}

uint32_t tsm_process_header(void *opaque, log_t *log, sq_filter_header_result *result, void *, int64_t position,
                            const uint8_t *header, uwide available) {
    auto *handle = static_cast<sq_filter_tsm_handle *>(opaque);
    if (handle == nullptr || result == nullptr || header == nullptr)
        return SQ_FILTER_FAILED;

    // 1. Judge the header the handle expects.
    const uint32_t type = handle->current_type;
    uint32_t code = SQ_FILTER_HEADER_NONE;
    uint32_t header_length = 0;
    int64_t next = 0;
    if (type == SQ_FILTER_TSM_NEXT_FRAME) {
        header_length = SQ_FILTER_TSM_FRAME_HEADER_SIZE;
        if (available < SQ_FILTER_TSM_FRAME_HEADER_SIZE) {
            code = SQ_FILTER_HEADER_PARTIAL;
        } else {
            // The tracker is changed in a copy and stored only once the header is confirmed.
            sq_filter_tsm_frame_tracker frame = handle->frame;
            if (take_frame(&frame, header)) {
                handle->frame = frame;
                handle->frame.valid = 1;
                handle->frame.next = position + header_length + frame.largest_length;
                code = SQ_FILTER_HEADER_METADATA;
            }
        }
    } else if (type == SQ_FILTER_TSM_NEXT_RECORD) {
        header_length = SQ_FILTER_TSM_RECORD_HEADER_SIZE;
        if (available < SQ_FILTER_TSM_RECORD_HEADER_SIZE) {
            code = SQ_FILTER_HEADER_PARTIAL;
        } else {
            sq_filter_tsm_record_tracker record = handle->record;
            if (take_record(&record, &handle->frame, header, &header_length)) {
                handle->record = record;
                handle->record.valid = 1;
                // For a record of length 0 the header length already covers the rest of the frame
                // and last_length adds nothing.
                handle->record.next = position + header_length + record.last_length;
                code = SQ_FILTER_HEADER_METADATA;
            }
        }
    } else if (type == SQ_FILTER_TSM_NEXT_VERB) {
        verb_result verb{};
        // Commits, so headers inside the verb move the frame and record trackers on and are not
        // reported again on their own.
        code = parse_verb(handle, header, available, position, true, &verb);
        if (code == SQ_FILTER_HEADER_METADATA) {
            // Only the metadata part is reported as header, while the next position lies past the
            // whole verb; the bytes in between remain data.
            header_length = uint32_t(verb.metadata);
            handle->verb.valid = 1;
            handle->verb.next = position + int64_t(verb.length);
        }
    }
    // Nothing in the handle has changed at this point, so the same header can be judged again with
    // more bytes.
    if (code == SQ_FILTER_HEADER_PARTIAL) {
        result->code = code;
        result->header_length = header_length;
        return 0;
    }
    // An unconfirmed header is an ordinary outcome: the status is 0, and the handle goes back to
    // expecting a frame.
    if (code != SQ_FILTER_HEADER_METADATA) {
        debug(log, CONFIRMATION_FAILED);
        clear_trackers(handle);
        result->code = SQ_FILTER_HEADER_NONE;
        return 0;
    }
    // A frame or record header where a verb was due: the verb continues after it.
    if (type != SQ_FILTER_TSM_NEXT_VERB && handle->verb.state != SQ_FILTER_TSM_VERB_NONE &&
        handle->verb.next == position)
        handle->verb.next += header_length;

    // 3. Look for a verb while none is tracked.
    if (handle->verb.state == SQ_FILTER_TSM_VERB_NONE && handle->verb.searched < position && position >= 0 &&
        handle->frame.valid != 0 && handle->record.valid != 0) {
        // The search stops at the next frame or record header. After a frame header the limit is
        // that header's own 48 bytes, so search_verb returns at once; the search is made after the
        // record header that follows.
        int64_t due = handle->frame.next;
        if (type == SQ_FILTER_TSM_NEXT_FRAME)
            due = position + SQ_FILTER_TSM_FRAME_HEADER_SIZE;
        else if (handle->record.next < due)
            due = handle->record.next;
        if (due > position)
            search_verb(handle, header, available, position, header_length, uwide(due - position));
    }

    // 4. The nearest next header.
    uint32_t next_type = SQ_FILTER_TSM_NEXT_NONE;
    // A record header follows each frame header directly, so the other trackers are not consulted.
    if (type == SQ_FILTER_TSM_NEXT_FRAME) {
        next_type = SQ_FILTER_TSM_NEXT_RECORD;
        next = position + SQ_FILTER_TSM_FRAME_HEADER_SIZE;
    } else if (handle->frame.valid != 0) {
        next_type = SQ_FILTER_TSM_NEXT_FRAME;
        next = handle->frame.next;
        // The strict comparisons settle ties: a frame goes before a record, and both go before a
        // verb, just as the walker tests them. The verb due at the same place is then moved behind
        // the header when that header is judged.
        if (handle->record.valid != 0 && handle->record.next < next) {
            next_type = SQ_FILTER_TSM_NEXT_RECORD;
            next = handle->record.next;
        }
        if (handle->verb.state != SQ_FILTER_TSM_VERB_NONE && handle->verb.next < next) {
            next_type = SQ_FILTER_TSM_NEXT_VERB;
            next = handle->verb.next;
        }
    }

    // 5. Every header lies within reach of the one before.
    if (next - (position + int64_t{header_length}) > int64_t{SQ_FILTER_TSM_MAXIMUM_DISTANCE}) {
        // Unlike a header that fails confirmation, this makes the callback itself fail, after the
        // trackers have been cleared.
        debug(log, UNEXPECTED_LENGTH);
        clear_trackers(handle);
        return SQ_FILTER_FAILED;
    }
    // Changed only once the distance has been accepted, so the next call finds a type that belongs
    // to the position reported.
    handle->current_type = next_type;
    handle->last_position = position;
    handle->last_header_length = header_length;
    result->code = SQ_FILTER_HEADER_METADATA;
    result->header_length = header_length;
    result->next_header_offset = next;
    return 0;
}

uint32_t tsm_additional_info(void *, log_t *, void *, uint32_t, uint32_t, sq_filter_marker *) {
    return SQ_FILTER_FAILED;
}

uint32_t tsm_advance_offsets(void *opaque, log_t *, void *, int64_t buffer_length) {
    auto *handle = static_cast<sq_filter_tsm_handle *>(opaque);
    if (handle == nullptr)
        return SQ_FILTER_FAILED;
    // Positions count from the start of the buffer, so each moves back by the length of the one
    // left behind: 5000 after a buffer of 4096 becomes 904.
    handle->frame.next -= buffer_length;
    handle->record.next -= buffer_length;
    handle->verb.next -= buffer_length;
    // The searched position belonged to the old buffer; left as it was, it would hold back
    // searches in the new one.
    handle->verb.searched = 0;
    return 0;
}

int64_t tsm_get_magic_offset(void *handle, log_t *, void *, uwide, const uint8_t *buffer, uwide) {
    return handle == nullptr || buffer == nullptr ? -1 : 0;
}

uint32_t tsm_destroy(void *opaque, log_t *, void *) {
    auto *handle = static_cast<sq_filter_tsm_handle *>(opaque);
    if (handle == nullptr)
        return 0;
    // Released before the handle, which holds the only pointer to it here.
    tl_scanner_destroy(handle->verb.scanner);
    mem_free(handle);
    return 0;
}

}  // namespace

void sq_filter_tsm_fill(sq_filter_registration *registration) {
    (void)AS_MODULE;
    sq_filter_set_text(registration->name, "tsm");
    registration->type_id = SQ_FILTER_TSM_TYPE;
    sq_filter_set_text(registration->version, "v5.3");
    registration->magic_kind = 2;
    // Clears whatever part of the field the eight bytes copied next do not fill.
    std::memset(registration->magic, 0, sizeof registration->magic);
    std::memcpy(registration->magic, MAGIC, sizeof MAGIC);
    registration->magic_length = sizeof MAGIC;
    registration->maximum_header_size = SQ_FILTER_TSM_MAXIMUM_HEADER_SIZE;
    registration->create = tsm_create;
    registration->process_header = tsm_process_header;
    registration->additional_info = tsm_additional_info;
    registration->advance_offsets = tsm_advance_offsets;
    registration->get_magic_offset = tsm_get_magic_offset;
    registration->destroy = tsm_destroy;
}
