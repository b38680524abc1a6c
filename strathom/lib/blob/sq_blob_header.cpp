/*
 * Builds, edits, serialises and reads back the in-memory record of one stored BLOB. A header is a
 * heap object that carries two magic numbers and owns a separate tag buffer; allocate makes both
 * and sq_blob_header_destroy releases both. Edits collect in two marks, one for the BLOB reference
 * count and one for other changes, which stay set until sq_blob_header_mark_clean. For writing,
 * sq_blob_header_serialise_tagged joins short form, tag and MD5 digest. For reading,
 * sq_blob_header_deserialise settles the version by its digest, then passes the short form and tag
 * on to sq_blob_header_parse, which builds the new header.
 */
#include "blob/sq_blob_header.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_wrapper.h"
#include "files/o_stream.h"
#include "hash/sf_md5.h"
#include "log/log.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "storage/tl_quarantine.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_blob_header";

namespace {

// The low 11 bits (2^11 - 1), one for each entry of kFlagNames. A new flag needs a wider mask and
// a further name, or sq_blob_header_check_flag rejects it.
constexpr uint32_t kAllFlags = 2047;

// Indexed by bit number, so the order must follow the flag values: "Filtered" stands at index 3
// because its flag is 8, or 1 << 3.
constexpr const char *kFlagNames[] = {
    "Possibly Corrupt", "Cancelled", "Partial", "Filtered", "Full hash", "Skipped filter",
    "Budget limited", "Support non-linear", "Non-linear", "New stats", "References required",
};

// Doubles as the test for a known version: 0 means there is no such layout. Callers handling
// in-memory headers turn that 0 into an assertion, callers handling serialised bytes into an error
// or a plain "not recognised".
uwide short_size(uint64_t version) {
    switch (version) {
    case 1:
        return SQ_BLOB_HEADER_V1_SIZE;
    case 2:
        return SQ_BLOB_HEADER_V2_SIZE;
    case 3:
        return SQ_BLOB_HEADER_V3_SIZE;
    default:
        return 0;
    }
}

bool has_magic(const uint8_t *bytes) { return en_get_be(bytes, 4) == SQ_BLOB_HEADER_DISK_MAGIC; }
// Covers the eight bytes where newer forms keep magic and version. Callers try has_magic first and
// must have made sure that 8 bytes are there.
bool legacy_zeros(const uint8_t *bytes) { return en_get_be(bytes, 8) == 0; }

// Gives a zeroed header with its marks and tag buffer in place. The version is still 0, which no
// serialising function accepts, so each caller has to set it or copy it in.
sq_blob_header_t *allocate(uwide tag_width) {
    TL_ASSERT(tag_width <= SQ_BLOB_TAG_MAX, "BLOB tag width %llu is too large.",
              static_cast<unsigned long long>(tag_width));
    auto *header = static_cast<sq_blob_header_t *>(mem_alloc(sizeof(sq_blob_header_t)));
    memset(header, 0, sizeof *header);
    header->magic1 = SQ_BLOB_HEADER_MAGIC1;
    header->magic2 = SQ_BLOB_HEADER_MAGIC2;
    header->tag_width = tag_width;
    // A width of 0 still gets one byte, so the tag pointer refers to a buffer of its own that
    // sq_blob_header_destroy can free like any other.
    header->tag = static_cast<uint8_t *>(mem_alloc(tag_width == 0 ? 1 : tag_width));
    memset(header->tag, 0, tag_width == 0 ? 1 : tag_width);
    return header;
}

errstack_t *corrupt(const char *text) { return es_create(SQ_ERROR_CORRUPT, "%s", text); }

// Reads the fields of a short header of `version` (its size checked by the caller).
void read_fields(sq_blob_header_t *header, const uint8_t *in, uint64_t version) {
    // Bytes 8 to 27 are laid out alike in all three versions; the layouts part at byte 28. Fields
    // that a version does not store keep the zeros from allocate.
    header->length = en_get_be(in + 8, 8);
    header->chunklet_count = en_get_be(in + 16, 8);
    header->blob_references = static_cast<uint32_t>(en_get_be(in + 24, 4));
    if (version == 3) {
        header->unique_clusters = static_cast<uint32_t>(en_get_be(in + 28, 4));
        header->lowest_cluster = static_cast<uint32_t>(en_get_be(in + 32, 4));
        header->highest_cluster = static_cast<uint32_t>(en_get_be(in + 36, 4));
        header->sequence = en_get_be(in + 40, 8);
        header->chunklet_references = static_cast<uint32_t>(en_get_be(in + 48, 4));
        header->metadata_chunklet_count = en_get_be(in + 52, 8);
        header->metadata_length = en_get_be(in + 60, 8);
        header->flags = static_cast<uint32_t>(en_get_be(in + 68, 4));
        header->non_linear_segments = en_get_be(in + 72, 8);
        return;
    }
    // Older forms hold the flags in a single byte, so the cluster fields follow at the odd offsets
    // 29, 33 and 37 and end at byte 41, the whole V1 size. V2 adds the sequence number in bytes 41
    // to 48.
    header->flags = in[28];
    header->unique_clusters = static_cast<uint32_t>(en_get_be(in + 29, 4));
    header->lowest_cluster = static_cast<uint32_t>(en_get_be(in + 33, 4));
    header->highest_cluster = static_cast<uint32_t>(en_get_be(in + 37, 4));
    if (version == 2)
        header->sequence = en_get_be(in + 41, 8);
    header->chunklet_references = header->blob_references;  // older versions kept one count
}

}  // namespace

