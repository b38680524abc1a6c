// The store context behind dstx_store and what the store, whole-file store and stream
// families share: the context check, the options a start derives from its flag word,
// claiming and returning the session, and the file-change test.
//
// A context's own mutex serialises every call on it; the session's state changes only
// under the handle's mutex.
#pragma once

#include "dstx2_buffer.h"
#include "dstx2_handle.h"
#include "engine/sq_statistics.h"
#include "handle/sq_handle_store_stream.h"
#include "handle/sq_store_options.h"

constexpr uint32_t DSTX2_STORE_MAGIC1 = 0xB8887A51;
constexpr uint32_t DSTX2_STORE_MAGIC2 = 0xDA297CB2;
constexpr uint32_t DSTX2_STORE_DEAD1 = 0x477785AE;
constexpr uint32_t DSTX2_STORE_DEAD2 = 0x25D6834D;

enum : int32_t {
    DSTX_STORE_CREATED = 0,
    DSTX_STORE_STARTED = 1,
    DSTX_STORE_TAGGED = 2,    // tag taken, BLOB not ended, stream open
    DSTX_STORE_FINISHED = 3,  // may be started again
    DSTX_STORE_ENDED = 4,     // tag taken by ending the BLOB, stream open
    DSTX_STORE_CANCELLED = 5,
    DSTX_STORE_DESTROYED = 6,
    DSTX_STORE_ERROR = 7,
};

// How one start (or whole-file store) opens its stream, derived from its own flag
// word alone so that nothing of a refused or earlier start leaks into it.
struct dstx2_store_setup_t {
    sq_store_attributes_t attributes;
    sq_store_options_t options;
    bool skip_source_compression;
    bool colocated;
    bool qnp;
};

struct dstx_store {
    uint32_t magic1;
    int32_t state;                   // DSTX_STORE_
    tl_mutex_t *mutex;               // "DSTX Store"
    dstx_handle *handle;
    dstx_session *session;
    sq_handle_store_stream *stream;  // open from start to finish
    dstx2_store_setup_t setup;       // of the last start
    uint8_t *tag;                    // length byte (the tag width) and the tag of the last BLOB ended
    void *staging;                   // huge-page block for file buffers
    uint64_t staging_size;
    uint64_t store_buffer_size;      // StoreBufferSize of the repository
    sq_operation_statistics_t statistics;
    sq_store_link_statistics_t link;  // kept at the last finish or whole-file store
    uint32_t magic2;
};

// 0, or 257512487 "NULL store context passed." / "Corrupted store context passed.".
uint32_t dstx2_store_check(const dstx_store *store, char **message);

// The setup of a start with `flags` and `shift`; 142949813 (text naming `name`
// without "()") for DSTX2_FLAG_SKIP_SOURCE_COMPRESSION without DSTX2_FLAG_QNP, and for
// QNP with the data check or without deduplication, which the QNP4 client refuses.
uint32_t dstx2_store_setup_from_flags(const char *name, uint64_t flags, uint32_t shift, dstx2_store_setup_t *setup,
                                      char **message);

// Marks the session in operation for a new context, under the handle's mutex; 249413407
// "name() failed: Session still in operation." when another context got there first.
uint32_t dstx2_store_claim_session(const char *name, dstx_session *session, char **message);
// Returns the session to started, under the handle's mutex.
void dstx2_store_release_session(dstx_session *session);

// The tag width of the session's repository; a width of 256 or more asserts.
uint32_t dstx2_store_tag_width(const dstx_session *session);
// NULL, or code 8 "NULL tag passed." / 10018 for a tag whose length byte is not the
// repository's tag width (the caller's stack).
[[nodiscard]] errstack_t *dstx2_store_check_tag_length(const dstx_tag *tag, const dstx_session *session);

// `*changed`: the file's last-write time is no longer `expected` (a file whose time
// cannot be read counts as changed); never with DSTX2_NO_MTIME.
void dstx2_store_file_changed(const char *path, uint64_t expected, bool *changed);
