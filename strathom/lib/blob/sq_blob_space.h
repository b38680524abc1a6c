// BLOB space: the in-memory meeting point of all threads working on the same BLOB tag.
// For each tag in use it keeps one BLOB record with a volatile reference count, the
// tag lock (a reader/writer lock carrying the BLOB lock types of blob/sq_blob_lock),
// a delete-request count that lets a Delete lock wait until every holder of the tag
// is a deleter, and a change count that tells in-memory copies of a BLOB that another
// holder changed it. Nothing of it is stored on disk.
//
// Calling order for one holder: reference; lock/unlock pairs (or successful try-lock
// and unlock), each with one type; release. A record stays valid until its holder's
// release. Any thread may call any operation; the space mutex guards the tag table,
// the pool, the totals and every volatile reference count. A caller must not hold
// the space mutex (it is internal) nor a tag lock of the same tag when it locks.
// Misuse is an assertion of module "sq_blob_space".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "threads/atomic.h"
#include "threads/condition.h"
#include "threads/mutex_shared.h"

struct hash_table_t;
struct object_pool_t;
struct o_stream_t;
struct tl_mutex_t;

constexpr uint32_t SQ_BLOB_SPACE_MAGIC1 = 0xFCC0D7AE;
constexpr uint32_t SQ_BLOB_SPACE_MAGIC2 = 0xA922DC40;
constexpr uint32_t SQ_BLOB_SPACE_DEAD1 = 0x033F2851;
constexpr uint32_t SQ_BLOB_SPACE_DEAD2 = 0x56DD23BF;
constexpr uint32_t SQ_BLOB_RECORD_MAGIC1 = 0xCE33B766;
constexpr uint32_t SQ_BLOB_RECORD_MAGIC2 = 0x80F03EEA;
constexpr uint32_t SQ_BLOB_RECORD_DEAD1 = 0x31CC4899;
constexpr uint32_t SQ_BLOB_RECORD_DEAD2 = 0x7F0FC115;

// "BLOB record" in the object-type registry.
struct sq_blob_record_t {
    uint32_t magic1;
    uint32_t references;     // volatile reference count; under the space mutex
    condition_t condition;   // bound to the space mutex; Delete lockers wait on it
    atomic32_t delete_requests;  // threads holding or waiting for Delete
    atomic32_t locks;            // threads holding or waiting for any lock
    atomic32_t changes;
    mutex_shared_t tag_lock;  // "BLOB tag shared mutex"
    uint32_t magic2;
};

// "BLOB space" in the object-type registry.
struct sq_blob_space_t {
    uint32_t magic1;
    tl_mutex_t *mutex;  // "BLOB space mutex"
    uint64_t tag_width;
    hash_table_t *tags;     // tag bytes -> sq_blob_record_t *
    object_pool_t *pool;    // records not in use
    uint64_t records;       // records created (the pool grows when a new tag finds it empty)
    uint64_t take_total;
    uint64_t drop_total;
    uint32_t magic2;
};

// Assert "NULL BLOB space object.", "BLOB space magic 1.", "BLOB space magic 2." and
// "NULL BLOB record object.", "BLOB record magic 1.", "BLOB record magic 2.".
void sq_blob_space_check(const sq_blob_space_t *space);
void sq_blob_record_check(const sq_blob_record_t *record);

// A new space (the caller's) with `record_count` records in its pool, for tags of
// `tag_width` bytes (above 32 asserts "BLOB tag width is too long."). A new tag that
// finds the pool empty gets a further record, which returns to the pool afterwards.
sq_blob_space_t *sq_blob_space_create(uint64_t record_count, uint64_t tag_width);
// Asserts "Destroying BLOB space with %llu referenced records." while tags are referenced.
void sq_blob_space_destroy(sq_blob_space_t *space);

// The tag's record with one volatile reference taken (tag-width bytes; NULL asserts
// "NULL BLOB tag.").
sq_blob_record_t *sq_blob_space_reference(sq_blob_space_t *space, const void *tag);
// Drops one volatile reference; the last one returns the record to the pool.
void sq_blob_space_release(sq_blob_space_t *space, sq_blob_record_t *record, const void *tag);
// The tag's record or NULL; takes no reference.
sq_blob_record_t *sq_blob_space_find(sq_blob_space_t *space, const void *tag);

// Waits for and takes the lock of `type` (Read, Write or Delete; Unlocked asserts
// "Invalid lock type %d."). Delete waits on the record's condition until every holder
// of a reference asks for Delete and the tag lock is free.
void sq_blob_space_lock(sq_blob_space_t *space, sq_blob_record_t *record, const void *tag, uint32_t type);
// As lock, but false at once (counts unchanged) where lock would wait.
bool sq_blob_space_try_lock(sq_blob_space_t *space, sq_blob_record_t *record, const void *tag, uint32_t type);
// Releases a lock taken with the same type.
void sq_blob_space_unlock(sq_blob_space_t *space, sq_blob_record_t *record, const void *tag, uint32_t type);
// Unlocks the old tag and locks the new one with the same type (NULL tags assert
// "NULL old BLOB tag." / "NULL new BLOB tag.").
void sq_blob_space_relock(sq_blob_space_t *space, sq_blob_record_t *old_record, const void *old_tag,
                          sq_blob_record_t *new_record, const void *new_tag, uint32_t type);

// Adds 1 to the change count and returns the new value; the current value.
uint32_t sq_blob_record_bump_change_count(sq_blob_record_t *record);
uint32_t sq_blob_record_get_change_count(const sq_blob_record_t *record);

// Writes the statistics text (totals, then each referenced tag and its count).
void sq_blob_space_print(sq_blob_space_t *space, o_stream_t *stream);