void sq_blob_header_check(const sq_blob_header_t *header) {
    if (header == nullptr) {
        TL_FAIL("BLOB header is NULL.");
        return;
    }
    // The two marks are the first and the last field of the structure, so the message tells which
    // end was overwritten. When both are wrong only the first is reported.
    if (header->magic1 != SQ_BLOB_HEADER_MAGIC1)
        TL_FAIL("BLOB header mag1.");
    else if (header->magic2 != SQ_BLOB_HEADER_MAGIC2)
        TL_FAIL("BLOB header mag2.");
}

sq_blob_header_t *sq_blob_header_create_width(uwide tag_width) {
    sq_blob_header_t *header = allocate(tag_width);
    header->version = SQ_BLOB_HEADER_CURRENT_VERSION;
    // Both counts start at 1 together, because a BLOB count above 0 with a chunklet count of 0
    // breaks the rule that sq_blob_header_set_reference_counts and sq_blob_header_parse enforce.
    header->blob_references = 1;
    header->chunklet_references = 1;
    return header;
}

sq_blob_header_t *sq_blob_header_create(const sq_settings *settings) {
    return sq_blob_header_create_width(sq_settings_get_tag_width(settings));
}

sq_blob_header_t *sq_blob_header_copy(const sq_blob_header_t *header) {
    sq_blob_header_check(header);
    sq_blob_header_t *copy = allocate(header->tag_width);
    // The structure assignment below also overwrites the tag pointer. Without saving and restoring
    // it, both headers would share one buffer, the new one would leak and destroying both would
    // free the same memory twice.
    uint8_t *tag = copy->tag;
    *copy = *header;
    copy->tag = tag;
    memcpy(copy->tag, header->tag, header->tag_width);
    return copy;
}

void sq_blob_header_assign(sq_blob_header_t *target, const sq_blob_header_t *source) {
    sq_blob_header_check(target);
    sq_blob_header_check(source);
    // Must come before any copying: the target keeps its own buffer, and a wider source tag would
    // run past its end.
    if (target->tag_width != source->tag_width) {
        TL_FAIL("Incompatible tag widths. ");
        return;
    }
    uint8_t *tag = target->tag;
    *target = *source;
    target->tag = tag;
    // The buffers are one and the same when a header is assigned to itself, which memmove allows.
    memmove(target->tag, source->tag, source->tag_width);
}

void sq_blob_header_destroy(sq_blob_header_t *header) {
    sq_blob_header_check(header);
    // Replacing the marks before the release means the old values that sq_blob_header_check looks
    // for are not left behind in the freed memory. The tag goes first, since its pointer lives in
    // the header.
    header->magic1 = SQ_BLOB_HEADER_DEAD1;
    header->magic2 = SQ_BLOB_HEADER_DEAD2;
    mem_free(header->tag);
    mem_free(header);
}

uint64_t sq_blob_header_get_version(const sq_blob_header_t *header) { return header->version; }

