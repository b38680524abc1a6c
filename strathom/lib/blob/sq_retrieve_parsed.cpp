/*
 * Reads one BLOB as a sequence of chunklets: describes them, then has the retrieve queue place
 * their bytes in caller memory. Opening finds the BLOB and keeps it referenced until closing.
 * Descriptions come from the BLOB's own list or, where that has only partial hashes, with the help
 * of the clusters, and advance the hash position. Reads turn descriptions into records and advance
 * a separate data position; issued jobs leave that position to the caller. A failure marks the
 * reader, which can then still be waited on and closed but does no further work.
 */
#include "blob/sq_retrieve_parsed.h"

#include <cstring>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "bits/tl_bitmap.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "chunking/sq_parsed_chunklet.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "index/sq_chunklet_quarantine.h"
#include "log/log.h"
#include "memory/block.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_retrieve_parsed";

// What the chunklet quarantine of a read learns of its BLOB.
class sq_retrieve_parsed_blob_view_t final : public sq_chunklet_quarantine_blob_t {
public:
    // Borrows the BLOB, so the view may be asked only while the reader still holds its reference.
    explicit sq_retrieve_parsed_blob_view_t(sq_blob_t *blob) : blob_(blob) {}
    // The tag is read through a copy of the header and turned into text before that copy is
    // destroyed; the three numbers come from the BLOB itself.
    void describe(rope_t *tag, uint32_t *serial, uint64_t *sequence, uint32_t *tree) override {
        sq_blob_header_t *header = sq_blob_copy_header(blob_);
        char text[SQ_BLOB_TAG_HEX_SIZE];
        sq_blob_tag_bytes_to_hex(sq_blob_header_get_tag(header), sq_blob_header_get_tag_width(header), text);
        sq_blob_header_destroy(header);
        rope_set_string(tag, text);
        *serial = sq_blob_get_serial_number(blob_);
        *sequence = sq_blob_get_sequence_number(blob_);
        *tree = sq_blob_get_sub_tree_number(blob_);
    }
    // Appends one line to `text` and leaves what is already there. The temporary rope holds the
    // flag text until the line is printed.
    errstack_t *dump(log_t *, rope_t *text) override {
        rope_t *flags = rope_create("");
        sq_blob_flags_to_text(sq_blob_get_flags(blob_), flags);
        rope_append_printf(text, "BLOB length %llu, %llu chunklets, flags %s\n",
                           static_cast<unsigned long long>(sq_blob_get_length(blob_)),
                           static_cast<unsigned long long>(sq_blob_get_chunklet_count(blob_)),
                           rope_get_string(flags));
        rope_destroy(flags);
        return nullptr;
    }
    errstack_t *preserve(log_t *log, tl_quarantine_event_t *event) override {
        return sq_blob_quarantine(event, blob_, log);
    }

private:
    sq_blob_t *blob_;
};

