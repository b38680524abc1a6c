// Retrieve parsed: reads a stored BLOB of a local store back as parsed chunklets
// rather than as a byte stream: first the chunklets' descriptions (hash, lengths,
// flags, cluster or pattern), then, for the chunklets the caller chooses, their stored
// bytes (plain, or in their stored compressed form when the extraction argument lets
// the cluster retrieve deliver it). Replication, the chunklet server and the source
// BLOBs of stitching copy BLOBs to another store with it without cutting the data
// again. Two independent positions walk the BLOB's chunklet list: the hash position
// for descriptions and the data position for bytes.
//
// The object works on the local transaction of its session; it holds the BLOB
// (unlocked, referenced) and, unless opened in-operation, the transaction's operation
// from open to close. After its first error only close and wait may be called
// (anything else asserts "Attempt to continue on error."); an error of code 6 has
// set the BLOB's "Possibly Corrupt" flag.
//
// Concurrency: one caller thread per object. Bytes are fetched by the store's
// retrieve queue workers; the buffer and descriptions of an issued job must not be
// touched until its wait returns. Results: NULL or a new error stack owned by the
// caller. Misuse is an assertion of module "sq_retrieve_parsed".
#pragma once

#include <cstdint>

#include "blob/sq_retrieve_queue.h"

struct array_t;
struct block_t;
struct errstack_t;
struct log_t;
struct sq_blob_t;
struct sq_blob_tag_t;
struct sq_chunklet_quarantine_t;
struct sq_transaction;
struct tl_bitmap_t;
class sq_retrieve_parsed_blob_view_t;

constexpr uint32_t SQ_RETRIEVE_PARSED_MAGIC1 = 0xD5C8FCCB;
constexpr uint32_t SQ_RETRIEVE_PARSED_MAGIC2 = 0xB4EBA61E;
constexpr uint32_t SQ_RETRIEVE_PARSED_DEAD1 = 0x2A370334;
constexpr uint32_t SQ_RETRIEVE_PARSED_DEAD2 = 0x4B1459E1;

// Description flags that retrieve parsed sets beyond the parsed chunklet's own.
constexpr uint32_t SQ_RETRIEVE_PARSED_COLLIDED = 0x01;

// "retrieve parsed" in the object-type registry.
struct sq_retrieve_parsed_t {
    uint32_t magic1;
    sq_transaction *transaction;  // borrowed: the session's local transaction
    uint32_t in_operation;        // the caller runs the operation
    uint64_t extraction_argument;
    uint32_t pattern_flag;  // describe pattern chunklets as patterns
    uint64_t hash_width;
    uint32_t compression_function;
    sq_retrieve_queue_t *queue;  // the store's
    sq_retrieve_queue_source_t source;
    sq_chunklet_quarantine_t *quarantine;
    sq_retrieve_parsed_blob_view_t *quarantine_blob;  // what the quarantine knows of the BLOB
    sq_blob_tag_t *tag;
    sq_blob_t *blob;
    uint64_t data_position;
    uint64_t hash_position;
    uint8_t error;
    uint32_t magic2;
};

// An issued read: its queue job (0: nothing was planned) and its records.
struct sq_retrieve_parsed_job_t {
    uint64_t job;
    array_t *records;  // sq_retrieve_chunklet_t
};

// Asserts "Retrieve parsed is NULL.", "Retrieve parsed mag1.", "Retrieve parsed mag2.".
void sq_retrieve_parsed_check(const sq_retrieve_parsed_t *retrieve);

// Opens the BLOB `tag` (`tag_length` bytes) of the transaction's store: begins the
// transaction's operation and counts SQ_STAT_OP_RETRIEVE_BLOB_COUNT. An analysis
// store is code 7; a missing BLOB code 5.
[[nodiscard]] errstack_t *sq_retrieve_parsed_open(sq_transaction *transaction, const void *tag, uint64_t tag_length,
                                                  uint64_t extraction_argument, bool pattern_flag,
                                                  sq_retrieve_parsed_t **out, log_t *log);
// The same for callers that run their own operation on the transaction.
[[nodiscard]] errstack_t *sq_retrieve_parsed_open_in_operation(sq_transaction *transaction, const void *tag,
                                                               uint64_t tag_length, uint64_t extraction_argument,
                                                               bool pattern_flag, sq_retrieve_parsed_t **out,
                                                               log_t *log);