// Each getter made here checks the object before reading. The tag getter hands out the header's
// own buffer, so the pointer is good only until the header is destroyed, and its bytes change with
// later tag updates.
#define SQ_BLOB_HEADER_GETTER(type, name, field)                  \
    type sq_blob_header_get_##name(const sq_blob_header_t *header) { \
        sq_blob_header_check(header);                              \
        return header->field;                                      \
    }
SQ_BLOB_HEADER_GETTER(uint32_t, blob_references, blob_references)
SQ_BLOB_HEADER_GETTER(uint32_t, chunklet_references, chunklet_references)
SQ_BLOB_HEADER_GETTER(uint32_t, serial, serial)
SQ_BLOB_HEADER_GETTER(uint64_t, length, length)
SQ_BLOB_HEADER_GETTER(uint64_t, metadata_length, metadata_length)
SQ_BLOB_HEADER_GETTER(uint64_t, chunklet_count, chunklet_count)
SQ_BLOB_HEADER_GETTER(uint64_t, metadata_chunklet_count, metadata_chunklet_count)
SQ_BLOB_HEADER_GETTER(uint32_t, flags, flags)
SQ_BLOB_HEADER_GETTER(const uint8_t *, tag, tag)
SQ_BLOB_HEADER_GETTER(uint64_t, tag_width, tag_width)
SQ_BLOB_HEADER_GETTER(uint32_t, unique_clusters, unique_clusters)
SQ_BLOB_HEADER_GETTER(uint32_t, lowest_cluster, lowest_cluster)
SQ_BLOB_HEADER_GETTER(uint32_t, highest_cluster, highest_cluster)
SQ_BLOB_HEADER_GETTER(uint64_t, sequence, sequence)
SQ_BLOB_HEADER_GETTER(uint64_t, non_linear_segments, non_linear_segments)
#undef SQ_BLOB_HEADER_GETTER

void sq_blob_header_set_serial(sq_blob_header_t *header, uint32_t serial) {
    sq_blob_header_check(header);
    header->serial = serial;
    header->modified = 1;
}

void sq_blob_header_set_length(sq_blob_header_t *header, uint64_t length) {
    sq_blob_header_check(header);
    header->length = length;
    header->modified = 1;
}

void sq_blob_header_set_sequence(sq_blob_header_t *header, uint64_t sequence) {
    sq_blob_header_check(header);
    header->sequence = sequence;
    header->modified = 1;
}

void sq_blob_header_set_tag(sq_blob_header_t *header, const void *tag) {
    sq_blob_header_check(header);
    // The header's own width decides how much is read, so the caller must supply at least that
    // many bytes. Overlap with the present tag is allowed.
    memmove(header->tag, tag, header->tag_width);
    header->modified = 1;
}

void sq_blob_header_set_reference_counts(sq_blob_header_t *header, uint32_t blob_references,
                                         uint32_t chunklet_references) {
    sq_blob_header_check(header);
    // Both comparisons have to run before the new counts are stored. Going from 1/1 to 2/1 sets
    // only the reference-count mark; going to 2/2 sets both marks; repeating the same counts sets
    // neither.
    if (header->blob_references != blob_references)
        header->reference_count_modified = 1;
    if (header->chunklet_references != chunklet_references)
        header->modified = 1;
    header->blob_references = blob_references;
    header->chunklet_references = chunklet_references;
    TL_ASSERT(blob_references == 0 || chunklet_references != 0,
              "Cannot have a BLOB with BLOB references > 0, chunklet references 0.");
}

void sq_blob_header_set_cluster_statistics(sq_blob_header_t *header, uint32_t unique, uint32_t lowest,
                                           uint32_t highest) {
    sq_blob_header_check(header);
    // sq_blob_header_parse applies the same limit to stored headers, so a larger count written out
    // could not be read back. Lowest and highest are taken as given, without a check of their
    // order.
    TL_ASSERT(unique <= SQ_BLOB_HEADER_MAX_UNIQUE_CLUSTERS, "Unique cluster count is too large.");
    header->unique_clusters = unique;
    header->lowest_cluster = lowest;
    header->highest_cluster = highest;
    header->modified = 1;
}

uint64_t sq_blob_header_get_entry_hash_width(const sq_blob_header_t *header, const sq_settings *settings) {
    sq_blob_header_check(header);
    return (header->flags & SQ_BLOB_FLAG_FULL_HASH) != 0 ? sq_settings_get_hash_width(settings) : 8;
}

