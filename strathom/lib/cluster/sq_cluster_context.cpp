/*
 * Makes, checks and frees a scratch object that owns a signature instance and a byte buffer, both
 * set up from the store's settings. Creation writes the two magics and destruction overwrites
 * them, so the check can tell a live context from one that is not. The signature, buffer and size
 * getters hand out raw fields, and the pointers they return last only until the context is
 * destroyed.
 */
#include "cluster/sq_cluster_context.h"

#include <cstring>

#include "base/assertion.h"
#include "hash/signature.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_cluster_context";

namespace {
// PoolType_ of a store that keeps no chunklet data.
constexpr int64_t kAnalysisPool = 1;
}  // namespace

void sq_cluster_context_check(const sq_cluster_context_t *context) {
    if (context == nullptr) {
        TL_FAIL("Cluster context is NULL.");
        return;
    }
    TL_ASSERT(context->magic1 == SQ_CLUSTER_CONTEXT_MAGIC1, "Cluster context MAG1.");
    TL_ASSERT(context->magic2 == SQ_CLUSTER_CONTEXT_MAGIC2, "Cluster context MAG2.");
}

sq_cluster_context_t *sq_cluster_context_create(const sq_settings *settings) {
    auto *context = static_cast<sq_cluster_context_t *>(mem_alloc(sizeof(sq_cluster_context_t)));
    memset(context, 0, sizeof *context);
    context->magic1 = SQ_CLUSTER_CONTEXT_MAGIC1;
    context->signature = sg_create(sq_settings_get_hash_signature_type(settings));
    const auto maximum =
        static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH));
    // The extra 4 bytes are for the element header, so a maximum chunklet length of 32768 gives a
    // buffer of 32772 bytes.
    context->buffer_size = static_cast<uint32_t>(maximum + 4);
    context->buffer = static_cast<uint8_t *>(mem_alloc(context->buffer_size));
    memset(context->buffer, 0, context->buffer_size);
    // Read once here, so a later change of the setting does not reach an existing context.
    context->analysis = sq_settings_get_integer(settings, SQ_SETTINGS_POOL_TYPE) == kAnalysisPool;
    context->magic2 = SQ_CLUSTER_CONTEXT_MAGIC2;
    return context;
}

sg_instance *sq_cluster_context_get_signature(const sq_cluster_context_t *context) { return context->signature; }

uint8_t *sq_cluster_context_get_buffer(const sq_cluster_context_t *context) { return context->buffer; }

uint32_t sq_cluster_context_get_buffer_size(const sq_cluster_context_t *context) { return context->buffer_size; }

bool sq_cluster_context_is_analysis(const sq_cluster_context_t *context) {
    sq_cluster_context_check(context);
    return context->analysis;
}

void sq_cluster_context_destroy(sq_cluster_context_t *context) {
    // NULL has to leave before the check, which would assert on it.
    if (context == nullptr)
        return;
    sq_cluster_context_check(context);
    mem_free(context->buffer);
    sg_destroy(context->signature);
    // The magics are overwritten before the memory is released, while the context may still be
    // written.
    context->magic1 = SQ_CLUSTER_CONTEXT_DEAD1;
    context->magic2 = SQ_CLUSTER_CONTEXT_DEAD2;
    mem_free(context);
}
