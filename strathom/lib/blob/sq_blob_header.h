// BLOB header: the record of one stored BLOB (tag, reference counts, length, chunklet
// counts, cluster statistics, flags) and its serialised forms.
//
// On disk a header lives twice in its sub-tree: as a short header in the strand's
// index user data and as a tagged header (short header, tag, MD5 of both) at the
// start of the strand's data. Three short-header versions exist: V1 (41 bytes), V2
// (81) and V3 (104); legacy V1/V2 headers carry 8 zero bytes instead of magic and
// version. Every header written back is V3.
//
// A header belongs to one holder and has no lock. Broken invariants of in-memory use
// (bad object, undefined flag or version, the reference-count rule, buffer sizes) are
// assertions of module "sq_blob_header". Bytes read from disk never assert: a
// header that does not verify is code -1 "BLOB header checksum failed.", one that
// does not parse is code 6.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct block_t;
struct errstack_t;
struct log_t;
struct o_stream_t;
struct rope_t;
struct sq_settings;
struct tl_quarantine_event_t;

constexpr uint32_t SQ_BLOB_HEADER_MAGIC1 = 0xD462DB23;
constexpr uint32_t SQ_BLOB_HEADER_MAGIC2 = 0x8C3FE926;
constexpr uint32_t SQ_BLOB_HEADER_DEAD1 = 0x2B9D24DC;
constexpr uint32_t SQ_BLOB_HEADER_DEAD2 = 0x73C016D9;

// The serialised magic: bytes EA EB E8 4E (0x4EE8EBEA little-endian).
constexpr uint32_t SQ_BLOB_HEADER_DISK_MAGIC = 0xEAEBE84E;  // bytes 0 to 3 read big-endian
constexpr uint64_t SQ_BLOB_HEADER_CURRENT_VERSION = 3;
constexpr uwide SQ_BLOB_HEADER_V1_SIZE = 41;
constexpr uwide SQ_BLOB_HEADER_V2_SIZE = 81;
constexpr uwide SQ_BLOB_HEADER_V3_SIZE = 104;
constexpr uwide SQ_BLOB_HEADER_DIGEST_SIZE = 16;
constexpr uint32_t SQ_BLOB_HEADER_MAX_UNIQUE_CLUSTERS = 262144;

// Header flags (one bit each).
enum : uint32_t {
    SQ_BLOB_FLAG_POSSIBLY_CORRUPT = 1,
    SQ_BLOB_FLAG_CANCELLED = 2,
    SQ_BLOB_FLAG_PARTIAL = 4,
    SQ_BLOB_FLAG_FILTERED = 8,
    SQ_BLOB_FLAG_FULL_HASH = 16,
    SQ_BLOB_FLAG_SKIPPED_FILTER = 32,
    SQ_BLOB_FLAG_BUDGET_LIMITED = 64,
    SQ_BLOB_FLAG_SUPPORT_NON_LINEAR = 128,
    SQ_BLOB_FLAG_NON_LINEAR = 256,
    SQ_BLOB_FLAG_NEW_STATS = 512,
    SQ_BLOB_FLAG_REFERENCES_REQUIRED = 1024,
};

// Modes of version detection.
enum : uint32_t {
    SQ_BLOB_HEADER_DETECT_CHECKSUM = 0,  // a version counts only when its digest verifies
    SQ_BLOB_HEADER_DETECT_LENGTH = 1,    // the given length is trusted
};

// "BLOB header" in the object-type registry.
struct sq_blob_header_t {
    uint32_t magic1;
    uint64_t version;
    uint32_t blob_references;
    uint32_t chunklet_references;
    uint64_t chunklet_count;
    uint64_t metadata_chunklet_count;
    uint64_t length;
    uint64_t metadata_length;
    uint32_t flags;
    uint8_t *tag;  // tag_width bytes, owned
    uint64_t tag_width;
    uint32_t serial;  // strand serial it was read under; not serialised
    uint32_t unique_clusters;
    uint32_t lowest_cluster;
    uint32_t highest_cluster;
    uint64_t sequence;
    uint64_t next_offset;  // in memory only
    uint64_t non_linear_segments;
    uint8_t reference_count_modified;
    uint8_t modified;
    uint32_t magic2;
};

// Asserts "BLOB header is NULL.", "BLOB header mag1.", "BLOB header mag2.".
void sq_blob_header_check(const sq_blob_header_t *header);