void sq_blob_header_check_flag(uint32_t flag) {
    // flag & (flag - 1) clears the lowest set bit, so it is 0 only for a single bit or for 0,
    // which is excluded separately. 12 fails as 12 & 11 = 8; 2048 is a single bit but lies outside
    // kAllFlags.
    TL_ASSERT(flag != 0 && (flag & (flag - 1)) == 0 && (flag & ~kAllFlags) == 0, "Unknown BLOB flag.");
}

bool sq_blob_header_test_flag(const sq_blob_header_t *header, uint32_t flag) {
    sq_blob_header_check(header);
    sq_blob_header_check_flag(flag);
    return (header->flags & flag) != 0;
}

// Marks the header modified even when the flag already had the wanted state.
void sq_blob_header_set_flag(sq_blob_header_t *header, uint32_t flag, bool on, log_t *log) {
    sq_blob_header_check(header);
    sq_blob_header_check_flag(flag);
    if (on) {
        header->flags |= flag;
        if (flag == SQ_BLOB_FLAG_CANCELLED || flag == SQ_BLOB_FLAG_PARTIAL)
            memset(header->tag, 0, header->tag_width);  // an unfinished BLOB has no tag yet
    } else {
        // The old state is tested before the bit is cleared, so the repair is logged only on a
        // real change from set to clear and not on repeated clearing.
        if (flag == SQ_BLOB_FLAG_POSSIBLY_CORRUPT && (header->flags & flag) != 0) {
            char text[SQ_BLOB_TAG_HEX_SIZE];
            sq_blob_tag_bytes_to_hex(header->tag, header->tag_width, text);
            log_printf_optional(log, LOG_LEVEL_INFORMATION, __FILE__, "BLOB %s has been repaired.", text);
        }
        header->flags &= ~flag;
    }
    header->modified = 1;
}

bool sq_blob_header_same_blob(const sq_blob_header_t *a, const sq_blob_header_t *b) {
    sq_blob_header_check(a);
    sq_blob_header_check(b);
    // A statistic of 0 counts as unknown and agrees with anything: 0 and 12 match, 7 and 12 do
    // not.
    auto agree = [](uint32_t x, uint32_t y) { return x == 0 || y == 0 || x == y; };
    // The widths are compared first, and the short-circuit then keeps memcmp from reading past the
    // shorter tag.
    return a->tag_width == b->tag_width && memcmp(a->tag, b->tag, a->tag_width) == 0 &&
           a->chunklet_count == b->chunklet_count && agree(a->unique_clusters, b->unique_clusters) &&
           agree(a->lowest_cluster, b->lowest_cluster) && agree(a->highest_cluster, b->highest_cluster);
}

// True when the BLOB count is the sole change since the marks were last cleared. A changed
// chunklet count or a call to any other setter raises the modified mark and makes this false.
bool sq_blob_header_only_reference_count_modified(const sq_blob_header_t *header) {
    sq_blob_header_check(header);
    return header->reference_count_modified != 0 && header->modified == 0;
}

bool sq_blob_header_is_modified(const sq_blob_header_t *header) {
    sq_blob_header_check(header);
    return header->reference_count_modified != 0 || header->modified != 0;
}

// Serialising leaves both marks as they are, so the holder has to call this itself once the
// header's present state needs no further writing.
void sq_blob_header_mark_clean(sq_blob_header_t *header) {
    sq_blob_header_check(header);
    header->reference_count_modified = 0;
    header->modified = 0;
}

// Entries must be passed in list order, as each is compared with the end of the one before.
// Starting from an empty header, an entry at offset 0 with unfiltered length 100 moves next_offset
// to 100. One at 300 with length 50 then sets the non-linear flag, counts one segment and leaves
// next_offset and length at 350.
void sq_blob_header_add_chunklet(sq_blob_header_t *header, uint64_t offset, uint8_t entry_flags, uint32_t length,
                                 uint32_t unfiltered_length) {
    sq_blob_header_check(header);
    header->chunklet_count++;
    header->modified = 1;
    // next_offset is not serialised and starts at 0 in a created or parsed header, so a first
    // entry at any other offset counts as a break.
    if (offset != header->next_offset) {
        header->flags |= SQ_BLOB_FLAG_NON_LINEAR;
        header->non_linear_segments++;
    }
    if ((entry_flags & 1) != 0) {  // metadata entry
        header->metadata_chunklet_count++;
        // A metadata entry takes up no room in the BLOB, so a data entry at the same offset
        // continues the run without a new segment.
        header->next_offset = offset;
        return;
    }
    header->metadata_length += static_cast<uint64_t>(unfiltered_length) - length;
    header->next_offset = offset + unfiltered_length;
    // The length only grows: an entry that ends below the present length, such as one out of
    // order, leaves it alone.
    if (header->next_offset > header->length)
        header->length = header->next_offset;
}

