// Tag calculator: computes the tag of one BLOB while it is stored, by the store's
// tag algorithm (setting BLOBTag): 0 the digest of all its bytes (on a hash thread),
// 1 the digest of its chunklets' hashes in stream order, 2 the tag the BLOB object
// already holds. Fed bytes or chunklet hashes as the BLOB is stored, it writes the
// tag at the end.
//
// Used by one thread; with algorithm 0 the hashing runs on the calculator's hash
// thread. Inconsistencies are assertions of module "sq_tag_calculator"; only the
// creation of the hash thread and the reading of stored records return error stacks.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct hash_thread_t;
struct log_t;
struct sg_instance;
struct sq_blob_tag_t;
struct sq_handle_store_parsed;
struct sq_settings;

constexpr uint32_t SQ_TAG_CALCULATOR_MAGIC1 = 0x0265AC43;
constexpr uint32_t SQ_TAG_CALCULATOR_MAGIC2 = 0x0AFA8449;
constexpr uint32_t SQ_TAG_CALCULATOR_DEAD1 = 0xFD9A53BC;
constexpr uint32_t SQ_TAG_CALCULATOR_DEAD2 = 0xF5057BB6;

// Tag algorithms (values of BLOBTag).
enum : uint64_t {
    SQ_TAG_ALGORITHM_HASH = 0,
    SQ_TAG_ALGORITHM_HASH_OF_HASHES = 1,
    SQ_TAG_ALGORITHM_SEQUENCE = 2,
};

// "BLOB tag calculator" in the object-type registry.
struct sq_tag_calculator {
    uint32_t magic1;
    uint64_t hashed_bytes;       // stream position up to which the tag is computed
    uint8_t in_order;            // no chunklet arrived out of stream order
    uint64_t algorithm;
    hash_thread_t *hash_thread;  // algorithm 0; owned
    sg_instance *digest;         // algorithm 1; owned
    uint64_t chunklets_hashed;   // algorithm 1
    uint64_t bytes_seen;         // all bytes reported, in order or not
    uint32_t hash_width;
    uint32_t magic2;
};

// Asserts "Tag calculator is NULL.", "MAG1.", "Signature needed for hash of hashes
// tag algorithm.", "Hash thread needed for hash tag algorithm.", "Unknown BLOB tag
// algorithm.", "MAG2." in this order; every operation starts with it.
void sq_tag_calculator_check(const sq_tag_calculator *calculator);

// A new calculator into `*out` (which must be NULL: "NULL context required."). An
// unknown BLOBTag asserts "Unknown BLOB tag algorithm."; the hash thread's creation
// error (code 10009) is returned with `*out` left NULL.
[[nodiscard]] errstack_t *sq_tag_calculator_create(const sq_settings *settings, log_t *log,
                                                   sq_tag_calculator **out);
// Algorithm 0 only (others ignore it): `count` bytes at stream `offset`, which must
// equal the bytes fed so far. The bytes go to the hash thread and must stay unchanged
// until the next add, wait or finish returns.
void sq_tag_calculator_add_bytes(sq_tag_calculator *calculator, const void *bytes, uint64_t count, uint64_t offset);
// Algorithm 0: waits until the hash thread has digested what it was given.
void sq_tag_calculator_wait(sq_tag_calculator *calculator);
// Algorithm 1 only (others ignore it): a stored chunklet's hash (the store's width),
// covering `length` stream bytes at `offset`. Digested when it continues the stream;
// otherwise only counted, and the digest is completed at finish from the records.
void sq_tag_calculator_add_chunklet(sq_tag_calculator *calculator, const void *hash, uint64_t length,
                                    uint64_t offset);
// Writes the BLOB's tag into `tag`, asking the store-parsed handle `operation` (of a
// local session) for the BLOB's length, its chunklets and its object. NULL, or the
// error of reading stored records.
[[nodiscard]] errstack_t *sq_tag_calculator_finish(sq_tag_calculator *calculator, sq_handle_store_parsed *operation,
                                                   log_t *log, sq_blob_tag_t *tag);
uint64_t sq_tag_calculator_algorithm(const sq_tag_calculator *calculator);
// Destroys the hash thread or digest and frees the calculator.
void sq_tag_calculator_destroy(sq_tag_calculator *calculator);
