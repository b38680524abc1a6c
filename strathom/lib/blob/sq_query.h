// Queries: the read-only questions callers ask of a local store's BLOBs: whether a
// tag exists and its length, the attributes of a tag summed over its stored copies,
// and an iterator that yields the attributes of every stored BLOB in tag order.
//
// Each query holds the transaction's operation (a shared-read access lock) for its
// duration and locks no tag. A query iterator belongs to one thread at a time; its
// transaction must not be in operation between calls. Results: NULL or a new error
// stack owned by the caller. Misuse is an assertion of module "sq_query".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct rope_t;
struct sq_blob_iterator_t;
struct sq_transaction;

constexpr uint32_t SQ_QUERY_ITERATOR_MAGIC1 = 0xACD0C294;
constexpr uint32_t SQ_QUERY_ITERATOR_MAGIC2 = 0xE841FFA1;
constexpr uint32_t SQ_QUERY_ITERATOR_DEAD1 = 0x17BE005E;
constexpr uint32_t SQ_QUERY_ITERATOR_DEAD2 = 0x532F3D6B;

// "query iterator" in the object-type registry.
struct sq_query_iterator_t {
    uint32_t magic1;
    sq_transaction *transaction;  // borrowed
    sq_blob_iterator_t *blobs;    // one live instance per tag
    uint32_t magic2;
};

// Asserts "Query iterator is NULL.", "Query iterator MAG1.", "Query iterator MAG2.".
void sq_query_iterator_check(const sq_query_iterator_t *iterator);

// Whether `tag` (the store's tag width) has a stored copy and, when so, its length;
// a missing tag is found false, length 0 and no error. Counts SQ_STAT_OP_QUERY_BLOB_COUNT.
[[nodiscard]] errstack_t *sq_query_blob_exists(sq_transaction *transaction, log_t *log, const void *tag,
                                               bool *found, uint64_t *length);
// The attributes of `tag` summed over its copies: reference count, length, flags (of
// the first copy that is not "Possibly Corrupt"), unique, lowest and highest cluster,
// and the first copy's store order. All 0 (store order all ones) when the tag has no
// references.
[[nodiscard]] errstack_t *sq_query_blob_attributes(sq_transaction *transaction, log_t *log, const void *tag,
                                                   uint32_t *references, uint64_t *length, uint32_t *flags,
                                                   uint32_t *unique_clusters, uint32_t *lowest_cluster,
                                                   uint32_t *highest_cluster, uint64_t *store_order);

// An iterator from the first tag; counts SQ_STAT_OP_QUERY_ALL_BLOB_COUNT. The caller
// destroys it; the transaction must outlive it.
sq_query_iterator_t *sq_query_iterator_create(sq_transaction *transaction, log_t *log);
// An iterator from `tag` (a rope of tag-width bytes; empty: the first tag) on into
// `*iterator`. A tag of another width is the width check's error 10000 and no iterator.
[[nodiscard]] errstack_t *sq_query_iterator_create_from(sq_transaction *transaction, log_t *log, const rope_t *tag,
                                                        sq_query_iterator_t **iterator);
// The next BLOB's tag (into `tag`, emptied first) and attributes; an empty tag and
// zero references at the end of the tags.
[[nodiscard]] errstack_t *sq_query_iterator_next(sq_query_iterator_t *iterator, log_t *log, rope_t *tag,
                                                 uint32_t *references, uint64_t *length, uint32_t *flags,
                                                 uint32_t *unique_clusters, uint32_t *lowest_cluster,
                                                 uint32_t *highest_cluster, uint64_t *store_order);
void sq_query_iterator_destroy(sq_query_iterator_t *iterator);
