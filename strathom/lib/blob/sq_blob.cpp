#include "blob/sq_blob.h"

#include <cstring>

#include "base/assertion.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_blob";

namespace {

constexpr uint32_t kBlobMagic = 0x8C7F49B1;  // the registered object comes with the BLOB side
constexpr uint32_t kBlobDead = 0x7380B64E;

bool check(const sq_blob_t *blob) {
    if (blob == nullptr) {
        TL_FAIL("BLOB is NULL.");
        return false;
    }
    if (blob->magic != kBlobMagic) {
        TL_FAIL("BLOB magic.");
        return false;
    }
    return true;
}

}  // namespace

sq_blob_t *sq_blob_create_with_tag(const void *tag, uwide length) {
    auto *blob = static_cast<sq_blob_t *>(mem_alloc(sizeof(sq_blob_t)));
    memset(blob, 0, sizeof *blob);
    blob->magic = kBlobMagic;
    sq_blob_tag_init(&blob->tag, tag, length);
    return blob;
}

void sq_blob_destroy(sq_blob_t *blob) {
    if (!check(blob))
        return;
    sq_blob_tag_finalise(&blob->tag);
    blob->magic = kBlobDead;
    mem_free(blob);
}

void sq_blob_get_tag(const sq_blob_t *blob, sq_blob_tag_t *tag) {
    if (!check(blob))
        return;
    sq_blob_tag_set(tag, sq_blob_tag_get_data(&blob->tag), sq_blob_tag_get_length(&blob->tag));
}
