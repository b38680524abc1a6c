/*
 * Answers questions about stored BLOBs: whether a tag exists and how long its BLOB is, its summed
 * attributes, and a walk over the distinct tags. Each query runs inside a transaction operation
 * with shared read access, which it begins first and, once begun, ends on every path. An iterator
 * holds no such operation between steps: creating it only sets up the tree walk, and each step
 * begins and ends its own. Attribute results reach the caller through one helper that writes seven
 * output pointers.
 */
#include "blob/sq_query.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "engine/sq_access.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "log/log.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_query";

namespace {

sq_blob_tree_t *tree_of(const sq_transaction *transaction) {
    return sq_strathom_get_blob_tree(sq_transaction_get_strathom(transaction));
}

// Each success must be matched by sq_transaction_end_operation; on failure the callers return
// without ending anything.
[[nodiscard]] errstack_t *begin(sq_transaction *transaction, log_t *log) {
    return sq_transaction_begin_operation(transaction, log, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE,
                                          SQ_ACCESS_WAIT);
}

void log_verbose_query(const sq_transaction *transaction, log_t *log, const void *tag) {
    const sq_strathom *store = sq_transaction_get_strathom(transaction);
    // Tested first so that the hex text is built only when it will be logged.
    if (!sq_strathom_is_verbose(store))
        return;
    char text[SQ_BLOB_TAG_HEX_SIZE];
    sq_blob_tag_bytes_to_hex(tag, sq_strathom_get_tag_width(store), text);
    log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "Querying BLOB %s.", text);
}

// The summed attributes of `tag` (operation held by the caller).
[[nodiscard]] errstack_t *query_tag(sq_transaction *transaction, log_t *log, const void *tag,
                                    sq_blob_tree_query_t *result) {
    log_verbose_query(transaction, log, tag);
    errstack_t *error = sq_blob_tree_query_tag(tree_of(transaction), tag, SQ_BLOB_LOCK_UNLOCKED, log, result);
    // A tag without references reports defaults, whatever else the tree filled in, so callers can
    // test references alone.
    if (error == nullptr && result->references == 0)
        *result = sq_blob_tree_query_t{};
    return error;
}

// Gathers the caller's output pointers so that attribute queries and iterator steps fill them
// alike. The pointers are written without a test, so none may be null.
struct Outputs {
    uint32_t *references;
    uint64_t *length;
    uint32_t *flags;
    uint32_t *unique_clusters;
    uint32_t *lowest_cluster;
    uint32_t *highest_cluster;
    uint64_t *store_order;

    // The count saturates: 5,000,000,000 references come out as 4,294,967,295. A store order of
    // UINT64_MAX goes with zero references, so filling from an empty query also serves as the
    // reset.
    void fill(const sq_blob_tree_query_t &q) const {
        *references = q.references > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(q.references);
        *length = q.length;
        *flags = q.flags;
        *unique_clusters = q.unique_clusters;
        *lowest_cluster = q.lowest_cluster;
        *highest_cluster = q.highest_cluster;
        *store_order = q.references == 0 ? UINT64_MAX : q.store_order;
    }
};

}  // namespace

void sq_query_iterator_check(const sq_query_iterator_t *it) {
    TL_ASSERT(it != nullptr, "Query iterator is NULL.");
    TL_ASSERT(it->magic1 == SQ_QUERY_ITERATOR_MAGIC1, "Query iterator MAG1.");
    TL_ASSERT(it->magic2 == SQ_QUERY_ITERATOR_MAGIC2, "Query iterator MAG2.");
}

// Found stays false and length 0 both for an absent tag and on error, so the caller must look at
// the error first. A hit yields a BLOB object that is only asked for its length and then destroyed
// here.
errstack_t *sq_query_blob_exists(sq_transaction *transaction, log_t *log, const void *tag, bool *found,
                                 uint64_t *length) {
    TL_ASSERT(tag != nullptr && found != nullptr && length != nullptr, "Parameter is NULL.");
    *found = false;
    *length = 0;
    errstack_t *error = begin(transaction, log);
    if (error != nullptr)
        return error;
    sq_blob_tree_t *tree = tree_of(transaction);
    sq_statistics_add(sq_strathom_get_statistics(sq_transaction_get_strathom(transaction)), log,
                      SQ_STAT_OP_QUERY_BLOB_COUNT, 1);
    log_verbose_query(transaction, log, tag);
    bool mismatch = false;
    sq_blob_t *blob = nullptr;
    error = sq_blob_tree_find_blob(tree, tag, SQ_BLOB_LOCK_UNLOCKED, false, SQ_BLOB_FIND_PARTIAL, log, &mismatch,
                                   &blob);
    if (error != nullptr) {
        char text[SQ_BLOB_TAG_HEX_SIZE];
        sq_blob_tag_bytes_to_hex(tag, sq_blob_tree_get_tag_width(tree), text);
        es_push(error, "Error querying BLOB %s.", text);
    } else if (blob != nullptr) {
        *found = true;
        *length = sq_blob_get_length(blob);
        sq_blob_destroy(blob);
    }
    // Reached on a hit, on absence and on error alike; a return above it would leave the operation
    // open.
    sq_transaction_end_operation(transaction);
    return error;
}

