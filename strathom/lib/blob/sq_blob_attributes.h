// BLOB attributes: the record in which the answers of the queries about one tag
// travel (its tag, length, summed reference count, header flags, cluster statistics
// and the store order of its first copy). A record belongs to one thread at a time.
// Misuse is an assertion of module "sq_blob_attributes": "Blob attributes object is
// NULL.", "Magic1.", "Magic2.".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct sq_blob_tag_t;

constexpr uint32_t SQ_BLOB_ATTRIBUTES_MAGIC1 = 0xD9520F87;
constexpr uint32_t SQ_BLOB_ATTRIBUTES_MAGIC2 = 0xE628641E;
constexpr uint32_t SQ_BLOB_ATTRIBUTES_DEAD1 = 0x26ADF078;
constexpr uint32_t SQ_BLOB_ATTRIBUTES_DEAD2 = 0x19D79BE1;

// Store order of a record that does not know it.
constexpr uint64_t SQ_BLOB_ATTRIBUTES_NO_ORDER = UINT64_MAX;

// "BLOB attributes" in the object-type registry.
struct sq_blob_attributes_t {
    uint32_t magic1;
    sq_blob_tag_t *tag;  // owned, the store's tag width
    uint64_t length;
    uint32_t references;  // summed over the copies
    uint32_t flags;       // BLOB header flags
    uint32_t unique_clusters;
    uint32_t lowest_cluster;
    uint32_t highest_cluster;
    uint64_t store_order;
    uint32_t magic2;
};

void sq_blob_attributes_check(const sq_blob_attributes_t *attributes);

// A new record (the caller destroys it): a zero tag of `tag_width` bytes (at most 32),
// all values 0, store order SQ_BLOB_ATTRIBUTES_NO_ORDER.
sq_blob_attributes_t *sq_blob_attributes_create(uwide tag_width);
// The same tag and values, except the store order, which the copy does not know.
sq_blob_attributes_t *sq_blob_attributes_copy(const sq_blob_attributes_t *attributes);
void sq_blob_attributes_destroy(sq_blob_attributes_t *attributes);

// `length` bytes of `tag` (at most 32).
void sq_blob_attributes_set_tag(sq_blob_attributes_t *attributes, const void *tag, uwide length);
void sq_blob_attributes_set_length(sq_blob_attributes_t *attributes, uint64_t length);
void sq_blob_attributes_set_reference_count(sq_blob_attributes_t *attributes, uint32_t references);
void sq_blob_attributes_set_flags(sq_blob_attributes_t *attributes, uint32_t flags);
void sq_blob_attributes_set_cluster_statistics(sq_blob_attributes_t *attributes, uint32_t unique, uint32_t lowest,
                                               uint32_t highest);
void sq_blob_attributes_set_store_order(sq_blob_attributes_t *attributes, uint64_t store_order);

// The tag (owned by the record).
const sq_blob_tag_t *sq_blob_attributes_get_tag(const sq_blob_attributes_t *attributes);
uint64_t sq_blob_attributes_get_length(const sq_blob_attributes_t *attributes);
uint32_t sq_blob_attributes_get_reference_count(const sq_blob_attributes_t *attributes);
uint32_t sq_blob_attributes_get_flags(const sq_blob_attributes_t *attributes);
void sq_blob_attributes_get_cluster_statistics(const sq_blob_attributes_t *attributes, uint32_t *unique,
                                               uint32_t *lowest, uint32_t *highest);
uint64_t sq_blob_attributes_get_store_order(const sq_blob_attributes_t *attributes);
