/*
 * Copies a segment of a stored BLOB into a parsed store, chunklet by chunklet. sq_source_blob_copy
 * checks the segment, walks the descriptions to the chunklet holding its first byte, and hands
 * that one and its successors to copy_chunklet, which references, stores as a pattern or rewrites.
 * The rewriting helpers share one modify buffer, so a chunklet has to be stored before the next is
 * read. They also share the hash and data positions of the retrieve parsed: a helper that moves
 * these puts them back on success, since the outer walk goes on from them.
 */
#include "blob/sq_source_blob.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_meta_data.h"
#include "blob/sq_meta_data_array.h"
#include "blob/sq_retrieve_parsed.h"
#include "chunking/sq_parsed_chunklet.h"
#include "chunking/sq_tag_calculator.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_error.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "handle/sq_handle_store_parsed.h"
#include "handle/sq_session_handle.h"
#include "hash/signature.h"
#include "log/log.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_source_blob";

struct sq_source_blob_t {
    uint32_t magic1;
    sq_retrieve_parsed_t *retrieve;  // owned
    // Holds one chunklet at a time: chunklet reads, pattern fills and re-serialised META_DATA
    // records overwrite each other here.
    uint8_t *modify;                 // made on first need; owned
    uint64_t modify_size;            // MaximumChunkletLength
    sg_instance *signature;          // rehashes rewritten chunklets; owned
    sq_session_handle *session;      // borrowed
    uint64_t copied;                 // bytes of the current segment
    bool remembered;                 // where the last walk met its last META_DATA run
    uint64_t remembered_offset;      // the segment offset asked for then
    uint64_t remembered_position;    // source offset at the run (or target)
    uint64_t remembered_index;       // chunklet index of the run (or target)
    uint64_t reads;
    uint64_t chunklets;
    uint64_t tag_width;
    uint8_t tag[SQ_BLOB_TAG_MAX];
    uint64_t hash_width;
    bool check_data;                 // the parsed store compares data: patterns need their bytes
    // Holds the batch being walked. `single` and `run` are separate arrays so that reading a
    // chunklet or a META_DATA run in the middle of a batch leaves the batch intact.
    array_t *descriptions;           // sq_parsed_chunklet batch; owned
    array_t *single;                 // one description to read; owned
    array_t *run;                    // descriptions of a META_DATA run; owned
    sq_meta_data_array_t *meta;      // records of rewritten chunklets; made on first need, owned
    uint32_t magic2;
};