namespace {

constexpr uint32_t kCollisionFlag = 0x1;  // of a cluster's chunklet row (the matcher's)

// Continuing after an error is the caller's mistake and asserts instead of returning an error.
// Waiting and closing, which must still work after a failure, use the plain check.
void check_usable(const sq_retrieve_parsed_t *r) {
    sq_retrieve_parsed_check(r);
    TL_ASSERT(r->error == 0, "Attempt to continue on error.");
}

// Guards the casts made on the array's untyped elements. Only the element size can be tested, so
// another type of the same size would pass.
void check_descriptions(const array_t *descriptions) {
    TL_ASSERT(descriptions != nullptr && array_element_size(descriptions) == sizeof(sq_parsed_chunklet),
              "Array is wrong type.");
}

// Points into the array itself, so writes change the caller's list. Growing or clearing the array
// while a record still holds such a pointer would leave it dangling.
sq_parsed_chunklet *description(array_t *descriptions, uint64_t i) {
    return static_cast<sq_parsed_chunklet *>(array_get(descriptions, i));
}

// Decides between the two ways of describing: whole hashes stand in the BLOB's list, or partial
// ones have to be completed from the clusters.
bool full_hash(sq_retrieve_parsed_t *r) { return sq_blob_test_flag(r->blob, SQ_BLOB_FLAG_FULL_HASH); }

std::string tag_text(const sq_retrieve_parsed_t *r) {
    char text[SQ_BLOB_TAG_HEX_SIZE];
    sq_blob_tag_to_hex(r->tag, text);
    return text;
}

// After any error: code 6 flags the BLOB "Possibly Corrupt"; the object takes no more
// work. Returns `error` with the BLOB named.
[[nodiscard]] errstack_t *mark_failed(sq_retrieve_parsed_t *r, errstack_t *error, log_t *log) {
    if (es_get_code(error) == SQ_ERROR_CORRUPT) {
        errstack_t *flagging = sq_blob_update_flag(r->blob, log, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, true);
        // A failure to set the flag is dropped, so that the caller still sees the error that led
        // here.
        if (flagging != nullptr)
            es_destroy(flagging);
    }
    // Set for every error code, not just corruption, so the next check_usable asserts.
    r->error = 1;
    es_push(error, "Error retrieving BLOB %s.", tag_text(r).c_str());
    return error;
}

// The error code makes mark_failed flag the BLOB. `reference` tells the partial hash lookup from
// the whole hash lookup, and `what` follows the word "chunklet" directly, so it brings its own
// leading space or colon.
[[nodiscard]] errstack_t *missing_chunklet(uint32_t cluster, const char *reference, const char *what) {
    errstack_t *error = es_create(SQ_ERROR_CORRUPT, "Internal reference #%s.", reference);
    es_push(error, "Cluster %u does not contain chunklet%s.", cluster, what);
    es_push(error, "BLOB or chunklet data is missing or corrupt.");
    return error;
}

// The flags a cluster row adds to a description: collided, and incompressible when
// the store compresses and the row was neither compressed nor skipped.
uint32_t row_flags(const sq_retrieve_parsed_t *r, const sq_cluster_chunklet_entry_t &row) {
    uint32_t flags = 0;
    if ((row.flags & kCollisionFlag) != 0)
        flags |= SQ_RETRIEVE_PARSED_COLLIDED;
    // With function 0 or 6 no row gets the flag. With another function a row gets it only if
    // neither its compressed nor its skipped flag is set.
    if (r->compression_function != 0 && r->compression_function != 6 &&
        (row.flags & (SQ_CHUNKLET_FLAG_COMPRESSED | SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION)) == 0)
        flags |= SQ_PARSED_CHUNKLET_INCOMPRESSIBLE;
    return flags;
}

// The description of list entry `number` (`record`): `hash` and `input_length` are the
// cluster's when it was consulted, else the entry's own.
[[nodiscard]] errstack_t *describe(sq_retrieve_parsed_t *r, uint64_t number, const sq_blob_chunklet_t *record,
                                   const uint8_t *hash, uwide hash_width, const uint32_t *input_length,
                                   uint32_t extra_flags, log_t *log, sq_parsed_chunklet *out) {
    // Asked of the BLOB by entry number; it is passed on separately from the entry's own length.
    uint64_t extent = 0;
    errstack_t *error = sq_blob_get_chunklet_length(r->blob, number, log, &extent);
    if (error != nullptr)
        return error;
    const uint8_t entry_flags = sq_blob_chunklet_get_flags(record);
    const uint32_t length = sq_blob_chunklet_get_length(record);
    const bool meta = (entry_flags & SQ_BLOB_CHUNKLET_META_DATA) != 0;
    uint32_t flags = extra_flags;
    uint32_t pattern = 0;
    if (meta)
        flags |= SQ_PARSED_CHUNKLET_META_DATA;
    if ((entry_flags & SQ_BLOB_CHUNKLET_HOLE) != 0)
        flags |= SQ_PARSED_CHUNKLET_HOLE;
    // A reader opened without the pattern flag gets no pattern mark and the value 0, even for a
    // pattern entry.
    if (r->pattern_flag != 0 && (entry_flags & SQ_BLOB_CHUNKLET_PATTERN) != 0) {
        flags |= SQ_PARSED_CHUNKLET_PATTERN;
        pattern = sq_blob_chunklet_get_pattern(record);
    }
    // Without a cluster row, a data entry of length 4096 reports an input length of 4096 and a
    // meta data entry 0. With a row, the row's value is used for both.
    const uint32_t input = input_length != nullptr ? *input_length : (meta ? 0 : length);
    error = sq_parsed_chunklet_init(out, nullptr, length, 0, input, static_cast<uint32_t>(extent), flags,
                                    sq_blob_chunklet_get_cluster(record), pattern, hash, hash_width);
    return error;
}

// Makes `*held` the checked-out cluster `cluster`, checking the one held before in
// first: one cluster is held at a time, and once for a run of chunklets in it.
[[nodiscard]] errstack_t *hold_cluster(sq_cluster_view_t *view, log_t *log, uint32_t cluster, sq_cluster_t **held) {
    // Three chunklets in cluster 7 followed by one in cluster 9 cost two check-outs: the second
    // and third calls return here.
    if (*held != nullptr && sq_cluster_get_number(*held) == cluster)
        return nullptr;
    if (*held != nullptr) {
        // Cleared before the check-in, so that after a failed check-in the caller does not try to
        // check the same cluster in again.
        sq_cluster_t *previous = *held;
        *held = nullptr;
        errstack_t *error = sq_cluster_view_check_in(view, log, previous, 0);
        if (error != nullptr)
            return error;
    }
    // The caller starts with a null `*held` and checks the last cluster in itself, after success
    // and after an error alike.
    return sq_cluster_view_check_out(view, log, cluster, 0, held);
}

// Descriptions from whole hashes of the BLOB's own list.
[[nodiscard]] errstack_t *describe_full(sq_retrieve_parsed_t *r, uint64_t count, array_t *descriptions, log_t *log) {
    sq_blob_chunklet_t *record = sq_blob_new_chunklet(r->blob);
    std::vector<uint8_t> hash(sq_blob_get_hash_width(r->blob));
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < count && error == nullptr; ++i) {
        const uint64_t number = r->hash_position;
        error = sq_blob_get_chunklet(r->blob, number, log, record);
        if (error != nullptr)
            break;
        sq_blob_chunklet_get_hash(record, hash.data(), hash.size());
        sq_parsed_chunklet out{};
        // No cluster row is at hand here, so the input length comes from the entry and the row's
        // flags are left out; sq_retrieve_parsed_read_masked fills both in later.
        error = describe(r, number, record, hash.data(), hash.size(), nullptr, 0, log, &out);
        if (error == nullptr) {
            array_append(descriptions, &out);
            // Moves only once the description is in the list, so list and position stay in step
            // and an error leaves the position at the failing entry.
            ++r->hash_position;
        }
    }
    sq_blob_chunklet_destroy(record);
    return error;
}

