#include "cluster/sq_cluster_body.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_error.h"
#include "memory/mem_aligned.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_cluster_body";

namespace {

// Allocates or reallocates the block for `length` bytes; false leaves the body as it was.
bool try_place(sq_cluster_body_t *body, uint64_t length) {
    const uwide size = std::max<uwide>(static_cast<uwide>(length), 1);
    if (body->data == nullptr) {
        void *block = mem_aligned_try_alloc(size, SQ_CLUSTER_BODY_ALIGNMENT);
        if (block == nullptr)
            return false;
        body->data = static_cast<uint8_t *>(block);
        return true;
    }
    void *block = body->data;
    if (!mem_aligned_try_realloc(&block, size))
        return false;
    body->data = static_cast<uint8_t *>(block);
    return true;
}

}  // namespace

void sq_cluster_body_check(const sq_cluster_body_t *body) {
    if (body == nullptr) {
        TL_FAIL("Cluster body is NULL.");
        return;
    }
    TL_ASSERT(body->magic1 == SQ_CLUSTER_BODY_MAGIC1, "Cluster body MAG1.");
    TL_ASSERT(body->magic2 == SQ_CLUSTER_BODY_MAGIC2, "Cluster body MAG2.");
}

sq_cluster_body_t *sq_cluster_body_create() {
    auto *body = static_cast<sq_cluster_body_t *>(mem_alloc(sizeof(sq_cluster_body_t)));
    memset(body, 0, sizeof *body);
    body->magic1 = SQ_CLUSTER_BODY_MAGIC1;
    body->magic2 = SQ_CLUSTER_BODY_MAGIC2;
    return body;
}

errstack_t *sq_cluster_body_create_sized(log_t *log, const char *reference, uint64_t length,
                                         sq_cluster_body_t **out) {
    *out = nullptr;
    sq_cluster_body_t *body = sq_cluster_body_create();
    errstack_t *error = sq_cluster_body_set_length(body, log, reference, length);
    if (error != nullptr) {
        sq_cluster_body_destroy(body);
        return error;
    }
    *out = body;
    return nullptr;
}

errstack_t *sq_cluster_body_duplicate(const sq_cluster_body_t *body, log_t *log, const char *reference,
                                      sq_cluster_body_t **copy) {
    sq_cluster_body_check(body);
    errstack_t *error = sq_cluster_body_create_sized(log, reference, body->length, copy);
    if (error == nullptr && body->length > 0)
        memcpy((*copy)->data, body->data, body->length);
    return error;
}

uint8_t *sq_cluster_body_get_data(const sq_cluster_body_t *body) {
    sq_cluster_body_check(body);
    return body->data;
}

uint64_t sq_cluster_body_get_length(const sq_cluster_body_t *body) {
    sq_cluster_body_check(body);
    return body->length;
}

void sq_cluster_body_resize(sq_cluster_body_t *body, uint64_t length) {
    sq_cluster_body_check(body);
    if (body->length == length && body->data != nullptr)
        return;
    const uwide size = std::max<uwide>(static_cast<uwide>(length), 1);
    if (body->data == nullptr) {
        body->data = static_cast<uint8_t *>(mem_aligned_alloc(size, SQ_CLUSTER_BODY_ALIGNMENT));
    } else {
        void *block = body->data;
        mem_aligned_realloc(&block, size);
        body->data = static_cast<uint8_t *>(block);
    }
    body->length = length;
}

errstack_t *sq_cluster_body_set_length(sq_cluster_body_t *body, log_t *log, const char *reference, uint64_t length) {
    (void)log;
    sq_cluster_body_check(body);
    if (body->length == length && body->data != nullptr)
        return nullptr;
    if (!try_place(body, length))
        return sq_error_out_of_memory(reference, false, length);
    body->length = length;
    return nullptr;
}

errstack_t *sq_cluster_body_set(sq_cluster_body_t *body, log_t *log, const char *reference, const void *bytes,
                                uint64_t length) {
    errstack_t *error = sq_cluster_body_set_length(body, log, reference, length);
    if (error == nullptr && length > 0)
        memmove(body->data, bytes, length);
    return error;
}

void sq_cluster_body_destroy(sq_cluster_body_t *body) {
    if (body == nullptr)
        return;
    sq_cluster_body_check(body);
    mem_aligned_free(body->data);
    body->magic1 = SQ_CLUSTER_BODY_DEAD1;
    body->magic2 = SQ_CLUSTER_BODY_DEAD2;
    mem_free(body);
}

uint64_t sq_cluster_body_capacity(const sq_settings *settings) {
    const auto body_size = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_BODY_SIZE));
    const auto unit =
        static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
    if (unit == 0)
        return body_size;
    const uint64_t rounded = body_size / unit * unit;
    return rounded == 0 ? unit : rounded;
}
