// Deferred stitches: the stitches a stitch master has put off, grouped by source tag,
// each source's in the order they were deferred. The number of stitch objects and
// of sources with stitches are both bounded; when either bound is reached a further
// stitch is refused and the caller writes it at once.
//
// One thread at a time (the owning stitch master's). Misuse is an assertion of module
// "sq_defer_blob_stitches".
#pragma once

#include <cstdint>

constexpr uint32_t SQ_DEFER_BLOB_STITCHES_MAGIC1 = 0x37D4A942;
constexpr uint32_t SQ_DEFER_BLOB_STITCHES_MAGIC2 = 0xC20FB621;
constexpr uint32_t SQ_DEFER_BLOB_STITCHES_DEAD1 = 0xC82B56BD;
constexpr uint32_t SQ_DEFER_BLOB_STITCHES_DEAD2 = 0x3DF049DE;

// "defer blob stitches" in the object-type registry; opaque.
struct sq_defer_blob_stitches_t;

// One deferred stitch as it is handed back.
struct sq_deferred_stitch_t {
    uint64_t source_offset;
    uint64_t destination_offset;
    uint64_t length;
    bool allow_corrupt;
};

// Asserts "Defer BLOB stitches object is NULL.", "Defer BLOB stitches object Mag1.",
// "Defer BLOB stitches object Mag2.".
void sq_defer_blob_stitches_check(const sq_defer_blob_stitches_t *stitches);

// Room for `stitch_count` stitches over `source_count` sources of `tag_width`-byte tags.
sq_defer_blob_stitches_t *sq_defer_blob_stitches_create(uint64_t source_count, uint64_t stitch_count,
                                                        uint64_t tag_width);
// Asserts "Destroying sq_defer_blob_stitches_t with %llu BLOB(s) that have deferred
// stitches." / "... with %llu deferred stitches." when not empty.
void sq_defer_blob_stitches_destroy(sq_defer_blob_stitches_t *stitches);

// Appends a stitch (length not 0: "Invalid length.") to the tag's list; false when no
// stitch object is free or the tag would be one source too many.
bool sq_defer_blob_stitches_add(sq_defer_blob_stitches_t *stitches, const void *tag,
                                const sq_deferred_stitch_t *stitch);
// Some source tag that has stitches into `tag`; false when none has.
bool sq_defer_blob_stitches_first_source(const sq_defer_blob_stitches_t *stitches, void *tag);
bool sq_defer_blob_stitches_has_source(const sq_defer_blob_stitches_t *stitches, const void *tag);
// Removes and hands back the tag's first stitch; false when the tag has none.
bool sq_defer_blob_stitches_take(sq_defer_blob_stitches_t *stitches, const void *tag, sq_deferred_stitch_t *stitch);
// Drops every stitch and every list.
void sq_defer_blob_stitches_clear(sq_defer_blob_stitches_t *stitches);
uint64_t sq_defer_blob_stitches_count(const sq_defer_blob_stitches_t *stitches);
uint64_t sq_defer_blob_stitches_source_count(const sq_defer_blob_stitches_t *stitches);
