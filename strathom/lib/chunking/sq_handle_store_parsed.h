// Store operation: what the tag calculator asks of the handle layer's store
// operation for one BLOB (its length so far, the chunklets stored for it, its BLOB
// object and the stored chunklet records at a stream position). The handle layer
// does not exist yet: this is an in-memory stand-in that records what its caller
// reports as stored, with the names the handle layer will keep.
//
// One thread at a time. Misuse is an assertion of module "sq_handle_store_parsed".
#pragma once

#include <cstdint>
#include <vector>

#include "base/tl_types.h"

struct errstack_t;
struct log_t;
struct sq_blob_chunklet_t;
struct sq_blob_t;

struct sq_handle_store_parsed_t {
    struct stored {
        uint64_t offset;
        uint32_t length;
        std::vector<uint8_t> hash;
    };
    uint32_t magic;
    uint64_t hash_width;
    uint64_t length;          // highest stream offset written
    sq_blob_t *blob;          // not owned
    std::vector<stored> chunklets;  // in the order stored
};

// A new stand-in (the caller destroys it) for a store of hashes `hash_width` wide
// into `blob` (may be NULL).
sq_handle_store_parsed_t *sq_handle_store_parsed_create(uint64_t hash_width, sq_blob_t *blob);
void sq_handle_store_parsed_destroy(sq_handle_store_parsed_t *operation);
// Records one stored chunklet of `length` stream bytes at `offset` with its hash of
// the store's width.
void sq_handle_store_parsed_record(sq_handle_store_parsed_t *operation, uint64_t offset, uint32_t length,
                                   const void *hash);

// The highest stream offset written so far (the BLOB length).
uint64_t sq_handle_store_parsed_get_length(const sq_handle_store_parsed_t *operation);
// The number of chunklets stored so far.
uint64_t sq_handle_store_parsed_get_chunklet_count(const sq_handle_store_parsed_t *operation);
// The operation's BLOB object.
sq_blob_t *sq_handle_store_parsed_get_blob(const sq_handle_store_parsed_t *operation);
// Fills `record` with the `index`-th stored chunklet (from 0) at stream `position`:
// `*found` whether there is one, `*more` whether another follows at that position.
// NULL (reading stored records may fail in the real store).
[[nodiscard]] errstack_t *sq_handle_store_parsed_get_chunklets_at(const sq_handle_store_parsed_t *operation,
                                                                  log_t *log, uint64_t position, uint64_t index,
                                                                  bool *found, bool *more,
                                                                  sq_blob_chunklet_t *record);