namespace {

constexpr uint64_t kBatch = 64;
// Flags a referenced or pattern chunklet carries into the new BLOB; other bits of the source's
// description are masked off before it is stored.
constexpr uint32_t kKeptFlags = SQ_PARSED_CHUNKLET_META_DATA | SQ_PARSED_CHUNKLET_PATTERN | SQ_PARSED_CHUNKLET_HOLE |
                                SQ_PARSED_CHUNKLET_SKIPPED_FILTER | SQ_PARSED_CHUNKLET_INCOMPRESSIBLE;

// Hex form of the source's tag for log lines. A temporary may be used directly as a log argument,
// because it lives until the end of the full call expression.
struct TagText {
    char text[SQ_BLOB_TAG_HEX_SIZE];
    explicit TagText(const sq_source_blob_t *source) {
        sq_blob_tag_bytes_to_hex(source->tag, source->tag_width, text);
    }
};

// One segment copy: what the chunklet steps share.
struct Copy {
    sq_source_blob_t *source;
    log_t *log;
    sq_handle_store_parsed *parsed;
    sq_tag_calculator *calculator;
    uint64_t offset;        // segment start in the source
    uint64_t length;        // segment length
    bool allow_corrupt;
    bool flagged;           // the source is flagged "Possibly Corrupt"
    bool *corrupt;
    bool whole;             // the whole source to offset 0: every chunklet referenced
    // Taken once when the copy begins, because the store's own offset moves on as chunklets are
    // added. rewrite_meta needs the fixed value to translate record offsets.
    uint64_t start;         // destination offset at which the segment copy began
};

// There is one array per source and it comes back empty, so records of an earlier chunklet cannot
// mix with the new ones. The records from one call are gone after the next.
sq_meta_data_array_t *meta_array(sq_source_blob_t *source) {
    if (source->meta == nullptr)
        source->meta = sq_meta_data_array_create();
    sq_meta_data_array_clear(source->meta);
    return source->meta;
}

errstack_t *damaged(const char *what) { return es_create(SQ_ERROR_CORRUPT, "%s", what); }

// Allocated on first use, so a copy that only references chunklets never pays for the buffer. Its
// content is whatever the last user left.
uint8_t *modify_buffer(sq_source_blob_t *source) {
    if (source->modify == nullptr)
        source->modify = static_cast<uint8_t *>(mem_alloc(source->modify_size));
    return source->modify;
}

// Stores `length` bytes of the modify buffer from `start` as a new chunklet standing
// for `unfiltered` bytes of the BLOB (META_DATA: 0) and `input` bytes of input.
errstack_t *store_rewritten(Copy &c, uint64_t start, uint32_t length, uint32_t input, uint32_t unfiltered,
                            uint32_t flags, uint32_t pattern_word, sq_parsed_chunklet *out) {
    // Trimmed or re-serialised bytes differ from the source chunklet, so the source's hash no
    // longer describes them and a new one is computed over exactly the bytes stored.
    uint8_t hash[SQ_CHUNKLET_HASH_MAX_WIDTH];
    const uint8_t *bytes = c.source->modify + start;
    sg_digest_buffer(c.source->signature, bytes, length, hash);
    sq_parsed_chunklet_init_checked(out, bytes, length, 0, input, unfiltered, flags, 0, pattern_word, hash,
                                    c.source->hash_width);
    // The chunklet's data is handed over only after a successful flush; a flush error is returned
    // instead.
    errstack_t *error = sq_handle_store_parsed_flush(c.parsed, c.log);
    if (error == nullptr)
        error = sq_handle_store_parsed_data(c.parsed, c.log, out);
    return error;
}

// A pattern chunklet wholly inside the segment: by hash where the store keeps pattern
// records without data, else with its bytes.
errstack_t *store_pattern(Copy &c, const sq_parsed_chunklet &d, sq_parsed_chunklet *out) {
    // Without data comparison the store may accept the record by hash alone, and no bytes are
    // produced. If it reports neither an error nor `stored`, control falls through and the pattern
    // is expanded.
    if (!c.source->check_data) {
        *out = d;
        out->data = nullptr;
        out->flags = d.flags & kKeptFlags;
        out->filter_word = 0;
        bool stored = false;
        errstack_t *error = sq_handle_store_parsed_hash(c.parsed, c.log, out, &stored);
        if (error != nullptr || stored)
            return error;
    }
    std::memset(modify_buffer(c.source), static_cast<uint8_t>(d.pattern_word), d.length);
    return store_rewritten(c, 0, d.length, d.length, d.unfiltered_length, SQ_PARSED_CHUNKLET_PATTERN, d.pattern_word,
                           out);
}

// Reads chunklet `index` (description `d`) into the modify buffer.
errstack_t *read_chunklet(Copy &c, uint64_t index, const sq_parsed_chunklet &d) {
    sq_source_blob_t *source = c.source;
    // The read call takes an array of descriptions, so the one wanted is wrapped in `single`.
    array_clear(source->single);
    array_append(source->single, &d);
    // The data position is saved and moved to `index` for this one read. It is restored only after
    // success, because a retrieve parsed that failed takes no more calls.
    const uint64_t position = sq_retrieve_parsed_get_data_position(source->retrieve);
    sq_retrieve_parsed_set_data_position(source->retrieve, index);
    block_t memory{modify_buffer(source), source->modify_size};
    uint64_t count = 0;
    errstack_t *error =
        sq_retrieve_parsed_read(source->retrieve, &memory, source->modify_size, source->single, &count, c.log);
    ++source->reads;
    // A read that succeeds but delivers no chunklet counts as corruption, so that callers treat it
    // like any other damaged chunklet.
    if (error == nullptr && count != 1)
        error = es_create(SQ_ERROR_CORRUPT, "Chunklet %llu of the source BLOB could not be read.",
                          static_cast<unsigned long long>(index));
    if (error == nullptr) {
        const auto *read = static_cast<const sq_parsed_chunklet *>(array_get(source->single, 0));
        // The read may leave the bytes somewhere other than the start of the buffer. Callers work
        // on `modify` from offset 0, so they are moved there; memmove allows for the two ranges
        // overlapping.
        if (read->data != source->modify)
            std::memmove(source->modify, read->data, d.length);
        sq_retrieve_parsed_set_data_position(source->retrieve, position);
    }
    return error;
}

// Flags the source and reports a corrupt chunklet; `error` (may be NULL) is the
// chunklet's error, returned with context.
errstack_t *report_corrupt(Copy &c, errstack_t *error) {
    // Keeps the state from before this call. When the source was already flagged, the "Writing
    // corrupt BLOB" warning has been dealt with and is not logged again for each further bad
    // chunklet.
    const bool was_flagged = c.flagged;
    const TagText text(c.source);
    if (!c.flagged) {
        errstack_t *flag = sq_handle_store_parsed_flush(c.parsed, c.log);
        // A retrieve parsed that failed has flagged the BLOB itself and takes no more calls.
        if (flag == nullptr && c.source->retrieve->error == 0)
            flag = sq_retrieve_parsed_update_blob_flag(c.source->retrieve, c.log, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, true);
        // A failure to flag the source is dropped, so that it cannot replace the chunklet's own
        // error, which is what the caller has to see.
        if (flag != nullptr)
            es_destroy(flag);
        c.flagged = true;
        log_printf_optional(c.log, LOG_LEVEL_WARNING, AS_MODULE, "BLOB %s is corrupt.", text.text);
    }
    // An error is returned even with `allow_corrupt`, and then ends the copy; only the added
    // context differs. Corruption that came without an error returns NULL, so the copy goes on
    // with `*corrupt` set.
    if (error != nullptr && !c.allow_corrupt)
        es_push(error, "Source BLOB is corrupt.");
    else if (error == nullptr && c.allow_corrupt && !was_flagged)
        log_printf_optional(c.log, LOG_LEVEL_WARNING, AS_MODULE, "Writing corrupt BLOB %s data to new BLOB.",
                            text.text);
    *c.corrupt = true;
    return error;
}

// Loads the records of the META_DATA run nearest at or before chunklet `index` into
// `meta`, in one read; the walk positions are left as they were.
errstack_t *load_meta_run(Copy &c, uint64_t index, sq_meta_data_array_t *meta) {
    sq_source_blob_t *source = c.source;
    sq_retrieve_parsed_t *r = source->retrieve;
    uint64_t first = 0;
    uint64_t count = 0;
    errstack_t *error = sq_retrieve_parsed_find_meta_run(r, c.log, index, &first, &count);
    // Finding no run is not an error: `meta` stays empty. If the lengths then call for records,
    // trim finds the mismatch.
    if (error != nullptr || count == 0)
        return error;
    // Both positions belong to the walk in sq_source_blob_copy and to later reads, so they are
    // saved before being pointed at the run.
    const uint64_t hash_position = sq_retrieve_parsed_get_hash_position(r);
    const uint64_t data_position = sq_retrieve_parsed_get_data_position(r);
    sq_retrieve_parsed_set_hash_position(r, first);
    error = sq_retrieve_parsed_get_hashes(r, count, source->run, c.log);
    uint64_t total = 0;
    if (error == nullptr && array_get_length(source->run) != count)
        error = damaged("The META_DATA run of the source BLOB is incomplete.");
    // The descriptions are checked before memory is sized from them: each length is held to
    // `modify_size`, which bounds `total` by the run's count times the longest chunklet.
    for (uwide i = 0; error == nullptr && i < count; ++i) {
        const auto *d = static_cast<const sq_parsed_chunklet *>(array_get(source->run, i));
        if ((d->flags & SQ_PARSED_CHUNKLET_META_DATA) == 0)
            error = damaged("Not a meta-data chunklet.");
        else if (d->length > source->modify_size)
            error = damaged("META_DATA chunklet longer than the longest chunklet.");
        total += d->length;
    }
    std::vector<uint8_t> bytes;
    // The run is read into a buffer of its own rather than `modify`, because rewrite_cut already
    // holds the bytes of the cut chunklet there.
    if (error == nullptr) {
        bytes.resize(total);
        sq_retrieve_parsed_set_data_position(r, first);
        error = sq_retrieve_parsed_read_masked(r, bytes.data(), total, source->run, count, nullptr, c.log);
        ++source->reads;
    }
    // Records are loaded in chunklet order. A description whose `data` is still NULL after the
    // read means that its bytes were not delivered, which is reported as damage.
    for (uwide i = 0; error == nullptr && i < count; ++i) {
        const auto *d = static_cast<const sq_parsed_chunklet *>(array_get(source->run, i));
        error = d->data == nullptr ? damaged("A META_DATA chunklet of the source BLOB could not be read.")
                                   : sq_meta_data_array_load(meta, d->data, d->length);
    }
    if (r->error == 0) {  // a failed retrieve parsed takes no more calls
        sq_retrieve_parsed_set_hash_position(r, hash_position);
        sq_retrieve_parsed_set_data_position(r, data_position);
    }
    return error;
}

// Cuts the chunklet at source `position` (unfiltered length `*u`, length `*l`, bytes in
// the modify buffer) to the segment; `meta` holds the records of the META_DATA run
// before it (NULL: none). `*from`: where its remaining bytes start in the buffer.
// Lengths that do not fit the records are damage on disk: code 6.
errstack_t *trim(const Copy &c, const sq_meta_data_array_t *meta, uint64_t position, uint64_t *u, uint64_t *l,
                 uint64_t *from) {
    // Counts the unfiltered bytes in the `y` bytes from `x` that the records cover, thus bytes not
    // stored in the data chunklet. Without records it is 0.
    const auto m = [meta](uint64_t x, uint64_t y) {
        return meta == nullptr ? 0 : sq_meta_data_array_bytes_in_range(meta, x, y);
    };
    *from = 0;
    if (*l > *u)
        return damaged("Length fields inconsistent.");
    // The gap between unfiltered and stored length must be exactly what the records cover. With no
    // records this demands that both lengths are equal.
    if (m(position, *u) != *u - *l)
        return damaged("Meta-data chunklet length mismatch.");
    const uint64_t end = c.offset + c.length;
    // Example: segment 100 to 150, chunklet at 90 with u = 80 and l = 70, records covering 92 to
    // 96 and 152 to 158. Here f = 20, of which 6 bytes are meta data, so 14 stored bytes go and u
    // = 60, l = 56 remain. Cutting the tail only shortens the lengths; `from` is untouched.
    if (position + *u > end) {
        const uint64_t f = position + *u - end;
        const uint64_t filtered = f - m(end, f);
        if (f > *u || filtered > *l)
            return damaged("Total removed length too large.");
        *u -= f;
        *l -= filtered;
    }
    // Continuing the example, b = 10 with 4 bytes of meta data, so 6 stored bytes go: u = 50, l =
    // 50 and `from` = 6. The lengths tested are those left by the tail cut, so two cuts that
    // together exceed the chunklet are caught.
    if (position < c.offset) {
        const uint64_t b = c.offset - position;
        const uint64_t filtered = b - m(position, b);
        if (b > *u || filtered > *l)
            return damaged("User data length too large.");
        *u -= b;
        *l -= filtered;
        *from = filtered;
    }
    // The cuts must leave the stored length no larger than the unfiltered one, as it was at the
    // start.
    if (*u < *l)
        return damaged("Length fields inconsistent.");
    return nullptr;
}

// A data or pattern chunklet cut by an edge of the segment: its bytes (read, or the
// pattern's), trimmed and stored under a new hash.
errstack_t *rewrite_cut(Copy &c, uint64_t index, uint64_t position, const sq_parsed_chunklet &d,
                        sq_parsed_chunklet *out) {
    const bool pattern = (d.flags & SQ_PARSED_CHUNKLET_PATTERN) != 0;
    errstack_t *error = nullptr;
    // A pattern needs no read. copy_chunklet has already refused words whose bytes differ, so the
    // low byte repeated gives the content, and any cut of it is still the same pattern.
    if (pattern)
        std::memset(modify_buffer(c.source), static_cast<uint8_t>(d.pattern_word), d.length);
    else
        error = read_chunklet(c, index, d);
    // Stays NULL when the chunklet has equal lengths, which tells trim that no meta data is
    // interleaved.
    sq_meta_data_array_t *meta = nullptr;
    if (error == nullptr && d.unfiltered_length != d.length) {
        // META_DATA interleaved: the records say which unfiltered bytes are not stored here.
        meta = meta_array(c.source);
        error = load_meta_run(c, index, meta);
    }
    uint64_t u = d.unfiltered_length;
    uint64_t l = d.length;
    uint64_t from = 0;
    if (error == nullptr)
        error = trim(c, meta, position, &u, &l, &from);
    if (error != nullptr)
        return error;
    // Of a data chunklet's flags only the skipped-filter one survives the cut; the others, such as
    // incompressible, were set for the uncut bytes and are dropped.
    const uint32_t flags = pattern ? SQ_PARSED_CHUNKLET_PATTERN : d.flags & SQ_PARSED_CHUNKLET_SKIPPED_FILTER;
    return store_rewritten(c, from, static_cast<uint32_t>(l), static_cast<uint32_t>(l), static_cast<uint32_t>(u),
                           flags, pattern ? d.pattern_word : 0, out);
}

// A META_DATA chunklet of a segment other than the whole source at offset 0: its
// records cut to the segment and moved to their offsets in the new BLOB. `*skipped`
// when no record overlaps the segment.
errstack_t *rewrite_meta(Copy &c, uint64_t index, const sq_parsed_chunklet &d, sq_parsed_chunklet *out,
                         bool *skipped) {
    *skipped = false;
    sq_source_blob_t *source = c.source;
    errstack_t *error = read_chunklet(c, index, d);
    if (error != nullptr)
        return error;
    // The serialised form is validated before it is loaded, and a failure is returned as
    // corruption, which copy_chunklet passes on to report_corrupt.
    if (!sq_meta_data_validate(source->modify, d.length))
        return damaged("Internal reference #45B48E4E.");
    sq_meta_data_array_t *meta = meta_array(source);
    if ((error = sq_meta_data_array_load(meta, source->modify, d.length)) != nullptr)
        return error;
    const uint64_t end = c.offset + c.length;
    uint64_t serialised = 0;
    uint64_t input = 0;
    for (uwide i = 0; i < sq_meta_data_array_get_count(meta); ++i) {
        sq_meta_data_t record = *sq_meta_data_array_get(meta, i);
        const uint64_t start = record.offset;
        const uint64_t stop = start + record.length;
        // An empty record covers no bytes, so the ordinary overlap test would lose it at the
        // segment's first byte. It is kept when its offset lies in the segment, the end excluded.
        const bool overlaps = start < end && (stop > c.offset || (record.length == 0 && start >= c.offset));
        if (!overlaps)
            continue;
        // Example: segment 100 to 150 copied to `start` 1000. A record at 90 of length 20 gets
        // front = 10 and back = 0, so 10 bytes remain at offset 1000. One at 140 of length 30 gets
        // back = 20, so 10 bytes remain at offset 1040. Only `front` moves the data pointer.
        const uint64_t front = start < c.offset ? c.offset - start : 0;
        const uint64_t back = stop > end ? stop - end : 0;
        record.data += front;
        record.length -= front + back;
        record.offset = c.start + (start + front - c.offset);
        // Cut records never need more room than the chunklet they came from.
        serialised += sq_meta_data_serialise(&record, source->modify + serialised, source->modify_size - serialised);
        input += record.length;
    }
    // No record was kept, so there is nothing to store; the caller must not count a chunklet or
    // feed the tag calculator.
    if (serialised == 0) {
        *skipped = true;
        return nullptr;
    }
    // Guards the narrowing casts in the call that follows.
    TL_ASSERT(serialised <= UINT32_MAX, "Length is too large.");
    TL_ASSERT(input <= UINT32_MAX, "Input length is too large.");
    // The unfiltered length is 0 because meta data adds nothing to the BLOB's own length; this is
    // why META_DATA chunklets report `*added` as 0.
    return store_rewritten(c, 0, static_cast<uint32_t>(serialised), static_cast<uint32_t>(input), 0,
                           SQ_PARSED_CHUNKLET_META_DATA, 0, out);
}

// Copies chunklet `index` (description `d`, at source `position`); `*added` the bytes
// the new BLOB gained.
errstack_t *copy_chunklet(Copy &c, uint64_t index, uint64_t position, const sq_parsed_chunklet &d, uint64_t *added) {
    *added = 0;
    const uint64_t u = d.unfiltered_length;
    const uint64_t end = c.offset + c.length;
    const bool meta = (d.flags & SQ_PARSED_CHUNKLET_META_DATA) != 0;
    const bool pattern = (d.flags & SQ_PARSED_CHUNKLET_PATTERN) != 0;
    // META_DATA chunklets are exempt: they take up no source bytes, and the run before the target
    // is passed in with the target's position.
    if (!meta)
        TL_ASSERT(position < end && position + u > c.offset, "Chunklet is not in BLOB segment.");
    const bool cut = !meta && (position < c.offset || position + u > end);
    // Read before anything is stored, since the tag calculator needs the offset at which this
    // chunklet begins.
    const uint64_t destination = sq_handle_store_parsed_get_offset(c.parsed);
    sq_parsed_chunklet stored{};
    bool skipped = false;
    errstack_t *error = nullptr;
    if (cut || (meta && !c.whole)) {
        const uint32_t word = d.pattern_word;
        // The masked value is 0 only when all four bytes of the word are equal. 0x20202020 gives
        // 0x20000000, masked to 0, and passes; 0x20202120 gives 0x20000101, masked to 0x101, and
        // is refused, since a cut could shift the pattern's phase.
        if (cut && pattern && ((word ^ (word >> 8)) & 0xFFFFFF) != 0)
            return sq_error_not_supported(
                "88391953", "Writing a BLOB segment that cuts through a multi-byte pattern chunklet is not supported.");
        // The store's held cluster goes back first: the read may need it.
        error = sq_handle_store_parsed_flush(c.parsed, c.log);
        if (error == nullptr)
            error = meta ? rewrite_meta(c, index, d, &stored, &skipped) : rewrite_cut(c, index, position, d, &stored);
        // Only corruption marks the source. Other errors fall through and are returned unchanged.
        if (es_get_code_or_zero(error) == SQ_ERROR_CORRUPT)
            return report_corrupt(c, error);
    } else if (pattern) {
        error = store_pattern(c, d, &stored);
    } else {
        // The chunklet goes in by reference, without data. The filter word is cleared in the new
        // description but still passed separately from the source's description.
        stored = d;
        stored.data = nullptr;
        stored.flags = d.flags & kKeptFlags;
        stored.filter_word = 0;
        bool entry_corrupt = false;
        error = sq_handle_store_parsed_from_cluster(c.parsed, c.log, &stored, sq_parsed_chunklet_get_filter_word(&d),
                                                    c.allow_corrupt, &entry_corrupt);
        // A corrupt entry may be signalled without an error; report_corrupt then returns NULL and
        // the chunklet is still counted as copied.
        if (entry_corrupt || es_get_code_or_zero(error) == SQ_ERROR_CORRUPT)
            error = report_corrupt(c, error);
    }
    if (error != nullptr || skipped)
        return error;
    // Uses `stored`, not `d`: a rewritten chunklet has a new hash and perhaps a shorter length,
    // and the tag must describe the new BLOB.
    if (c.calculator != nullptr)
        sq_tag_calculator_add_chunklet(c.calculator, stored.hash.bytes, stored.unfiltered_length, destination);
    ++c.source->chunklets;
    *added = stored.unfiltered_length;
    return nullptr;
}

}  // namespace

