/*
 * Builds a BLOB's tag while its data arrive, along one of three paths chosen at creation and fixed
 * from then on. The byte path passes data to a hash thread and accepts them in stream order only;
 * the chunklet path digests hashes that continue the stream and leaves the others for the finish;
 * the last path ignores what it is fed and reads the BLOB's own tag. Both feeds compare their
 * offset with hashed_bytes, while bytes_seen lets the finish check that the whole length was
 * reported. The order of calls is create, feed, finish, destroy.
 */
#include "chunking/sq_tag_calculator.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "handle/sq_handle_store_parsed.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_wrapper.h"
#include "hash/hash_thread.h"
#include "hash/signature.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_tag_calculator";

namespace {

// Size of the stack buffers that receive a hash or a digest. Creation asserts that the signature's
// width fits, and the later copies rely on that.
constexpr uwide kWidestHash = 64;

// Feeds the stored records from the hashed position on into the digest.
errstack_t *complete_from_records(sq_tag_calculator *calculator, sq_handle_store_parsed *operation, log_t *log) {
    if (calculator->algorithm != SQ_TAG_ALGORITHM_HASH_OF_HASHES) {
        TL_FAIL("Post store tagging is only supported for the hash of hashes tag algorithm.");
        return nullptr;
    }
    // One record object serves all the reads and is destroyed at the single exit below, which is
    // why the loops break instead of returning.
    sq_blob_chunklet_t *record = sq_blob_chunklet_create(calculator->hash_width);
    uint8_t hash[kWidestHash];
    errstack_t *error = nullptr;
    // The outer loop moves along the stream from position to position, and the inner loop walks
    // the records that share one position. With 100 bytes hashed it asks for the records at 100; a
    // data chunklet of 50 bytes there makes the next round ask at 150.
    for (;;) {
        const uint64_t position = calculator->hashed_bytes;
        bool any = false;
        for (uint64_t index = 0;; ++index) {
            bool found = false;
            bool more = false;
            error = sq_handle_store_parsed_get_chunklets_at(operation, log, position, index, &found, &more, record);
            // Finding nothing at index 0 leaves any false, which ends the outer loop as well.
            if (error != nullptr || !found)
                break;
            any = true;
            // Stream bytes it stands for: a META_DATA record stands for none, a filtered
            // data chunklet for more than it stores.
            const uint64_t length = sq_blob_chunklet_get_unfiltered_length(record);
            // Only the last record at a position may cover stream bytes. Its length moves
            // hashed_bytes on, and a record after it would no longer start where the hashed part
            // ends.
            if (more && length != 0) {
                TL_FAIL("Can't have more than one data chunklet.");
                break;
            }
            // The digest depends on the order of the hashes, so a record has to start exactly at
            // the end of what is already hashed.
            if (sq_blob_chunklet_get_offset(record) != calculator->hashed_bytes) {
                TL_FAIL("Hashing chunklets out of order.");
                break;
            }
            sq_blob_chunklet_get_hash(record, hash, calculator->hash_width);
            sg_add_bytes(calculator->digest, hash, calculator->hash_width);
            // Records without stream bytes count too, because the finish compares this total with
            // the BLOB's chunklet count.
            ++calculator->chunklets_hashed;
            calculator->hashed_bytes += length;
            if (!more)
                break;
        }
        // A position whose records carry no data cannot lead further.
        if (error != nullptr || !any || calculator->hashed_bytes == position)
            break;
    }
    sq_blob_chunklet_destroy(record);
    return error;
}

}  // namespace