// Descriptions whose whole hashes come from the clusters: one check-out per run of
// chunklets in one cluster.
[[nodiscard]] errstack_t *describe_partial(sq_retrieve_parsed_t *r, uint64_t count, array_t *descriptions,
                                           log_t *log) {
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(r->transaction);
    sq_blob_chunklet_t *record = sq_blob_new_chunklet(r->blob);
    sq_cluster_t *held = nullptr;
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < count && error == nullptr; ++i) {
        const uint64_t number = r->hash_position;
        error = sq_blob_get_chunklet(r->blob, number, log, record);
        if (error != nullptr)
            break;
        // A pattern chunklet lies in no cluster, so there is no row to supply its whole hash.
        TL_ASSERT(!sq_blob_chunklet_test_flag(record, SQ_BLOB_CHUNKLET_PATTERN),
                  "Pattern chunklets require the full hash.");
        const uint32_t cluster = sq_blob_chunklet_get_cluster(record);
        error = hold_cluster(view, log, cluster, &held);
        if (error != nullptr)
            break;
        const uint64_t partial = sq_blob_chunklet_get_partial_hash(record);
        // A check-out that reports no error but leaves `held` null counts as a missing row, and so
        // as corruption.
        const uint32_t row_number = held == nullptr ? SQ_CLUSTER_NOT_FOUND : sq_cluster_find_partial_hash(held, partial);
        if (row_number == SQ_CLUSTER_NOT_FOUND) {
            char what[64];
            snprintf(what, sizeof what, " with partial hash %llx", static_cast<unsigned long long>(partial));
            error = missing_chunklet(cluster, "07D786E3", what);
            break;
        }
        sq_cluster_chunklet_entry_t row{};
        sq_cluster_get_chunklet(held, row_number, &row);
        sq_parsed_chunklet out{};
        // The row supplies the whole hash and the input length; the length, the cluster number and
        // the entry flags still come from the BLOB's list.
        error = describe(r, number, record, row.hash.bytes, row.hash.width, &row.input_length, row_flags(r, row), log,
                         &out);
        if (error == nullptr) {
            array_append(descriptions, &out);
            ++r->hash_position;
        }
    }
    // Reached after each break as well as after a full pass, so no cluster stays checked out. A
    // failed check-in fails the call even when all descriptions were made.
    if (held != nullptr)
        error = es_keep_first(error, sq_cluster_view_check_in(view, log, held, 0));
    sq_blob_chunklet_destroy(record);
    return error;
}

