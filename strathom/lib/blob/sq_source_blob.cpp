#include "blob/sq_source_blob.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_header.h"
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
    uint8_t *modify;                 // made on first need; owned
    uint64_t modify_size;            // MaximumChunkletLength
    sg_instance *signature;          // rehashes rewritten chunklets; owned
    sq_session_handle *session;      // borrowed
    uint64_t copied;                 // bytes of the current segment
    bool remembered;                 // where the last walk found its target
    uint64_t remembered_offset;
    uint64_t remembered_position;
    uint64_t remembered_index;
    uint64_t reads;
    uint64_t chunklets;
    uint64_t tag_width;
    uint8_t tag[SQ_BLOB_TAG_MAX];
    uint64_t hash_width;
    bool check_data;                 // the parsed store compares data: patterns need their bytes
    array_t *descriptions;           // sq_parsed_chunklet batch; owned
    array_t *single;                 // one description to read; owned
    uint32_t magic2;
};

namespace {

constexpr uint64_t kBatch = 64;
constexpr uint32_t kKeptFlags = SQ_PARSED_CHUNKLET_META_DATA | SQ_PARSED_CHUNKLET_PATTERN | SQ_PARSED_CHUNKLET_HOLE |
                                SQ_PARSED_CHUNKLET_SKIPPED_FILTER | SQ_PARSED_CHUNKLET_INCOMPRESSIBLE;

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
};

uint8_t *modify_buffer(sq_source_blob_t *source) {
    if (source->modify == nullptr)
        source->modify = static_cast<uint8_t *>(mem_alloc(source->modify_size));
    return source->modify;
}

// Stores `length` bytes of the modify buffer from `start` as a new chunklet.
errstack_t *store_rewritten(Copy &c, const sq_parsed_chunklet &d, uint64_t start, uint32_t length, uint32_t flags,
                            uint32_t pattern_word, sq_parsed_chunklet *out) {
    uint8_t hash[SQ_CHUNKLET_HASH_MAX_WIDTH];
    const uint8_t *bytes = c.source->modify + start;
    sg_digest_buffer(c.source->signature, bytes, length, hash);
    (void)d;
    sq_parsed_chunklet_init_checked(out, bytes, length, 0, length, length, flags, 0, pattern_word, hash,
                                    c.source->hash_width);
    errstack_t *error = sq_handle_store_parsed_flush(c.parsed, c.log);
    if (error == nullptr)
        error = sq_handle_store_parsed_data(c.parsed, c.log, out);
    return error;
}

// A pattern chunklet of `length` bytes: by hash where the store keeps pattern records
// without data, else with its bytes.
errstack_t *store_pattern(Copy &c, const sq_parsed_chunklet &d, uint32_t length, bool whole,
                          sq_parsed_chunklet *out) {
    const auto byte = static_cast<uint8_t>(d.pattern_word);
    if (whole && !c.source->check_data) {
        *out = d;
        out->data = nullptr;
        out->flags = d.flags & kKeptFlags;
        out->filter_word = 0;
        bool stored = false;
        errstack_t *error = sq_handle_store_parsed_hash(c.parsed, c.log, out, &stored);
        if (error != nullptr || stored)
            return error;
    }
    std::memset(modify_buffer(c.source), byte, length);
    return store_rewritten(c, d, 0, length, SQ_PARSED_CHUNKLET_PATTERN, d.pattern_word, out);
}

// Reads chunklet `index` (description `d`) into the modify buffer.
errstack_t *read_chunklet(Copy &c, uint64_t index, const sq_parsed_chunklet &d) {
    sq_source_blob_t *source = c.source;
    array_clear(source->single);
    array_append(source->single, &d);
    const uint64_t position = sq_retrieve_parsed_get_data_position(source->retrieve);
    sq_retrieve_parsed_set_data_position(source->retrieve, index);
    block_t memory{modify_buffer(source), source->modify_size};
    uint64_t count = 0;
    errstack_t *error =
        sq_retrieve_parsed_read(source->retrieve, &memory, source->modify_size, source->single, &count, c.log);
    ++source->reads;
    if (error == nullptr && count != 1)
        error = es_create(SQ_ERROR_CORRUPT, "Chunklet %llu of the source BLOB could not be read.",
                          static_cast<unsigned long long>(index));
    if (error == nullptr) {
        const auto *read = static_cast<const sq_parsed_chunklet *>(array_get(source->single, 0));
        if (read->data != source->modify)
            std::memmove(source->modify, read->data, d.length);
        sq_retrieve_parsed_set_data_position(source->retrieve, position);
    }
    return error;
}