void sq_tag_calculator_check(const sq_tag_calculator *calculator) {
    if (calculator == nullptr) {
        TL_FAIL("Tag calculator is NULL.");
        return;
    }
    if (calculator->magic1 != SQ_TAG_CALCULATOR_MAGIC1) {
        TL_FAIL("MAG1.");
        return;
    }
    // Algorithm 2 passes this test and the next one, since it needs neither a digest nor a hash
    // thread.
    if (calculator->algorithm == SQ_TAG_ALGORITHM_HASH_OF_HASHES && calculator->digest == nullptr) {
        TL_FAIL("Signature needed for hash of hashes tag algorithm.");
        return;
    }
    if (calculator->algorithm == SQ_TAG_ALGORITHM_HASH && calculator->hash_thread == nullptr) {
        TL_FAIL("Hash thread needed for hash tag algorithm.");
        return;
    }
    if (calculator->algorithm > SQ_TAG_ALGORITHM_SEQUENCE) {
        TL_FAIL("Unknown BLOB tag algorithm.");
        return;
    }
    TL_ASSERT(calculator->magic2 == SQ_TAG_CALCULATOR_MAGIC2, "MAG2.");
}

errstack_t *sq_tag_calculator_create(const sq_settings *settings, log_t *log, sq_tag_calculator **out) {
    TL_ASSERT(out != nullptr && *out == nullptr, "NULL context required.");
    const int64_t algorithm = sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_TAG);
    if (algorithm < 0 || algorithm > static_cast<int64_t>(SQ_TAG_ALGORITHM_SEQUENCE)) {
        TL_FAIL("Unknown BLOB tag algorithm.");
        return nullptr;
    }
    const int type = sq_settings_get_hash_signature_type(settings);
    const uint64_t width = sg_width_of_type(type);
    TL_ASSERT(width <= kWidestHash, "Hash width too large.");
    auto *calculator = static_cast<sq_tag_calculator *>(mem_alloc(sizeof(sq_tag_calculator)));
    // Zeroing leaves hash_thread and digest NULL, and destroy tells by these pointers what it has
    // to release.
    memset(calculator, 0, sizeof *calculator);
    calculator->magic1 = SQ_TAG_CALCULATOR_MAGIC1;
    calculator->in_order = 1;
    calculator->algorithm = static_cast<uint64_t>(algorithm);
    calculator->hash_width = static_cast<uint32_t>(width);
    if (calculator->algorithm == SQ_TAG_ALGORITHM_HASH) {
        errstack_t *error = sq_wrap_hash_thread_create(log, type, &calculator->hash_thread);
        if (error != nullptr) {
            // Freed directly and not through destroy, whose check would fail because magic2 is not
            // set yet.
            mem_free(calculator);
            return error;
        }
    } else if (calculator->algorithm == SQ_TAG_ALGORITHM_HASH_OF_HASHES) {
        calculator->digest = sg_create(type);
    }
    calculator->magic2 = SQ_TAG_CALCULATOR_MAGIC2;
    *out = calculator;
    return nullptr;
}

void sq_tag_calculator_add_bytes(sq_tag_calculator *calculator, const void *bytes, uint64_t count, uint64_t offset) {
    sq_tag_calculator_check(calculator);
    if (calculator->algorithm != SQ_TAG_ALGORITHM_HASH)
        return;
    // A digest of all bytes cannot follow a seek.
    if (offset != calculator->hashed_bytes) {
        TL_FAIL("Bytes out of order for the hash tag algorithm: offset %llu, hashed %llu.",
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(calculator->hashed_bytes));
        return;
    }
    // hashed_bytes moves on when the bytes are handed over, not when the thread has digested them.
    // It is the offset the next call must give: after 4096 bytes from offset 0, that is 4096.
    hash_thread_add(calculator->hash_thread, bytes, count);
    calculator->hashed_bytes += count;
    calculator->bytes_seen += count;
}

void sq_tag_calculator_wait(sq_tag_calculator *calculator) {
    sq_tag_calculator_check(calculator);
    if (calculator->algorithm == SQ_TAG_ALGORITHM_HASH)
        hash_thread_wait(calculator->hash_thread);
}