// Bytes a description asks for.
uint64_t size_of(const sq_parsed_chunklet *d) {
    // Goes by the flags at the time of the call: with the compressed flag, length 4096 and
    // compressed length 1500, the chunklet takes 1500 bytes.
    return (d->flags & SQ_PARSED_CHUNKLET_COMPRESSED) != 0 ? d->compressed_length : d->length;
}

// Plans records for the leading descriptions whose sizes fit in `limit` bytes of
// `memory`; returns the records (the caller's).
array_t *plan_leading(sq_retrieve_parsed_t *r, const block_t *memory, uint64_t limit, array_t *descriptions) {
    check_descriptions(descriptions);
    TL_ASSERT(memory != nullptr, "Memory block is NULL.");
    // A limit of 100 and a block of 80 give a room of 80. Sizes 30, 40 and 20 then yield two
    // records, at offsets 0 and 30; the third finds only 10 bytes left and ends the plan.
    const uint64_t room = limit < memory->length ? limit : memory->length;
    array_t *records = array_create(sizeof(sq_retrieve_chunklet_t));
    uint64_t placed = 0;
    for (uint64_t i = 0; i < array_get_length(descriptions); ++i) {
        sq_parsed_chunklet *d = description(descriptions, i);
        const uint64_t size = size_of(d);
        // Stops at the first chunklet that does not fit instead of trying smaller ones behind it,
        // so the records cover an unbroken leading stretch and their number can advance a
        // position. The subtraction cannot wrap, since `placed` never exceeds `room`.
        if (size > room - placed)
            break;
        const bool pattern = (d->flags & SQ_PARSED_CHUNKLET_PATTERN) != 0;
        sq_retrieve_chunklet_t record{};
        // One of cluster and pattern is always passed as 0, as the init call asserts. The
        // description's filter word serves as the cluster number.
        sq_retrieve_chunklet_init(&record, d, memory->address + placed, sq_parsed_chunklet_hash_key(d),
                                  pattern ? 0 : sq_parsed_chunklet_get_filter_word(d),
                                  pattern ? sq_parsed_chunklet_get_pattern(d) : 0, size, r->quarantine);
        // Set before the bytes arrive; they may be read only after the job has been waited for
        // without an error.
        d->data = memory->address + placed;
        array_append(records, &record);
        placed += size;
    }
    return records;
}

// Adds a job and waits for it at once, so the caller may destroy the records on return. An empty
// list adds no job and counts as success.
[[nodiscard]] errstack_t *fetch(sq_retrieve_parsed_t *r, array_t *records, uint64_t extraction_argument) {
    const uint64_t count = array_get_length(records);
    if (count == 0)
        return nullptr;
    const uint64_t job = sq_retrieve_queue_add_job(r->queue, &r->source, extraction_argument,
                                                   static_cast<sq_retrieve_chunklet_t *>(array_data(records)), count);
    return sq_retrieve_queue_wait_job(r->queue, job);
}