// Flags the source and reports a corrupt chunklet; `error` (may be NULL) is the
// chunklet's error, returned with context.
errstack_t *report_corrupt(Copy &c, errstack_t *error) {
    const bool was_flagged = c.flagged;
    const TagText text(c.source);
    if (!c.flagged) {
        errstack_t *flag = sq_handle_store_parsed_flush(c.parsed, c.log);
        if (flag == nullptr)
            flag = sq_retrieve_parsed_update_blob_flag(c.source->retrieve, c.log, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, true);
        if (flag != nullptr)
            es_destroy(flag);
        c.flagged = true;
        log_printf_optional(c.log, LOG_LEVEL_WARNING, AS_MODULE, "BLOB %s is corrupt.", text.text);
    }
    if (error != nullptr && !c.allow_corrupt)
        es_push(error, "Source BLOB is corrupt.");
    else if (error == nullptr && c.allow_corrupt && !was_flagged)
        log_printf_optional(c.log, LOG_LEVEL_WARNING, AS_MODULE, "Writing corrupt BLOB %s data to new BLOB.",
                            text.text);
    *c.corrupt = true;
    return error;
}

// Copies chunklet `index` (description `d`, at source `position`); `*added` the bytes
// the new BLOB gained.
errstack_t *copy_chunklet(Copy &c, uint64_t index, uint64_t position, const sq_parsed_chunklet &d, uint64_t *added) {
    *added = 0;
    const uint64_t u = d.unfiltered_length;
    const uint64_t end = c.offset + c.length;
    const bool meta = (d.flags & SQ_PARSED_CHUNKLET_META_DATA) != 0;
    const bool pattern = (d.flags & SQ_PARSED_CHUNKLET_PATTERN) != 0;
    if (!meta)
        TL_ASSERT(position < end && position + u > c.offset, "Chunklet is not in BLOB segment.");
    const bool inside = meta || (position >= c.offset && position + u <= end);
    const uint64_t from = inside ? 0 : std::max(position, c.offset) - position;
    const uint64_t to = inside ? u : std::min(position + u, end) - position;
    const auto length = static_cast<uint32_t>(to - from);
    const uint64_t destination = sq_handle_store_parsed_get_offset(c.parsed);
    sq_parsed_chunklet stored{};
    errstack_t *error = nullptr;
    if (pattern) {
        const uint32_t word = d.pattern_word;
        if (!inside && ((word ^ (word >> 8)) & 0xFFFFFF) != 0)
            return sq_error_not_supported(
                "88391953", "Writing a BLOB segment that cuts through a multi-byte pattern chunklet is not supported.");
        error = store_pattern(c, d, length, inside, &stored);
    } else if (inside) {
        stored = d;
        stored.data = nullptr;
        stored.flags = d.flags & kKeptFlags;
        stored.filter_word = 0;
        bool entry_corrupt = false;
        error = sq_handle_store_parsed_from_cluster(c.parsed, c.log, &stored, sq_parsed_chunklet_get_filter_word(&d),
                                                    c.allow_corrupt, &entry_corrupt);
        if (entry_corrupt || es_get_code_or_zero(error) == SQ_ERROR_CORRUPT)
            error = report_corrupt(c, error);
    } else {
        if (d.length != u)
            return sq_error_not_supported("5B0C31E7",
                                          "Writing a BLOB segment that cuts through filtered data is not supported.");
        // The store's held cluster goes back first: the read may need it.
        error = sq_handle_store_parsed_flush(c.parsed, c.log);
        if (error == nullptr)
            error = read_chunklet(c, index, d);
        if (es_get_code_or_zero(error) == SQ_ERROR_CORRUPT)
            return report_corrupt(c, error);
        if (error == nullptr)
            error = store_rewritten(c, d, from, length, d.flags & SQ_PARSED_CHUNKLET_SKIPPED_FILTER, 0, &stored);
    }
    if (error != nullptr)
        return error;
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
        return;
    }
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
    errstack_t *error = sq_retrieve_parsed_open_in_operation(sq_session_handle_get_transaction(session), tag, width,
                                                             SQ_RETRIEVE_PLAIN_DATA, true, &retrieve, log);
    if (error != nullptr)
        return error;
    auto *source = new sq_source_blob_t{};
    source->magic1 = SQ_SOURCE_BLOB_MAGIC1;
    source->retrieve = retrieve;
    source->modify_size = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH));
    source->signature = sg_create(sq_strathom_get_hash_signature_type(store));
    source->session = session;
    source->tag_width = width;
    std::memcpy(source->tag, tag, width);
    source->hash_width = sq_strathom_get_hash_width(store);
    source->descriptions = array_create(sizeof(sq_parsed_chunklet));
    source->single = array_create(sizeof(sq_parsed_chunklet));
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
    if (length == 0 && offset < source_length)
        length = source_length - offset;
    if (offset + length < offset || offset + length > source_length)
        return es_create(SQ_ERROR_INVALID_ARGUMENT,
                         "The requested segment is not in the source BLOB. Segment offset is %llu, length is %llu. "
                         "Source BLOB length is %llu.",
                         static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                         static_cast<unsigned long long>(source_length));
    const uint32_t flags = sq_retrieve_parsed_get_blob_flags(r);
    TL_ASSERT((flags & (SQ_BLOB_FLAG_CANCELLED | SQ_BLOB_FLAG_PARTIAL)) == 0, "Adding cancelled or partial BLOB.");
    Copy c{source, log, parsed, calculator, offset, length, allow_corrupt, false, corrupt};
    if ((flags & SQ_BLOB_FLAG_POSSIBLY_CORRUPT) != 0) {
        if (!allow_corrupt)
            return es_create(SQ_ERROR_CORRUPT, "Source BLOB is corrupt.");
        *corrupt = true;
        c.flagged = true;
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Writing corrupt BLOB %s data to new BLOB.",
                            TagText(source).text);
    }
    const bool whole = offset == 0 && length == source_length && sq_handle_store_parsed_get_offset(parsed) == 0;
    if ((flags & SQ_BLOB_FLAG_FILTERED) != 0 && !whole)
        return sq_error_not_supported("6D41A2C8",
                                      "Writing a segment of a filtered BLOB elsewhere than whole at offset 0 is not "
                                      "supported.");
    source->copied = 0;
    source->check_data = parsed->store->options.check_data;
    if (length == 0)
        return nullptr;
    // Flags the new BLOB takes over.
    for (const uint32_t flag : {SQ_BLOB_FLAG_POSSIBLY_CORRUPT, SQ_BLOB_FLAG_FILTERED, SQ_BLOB_FLAG_SKIPPED_FILTER,
                                SQ_BLOB_FLAG_BUDGET_LIMITED})
        if ((flags & flag) != 0)
            sq_handle_store_parsed_set_blob_flag(parsed, log, flag, true);

    // Seek to the chunklet holding the segment's first byte (a whole copy starts with
    // the first chunklet, META_DATA included).
    uint64_t index = 0;
    uint64_t position = 0;
    errstack_t *error = nullptr;
    if (!whole) {
        if (source->remembered && offset >= source->remembered_offset) {
            index = source->remembered_index;
            position = source->remembered_position;
        }
        sq_retrieve_parsed_set_hash_position(r, index);
        bool found = false;
        while (!found) {
            error = sq_retrieve_parsed_get_hashes(r, kBatch, source->descriptions, log);
            if (error != nullptr)
                return error;
            const uwide count = array_get_length(source->descriptions);
            TL_ASSERT(count != 0, "Incorrect chunklet number.");
            for (uwide i = 0; i < count && !found; ++i) {
                const auto *d = static_cast<const sq_parsed_chunklet *>(array_get(source->descriptions, i));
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
        source->remembered_index = index;
        source->remembered_position = position;
    }

    // Copy from there on, 64 descriptions at a time.
    sq_retrieve_parsed_set_hash_position(r, index);
    const uint64_t total = sq_retrieve_parsed_get_chunklet_count(r);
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
            source->copied += added;
            position += d.unfiltered_length;
            ++index;
        }
    }
    *copied = source->copied;
    if (error != nullptr)
        return error;
    TL_ASSERT(source->copied == length, "Did not store correct amount of data into BLOB.");
    sq_session_handle_add_statistic(source->session, log, SQ_STAT_BLOB_STITCH_COUNT_TOTAL, 1);
    return nullptr;
}