uwide sq_blob_header_serialised_size(uint64_t version, uwide tag_width) {
    uwide size = short_size(version);
    if (size == 0) {
        TL_FAIL("Invalid BLOB header version.");
        return 0;
    }
    return size + tag_width;
}

// For a V3 header with a 32-byte tag this is 104 + 32 + 16 = 152.
uwide sq_blob_header_tagged_size(const sq_blob_header_t *header) {
    sq_blob_header_check(header);
    return sq_blob_header_serialised_size(header->version, header->tag_width) + SQ_BLOB_HEADER_DIGEST_SIZE;
}

uwide sq_blob_header_serialise(const sq_blob_header_t *header, block_t *block) {
    sq_blob_header_check(header);
    uwide size = short_size(header->version);
    if (size == 0) {
        TL_FAIL("Invalid BLOB header version.");
        return 0;
    }
    if (block->length < size) {
        TL_FAIL("Insufficient buffer space to store short BLOB header.");
        return 0;
    }
    uint8_t *out = block->address;
    // The fields do not fill the newer forms: V3 data ends at byte 80 of 104 and V2 data at byte
    // 49 of 81. Without the clearing, old buffer contents would be stored and would enter the
    // digest. Bytes of the block beyond the short size are not touched.
    memset(out, 0, size);
    en_put_be(out, SQ_BLOB_HEADER_DISK_MAGIC, 4);
    // Magic and version are written for versions 1 and 2 as well, so a header read from the legacy
    // zero form comes out with them.
    en_put_be(out + 4, header->version, 4);
    en_put_be(out + 8, header->length, 8);
    en_put_be(out + 16, header->chunklet_count, 8);
    en_put_be(out + 24, header->blob_references, 4);
    if (header->version == 3) {
        en_put_be(out + 28, header->unique_clusters, 4);
        en_put_be(out + 32, header->lowest_cluster, 4);
        en_put_be(out + 36, header->highest_cluster, 4);
        en_put_be(out + 40, header->sequence, 8);
        en_put_be(out + 48, header->chunklet_references, 4);
        en_put_be(out + 52, header->metadata_chunklet_count, 8);
        en_put_be(out + 60, header->metadata_length, 8);
        en_put_be(out + 68, header->flags, 4);
        en_put_be(out + 72, header->non_linear_segments, 8);
    } else {
        // One byte holds flags up to 128 only; 0x108 is stored as 0x08. These forms also have no
        // place for a separate chunklet reference count, the metadata totals or the segment count,
        // and V1 has none for the sequence number.
        out[28] = static_cast<uint8_t>(header->flags);
        en_put_be(out + 29, header->unique_clusters, 4);
        en_put_be(out + 33, header->lowest_cluster, 4);
        en_put_be(out + 37, header->highest_cluster, 4);
        if (header->version == 2)
            en_put_be(out + 41, header->sequence, 8);
    }
    return size;
}

void sq_blob_header_serialise_tagged(sq_blob_header_t *header, bool keep_version, block_t *tagged,
                                     block_t *short_form) {
    sq_blob_header_check(header);
    // This changes the caller's header, not just the output, and has to precede the size
    // calculations, which depend on the version.
    if (!keep_version)
        header->version = SQ_BLOB_HEADER_CURRENT_VERSION;
    uwide size = short_size(header->version);
    uwide serialised = sq_blob_header_serialised_size(header->version, header->tag_width);
    block_alloc(short_form, size);
    TL_ASSERT(sq_blob_header_serialise(header, short_form) == size, "Header size mismatch.");
    block_alloc(tagged, serialised + SQ_BLOB_HEADER_DIGEST_SIZE);
    // The layout is short form, tag, digest. The digest covers the first two parts, so it must be
    // computed after both are in place. With a 32-byte tag in V3 the tag starts at 104 and the
    // digest at 136.
    memcpy(tagged->address, short_form->address, size);
    memcpy(tagged->address + size, header->tag, header->tag_width);
    sf_md5_digest_buffer(tagged->address, serialised, tagged->address + serialised);
    TL_ASSERT(tagged->length == sq_blob_header_tagged_size(header), "Tagged header size mismatch.");
    TL_ASSERT(short_form->length + header->tag_width + SQ_BLOB_HEADER_DIGEST_SIZE == tagged->length,
              "Serialised BLOB header size wrong.");
}