// Both public open calls end here. With `in_operation` the caller already holds the operation, so
// none is begun or ended and the retrieve is not counted in the statistics. On failure `*out`
// stays null and what was acquired is released here.
[[nodiscard]] errstack_t *open(sq_transaction *transaction, const void *tag, uint64_t tag_length,
                               uint64_t extraction_argument, bool pattern_flag, bool in_operation,
                               sq_retrieve_parsed_t **out, log_t *log) {
    TL_ASSERT(out != nullptr, "NULL output container.");
    *out = nullptr;
    sq_strathom *store = sq_transaction_get_strathom(transaction);
    // Tested before the operation begins, so this return has nothing to undo.
    if (sq_strathom_get_setting(store, SQ_SETTINGS_POOL_TYPE) == 1) {
        errstack_t *error = es_create(SQ_ERROR_UNSUPPORTED, "Internal reference #ED88DCE4.");
        es_push(error, "%s is unsupported on an analysis Strathom.", "Retrieve");
        return error;
    }
    if (!in_operation) {
        errstack_t *error = sq_transaction_begin_operation(transaction, log, SQ_ACCESS_SHARED_READ,
                                                           SQ_ACCESS_KIND_NONE, SQ_ACCESS_WAIT);
        if (error != nullptr)
            return error;
        sq_statistics_add(sq_strathom_get_statistics(store), log, SQ_STAT_OP_RETRIEVE_BLOB_COUNT, 1);
    }
    sq_blob_tag_t *tag_object = sq_blob_tag_create(tag, tag_length);
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(store);
    // The find below gets the bare tag pointer without a length, so a tag of the wrong width has
    // to be stopped first.
    errstack_t *error = sq_blob_tag_check_tag_width(tag_object, sq_blob_tree_get_tag_width(tree));
    sq_blob_t *blob = nullptr;
    bool mismatch = false;
    if (error == nullptr)
        error = sq_blob_tree_find_blob(tree, tag, SQ_BLOB_LOCK_READ, false, SQ_BLOB_FIND_COMPLETE, log, &mismatch,
                                       &blob);
    // The find can return a null BLOB without an error; the "not in the strathom" error is made
    // here.
    if (error == nullptr && blob == nullptr) {
        char text[SQ_BLOB_TAG_HEX_SIZE];
        sq_blob_tag_to_hex(tag_object, text);
        error = es_create(SQ_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the strathom.", text);
    }
    // Created even when an error is pending, so that one cleanup path serves each failure from the
    // tag check on.
    auto *r = new sq_retrieve_parsed_t{};
    r->magic1 = SQ_RETRIEVE_PARSED_MAGIC1;
    r->magic2 = SQ_RETRIEVE_PARSED_MAGIC2;
    if (error == nullptr) {
        // The BLOB stays referenced, not locked, while it is read.
        sq_blob_unlock(blob);
        r->quarantine_blob = new sq_retrieve_parsed_blob_view_t(blob);
        // The quarantine is given the view, so the view has to live until the quarantine is
        // finished.
        error = sq_chunklet_quarantine_create(transaction, r->quarantine_blob, log, &r->quarantine);
    }
    // The view is null unless the BLOB was found, and deleting null does nothing. The operation
    // ends only if it was begun here; a caller's own operation goes on.
    if (error != nullptr) {
        if (blob != nullptr)
            sq_blob_destroy(blob);
        delete r->quarantine_blob;
        delete r;
        if (!in_operation)
            sq_transaction_end_operation(transaction);
        sq_blob_tag_destroy(tag_object);
        return error;
    }
    r->transaction = transaction;
    // Remembered so that closing ends an operation only when opening began it.
    r->in_operation = in_operation ? 1 : 0;
    r->extraction_argument = extraction_argument;
    r->pattern_flag = pattern_flag ? 1 : 0;
    r->hash_width = sq_strathom_get_hash_width(store);
    r->compression_function = static_cast<uint32_t>(sq_strathom_get_setting(store, SQ_SETTINGS_COMPRESSION_FUNCTION));
    r->queue = sq_strathom_get_retrieve_queue(store);
    // Jobs are given the address of this member, which is one reason why the reader must stay open
    // until they are done.
    r->source = sq_retrieve_queue_source_t{store, sq_transaction_get_cluster_view(transaction)};
    // From here on the reader owns the tag object and the BLOB reference; closing releases both.
    r->tag = tag_object;
    r->blob = blob;
    *out = r;
    return nullptr;
}

}  // namespace

void sq_retrieve_parsed_check(const sq_retrieve_parsed_t *r) {
    TL_ASSERT(r != nullptr, "Retrieve parsed is NULL.");
    TL_ASSERT(r->magic1 == SQ_RETRIEVE_PARSED_MAGIC1, "Retrieve parsed mag1.");
    TL_ASSERT(r->magic2 == SQ_RETRIEVE_PARSED_MAGIC2, "Retrieve parsed mag2.");
}

// The shared-read operation begun here lasts until the reader is closed.
errstack_t *sq_retrieve_parsed_open(sq_transaction *transaction, const void *tag, uint64_t tag_length,
                                    uint64_t extraction_argument, bool pattern_flag, sq_retrieve_parsed_t **out,
                                    log_t *log) {
    return open(transaction, tag, tag_length, extraction_argument, pattern_flag, false, out, log);
}

// The caller's operation has to last until the reader is closed, because the reader goes on using
// the BLOB and the transaction's cluster view.
errstack_t *sq_retrieve_parsed_open_in_operation(sq_transaction *transaction, const void *tag, uint64_t tag_length,
                                                 uint64_t extraction_argument, bool pattern_flag,
                                                 sq_retrieve_parsed_t **out, log_t *log) {
    return open(transaction, tag, tag_length, extraction_argument, pattern_flag, true, out, log);
}

