// Retrieve stream: reads one stored BLOB of an open store back as a byte stream.
// Every read walks the BLOB's chunklet list from a cursor, fetches the chunklets it
// needs as one retrieve-queue job (grouped by cluster, in parallel) and assembles the
// bytes: chunklets that fit whole go straight into the caller's memory, a chunklet cut
// by the start or end of a read passes through a partial buffer (so the next read does
// not fetch it again), pattern chunklets are filled, and in a "Filtered" BLOB the meta
// data records are put back at their offsets. Buffered streams serve small sequential
// reads from one read-ahead. A read that meets corrupt or missing data flags the BLOB
// "Possibly Corrupt" and is retried on another stored copy of the same tag.
//
// The stream also serves asynchronous requests (sq_retrieve_stream_issue and friends):
// a "retrieve_stream" thread, started by the first issue, serves them in issue order
// into stream buffers; the opener waits for them in the same order and may cancel
// queued ones.
//
// The stream reads through a started local transaction (its cluster view, the store's
// BLOB tree and retrieve queue), which must outlive it. After a failed read only read,
// the request and buffer operations and close are allowed; the others assert "Attempt
// to continue on error.". Results: NULL or an error stack owned by the caller. Misuse
// is an assertion of module "sq_retrieve_stream".
//
// Concurrency: the "Retrieve stream inner" mutex serialises the reads (the opener's
// and the background thread's); the "Retrieve stream request queue" mutex and its
// condition guard the requests. Seek, tell and the other opener operations are for the
// opener's thread.
#pragma once

#include <cstdint>

struct array_t;
struct condition_t;
struct errstack_t;
struct log_t;
struct rope_t;
struct sq_blob_iterator_t;
struct sq_blob_t;
struct sq_chunklet_quarantine_t;
struct sq_meta_data_array_t;
struct sq_retrieve_queue_t;
struct sq_retrieve_stream_request_t;
struct sq_server_access_t;
struct sq_strathom;
struct sq_stream_buffer_t;
struct sq_transaction;
struct tl_mutex_t;
struct tl_observe_t;
struct tl_thread_t;

constexpr uint32_t SQ_RETRIEVE_STREAM_MAGIC1 = 0xD348B013;
constexpr uint32_t SQ_RETRIEVE_STREAM_MAGIC2 = 0xB0135666;
constexpr uint32_t SQ_RETRIEVE_STREAM_DEAD1 = 0x2CB74FEC;
constexpr uint32_t SQ_RETRIEVE_STREAM_DEAD2 = 0x4FECA999;

// Buffer modes.
enum : uint32_t {
    SQ_RETRIEVE_STREAM_UNBUFFERED = 0,
    SQ_RETRIEVE_STREAM_BUFFERED = 1,
};

// Background thread states.
constexpr uint32_t SQ_RETRIEVE_STREAM_THREAD_IDLE = 0x01D464C2;
constexpr uint32_t SQ_RETRIEVE_STREAM_THREAD_RUNNING = 0x042D3F55;
constexpr uint32_t SQ_RETRIEVE_STREAM_THREAD_FINISHED = 0x0DF9A9C8;

// Request queue element states.
constexpr uint32_t SQ_RETRIEVE_STREAM_ELEMENT_ADDING = 0x03369FFC;
constexpr uint32_t SQ_RETRIEVE_STREAM_ELEMENT_QUEUED = 0x0FCDD77A;
constexpr uint32_t SQ_RETRIEVE_STREAM_ELEMENT_TAKEN = 0x06C37D31;

// A chunklet held in a partial buffer (cut by the start or end of a read).
struct sq_retrieve_stream_partial_t {
    uint8_t valid;
    uint64_t index;
    uint8_t *buffer;   // MaximumChunkletLength bytes
    uint64_t length;   // stored length of the chunklet held
};

struct sq_retrieve_stream_queue_t;
class sq_retrieve_stream_blob_view;

// "retrieve stream". Fields belong to this module.
struct sq_retrieve_stream_t {
    uint32_t magic1;
    sq_transaction *transaction;      // borrowed
    sq_strathom *store;               // borrowed
    uint8_t *tag;                     // tag-width bytes, owned
    uint64_t tag_width;
    uint32_t tag_type;                // BLOBTag
    uint32_t buffer_mode;
    sq_retrieve_queue_t *queue;       // the store's
    uint64_t read_ahead_size;         // RetrieveStreamBufferSize
    sq_blob_t *blob;                  // owned, referenced and unlocked
    sq_blob_iterator_t *copies;       // NULL until the first switch to a copy
    uint64_t position;
    uint64_t cursor_offset;
    uint64_t cursor_index;
    uint32_t cursor_inner;
    uint8_t *read_ahead;              // NULL until first used
    uint64_t read_ahead_offset;
    uint64_t read_ahead_valid;
    sq_retrieve_stream_partial_t head;
    sq_retrieve_stream_partial_t tail;
    uint64_t chunklet_buffer_size;    // MaximumChunkletLength
    uint8_t *work;                    // 4096-aligned, or NULL when its size is 0
    uint64_t work_size;
    uint64_t meta_bytes;              // meta data bytes fetched by the current pass
    sq_meta_data_array_t *meta;
    uint8_t error_flag;
    tl_observe_t *observe;            // borrowed, or NULL
    tl_thread_t *thread;
    sq_retrieve_stream_queue_t *requests;  // NULL until the thread starts
    tl_mutex_t *request_mutex;        // "Retrieve stream request queue"
    condition_t *condition;
    log_t *log;                       // borrowed
    tl_mutex_t *read_mutex;           // "Retrieve stream inner"
    uint32_t thread_state;
    uint64_t completed;
    uint64_t request_limit;           // RetrieveStreamRequestLimit
    uint64_t token_counter;
    uint64_t memory_limit;            // RetrieveStreamNetworkBufferSize read unsigned
    uint64_t memory_used;
    sq_chunklet_quarantine_t *quarantine;
    sq_retrieve_stream_blob_view *quarantine_view;
    uint32_t magic2;
};