void sq_source_blob_check(const sq_source_blob_t *source) {
    if (source == nullptr) {
        TL_FAIL("Source BLOB is NULL");
        // Keeps the checks below from dereferencing NULL should TL_FAIL return.
        return;
    }
    // The magic numbers are the first and last fields, so an overwrite running in from either end
    // is likely to show.
    TL_ASSERT(source->magic1 == SQ_SOURCE_BLOB_MAGIC1, "Source BLOB Mag1.");
    TL_ASSERT(source->retrieve != nullptr, "No retrieve parsed object.");
    TL_ASSERT(source->magic2 == SQ_SOURCE_BLOB_MAGIC2, "Source BLOB Mag2.");
}

errstack_t *sq_source_blob_open(sq_session_handle *session, log_t *log, const void *tag, sq_source_blob_t **out) {
    TL_ASSERT(out != nullptr && *out == nullptr, "NULL pointer expected in create.");
    sq_strathom *store = sq_session_handle_get_host_strathom(session);
    const sq_settings *settings = sq_strathom_get_settings(store);
    const uint64_t width = sq_strathom_get_tag_width(store);
    sq_retrieve_parsed_t *retrieve = nullptr;
    // The retrieve is opened in the session's transaction and before anything is allocated, so a
    // failure returns with nothing to free.
    errstack_t *error = sq_retrieve_parsed_open_in_operation(sq_session_handle_get_transaction(session), tag, width,
                                                             SQ_RETRIEVE_PLAIN_DATA, true, &retrieve, log);
    if (error != nullptr)
        return error;
    // Value initialisation matters: `modify` and `meta` must start as NULL for their creation on
    // first need, and `remembered` as false.
    auto *source = new sq_source_blob_t{};
    source->magic1 = SQ_SOURCE_BLOB_MAGIC1;
    source->retrieve = retrieve;
    source->modify_size = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH));
    source->signature = sg_create(sq_strathom_get_hash_signature_type(store));
    source->session = session;
    source->tag_width = width;
    // The tag is copied, so the caller's buffer need not outlive this call. The width must fit
    // SQ_BLOB_TAG_MAX.
    std::memcpy(source->tag, tag, width);
    source->hash_width = sq_strathom_get_hash_width(store);
    source->descriptions = array_create(sizeof(sq_parsed_chunklet));
    source->single = array_create(sizeof(sq_parsed_chunklet));
    source->run = array_create(sizeof(sq_parsed_chunklet));
    source->magic2 = SQ_SOURCE_BLOB_MAGIC2;
    sq_session_handle_add_statistic(session, log, SQ_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT, 1);
    *out = source;
    return nullptr;
}