errstack_t *sq_query_blob_attributes(sq_transaction *transaction, log_t *log, const void *tag, uint32_t *references,
                                     uint64_t *length, uint32_t *flags, uint32_t *unique_clusters,
                                     uint32_t *lowest_cluster, uint32_t *highest_cluster, uint64_t *store_order) {
    TL_ASSERT(tag != nullptr, "Parameter is NULL.");
    const Outputs out{references, length, flags, unique_clusters, lowest_cluster, highest_cluster, store_order};
    // Set before the operation begins, so a failure at any later point leaves zeros and UINT64_MAX
    // rather than old values.
    out.fill(sq_blob_tree_query_t{});
    errstack_t *error = begin(transaction, log);
    if (error != nullptr)
        return error;
    sq_blob_tree_query_t q{};
    error = query_tag(transaction, log, tag, &q);
    if (error == nullptr)
        out.fill(q);
    sq_transaction_end_operation(transaction);
    return error;
}

namespace {

// Keeps the transaction pointer without taking ownership, so the transaction must stay alive while
// steps are made.
sq_query_iterator_t *make_iterator(sq_transaction *transaction, const void *start) {
    auto *it = new sq_query_iterator_t{};
    it->magic1 = SQ_QUERY_ITERATOR_MAGIC1;
    it->transaction = transaction;
    it->blobs = sq_blob_tree_iterate_distinct(tree_of(transaction), start, SQ_BLOB_LOCK_UNLOCKED);
    it->magic2 = SQ_QUERY_ITERATOR_MAGIC2;
    return it;
}

}  // namespace

// A null or empty tag gives a null start, the same as sq_query_iterator_create. With 32 bytes
// wanted and 20 given, the message says 64 and 40, as a tag byte is two hex characters. On error
// the iterator stays null.
errstack_t *sq_query_iterator_create_from(sq_transaction *transaction, log_t *, const rope_t *tag,
                                          sq_query_iterator_t **iterator) {
    sq_transaction_check(transaction);
    TL_ASSERT(iterator != nullptr, "NULL output container.");
    *iterator = nullptr;
    const void *start = nullptr;
    if (tag != nullptr && rope_get_length(tag) != 0) {
        // The tag comes from a client: its width is checked, not asserted (and may
        // exceed what a tag object holds).
        const uint64_t width = rope_get_length(tag);
        const uint64_t wanted = sq_blob_tree_get_tag_width(tree_of(transaction));
        if (width != wanted) {
            errstack_t *error = es_create(SQ_ERROR_STORE_INTERNAL,
                                          "The tag argument is not the correct length.\nExpecting %llu characters, got %llu.",
                                          static_cast<unsigned long long>(2 * wanted),
                                          static_cast<unsigned long long>(2 * width));
            es_push(error, "The tag argument contained an error.");
            return error;
        }
        start = rope_get_data(tag);
    }
    *iterator = make_iterator(transaction, start);
    return nullptr;
}

sq_query_iterator_t *sq_query_iterator_create(sq_transaction *transaction, log_t *log) {
    sq_transaction_check(transaction);
    // A whole walk counts once, here; the steps add nothing to this counter.
    sq_statistics_add(sq_strathom_get_statistics(sq_transaction_get_strathom(transaction)), log,
                      SQ_STAT_OP_QUERY_ALL_BLOB_COUNT, 1);
    return make_iterator(transaction, nullptr);
}

// Returns one referenced BLOB per call. The end of the walk is a null error with an empty tag; an
// error also leaves the tag empty and the attributes at their defaults.
errstack_t *sq_query_iterator_next(sq_query_iterator_t *it, log_t *log, rope_t *tag, uint32_t *references,
                                   uint64_t *length, uint32_t *flags, uint32_t *unique_clusters,
                                   uint32_t *lowest_cluster, uint32_t *highest_cluster, uint64_t *store_order) {
    sq_query_iterator_check(it);
    const Outputs out{references, length, flags, unique_clusters, lowest_cluster, highest_cluster, store_order};
    rope_clear(tag);
    out.fill(sq_blob_tree_query_t{});
    errstack_t *error = begin(it->transaction, log);
    if (error != nullptr)
        return error;
    // Headers suffice: the walk needs each tag, not an opened BLOB with its lock.
    for (;;) {
        // The iterator hands over a header that is destroyed in the same pass, after its tag has
        // been read.
        sq_blob_header_t *header = nullptr;
        uint64_t order = UINT64_MAX;
        error = sq_blob_iterator_next_header(it->blobs, log, &header, &order);
        if (error != nullptr || header == nullptr)
            break;
        sq_blob_tag_t found_tag{};
        sq_blob_tag_init(&found_tag, sq_blob_header_get_tag(header), sq_blob_header_get_tag_width(header));
        sq_blob_header_destroy(header);
        sq_blob_tree_query_t q{};
        error = query_tag(it->transaction, log, sq_blob_tag_get_data(&found_tag), &q);
        // A tag whose references sum to zero is passed over, and the loop goes on to the next
        // header within the same operation.
        if (error == nullptr && q.references != 0) {
            rope_set_bytes(tag, sq_blob_tag_get_data(&found_tag), sq_blob_tag_get_length(&found_tag));
            out.fill(q);
        }
        sq_blob_tag_finalise(&found_tag);
        if (error != nullptr || rope_get_length(tag) != 0)
            break;
    }
    sq_transaction_end_operation(it->transaction);
    return error;
}

// The tree walk is released before the object that holds it; the transaction belongs to the caller
// and is not freed here.
void sq_query_iterator_destroy(sq_query_iterator_t *it) {
    sq_query_iterator_check(it);
    sq_blob_iterator_destroy(it->blobs);
    it->magic1 = SQ_QUERY_ITERATOR_DEAD1;
    it->magic2 = SQ_QUERY_ITERATOR_DEAD2;
    delete it;
}