bool sq_blob_header_verify_checksum(uint64_t version, const void *bytes, uwide length, uwide tag_width) {
    uwide size = short_size(version);
    if (size == 0)
        return false;  // a version no reader knows cannot verify
    size += tag_width;
    // More bytes than needed are fine, since the caller may pass everything left in its buffer.
    // For V2 with a 32-byte tag at least 81 + 32 + 16 = 129 are required.
    if (length < size + SQ_BLOB_HEADER_DIGEST_SIZE)
        return false;
    const auto *in = static_cast<const uint8_t *>(bytes);
    return sq_wrap_checksum_check(in, size, in + size);
}

uint64_t sq_blob_header_detect_version(const void *bytes, uwide length, uint32_t mode, uwide tag_width) {
    // The first eight bytes decide between the magic and the legacy form, so nothing shorter can
    // be classified.
    if (length < 8)
        return 0;
    const auto *in = static_cast<const uint8_t *>(bytes);
    if (has_magic(in)) {
        uint64_t version = en_get_be(in + 4, 4);
        if (short_size(version) == 0)
            return 0;
        if (mode == SQ_BLOB_HEADER_DETECT_CHECKSUM && !sq_blob_header_verify_checksum(version, in, length, tag_width))
            return 0;
        return version;
    }
    if (!legacy_zeros(in))
        return 0;
    // Legacy bytes do not name their version. Here the length is taken as that of the short header
    // itself: exactly 41 means V1, any other value V2.
    if (mode != SQ_BLOB_HEADER_DETECT_CHECKSUM)
        return length == SQ_BLOB_HEADER_V1_SIZE ? 1 : 2;
    // In checksum mode the length is just what is available, so it cannot tell the versions apart.
    // Each legacy layout is tried instead, and the one whose digest matches at its own position
    // wins.
    if (sq_blob_header_verify_checksum(2, in, length, tag_width))
        return 2;
    if (sq_blob_header_verify_checksum(1, in, length, tag_width))
        return 1;
    return 0;
}

errstack_t *sq_blob_header_parse(uwide tag_width, const block_t *short_block, const block_t *tag_block,
                                 uint32_t serial, log_t *log, sq_blob_header_t **header) {
    (void)log;
    TL_ASSERT(header != nullptr, "Passed NULL handle.");
    *header = nullptr;
    TL_ASSERT(short_block != nullptr && short_block->address != nullptr, "Null data passed.");
    TL_ASSERT(tag_block != nullptr && (tag_width == 0 || tag_block->address != nullptr), "No tag passed.");
    if (short_block == nullptr || short_block->length < 8)
        return corrupt("BLOB header too short.");
    // The same rule as length-based detection, applied to the short block. The version stays 0
    // when the bytes show neither magic nor legacy zeros, and the size lookup below then rejects
    // it.
    const uint8_t *in = short_block->address;
    uint64_t version = 0;
    if (has_magic(in))
        version = en_get_be(in + 4, 4);
    else if (legacy_zeros(in))
        version = short_block->length == SQ_BLOB_HEADER_V1_SIZE ? 1 : 2;
    if (short_size(version) == 0)  // no known form: disk bytes, so corruption rather than an assertion
        return corrupt("BLOB header magic number mismatch.");
    // The lengths are checked before anything is allocated or read at a fixed offset. A legacy
    // block of 60 bytes, for example, is taken for V2 and refused here because V2 needs 81.
    if (short_block->length < short_size(version))
        return corrupt("BLOB header too short.");
    if (tag_block->length < tag_width)
        return corrupt("BLOB header tag too short.");

    sq_blob_header_t *result = allocate(tag_width);
    result->version = version;
    read_fields(result, in, version);
    // Only V3 stores the two counts separately; for older versions read_fields copies one into the
    // other, so they cannot disagree. From here on the new header must be destroyed on each error
    // path.
    if (version == 3 && result->blob_references > 0 && result->chunklet_references == 0) {
        sq_blob_header_destroy(result);
        return corrupt("BLOB header has BLOB references > 0 and chunklet references 0.");
    }
    if (result->unique_clusters > SQ_BLOB_HEADER_MAX_UNIQUE_CLUSTERS) {
        sq_blob_header_destroy(result);
        return corrupt("BLOB header unique cluster count is too large.");
    }
    if (tag_width != 0)
        memcpy(result->tag, tag_block->address, tag_width);
    // The serial comes from the caller because the stored form has none. The tag too was copied
    // directly rather than through the setter, so the header starts out unmodified.
    result->serial = serial;
    result->modified = 0;
    result->reference_count_modified = 0;
    *header = result;
    return nullptr;
}