// Asserts "Retrieve stream is NULL.", "Retrieve stream mag1.", "Retrieve stream mag2.".
void sq_retrieve_stream_check(const sq_retrieve_stream_t *stream);

// Looks up the BLOB `tag` (`tag_length` bytes, the store's tag width) through the
// started local transaction and opens a stream on it (mode SQ_RETRIEVE_STREAM_*) in
// `*out`. An analysis store is code 7; a missing BLOB code 5; `log` is borrowed and
// must outlive the stream. With `observe` (borrowed, may be NULL) the stream publishes
// "Stream Type" = "Retrieve" and the live values "BLOB Tag", "Length" and "Offset".
[[nodiscard]] errstack_t *sq_retrieve_stream_open(sq_transaction *transaction, log_t *log, const void *tag,
                                                  uint64_t tag_length, uint32_t buffer_mode, tl_observe_t *observe,
                                                  sq_retrieve_stream_t **out);
// The stream over an already opened BLOB, which it takes over (also on failure).
[[nodiscard]] errstack_t *sq_retrieve_stream_create(sq_transaction *transaction, sq_blob_t *blob,
                                                    uint32_t buffer_mode, tl_observe_t *observe, log_t *log,
                                                    sq_retrieve_stream_t **out);
// Stops the background thread (dropping requests still held, with a Warning), ends the
// chunklet quarantine, withdraws the observed values (a failure is logged at Warning)
// and frees everything.
void sq_retrieve_stream_close(sq_retrieve_stream_t *stream);

uint64_t sq_retrieve_stream_get_length(sq_retrieve_stream_t *stream);
bool sq_retrieve_stream_test_blob_flag(sq_retrieve_stream_t *stream, uint32_t flag);
[[nodiscard]] errstack_t *sq_retrieve_stream_seek(sq_retrieve_stream_t *stream, log_t *log, uint64_t offset);
uint64_t sq_retrieve_stream_tell(sq_retrieve_stream_t *stream);
bool sq_retrieve_stream_at_end(sq_retrieve_stream_t *stream);
// Reads up to `length` bytes at the position into `destination` and advances the
// position by `*read`; at or past the end 0 bytes and no error.
[[nodiscard]] errstack_t *sq_retrieve_stream_read(sq_retrieve_stream_t *stream, log_t *log, void *destination,
                                                  uint64_t length, uint64_t *read);
// Reads `length` bytes at BLOB offset `offset` (the position is not used or moved).
[[nodiscard]] errstack_t *sq_retrieve_stream_read_at(sq_retrieve_stream_t *stream, log_t *log, uint64_t offset,
                                                     void *destination, uint64_t length, uint64_t *read);
// The final hash check with the hash the reader computed over the whole BLOB: equal
// to the tag clears "Possibly Corrupt"; different sets it and is code 6 "Final hash
// check failed.". A store whose BLOBTag is not 0 (tags that are not content hashes)
// is code 7.
[[nodiscard]] errstack_t *sq_retrieve_stream_check_hash(sq_retrieve_stream_t *stream, log_t *log,
                                                        const void *hash);
// Half of `size` rounded down to a multiple of `unit`, then the usable size of a
// 4096-aligned block of that many bytes.
uint64_t sq_retrieve_stream_get_buffer_size(uint64_t size, uint64_t unit);

// ---- Asynchronous requests ----------------------------------------------------------------

// A stream buffer for requests: shared (SQ_STREAM_BUFFER_SHARED, over `key` and `kind`,
// mapped later through `access` when given) or memory (SQ_STREAM_BUFFER_MEMORY, owned,
// within RetrieveStreamNetworkBufferSize: beyond it code 10009), offset set to
// `offset`. Code 8 for another type word, a bad key or an offset not below the length.
[[nodiscard]] errstack_t *sq_retrieve_stream_create_buffer(sq_retrieve_stream_t *stream, sq_server_access_t *access,
                                                           uint32_t type, uint64_t length, uint64_t offset,
                                                           uint32_t kind, const rope_t *key,
                                                           sq_stream_buffer_t **out);
// Gives a memory buffer's length back to the limit and destroys the buffer.
void sq_retrieve_stream_release_buffer(sq_retrieve_stream_t *stream, sq_stream_buffer_t *buffer);
// Queues `count` requests (the stream owns them until wait hands them back), giving
// each the next token; the first issue starts the background thread (10009 when it
// cannot start: the stream stays idle). More than RetrieveStreamRequestLimit queued is
// code 10009 "Retrieve stream queue limit reached." and queues nothing.
[[nodiscard]] errstack_t *sq_retrieve_stream_issue(sq_retrieve_stream_t *stream,
                                                   sq_retrieve_stream_request_t *const *requests, uint64_t count);
// The oldest served request in `*request` (which must hold NULL). `timeout_ms` -1
// waits without limit; time out is code 10032, a hard termination 10017.
[[nodiscard]] errstack_t *sq_retrieve_stream_wait(sq_retrieve_stream_t *stream, int64_t timeout_ms,
                                                  sq_retrieve_stream_request_t **request);
// Marks the still-queued request of `token` cancelled (it is served in turn and comes
// back with code 10017). Before any issue code 7; an unknown token code 8.
[[nodiscard]] errstack_t *sq_retrieve_stream_cancel(sq_retrieve_stream_t *stream, uint64_t token);

// Internal: stops the background thread and drops the requests it still holds.
void sq_retrieve_stream_stop_thread(sq_retrieve_stream_t *stream);
