// Cluster context: per-thread scratch for taking chunklet data out of clusters: a
// signature instance of the store's hash function and a buffer for one chunklet with
// its element header. A context belongs to one thread at a time; it has no lock.
// Misuse is an assertion of module "sq_cluster_context".
#pragma once

#include <cstdint>

struct sg_instance;
struct sq_settings;

constexpr uint32_t SQ_CLUSTER_CONTEXT_MAGIC1 = 0xD1BCF3DE;
constexpr uint32_t SQ_CLUSTER_CONTEXT_MAGIC2 = 0xE7C1970F;
constexpr uint32_t SQ_CLUSTER_CONTEXT_DEAD1 = 0x2E430C21;
constexpr uint32_t SQ_CLUSTER_CONTEXT_DEAD2 = 0x183E68F0;

// "cluster context" in the object-type registry.
struct sq_cluster_context_t {
    uint32_t magic1;
    sg_instance *signature;  // of HashFunction, owned
    uint8_t *buffer;         // MaximumChunkletLength + 4 bytes, owned
    uint32_t buffer_size;
    bool analysis;           // PoolType_ is 1: no chunklet data, data checks skipped
    uint32_t magic2;
};

// Asserts "Cluster context is NULL.", "Cluster context MAG1.", "Cluster context MAG2.".
void sq_cluster_context_check(const sq_cluster_context_t *context);
// A new context for the store's settings (the caller's). Never fails.
sq_cluster_context_t *sq_cluster_context_create(const sq_settings *settings);
// The fields; these four do not check the context except `_is_analysis`.
sg_instance *sq_cluster_context_get_signature(const sq_cluster_context_t *context);
uint8_t *sq_cluster_context_get_buffer(const sq_cluster_context_t *context);
uint32_t sq_cluster_context_get_buffer_size(const sq_cluster_context_t *context);
bool sq_cluster_context_is_analysis(const sq_cluster_context_t *context);
// Frees the buffer, the signature instance and the context. NULL is ignored.
void sq_cluster_context_destroy(sq_cluster_context_t *context);