// A reader that failed must still be closed, hence the plain check. Each issued job has to be
// waited for first, as its records point to the quarantine that is finished here.
void sq_retrieve_parsed_close(sq_retrieve_parsed_t *r) {
    sq_retrieve_parsed_check(r);
    // Goes first because it was created with the view, and the view reads the BLOB; the two are
    // released only afterwards.
    sq_chunklet_quarantine_finish(r->quarantine);
    delete r->quarantine_blob;
    sq_blob_destroy(r->blob);
    sq_blob_tag_destroy(r->tag);
    // Ended after the BLOB reference is dropped, so the BLOB is not touched outside the operation.
    if (r->in_operation == 0)
        sq_transaction_end_operation(r->transaction);
    // Overwrites the magics, so that a stale pointer whose memory has not been reused fails the
    // check.
    r->magic1 = SQ_RETRIEVE_PARSED_DEAD1;
    r->magic2 = SQ_RETRIEVE_PARSED_DEAD2;
    delete r;
}

uint64_t sq_retrieve_parsed_get_chunklet_count(sq_retrieve_parsed_t *r) {
    check_usable(r);
    return sq_blob_get_chunklet_count(r->blob);
}

uint64_t sq_retrieve_parsed_get_length(sq_retrieve_parsed_t *r) {
    check_usable(r);
    return sq_blob_get_length(r->blob);
}

uint32_t sq_retrieve_parsed_get_blob_flags(sq_retrieve_parsed_t *r) {
    check_usable(r);
    return sq_blob_get_flags(r->blob);
}

bool sq_retrieve_parsed_test_blob_flag(sq_retrieve_parsed_t *r, uint32_t flag) {
    check_usable(r);
    return sq_blob_test_flag(r->blob, flag);
}

const sq_blob_tag_t *sq_retrieve_parsed_get_tag(sq_retrieve_parsed_t *r) {
    check_usable(r);
    return r->tag;
}

// A failed update disables the whole reader, just as a failed read does.
errstack_t *sq_retrieve_parsed_update_blob_flag(sq_retrieve_parsed_t *r, log_t *log, uint32_t flag, bool value) {
    check_usable(r);
    errstack_t *error = sq_blob_update_flag(r->blob, log, flag, value);
    return error == nullptr ? nullptr : mark_failed(r, error, log);
}

errstack_t *sq_retrieve_parsed_find_meta_run(sq_retrieve_parsed_t *r, log_t *log, uint64_t index, uint64_t *first,
                                             uint64_t *count) {
    check_usable(r);
    *first = 0;
    *count = 0;
    // A BLOB without the filtered flag reports an empty run, first 0 and count 0, without a search
    // or an error.
    if (!sq_blob_test_flag(r->blob, SQ_BLOB_FLAG_FILTERED))
        return nullptr;
    errstack_t *error = sq_blob_find_meta_run(r->blob, index, log, first, count);
    return error == nullptr ? nullptr : mark_failed(r, error, log);
}

// The value is not tested here. Beyond the last chunklet, sq_retrieve_parsed_has_more answers
// false, while the reads that use the position assert.
void sq_retrieve_parsed_set_data_position(sq_retrieve_parsed_t *r, uint64_t position) {
    check_usable(r);
    r->data_position = position;
}

uint64_t sq_retrieve_parsed_get_data_position(sq_retrieve_parsed_t *r) {
    check_usable(r);
    return r->data_position;
}

// A position beyond the end is allowed and makes sq_retrieve_parsed_get_hashes return an empty
// list. The data position does not move with it.
void sq_retrieve_parsed_set_hash_position(sq_retrieve_parsed_t *r, uint64_t position) {
    check_usable(r);
    r->hash_position = position;
}

uint64_t sq_retrieve_parsed_get_hash_position(sq_retrieve_parsed_t *r) {
    check_usable(r);
    return r->hash_position;
}

// Looks at the data position alone: chunklets already described still count as unread, and so do
// issued ones until the caller moves the position.
bool sq_retrieve_parsed_has_more(sq_retrieve_parsed_t *r) {
    check_usable(r);
    return r->data_position < sq_blob_get_chunklet_count(r->blob);
}

errstack_t *sq_retrieve_parsed_get_hashes(sq_retrieve_parsed_t *r, uint64_t count, array_t *descriptions,
                                          log_t *log) {
    check_usable(r);
    check_descriptions(descriptions);
    // Cleared even when no chunklet is left, so the end shows as an empty list. No job may still
    // be using the old entries.
    array_clear(descriptions);
    const uint64_t chunklets = sq_blob_get_chunklet_count(r->blob);
    // With 10 chunklets, position 8 and count 5, 2 are left and 2 are described. Position 12 gives
    // 0 left instead of a wrapped difference.
    const uint64_t left = r->hash_position < chunklets ? chunklets - r->hash_position : 0;
    count = count < left ? count : left;
    if (count == 0)
        return nullptr;
    errstack_t *error =
        full_hash(r) ? describe_full(r, count, descriptions, log) : describe_partial(r, count, descriptions, log);
    return error == nullptr ? nullptr : mark_failed(r, error, log);
}