// Finishes the quarantine, frees BLOB and tag, ends the operation unless in-operation.
void sq_retrieve_parsed_close(sq_retrieve_parsed_t *retrieve);

uint64_t sq_retrieve_parsed_get_chunklet_count(sq_retrieve_parsed_t *retrieve);
uint64_t sq_retrieve_parsed_get_length(sq_retrieve_parsed_t *retrieve);
uint32_t sq_retrieve_parsed_get_blob_flags(sq_retrieve_parsed_t *retrieve);
bool sq_retrieve_parsed_test_blob_flag(sq_retrieve_parsed_t *retrieve, uint32_t flag);
const sq_blob_tag_t *sq_retrieve_parsed_get_tag(sq_retrieve_parsed_t *retrieve);
// Sets or clears a header flag of the stored BLOB (Write lock, save, unlock); an error
// marks the object failed.
[[nodiscard]] errstack_t *sq_retrieve_parsed_update_blob_flag(sq_retrieve_parsed_t *retrieve, log_t *log,
                                                              uint32_t flag, bool value);
// The run of meta data chunklets nearest at or before chunklet `index`; (0, 0) when
// the BLOB is not Filtered.
[[nodiscard]] errstack_t *sq_retrieve_parsed_find_meta_run(sq_retrieve_parsed_t *retrieve, log_t *log, uint64_t index,
                                                           uint64_t *first, uint64_t *count);
void sq_retrieve_parsed_set_data_position(sq_retrieve_parsed_t *retrieve, uint64_t position);
uint64_t sq_retrieve_parsed_get_data_position(sq_retrieve_parsed_t *retrieve);
void sq_retrieve_parsed_set_hash_position(sq_retrieve_parsed_t *retrieve, uint64_t position);
uint64_t sq_retrieve_parsed_get_hash_position(sq_retrieve_parsed_t *retrieve);
// Data position below the chunklet count.
bool sq_retrieve_parsed_has_more(sq_retrieve_parsed_t *retrieve);

// Up to `count` descriptions from the hash position into `descriptions` (an array of
// sq_parsed_chunklet, "Array is wrong type.", emptied first), advancing the hash
// position. At the end of the list: an empty array, no error. A chunklet missing from
// its cluster is code 6.
[[nodiscard]] errstack_t *sq_retrieve_parsed_get_hashes(sq_retrieve_parsed_t *retrieve, uint64_t count,
                                                        array_t *descriptions, log_t *log);
// The bytes of the chunklets among the next `count` from the data position whose bit
// is set in `mask` (every one without a mask), one after another into `buffer`, until
// one no longer fits; description i (of chunklet data position + i) is completed and
// its data pointed at its bytes. On success the data position advances by `count`,
// also when not all fitted.
[[nodiscard]] errstack_t *sq_retrieve_parsed_read_masked(sq_retrieve_parsed_t *retrieve, void *buffer,
                                                         uint64_t buffer_length, array_t *descriptions,
                                                         uint64_t count, const tl_bitmap_t *mask, log_t *log);
// The bytes of the leading descriptions whose sizes together stay within `limit`
// (and the memory's length) into `memory`; `*count` of them, by which the data
// position advances (0 on error).
[[nodiscard]] errstack_t *sq_retrieve_parsed_read(sq_retrieve_parsed_t *retrieve, const block_t *memory,
                                                  uint64_t limit, array_t *descriptions, uint64_t *count,
                                                  log_t *log);
// Starts such a read with `extraction_argument` without waiting; a job of 0 when
// nothing fits (nothing to wait for). Neither moves the data position.
void sq_retrieve_parsed_issue(sq_retrieve_parsed_t *retrieve, const block_t *memory, uint64_t limit,
                              array_t *descriptions, uint64_t extraction_argument, sq_retrieve_parsed_job_t *job);
// Waits for an issued job, frees its records and clears it; `*count` is the number of
// records (0 on error).
[[nodiscard]] errstack_t *sq_retrieve_parsed_wait(sq_retrieve_parsed_t *retrieve, sq_retrieve_parsed_job_t *job,
                                                  log_t *log, uint64_t *count);