errstack_t *sq_blob_header_deserialise(uwide tag_width, log_t *log, const uint8_t **cursor, uwide length,
                                       uint32_t serial, sq_blob_header_t **header) {
    TL_ASSERT(header != nullptr, "Passed NULL handle.");
    *header = nullptr;
    uint64_t version = sq_blob_header_detect_version(*cursor, length, SQ_BLOB_HEADER_DETECT_CHECKSUM, tag_width);
    if (version == 0)
        return es_create(ES_CODE_PARSED, "BLOB header checksum failed.");
    uwide size = short_size(version);
    // Both blocks are views into the caller's buffer and own nothing; the const_cast only
    // satisfies the descriptor type, as the parser just reads. Giving the exact short size
    // matters: for legacy bytes the parser tells V1 from V2 by it, and so arrives at the version
    // detected above.
    block_t short_block{const_cast<uint8_t *>(*cursor), size};
    block_t tag_block{const_cast<uint8_t *>(*cursor) + size, tag_width};
    errstack_t *error = sq_blob_header_parse(tag_width, &short_block, &tag_block, serial, log, header);
    if (error != nullptr)
        return error;
    // The cursor moves only after a successful parse, so on failure it still points at the header
    // that was refused.
    TL_ASSERT((*header)->version == version, "Detected version mismatch.");
    *cursor += size + tag_width + SQ_BLOB_HEADER_DIGEST_SIZE;
    return nullptr;
}

errstack_t *sq_blob_header_reserialise(const block_t *source, block_t *target) {
    uint64_t version = 0;
    // A source shorter than 8 bytes leaves the version at 0 and is refused below together with
    // unknown versions, before the target is written.
    if (source->length >= 8) {
        if (has_magic(source->address))
            version = en_get_be(source->address + 4, 4);
        else if (legacy_zeros(source->address))
            version = source->length == SQ_BLOB_HEADER_V1_SIZE ? 1 : 2;
    }
    if (version == 0 || version > 3)
        return es_create(SQ_ERROR_CORRUPT, "BLOB header block version %llu invalid.",
                         static_cast<unsigned long long>(version));
    if (target->length < source->length) {
        TL_FAIL("Cannot reserialise into smaller block.");
        return es_create(SQ_ERROR_STORE_INTERNAL, "Cannot reserialise into smaller block.");
    }
    // The fields keep the layout of their own version; nothing is converted to V3. memmove lets
    // source and target overlap.
    memmove(target->address, source->address, source->length);
    memset(target->address + source->length, 0, target->length - source->length);
    en_put_be(target->address, SQ_BLOB_HEADER_DISK_MAGIC, 4);
    // Once a 41-byte V1 header sits in a longer block, its length no longer identifies it and
    // would suggest V2. The version written here keeps it readable as V1.
    en_put_be(target->address + 4, version, 4);
    return nullptr;
}

// Names appear from the lowest bit up: 9 gives "Possibly Corrupt|Filtered", and 2049 gives
// "Possibly Corrupt|0x800".
void sq_blob_header_flags_text(uint32_t flags, rope_t *rope) {
    if (flags == 0) {
        rope_append_string(rope, "Normal");
        return;
    }
    bool first = true;
    for (uint32_t bit = 0; bit < 32; ++bit) {
        if ((flags & (uint32_t{1} << bit)) == 0)
            continue;
        if (!first)
            rope_append_char(rope, '|');
        first = false;
        if (bit < sizeof kFlagNames / sizeof kFlagNames[0])
            rope_append_string(rope, kFlagNames[bit]);
        else
            rope_append_printf(rope, "0x%X", uint32_t{1} << bit);  // bits from a newer writer
    }
}

