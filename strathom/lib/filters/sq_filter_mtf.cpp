/*
 * Walks tape structures from the header position and folds as many as it can into one result:
 * leading metadata, then at most one run of data or padding, then metadata that follows the data.
 * mtf_process_header finds each identifier, looks up its class and passes it to take_stream or
 * take_descriptor, which check it and extend a walk_state on the stack. Their return code keeps
 * the loop going or ends it, and the walk is then turned into offsets. No state survives a call,
 * so a call must begin at a structure or at most three zero bytes before it.
 */
#include "filters/sq_filter_mtf.h"

#include <algorithm>
#include <cstring>
#include <iterator>

static constexpr const char *AS_MODULE = "sq_filter_mtf";

namespace {

struct identifier_entry {
    char id[5];
    int klass;
};

// Sorted by their 4 characters (binary search).
constexpr identifier_entry IDENTIFIERS[] = {
    {"ADAT", 1}, {"CFIL", 0}, {"CPAD", 1}, {"CRPT", 1}, {"CSUM", 1}, {"DIRB", 0}, {"EOTM", 0},
    {"ESET", 0}, {"ESPB", 0}, {"FDD2", 1}, {"FILE", 0}, {"FNAM", 1}, {"MAP2", 1}, {"MFID", 1},
    {"NACL", 1}, {"NTEA", 1}, {"NTED", 1}, {"NTOI", 1}, {"NTPR", 1}, {"NTQP", 1}, {"NTQU", 1},
    {"NTRP", 1}, {"OTCP", 1}, {"PNAM", 1}, {"SFMB", 0}, {"SMP2", 1}, {"SPAD", 1}, {"SPAR", 1},
    {"SSET", 0}, {"STAN", 1}, {"TAPE", 0}, {"TFDD", 1}, {"TSMP", 1}, {"VOLB", 0},
};
static_assert(std::size(IDENTIFIERS) == 34);

// Compares 4 characters without the terminator; the caller must have 4 readable bytes at `id`.
bool is(const uint8_t *id, const char *name) { return std::memcmp(id, name, 4) == 0; }

uint16_t read_le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

uint64_t read_le64(const uint8_t *p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

// XOR of the `words` 16-bit words at `p` equals the word after them.
bool checksum_holds(const uint8_t *p, uwide words) {
    // Reads 2 * words + 2 bytes: with 10 words, bytes 0 to 19 are folded and compared with the
    // word at 20, which fills the 22-byte stream header.
    uint16_t sum = 0;
    for (uwide i = 0; i < words; ++i)
        sum ^= read_le16(p + 2 * i);
    return sum == read_le16(p + 2 * words);
}

// Media-format attribute bits.
constexpr uint16_t MEDIA_VARIABLE = 0x2;
constexpr uint16_t MEDIA_VARIABLE_END = 0x4;
constexpr uint16_t FILE_SYSTEM_SPARSE = 0x8;

constexpr uint64_t LARGEST_LENGTH = uint64_t(INT64_MAX);  // stream lengths lie below it

// The state of one call's walk; offsets from the header position.
struct walk_state {
    uint64_t next = 0;           // end of the last structure taken
    uint64_t header_end = 0;     // metadata bytes from the header position
    uint64_t data_end = 0;
    uint64_t padding_length = 0;
    bool data = false;
    bool headers = false;
    bool padding = false;
    bool boundary = false;
};

// Takes the stream whose identifier is at `j`; returns the code of the step.
uint32_t take_stream(walk_state *walk, const uint8_t *header, uwide available, uwide j) {
    const uint8_t *id = header + j;
    // One result holds one data range, so a second stream with data or padding of its own stops
    // the walk here. The reported next header offset leads back to it.
    if (walk->data && (is(id, "MAP2") || is(id, "SMP2") || is(id, "SPAD") || is(id, "SPAR") || is(id, "STAN") ||
                       is(id, "TSMP")))
        return SQ_FILTER_HEADER_SKIP;
    if (available < j + SQ_FILTER_MTF_STREAM_HEADER_SIZE)
        return SQ_FILTER_HEADER_PARTIAL;
    if (!checksum_holds(id, 10))
        return SQ_FILTER_HEADER_NONE;
    const uint16_t file_system = read_le16(id + 4);
    const uint16_t media = read_le16(id + 6);
    const uint64_t length = read_le64(id + 8);
    if (length >= LARGEST_LENGTH || (file_system & ~uint16_t{0xF}) != 0)
        return SQ_FILTER_HEADER_NONE;
    // The sparse bit fits only two cases: a SPAR with data, or a STAN whose own length is 0.
    if ((file_system & FILE_SYSTEM_SPARSE) != 0 &&
        !((is(id, "SPAR") && length > 0) || (is(id, "STAN") && length == 0)))
        return SQ_FILTER_HEADER_NONE;
    if (length == 0 && (file_system & FILE_SYSTEM_SPARSE) == 0 && !is(id, "SPAD"))
        return SQ_FILTER_HEADER_NONE;
    if (media >= 128 || ((media & MEDIA_VARIABLE_END) != 0 && (media & MEDIA_VARIABLE) == 0))
        return SQ_FILTER_HEADER_NONE;
    // j < 2^32 and length < 2^63 - 1: no overflow in u64.
    const uint64_t start = j + SQ_FILTER_MTF_STREAM_HEADER_SIZE;
    const uint64_t end = start + length;

    if (is(id, "MAP2") || is(id, "SMP2") || is(id, "SPAR") || is(id, "TSMP")) {
        // SPAR and TSMP data starts with 8 bytes that count as metadata. Example: a TSMP at j = 0
        // with length 108 gives start 22, header_end 30 and data_end 130.
        const uint64_t prefix = is(id, "SPAR") || is(id, "TSMP") ? 8 : 0;
        if (length < prefix)
            return SQ_FILTER_HEADER_NONE;
        if (length <= prefix) {
            walk->headers = true;
        } else {
            walk->header_end = start + prefix;
            walk->data_end = end;
            walk->data = true;
            walk->boundary = true;
        }
    } else if (is(id, "SPAD")) {
        if (length == 0) {
            walk->headers = true;
        } else {
            if (length > UINT32_MAX)
                return SQ_FILTER_HEADER_NONE;
            walk->header_end = start;
            walk->padding_length = length;
            walk->padding = true;
        }
    } else if (is(id, "STAN")) {
        if (length == 0) {
            walk->headers = true;
        } else {
            walk->header_end = start;
            walk->data_end = end;
            walk->data = true;
            // A variable-length stream that is not its last part has no boundary.
            if (!((media & MEDIA_VARIABLE) != 0 && (media & MEDIA_VARIABLE_END) == 0))
                walk->boundary = true;
        }
    } else {
        // A stream of another kind is metadata as a whole. After data it extends the trailing
        // metadata marker, whose length has 32 bits; `end` is never below data_end, as j starts at
        // walk->next or later.
        if (walk->data && end - walk->data_end > UINT32_MAX)
            return SQ_FILTER_HEADER_NONE;
        walk->headers = true;
    }
    // Moved only on success, so a refused structure leaves the walk at the end of the last one
    // taken.
    walk->next = end;
    return SQ_FILTER_HEADER_METADATA;
}

// Takes the descriptor block whose identifier is at `j`; returns the code of the step.
uint32_t take_descriptor(walk_state *walk, const uint8_t *header, uwide available, uwide j) {
    const uint8_t *id = header + j;
    const bool espb = is(id, "ESPB");
    // Its padding would need the marker that belongs to the metadata after the data, so an ESPB
    // ends the walk.
    if (walk->data && espb)
        return SQ_FILTER_HEADER_SKIP;
    if (available < j + SQ_FILTER_MTF_DESCRIPTOR_SIZE)
        return SQ_FILTER_HEADER_PARTIAL;
    const uint16_t first_stream = read_le16(id + 8);
    // Only an ESPB may have its first stream right after the common header.
    if (!checksum_holds(id, 25) || id[48] > 2 || first_stream < SQ_FILTER_MTF_DESCRIPTOR_SIZE ||
        (first_stream == SQ_FILTER_MTF_DESCRIPTOR_SIZE && !espb))
        return SQ_FILTER_HEADER_NONE;
    walk->headers = true;
    // After data this makes the end of that data a boundary, even where its stream set none.
    walk->boundary = true;
    // Example: an ESPB at j = 0 with its first stream at 1024 gives 52 header bytes, 972 bytes of
    // padding and next = 1024.
    if (espb && first_stream > SQ_FILTER_MTF_DESCRIPTOR_SIZE) {
        walk->header_end = j + SQ_FILTER_MTF_DESCRIPTOR_SIZE;
        walk->padding_length = first_stream - SQ_FILTER_MTF_DESCRIPTOR_SIZE;
        walk->padding = true;
    }
    walk->next = j + first_stream;
    return SQ_FILTER_HEADER_METADATA;
}

uint32_t mtf_create(log_t *, const char *, uwide, void *, void **handle) {
    if (handle != nullptr)
        *handle = nullptr;
    return 0;
}

uint32_t mtf_process_header(void *, log_t *, sq_filter_header_result *result, void *, int64_t position,
                            const uint8_t *header, uwide available) {
    if (result == nullptr || header == nullptr)
        return SQ_FILTER_FAILED;
    walk_state walk;
    uint32_t code = SQ_FILTER_HEADER_METADATA;
    // Padding ends the walk because nothing after it fits into the same result.
    while (code == SQ_FILTER_HEADER_METADATA && !walk.padding) {
        // Up to 3 zero bytes plus a 4-byte identifier need 7 bytes. available < 7 is tested first
        // because the unsigned subtraction would wrap.
        if (available < 7 || walk.next > available - 7) {
            code = SQ_FILTER_HEADER_PARTIAL;
            break;
        }
        uwide j = uwide(walk.next);
        // Zero fill may stand before a structure: if one ends at 1022 and the next begins at 1024,
        // 2 zeros are skipped. A fourth zero in a row means no identifier is here.
        const uwide last_zero = j + 3;
        while (j < last_zero && header[j] == 0)
            ++j;
        if (header[j] == 0) {
            code = SQ_FILTER_HEADER_NONE;
            break;
        }
        int klass = -1;
        if (sq_filter_mtf_identifier(header + j, &klass) < 0) {
            code = SQ_FILTER_HEADER_NONE;
            break;
        }
        code = klass == SQ_FILTER_MTF_STREAM ? take_stream(&walk, header, available, j)
                                             : take_descriptor(&walk, header, available, j);
    }

    // Offsets reported must fit the result's fields: lengths in 32 bits, positions in
    // 63; a structure that would not is not taken as a header.
    const uint64_t room = uint64_t(INT64_MAX) - uint64_t(position > 0 ? position : 0);
    // What was taken counts more than the code that ended the loop: a STAN larger than the buffer
    // leaves PARTIAL in `code`, yet its header and data are reported.
    if (walk.data || walk.padding) {
        if (walk.next > room || walk.header_end > UINT32_MAX ||
            (walk.data && walk.next > walk.data_end && walk.next - walk.data_end > UINT32_MAX)) {
            result->code = SQ_FILTER_HEADER_NONE;
            return 0;
        }
        result->code = SQ_FILTER_HEADER_METADATA;
        result->header_length = uint32_t(walk.header_end);
        result->next_header_offset = position + int64_t(walk.next);
        if (walk.data) {
            if (walk.boundary) {
                result->boundary_flag = 1;
                result->boundary_offset = position + int64_t(walk.data_end);
            }
            // Example: a STAN at 0 with length 1000 has data_end 1022; a CSUM stream at 1024 with
            // length 4 ends at 1050, so the marker covers 28 bytes from 1022.
            if (walk.next > walk.data_end) {
                result->marker_type = SQ_FILTER_MARKER_METADATA;
                result->marker_offset = position + int64_t(walk.data_end);
                result->marker_length = uint32_t(walk.next - walk.data_end);
            }
        } else {
            result->marker_type = SQ_FILTER_MARKER_PADDING;
            result->marker_offset = position + int64_t(walk.header_end);
            result->marker_length = uint32_t(walk.padding_length);
        }
        return 0;
    }
    // Only metadata was taken, so the header covers everything walked and the next one follows
    // directly.
    if (walk.headers) {
        if (walk.next > room || walk.next > UINT32_MAX) {
            result->code = SQ_FILTER_HEADER_NONE;
            return 0;
        }
        result->code = SQ_FILTER_HEADER_METADATA;
        result->header_length = uint32_t(walk.next);
        result->next_header_offset = position + int64_t(walk.next);
        return 0;
    }
    // Nothing was taken: only PARTIAL or NONE can get here.
    result->code = code;
    return 0;
}

uint32_t mtf_additional_info(void *, log_t *, void *, uint32_t, uint32_t, sq_filter_marker *) {
    return SQ_FILTER_FAILED;
}

uint32_t mtf_advance_offsets(void *, log_t *, void *, int64_t) { return 0; }

int64_t mtf_get_magic_offset(void *, log_t *, void *, uwide, const uint8_t *buffer, uwide) {
    return buffer == nullptr ? -1 : 0;
}

uint32_t mtf_destroy(void *, log_t *, void *) { return 0; }

}  // namespace

int sq_filter_mtf_identifier(const uint8_t *id, int *klass) {
    const auto *begin = std::begin(IDENTIFIERS);
    const auto *end = std::end(IDENTIFIERS);
    const auto *found = std::lower_bound(begin, end, id, [](const identifier_entry &entry, const uint8_t *key) {
        return std::memcmp(entry.id, key, 4) < 0;
    });
    // lower_bound gives the first entry not below the key, so equality must still be checked.
    // `klass` is left untouched when it fails.
    if (found == end || std::memcmp(found->id, id, 4) != 0)
        return -1;
    if (klass != nullptr)
        *klass = found->klass;
    return int(found - begin);
}

void sq_filter_mtf_fill(sq_filter_registration *registration) {
    (void)AS_MODULE;
    sq_filter_set_text(registration->name, "mtf");
    registration->type_id = SQ_FILTER_MTF_TYPE;
    sq_filter_set_text(registration->version, "1.x");
    registration->magic_kind = 1;
    std::memset(registration->magic, 0, sizeof registration->magic);
    std::memcpy(registration->magic, "STAN", 4);
    registration->magic_length = 4;
    // 55 bytes hold the 52-byte descriptor header after up to 3 skipped zeros.
    registration->maximum_header_size = SQ_FILTER_MTF_MAXIMUM_HEADER_SIZE;
    registration->create = mtf_create;
    registration->process_header = mtf_process_header;
    registration->additional_info = mtf_additional_info;
    registration->advance_offsets = mtf_advance_offsets;
    registration->get_magic_offset = mtf_get_magic_offset;
    registration->destroy = mtf_destroy;
}