// ---- Life ---------------------------------------------------------------------------------

// A new V3 header (the caller's): both reference counts 1, a zeroed tag of the
// store's tag width, everything else 0, clean.
sq_blob_header_t *sq_blob_header_create(const sq_settings *settings);
// The same for an explicit tag width (at most 32).
sq_blob_header_t *sq_blob_header_create_width(uwide tag_width);
// A new header with the same fields (modified marks included) and its own tag.
sq_blob_header_t *sq_blob_header_copy(const sq_blob_header_t *header);
// Copies every field into `target`, keeping its tag buffer; the tag widths must be
// equal ("Incompatible tag widths. ").
void sq_blob_header_assign(sq_blob_header_t *target, const sq_blob_header_t *source);
void sq_blob_header_destroy(sq_blob_header_t *header);

// ---- Fields -------------------------------------------------------------------------------

uint64_t sq_blob_header_get_version(const sq_blob_header_t *header);  // no object check
inline uint64_t sq_blob_header_current_version() { return SQ_BLOB_HEADER_CURRENT_VERSION; }
// 104: the user-data width of the sub-tree index.
inline uwide sq_blob_header_max_short_size() { return SQ_BLOB_HEADER_V3_SIZE; }
uint32_t sq_blob_header_get_blob_references(const sq_blob_header_t *header);
uint32_t sq_blob_header_get_chunklet_references(const sq_blob_header_t *header);
uint32_t sq_blob_header_get_serial(const sq_blob_header_t *header);
uint64_t sq_blob_header_get_length(const sq_blob_header_t *header);
uint64_t sq_blob_header_get_metadata_length(const sq_blob_header_t *header);
uint64_t sq_blob_header_get_chunklet_count(const sq_blob_header_t *header);
uint64_t sq_blob_header_get_metadata_chunklet_count(const sq_blob_header_t *header);
uint32_t sq_blob_header_get_flags(const sq_blob_header_t *header);
const uint8_t *sq_blob_header_get_tag(const sq_blob_header_t *header);
uint64_t sq_blob_header_get_tag_width(const sq_blob_header_t *header);
uint32_t sq_blob_header_get_unique_clusters(const sq_blob_header_t *header);
uint32_t sq_blob_header_get_lowest_cluster(const sq_blob_header_t *header);
uint32_t sq_blob_header_get_highest_cluster(const sq_blob_header_t *header);
uint64_t sq_blob_header_get_sequence(const sq_blob_header_t *header);
uint64_t sq_blob_header_get_non_linear_segments(const sq_blob_header_t *header);

// Setters mark the header modified.
void sq_blob_header_set_serial(sq_blob_header_t *header, uint32_t serial);
void sq_blob_header_set_length(sq_blob_header_t *header, uint64_t length);
void sq_blob_header_set_sequence(sq_blob_header_t *header, uint64_t sequence);
// Copies tag-width bytes.
void sq_blob_header_set_tag(sq_blob_header_t *header, const void *tag);
// A changed BLOB count sets the reference-count mark, a changed chunklet count the
// modified mark. A BLOB count above 0 with a chunklet count of 0 asserts "Cannot have
// a BLOB with BLOB references > 0, chunklet references 0.".
void sq_blob_header_set_reference_counts(sq_blob_header_t *header, uint32_t blob_references,
                                         uint32_t chunklet_references);
// Asserts unique <= 262144 ("Unique cluster count is too large.").
void sq_blob_header_set_cluster_statistics(sq_blob_header_t *header, uint32_t unique, uint32_t lowest,
                                           uint32_t highest);
// The store's hash width with "Full hash", else 8.
uint64_t sq_blob_header_get_entry_hash_width(const sq_blob_header_t *header, const sq_settings *settings);

// Flag operations; a value that is not one defined flag asserts "Unknown BLOB flag.".
void sq_blob_header_check_flag(uint32_t flag);
bool sq_blob_header_test_flag(const sq_blob_header_t *header, uint32_t flag);
// Setting "Cancelled" or "Partial" zeroes the tag; clearing "Possibly Corrupt" while
// set logs "BLOB %s has been repaired." at Information (`log` may be NULL).
void sq_blob_header_set_flag(sq_blob_header_t *header, uint32_t flag, bool on, log_t *log);