void sq_source_blob_close(sq_source_blob_t *source) {
    sq_source_blob_check(source);
    sq_retrieve_parsed_close(source->retrieve);
    mem_free(source->modify);
    sg_destroy(source->signature);
    array_destroy(source->descriptions);
    array_destroy(source->single);
    array_destroy(source->run);
    if (source->meta != nullptr)
        sq_meta_data_array_destroy(source->meta);
    delete source;
}

const void *sq_source_blob_get_tag(const sq_source_blob_t *source) {
    sq_source_blob_check(source);
    return source->tag;
}

bool sq_source_blob_has_tag(const sq_source_blob_t *source, const void *tag) {
    sq_source_blob_check(source);
    return std::memcmp(source->tag, tag, source->tag_width) == 0;
}

// Adds to the counters without resetting its own, so calling it twice for one source counts the
// work twice.
void sq_source_blob_add_counters(const sq_source_blob_t *source, uint64_t *reads, uint64_t *copied) {
    sq_source_blob_check(source);
    *reads += source->reads;
    *copied += source->chunklets;
}

errstack_t *sq_source_blob_copy(sq_source_blob_t *source, log_t *log, sq_handle_store_parsed *parsed,
                                sq_tag_calculator *calculator, uint64_t offset, uint64_t length, bool allow_corrupt,
                                uint64_t *copied, bool *corrupt) {
    sq_source_blob_check(source);
    *copied = 0;
    *corrupt = false;
    sq_retrieve_parsed_t *r = source->retrieve;
    const uint64_t source_length = sq_retrieve_parsed_get_length(r);
    // With a source of 100 bytes, offset 40 and length 0 become length 60. Offset 100 leaves
    // length 0, an empty copy that succeeds; offset 101 is refused by the range check.
    if (length == 0 && offset < source_length)
        length = source_length - offset;
    // The first test catches a sum that wraps around 64 bits, which the second would take for a
    // small end.
    if (offset + length < offset || offset + length > source_length)
        return es_create(SQ_ERROR_INVALID_ARGUMENT,
                         "The requested segment is not in the source BLOB. Segment offset is %llu, length is %llu. "
                         "Source BLOB length is %llu.",
                         static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                         static_cast<unsigned long long>(source_length));
    const uint32_t flags = sq_retrieve_parsed_get_blob_flags(r);
    TL_ASSERT((flags & (SQ_BLOB_FLAG_CANCELLED | SQ_BLOB_FLAG_PARTIAL)) == 0, "Adding cancelled or partial BLOB.");
    // The destination must be 0 too: META_DATA records carry BLOB offsets, so their chunklets can
    // be referenced unchanged only if nothing moves.
    const bool whole = offset == 0 && length == source_length && sq_handle_store_parsed_get_offset(parsed) == 0;
    Copy c{source, log, parsed, calculator, offset, length, allow_corrupt, false, corrupt, whole,
           sq_handle_store_parsed_get_offset(parsed)};
    if ((flags & SQ_BLOB_FLAG_POSSIBLY_CORRUPT) != 0) {
        if (!allow_corrupt)
            return es_create(SQ_ERROR_CORRUPT, "Source BLOB is corrupt.");
        *corrupt = true;
        // Stops report_corrupt from flagging the source and logging the same warning again.
        c.flagged = true;
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Writing corrupt BLOB %s data to new BLOB.",
                            TagText(source).text);
    }
    source->copied = 0;
    // Taken for each copy, because the parsed store is an argument and may differ between calls.
    source->check_data = parsed->store->options.check_data;
    if (length == 0)
        return nullptr;
    // Flags the new BLOB takes over.
    for (const uint32_t flag : {SQ_BLOB_FLAG_POSSIBLY_CORRUPT, SQ_BLOB_FLAG_FILTERED, SQ_BLOB_FLAG_SKIPPED_FILTER,
                                SQ_BLOB_FLAG_BUDGET_LIMITED})
        if ((flags & flag) != 0)
            sq_handle_store_parsed_set_blob_flag(parsed, log, flag, true);

    // Seek to the chunklet holding the segment's first byte, keeping the last run of
    // META_DATA chunklets met before it: its records may describe bytes of the segment.
    // A whole copy starts with the first chunklet, META_DATA included.
    uint64_t index = 0;
    uint64_t position = 0;
    uint64_t run_first = 0;
    uint64_t run_count = 0;
    uint64_t run_position = 0;
    errstack_t *error = nullptr;
    if (!whole) {
        // Successive segments at rising offsets continue from the remembered point instead of the
        // first chunklet. A smaller offset may lie before that point, so its walk starts again at
        // 0.
        if (source->remembered && offset >= source->remembered_offset) {
            index = source->remembered_index;
            position = source->remembered_position;
        }
        sq_retrieve_parsed_set_hash_position(r, index);
        bool in_run = false;
        bool found = false;
        while (!found) {
            error = sq_retrieve_parsed_get_hashes(r, kBatch, source->descriptions, log);
            if (error != nullptr)
                return error;
            const uwide count = array_get_length(source->descriptions);
            TL_ASSERT(count != 0, "Incorrect chunklet number.");
            for (uwide i = 0; i < count && !found; ++i) {
                const auto *d = static_cast<const sq_parsed_chunklet *>(array_get(source->descriptions, i));
                // A META_DATA chunklet after a data chunklet starts a new run and replaces the
                // earlier one, so at the target only the nearest run before it is left. `position`
                // does not move, as these chunklets take up no source bytes.
                if ((d->flags & SQ_PARSED_CHUNKLET_META_DATA) != 0) {
                    if (!in_run) {
                        run_first = index;
                        run_count = 0;
                        run_position = position;
                    }
                    in_run = true;
                    ++run_count;
                    ++index;
                    continue;
                }
                in_run = false;
                // Finds the first chunklet that ends beyond `offset`. With lengths 40, 40, 40 and
                // offset 40, the first ends at 40 and is passed; the second is the target, with
                // index 1 and position 40. Offset 39 would stop at the first.
                if (d->unfiltered_length != 0 && position + d->unfiltered_length > offset) {
                    found = true;
                } else {
                    position += d->unfiltered_length;
                    ++index;
                }
            }
        }
        source->remembered = true;
        source->remembered_offset = offset;
        // The start of the run is remembered rather than the target, so a later walk resumed here
        // meets the run again and can keep it.
        source->remembered_index = run_count != 0 ? run_first : index;
        source->remembered_position = run_count != 0 ? run_position : position;
    }

    // The kept META_DATA run first (it moves no source position), then the chunklets
    // from the target on, 64 descriptions at a time.
    if (run_count != 0) {
        sq_retrieve_parsed_set_hash_position(r, run_first);
        error = sq_retrieve_parsed_get_hashes(r, run_count, source->descriptions, log);
        const uwide count = error == nullptr ? array_get_length(source->descriptions) : 0;
        TL_ASSERT(error != nullptr || count == run_count, "Incorrect chunklet number.");
        for (uwide i = 0; i < count && error == nullptr; ++i) {
            // The description is copied out, so it stays valid whatever the copy does to the
            // retrieve parsed.
            const sq_parsed_chunklet d = *static_cast<const sq_parsed_chunklet *>(array_get(source->descriptions, i));
            uint64_t added = 0;
            error = copy_chunklet(c, run_first + i, position, d, &added);
            TL_ASSERT(added == 0, "This field shouldn't be modified for meta-data chunklets.");
        }
    }
    // The seek read whole batches and so may have run past the target; the position is set back to
    // it.
    sq_retrieve_parsed_set_hash_position(r, index);
    const uint64_t total = sq_retrieve_parsed_get_chunklet_count(r);
    // A whole copy runs to the last chunklet, because META_DATA chunklets may follow the last data
    // byte and add nothing to `copied`. A segment copy stops once it has its length.
    while (error == nullptr && index < total && (whole || source->copied < length)) {
        error = sq_retrieve_parsed_get_hashes(r, kBatch, source->descriptions, log);
        if (error != nullptr)
            break;
        const uwide count = array_get_length(source->descriptions);
        TL_ASSERT(count != 0, "Incorrect chunklet number.");
        for (uwide i = 0; i < count && error == nullptr && (whole || source->copied < length); ++i) {
            const sq_parsed_chunklet d = *static_cast<const sq_parsed_chunklet *>(array_get(source->descriptions, i));
            uint64_t added = 0;
            error = copy_chunklet(c, index, position, d, &added);
            // The two counts differ for a cut chunklet: one of 80 bytes giving 50 to the segment
            // adds 50 to `copied`, while `position` advances by the full 80.
            source->copied += added;
            position += d.unfiltered_length;
            ++index;
        }
    }
    *copied = source->copied;
    // `*copied` is already set, so a failed copy still tells the caller how many bytes had gone
    // in.
    if (error != nullptr)
        return error;
    TL_ASSERT(source->copied == length, "Did not store correct amount of data into BLOB.");
    sq_session_handle_add_statistic(source->session, log, SQ_STAT_BLOB_STITCH_COUNT_TOTAL, 1);
    return nullptr;
}
