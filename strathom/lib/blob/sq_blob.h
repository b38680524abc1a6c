// BLOB object: the in-memory object of one stored BLOB. Only what the chunking side
// calls lives here so far (the object's own tag, which the sequence tag algorithm
// answers); the object's headers, chunklet list, mutex and locks come with the BLOB
// side. Until then the tag is fixed at creation, so any thread may read it.
// Broken invariants are assertions of module "sq_blob".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "engine/sq_blob_tag.h"

struct sq_blob_t {
    uint32_t magic;
    sq_blob_tag_t tag;  // the BLOB's own (sequence) tag
};

// A new object (the caller destroys it) whose own tag is the `length` bytes at `tag`
// (at most 32). Stands in for opening a BLOB until the BLOB tree exists.
sq_blob_t *sq_blob_create_with_tag(const void *tag, uwide length);
void sq_blob_destroy(sq_blob_t *blob);
// Writes the object's own tag into `tag`. Asserts "BLOB is NULL." and "BLOB magic."
// for a bad object.
void sq_blob_get_tag(const sq_blob_t *blob, sq_blob_tag_t *tag);