// Same tag and chunklet count, and cluster statistics equal where both are non-zero.
bool sq_blob_header_same_blob(const sq_blob_header_t *a, const sq_blob_header_t *b);
bool sq_blob_header_only_reference_count_modified(const sq_blob_header_t *header);
bool sq_blob_header_is_modified(const sq_blob_header_t *header);
void sq_blob_header_mark_clean(sq_blob_header_t *header);

// Accounts one new chunklet-list entry (entry flags of sq_blob_chunklet_list).
void sq_blob_header_add_chunklet(sq_blob_header_t *header, uint64_t offset, uint8_t entry_flags, uint32_t length,
                                 uint32_t unfiltered_length);

// ---- Serialised forms -----------------------------------------------------------------

// Short size of `version` (41, 81, 104) plus the tag width; another version asserts
// "Invalid BLOB header version.".
uwide sq_blob_header_serialised_size(uint64_t version, uwide tag_width);
// Serialised size of the header's own version plus the 16-byte digest.
uwide sq_blob_header_tagged_size(const sq_blob_header_t *header);
// Short header of the header's version into `block`, which must hold it ("Insufficient
// buffer space to store short BLOB header."). Returns the bytes written.
uwide sq_blob_header_serialise(const sq_blob_header_t *header, block_t *block);
// With `keep_version` false the header first becomes V3. `tagged` and `short_form`
// (empty descriptors) receive new allocations (the caller's, block_free_data): the
// tagged header and the short header.
void sq_blob_header_serialise_tagged(sq_blob_header_t *header, bool keep_version, block_t *tagged,
                                     block_t *short_form);

// Version (1 to 3) of serialised bytes, 0 when unrecognised. A magic with a version
// other than 1 to 3 is 0 (not an assertion: the bytes come from disk).
uint64_t sq_blob_header_detect_version(const void *bytes, uwide length, uint32_t mode, uwide tag_width);
// Whether `length` bytes hold the tagged form of `version` with a matching digest.
// False for a version other than 1 to 3.
bool sq_blob_header_verify_checksum(uint64_t version, const void *bytes, uwide length, uwide tag_width);
// Reads a tagged header at `*cursor` (`length` bytes available) and advances the
// cursor past it. NULL with `*header` set (the caller's), or an error stack (the
// caller's) with `*header` NULL: -1 "BLOB header checksum failed.", 6 for a verified
// block that does not parse. `log` may be NULL.
[[nodiscard]] errstack_t *sq_blob_header_deserialise(uwide tag_width, log_t *log, const uint8_t **cursor,
                                                     uwide length, uint32_t serial, sq_blob_header_t **header);
// A header from a short block (its length tells legacy V1 from V2) and a tag block of
// tag-width bytes, without a digest. Exactly one of an error stack (code 6: "BLOB
// header magic number mismatch.", "Not a V3 header.", an unknown form, a short block,
// a broken reference-count rule or unique-cluster limit) or `*header`.
[[nodiscard]] errstack_t *sq_blob_header_parse(uwide tag_width, const block_t *short_block,
                                               const block_t *tag_block, uint32_t serial, log_t *log,
                                               sq_blob_header_t **header);
// Copies a short header into `target` (at least as long; "Cannot reserialise into
// smaller block."), zero-fills the rest and writes magic and version, so a legacy
// header gains them. Code 6 (the caller's) when `source` is no header of version 1 to
// 3; `target` is untouched then.
[[nodiscard]] errstack_t *sq_blob_header_reserialise(const block_t *source, block_t *target);

// ---- Text ---------------------------------------------------------------------------------

// Appends the flag-word text ("Normal", or names joined by "|") to `rope`.
void sq_blob_header_flags_text(uint32_t flags, rope_t *rope);
// The printed form; the cluster values are the header's when all three are non-zero,
// otherwise the given ones.
void sq_blob_header_print(const sq_blob_header_t *header, o_stream_t *stream, uint64_t newly_added,
                          uint32_t lowest, uint32_t highest, uint32_t unique, uint32_t sub_tree, bool verbose);
// Attaches the verbose printed form to a quarantine event as "BLOB header from %s.".
[[nodiscard]] errstack_t *sq_blob_header_quarantine(const sq_blob_header_t *header, tl_quarantine_event_t *event,
                                                    const char *source, log_t *log);