void sq_blob_header_print(const sq_blob_header_t *header, o_stream_t *stream, uint64_t newly_added,
                          uint32_t lowest, uint32_t highest, uint32_t unique, uint32_t sub_tree, bool verbose) {
    sq_blob_header_check(header);
    char tag[SQ_BLOB_TAG_HEX_SIZE];
    sq_blob_tag_bytes_to_hex(header->tag, header->tag_width, tag);
    rope_t *flags = rope_create("");
    sq_blob_header_flags_text(header->flags, flags);
    // The three values are replaced together or not at all, so the output does not mix the
    // header's statistics with the caller's.
    if (header->lowest_cluster != 0 && header->highest_cluster != 0 && header->unique_clusters != 0) {
        lowest = header->lowest_cluster;
        highest = header->highest_cluster;
        unique = header->unique_clusters;
    }
    o_stream_printf(stream,
                    "BLOB Tag                 = %s\nSerial Number            = %u\nSequence Number          = "
                    "%llu\nBLOB Reference Count     = %u\nChunklet Reference Count = %u\nBLOB Flags               = "
                    "%s\nLength                   = %llu\nUnique Clusters          = %u\nLowest Cluster           = "
                    "%u\nHighest Cluster          = %u\nChunklets                = %llu\nNewly Added Chunklets    = "
                    "%llu\nOn-disk Header Version   = %lli\nSub-tree ID              = %u\n",
                    tag, header->serial, static_cast<unsigned long long>(header->sequence), header->blob_references,
                    header->chunklet_references, rope_get_string(flags),
                    static_cast<unsigned long long>(header->length), unique, lowest, highest,
                    static_cast<unsigned long long>(header->chunklet_count),
                    static_cast<unsigned long long>(newly_added), static_cast<long long>(header->version), sub_tree);
    // The rope supplies the string printed above, so it can be released only after that call.
    rope_destroy(flags);
    if ((header->flags & SQ_BLOB_FLAG_NEW_STATS) != 0)
        o_stream_printf(stream, "Non-Linear Segment Count = %llu\n",
                        static_cast<unsigned long long>(header->non_linear_segments));
    o_stream_write_string(stream,
                          "\nNote: The newly added chunklet count and the BLOB chunklet flags may not be\nvalid for "
                          "strathoms upgraded from an older DSTX version.\n\n");
    if (verbose)
        o_stream_printf(stream,
                        "Metadata chunklets:                      %llu\nMetadata length:                         "
                        "%llu\nIn-memory modified:                      %s\nIn-memory BLOB reference count "
                        "modified: %s\n",
                        static_cast<unsigned long long>(header->metadata_chunklet_count),
                        static_cast<unsigned long long>(header->metadata_length), header->modified ? "Yes" : "No",
                        header->reference_count_modified ? "Yes" : "No");
}

errstack_t *sq_blob_header_quarantine(const sq_blob_header_t *header, tl_quarantine_event_t *event,
                                      const char *source, log_t *log) {
    sq_blob_header_check(header);
    rope_t *text = rope_create("");
    o_stream_t *stream = o_stream_create();
    os_att_rope(stream, text);
    // The zeros stand for values the header cannot supply, namely the newly added count and the
    // sub-tree ID. The three cluster arguments show up only if one of the header's own statistics
    // is 0.
    sq_blob_header_print(header, stream, 0, 0, 0, 0, 0, true);
    // The stream is finished before the rope it writes to is extended directly and read.
    o_stream_destroy(stream);
    rope_append_string(text,
                       "\nThe newly-added chunklet count is not available directly in the\nBLOB header on-disk; it "
                       "must be calculated from the Chunklet\ndata. The field has been set to zero to reflect this.\n");
    rope_t *description = rope_create("");
    rope_printf(description, "BLOB header from %s.", source);
    errstack_t *error = tl_quarantine_event_attach(event, log, rope_get_string(description), rope_get_string(text),
                                                   static_cast<uint32_t>(rope_get_length(text)));
    // Both ropes lend their strings to the attach call and are released after it, whether or not
    // it failed; its result goes to the caller unchanged.
    rope_destroy(description);
    rope_destroy(text);
    return error;
}