// Description i and mask bit i stand for list entry data_position + i; a null mask selects all.
// Selected chunklets are packed without gaps for those left out: mask 1, 0, 1 with sizes 10, 20,
// 30 uses offsets 0 and 10. The requests are planned first and then fetched as one job.
errstack_t *sq_retrieve_parsed_read_masked(sq_retrieve_parsed_t *r, void *buffer, uint64_t buffer_length,
                                           array_t *descriptions, uint64_t count, const tl_bitmap_t *mask,
                                           log_t *log) {
    check_usable(r);
    check_descriptions(descriptions);
    TL_ASSERT(mask == nullptr || tl_bitmap_size(mask) == count, "Bitmap mask is wrong length.");
    const uint64_t chunklets = sq_blob_get_chunklet_count(r->blob);
    // Compared by subtraction, which the first test keeps from wrapping; the sum of position and
    // count could overflow.
    TL_ASSERT(r->data_position <= chunklets && count <= chunklets - r->data_position, "Not enough chunklets in BLOB.");
    TL_ASSERT(array_get_length(descriptions) >= count, "Passed parsed chunklet list does not match BLOB list.");
    const bool whole_hashes = full_hash(r);
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(r->transaction);
    sq_blob_chunklet_t *record = sq_blob_new_chunklet(r->blob);
    std::vector<uint8_t> hash(sq_blob_get_hash_width(r->blob));
    array_t *records = array_create(sizeof(sq_retrieve_chunklet_t));
    sq_cluster_t *held = nullptr;
    uint64_t placed = 0;
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < count && error == nullptr; ++i) {
        if (mask != nullptr && !tl_bitmap_test_bit(mask, i))
            continue;
        error = sq_blob_get_chunklet(r->blob, r->data_position + i, log, record);
        if (error != nullptr)
            break;
        sq_parsed_chunklet *d = description(descriptions, i);
        const bool pattern = sq_blob_chunklet_test_flag(record, SQ_BLOB_CHUNKLET_PATTERN);
        const uint32_t cluster = pattern ? 0 : sq_blob_chunklet_get_cluster(record);
        // Descriptions of a BLOB with partial hashes already got these values from the cluster in
        // sq_retrieve_parsed_get_hashes, and a pattern chunklet has no row to ask.
        if (whole_hashes && !pattern) {
            // Complete the description from the cluster's row (one cluster held at a time).
            error = hold_cluster(view, log, cluster, &held);
            if (error != nullptr)
                break;
            sq_blob_chunklet_get_hash(record, hash.data(), hash.size());
            const uint32_t row_number = held == nullptr ? SQ_CLUSTER_NOT_FOUND : sq_cluster_find_chunklet(held, hash.data());
            if (row_number == SQ_CLUSTER_NOT_FOUND) {
                char text[2 * SQ_BLOB_TAG_MAX + 1];
                sq_blob_tag_bytes_to_hex(hash.data(), hash.size(), text);
                const std::string what = std::string(": '") + text + "'";
                error = missing_chunklet(cluster, "F69DB7BE", what.c_str());
                break;
            }
            sq_cluster_chunklet_entry_t row{};
            sq_cluster_get_chunklet(held, row_number, &row);
            // The two row flags are replaced rather than added to, so a description that was used
            // before keeps no stale mark.
            d->flags = (d->flags & ~(SQ_RETRIEVE_PARSED_COLLIDED | SQ_PARSED_CHUNKLET_INCOMPRESSIBLE)) |
                       row_flags(r, row);
            d->input_length = row.input_length;
            // With the compressed flag gone, size_of returns the plain length, and that is the
            // space the chunklet gets in the buffer.
            d->compressed_length = 0;
            d->flags &= ~SQ_PARSED_CHUNKLET_COMPRESSED;
        }
        // Catches a list that belongs to other entries, for example one described from another
        // position, before its sizes are used.
        TL_ASSERT(sq_parsed_chunklet_same_partial_hash(d, record),
                  "Passed parsed chunklet list does not match BLOB list.");
        const uint64_t size = size_of(d);
        if (size > buffer_length - placed)
            break;
        sq_retrieve_chunklet_t request{};
        sq_retrieve_chunklet_init(&request, d, static_cast<uint8_t *>(buffer) + placed,
                                  sq_blob_chunklet_get_partial_hash(record), cluster,
                                  pattern ? sq_blob_chunklet_get_pattern(record) : 0, size, r->quarantine);
        d->data = static_cast<uint8_t *>(buffer) + placed;
        array_append(records, &request);
        placed += size;
    }
    // Checked in before the job is added, so this call holds no cluster while it waits for the
    // queue.
    if (held != nullptr)
        error = es_keep_first(error, sq_cluster_view_check_in(view, log, held, 0));
    sq_blob_chunklet_destroy(record);
    // After an error nothing is fetched, not even the chunklets planned before it.
    if (error == nullptr) {
        TL_ASSERT(array_get_length(records) <= count, "Bad array size.");
        error = fetch(r, records, r->extraction_argument);
    }
    array_destroy(records);
    if (error != nullptr)
        return mark_failed(r, error, log);
    r->data_position += count;
    return nullptr;
}