// Take three chunklets of 100 bytes that arrive at offsets 0, 200 and 100. The first is digested,
// the second only clears in_order, and the third continues the stream at 100 and is digested. That
// leaves hashed_bytes at 200 and bytes_seen at 300, and the finish resumes with the records at
// 200.
void sq_tag_calculator_add_chunklet(sq_tag_calculator *calculator, const void *hash, uint64_t length,
                                    uint64_t offset) {
    sq_tag_calculator_check(calculator);
    if (calculator->algorithm != SQ_TAG_ALGORITHM_HASH_OF_HASHES)
        return;
    // Counted before the order test, so that the finish can compare the full length even when some
    // chunklets came out of order.
    calculator->bytes_seen += length;
    if (offset != calculator->hashed_bytes) {
        // The flag stays cleared even if later chunklets continue the stream again; it tells the
        // finish that a shortfall of digested chunklets is to be expected.
        calculator->in_order = 0;
        return;
    }
    sg_add_bytes(calculator->digest, hash, calculator->hash_width);
    ++calculator->chunklets_hashed;
    calculator->hashed_bytes += length;
}

errstack_t *sq_tag_calculator_finish(sq_tag_calculator *calculator, sq_handle_store_parsed *operation, log_t *log,
                                     sq_blob_tag_t *tag) {
    sq_tag_calculator_check(calculator);
    uint8_t digest[kWidestHash];
    switch (calculator->algorithm) {
    case SQ_TAG_ALGORITHM_HASH:
        TL_ASSERT(sq_handle_store_parsed_get_length(operation) == calculator->bytes_seen,
                  "Not all bytes have been tagged.");
        hash_thread_retrieve(calculator->hash_thread, digest);
        sq_blob_tag_set(tag, digest, calculator->hash_width);
        return nullptr;
    case SQ_TAG_ALGORITHM_HASH_OF_HASHES: {
        const uint64_t length = sq_handle_store_parsed_get_length(operation);
        TL_ASSERT(length == calculator->bytes_seen, "Not all bytes have been tagged.");
        const uint64_t count = sq_handle_store_parsed_get_chunklet_count(operation);
        // With equal counts the stored records are not read at all. A difference is accepted only
        // after a chunklet arrived out of order; in a linear store it is a failure.
        if (count != calculator->chunklets_hashed) {
            if (calculator->in_order != 0) {
                TL_FAIL("Chunklets missed when tagging a linear store.");
                return nullptr;
            }
            // Carries on in the same digest from hashed_bytes, so the work done during the store
            // is kept.
            errstack_t *error = complete_from_records(calculator, operation, log);
            if (error != nullptr)
                return error;
        }
        // Both totals are needed: a record without stream bytes changes only the count, so the
        // length alone would not show that one was left out.
        TL_ASSERT(calculator->chunklets_hashed == count && calculator->hashed_bytes == length,
                  "Hash of chunklet hashes did not hash every chunklet. Hashed %llu of %llu chunklets. Hashed %llu "
                  "of %llu bytes.",
                  static_cast<unsigned long long>(calculator->chunklets_hashed),
                  static_cast<unsigned long long>(count),
                  static_cast<unsigned long long>(calculator->hashed_bytes),
                  static_cast<unsigned long long>(length));
        sg_retrieve_to(calculator->digest, digest);
        sq_blob_tag_set(tag, digest, calculator->hash_width);
        return nullptr;
    }
    // Algorithm 2 has no length to check here, because both feeds return before they count
    // anything for it.
    default:
        sq_blob_get_tag(sq_handle_store_parsed_get_blob(operation), tag);
        return nullptr;
    }
}

uint64_t sq_tag_calculator_algorithm(const sq_tag_calculator *calculator) {
    sq_tag_calculator_check(calculator);
    return calculator->algorithm;
}

void sq_tag_calculator_destroy(sq_tag_calculator *calculator) {
    sq_tag_calculator_check(calculator);
    // At most one of the two pointers is set, as creation makes a hash thread, a digest or
    // neither.
    if (calculator->hash_thread != nullptr)
        hash_thread_destroy(calculator->hash_thread);
    if (calculator->digest != nullptr)
        sg_destroy(calculator->digest);
    calculator->magic1 = SQ_TAG_CALCULATOR_DEAD1;
    calculator->magic2 = SQ_TAG_CALCULATOR_DEAD2;
    mem_free(calculator);
}
