// Listing the BLOBs of a session's store one entry at a time: the engine's query
// iterator on the session's transaction for a local session; for a remote one batches
// of "QueryAllBLOBs" (trans/sq_trans_query.h), each asked from the last tag returned,
// whose first entry repeats that tag and is skipped.
//
// An iterator is used by one thread at a time; it borrows its session, which must
// outlive it. Returned error stacks are the caller's. Misuse is an assertion of module
// "sq_handle_query_iterator".
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct rope_t;
struct sq_query_iterator_t;
struct sq_session_handle;

constexpr uint32_t SQ_HANDLE_QUERY_ITERATOR_MAGIC1 = 0xDADF45CC;
constexpr uint32_t SQ_HANDLE_QUERY_ITERATOR_MAGIC2 = 0xC129ED26;
constexpr uint32_t SQ_HANDLE_QUERY_ITERATOR_DEAD1 = 0x3ED612D9;
constexpr uint32_t SQ_HANDLE_QUERY_ITERATOR_DEAD2 = 0x2520BA33;

// "query handle iterator".
struct sq_handle_query_iterator {
    uint32_t magic;
    sq_session_handle *session;
    sq_query_iterator_t *local;  // local sessions
    array_t *batch;              // remote: sq_blob_attributes_t * of the current batch, owned
    uint64_t next;               // remote: the batch's next record to hand out
    bool exhausted;              // remote: the last batch held fewer than a full batch
    rope_t *start;               // remote: the last tag returned, owned
    uint32_t magic2;
};

// Over every BLOB (local creation cannot fail).
[[nodiscard]] errstack_t *sq_handle_query_iterator_create(sq_session_handle *session, log_t *log,
                                                          sq_handle_query_iterator **out);
// From `start` (tag-width bytes; empty: the first tag). Local: only read; a tag of
// another width is the engine's error and nothing is made. Remote: the iterator takes
// the rope over.
[[nodiscard]] errstack_t *sq_handle_query_iterator_create_from_tag(sq_session_handle *session, log_t *log,
                                                                   rope_t *start, sq_handle_query_iterator **out);
// The next BLOB: every output is cleared first (`extra` to all ones); an empty tag with
// reference count 0 ends the listing. 10017 when the library is terminating. A remote
// batch whose tags are not of the session's tag width is 10021 and ends the listing.
[[nodiscard]] errstack_t *sq_handle_query_iterator_next(sq_handle_query_iterator *iterator, log_t *log, rope_t *tag,
                                                        uint32_t *references, uint64_t *length, uint32_t *flags,
                                                        uint32_t summary[3], uint64_t *extra);
void sq_handle_query_iterator_destroy(sq_handle_query_iterator *iterator);
// Asserts "Handle query iterator is NULL.", "Handle query iterator Mag1.", "Handle
// query iterator Mag2.", "sq_handle_query_iterator_check: Null iterator." and
// "sq_handle_query_iterator_check: Query iterator is mixed.".
void sq_handle_query_iterator_check(const sq_handle_query_iterator *iterator);