// Reads as many leading descriptions as fit. The list is taken to start at the data position; only
// its length is checked, not its hashes as in sq_retrieve_parsed_read_masked. A count of 0 without
// an error means that the list was empty or its first chunklet did not fit.
errstack_t *sq_retrieve_parsed_read(sq_retrieve_parsed_t *r, const block_t *memory, uint64_t limit,
                                    array_t *descriptions, uint64_t *count, log_t *log) {
    check_usable(r);
    check_descriptions(descriptions);
    *count = 0;
    const uint64_t chunklets = sq_blob_get_chunklet_count(r->blob);
    TL_ASSERT(r->data_position <= chunklets && array_get_length(descriptions) <= chunklets - r->data_position,
              "Not enough chunklets in BLOB.");
    array_t *records = plan_leading(r, memory, limit, descriptions);
    const uint64_t planned = array_get_length(records);
    errstack_t *error = fetch(r, records, r->extraction_argument);
    array_destroy(records);
    if (error != nullptr)
        return mark_failed(r, error, log);
    // Advances only by what was planned, so the caller drops that many descriptions and calls
    // again for the rest.
    r->data_position += planned;
    *count = planned;
    return nullptr;
}

// The part of a read that does not wait. It neither uses nor moves the data position, and a second
// call with the same list plans the same chunklets again. Descriptions and memory must stay in
// place until sq_retrieve_parsed_wait returns.
void sq_retrieve_parsed_issue(sq_retrieve_parsed_t *r, const block_t *memory, uint64_t limit, array_t *descriptions,
                              uint64_t extraction_argument, sq_retrieve_parsed_job_t *job) {
    check_usable(r);
    TL_ASSERT(job != nullptr, "Job is NULL.");
    *job = sq_retrieve_parsed_job_t{};
    array_t *records = plan_leading(r, memory, limit, descriptions);
    const uint64_t planned = array_get_length(records);
    // The job stays all zero. The caller has to test for that, since waiting for job number 0
    // asserts.
    if (planned == 0) {
        array_destroy(records);
        return;
    }
    // The queue is given a pointer into this array, so it stays with the job until the wait
    // destroys it.
    job->records = records;
    job->job = sq_retrieve_queue_add_job(r->queue, &r->source, extraction_argument,
                                         static_cast<sq_retrieve_chunklet_t *>(array_data(records)), planned);
}

errstack_t *sq_retrieve_parsed_wait(sq_retrieve_parsed_t *r, sq_retrieve_parsed_job_t *job, log_t *log,
                                    uint64_t *count) {
    // The plain check lets the remaining jobs be waited for after one has failed; otherwise their
    // records could not be released.
    sq_retrieve_parsed_check(r);
    TL_ASSERT(job != nullptr && job->job != 0, "Invalid job number.");
    *count = 0;
    errstack_t *error = sq_retrieve_queue_wait_job(r->queue, job->job);
    // Taken before the array is destroyed. The records are freed and the job reset on failure too,
    // so a job can be waited for only once.
    const uint64_t planned = array_get_length(job->records);
    array_destroy(job->records);
    *job = sq_retrieve_parsed_job_t{};
    // The first failure marks the reader. The error of a later job is passed on as it is, without
    // naming the BLOB again or updating its flag, and the count stays 0.
    if (error != nullptr)
        return r->error != 0 ? error : mark_failed(r, error, log);
    *count = planned;
    return nullptr;
}
