/*
 * Builds, copies, fills, reads and destroys a heap record that carries values about one tag.
 * Creation stamps two magic words, and the other functions verify them before they touch a field,
 * so a null, foreign or destroyed record stops at the check. The record owns its tag object while
 * the remaining fields are plain values, which is why copying and destroying treat the tag apart.
 * There is no locking here.
 */
#include "blob/sq_blob_attributes.h"

#include "base/assertion.h"
#include "engine/sq_blob_tag.h"

static constexpr const char *AS_MODULE = "sq_blob_attributes";

void sq_blob_attributes_check(const sq_blob_attributes_t *a) {
    TL_ASSERT(a != nullptr, "Blob attributes object is NULL.");
    TL_ASSERT(a->magic1 == SQ_BLOB_ATTRIBUTES_MAGIC1, "Magic1.");
    TL_ASSERT(a->magic2 == SQ_BLOB_ATTRIBUTES_MAGIC2, "Magic2.");
}

sq_blob_attributes_t *sq_blob_attributes_create(uwide tag_width) {
    auto *a = new sq_blob_attributes_t{};
    a->magic1 = SQ_BLOB_ATTRIBUTES_MAGIC1;
    a->tag = sq_blob_tag_create(nullptr, tag_width);
    a->store_order = SQ_BLOB_ATTRIBUTES_NO_ORDER;
    a->magic2 = SQ_BLOB_ATTRIBUTES_MAGIC2;
    return a;
}

sq_blob_attributes_t *sq_blob_attributes_copy(const sq_blob_attributes_t *a) {
    sq_blob_attributes_check(a);
    auto *copy = new sq_blob_attributes_t(*a);
    // The member-wise copy has left both records pointing at one tag. Giving the copy its own
    // keeps the two destroy calls from freeing the same object twice.
    copy->tag = sq_blob_tag_copy(a->tag);
    copy->store_order = SQ_BLOB_ATTRIBUTES_NO_ORDER;
    return copy;
}

void sq_blob_attributes_destroy(sq_blob_attributes_t *a) {
    sq_blob_attributes_check(a);
    sq_blob_tag_destroy(a->tag);
    *a = sq_blob_attributes_t{};
    // Each dead value is the bitwise complement of its live one, 0xD9520F87 becoming 0x26ADF078,
    // so a check that still sees this memory fails on the first magic word.
    a->magic1 = SQ_BLOB_ATTRIBUTES_DEAD1;
    a->magic2 = SQ_BLOB_ATTRIBUTES_DEAD2;
    delete a;
}

void sq_blob_attributes_set_tag(sq_blob_attributes_t *a, const void *tag, uwide length) {
    sq_blob_attributes_check(a);
    sq_blob_tag_set(a->tag, tag, length);
}

void sq_blob_attributes_set_length(sq_blob_attributes_t *a, uint64_t length) {
    sq_blob_attributes_check(a);
    a->length = length;
}

void sq_blob_attributes_set_reference_count(sq_blob_attributes_t *a, uint32_t references) {
    sq_blob_attributes_check(a);
    a->references = references;
}

void sq_blob_attributes_set_flags(sq_blob_attributes_t *a, uint32_t flags) {
    sq_blob_attributes_check(a);
    a->flags = flags;
}

void sq_blob_attributes_set_cluster_statistics(sq_blob_attributes_t *a, uint32_t unique, uint32_t lowest,
                                               uint32_t highest) {
    sq_blob_attributes_check(a);
    a->unique_clusters = unique;
    a->lowest_cluster = lowest;
    a->highest_cluster = highest;
}

void sq_blob_attributes_set_store_order(sq_blob_attributes_t *a, uint64_t store_order) {
    sq_blob_attributes_check(a);
    a->store_order = store_order;
}

// The pointer is the record's own tag object: setting the tag later changes what it shows, and
// destroying the record ends its life.
const sq_blob_tag_t *sq_blob_attributes_get_tag(const sq_blob_attributes_t *a) {
    sq_blob_attributes_check(a);
    return a->tag;
}

uint64_t sq_blob_attributes_get_length(const sq_blob_attributes_t *a) {
    sq_blob_attributes_check(a);
    return a->length;
}

uint32_t sq_blob_attributes_get_reference_count(const sq_blob_attributes_t *a) {
    sq_blob_attributes_check(a);
    return a->references;
}

uint32_t sq_blob_attributes_get_flags(const sq_blob_attributes_t *a) {
    sq_blob_attributes_check(a);
    return a->flags;
}

// The three results are written unconditionally, so none of the pointers may be null.
void sq_blob_attributes_get_cluster_statistics(const sq_blob_attributes_t *a, uint32_t *unique, uint32_t *lowest,
                                               uint32_t *highest) {
    sq_blob_attributes_check(a);
    *unique = a->unique_clusters;
    *lowest = a->lowest_cluster;
    *highest = a->highest_cluster;
}

uint64_t sq_blob_attributes_get_store_order(const sq_blob_attributes_t *a) {
    sq_blob_attributes_check(a);
    return a->store_order;
}
