// Cluster body: the in-memory bytes of one cluster's body file, in a block aligned to
// 512 bytes so that bodies can be read and written with direct I/O.
//
// A body is owned by one holder at a time (a cluster, a queue entry or a caller's
// local) and has no lock. Every operation checks the body first; misuse is an
// assertion of module "sq_cluster_body".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct log_t;
struct sq_settings;

constexpr uint32_t SQ_CLUSTER_BODY_MAGIC1 = 0xB7E85E98;
constexpr uint32_t SQ_CLUSTER_BODY_MAGIC2 = 0x61C3E933;
constexpr uint32_t SQ_CLUSTER_BODY_DEAD1 = 0x4817A167;
constexpr uint32_t SQ_CLUSTER_BODY_DEAD2 = 0x9E3C16CC;
// Alignment of every body block.
constexpr uwide SQ_CLUSTER_BODY_ALIGNMENT = 512;

// "cluster body" in the object-type registry.
struct sq_cluster_body_t {
    uint32_t magic1;
    uint64_t length;  // bytes of the body
    uint8_t *data;    // at least `length` bytes, 512-aligned; NULL until first allocated
    uint32_t magic2;
};

// Asserts "Cluster body is NULL.", "Cluster body MAG1.", "Cluster body MAG2.".
void sq_cluster_body_check(const sq_cluster_body_t *body);

// An empty body (length 0, no block), the caller's. Never fails.
sq_cluster_body_t *sq_cluster_body_create();
// A body of `length` uninitialised bytes in `*out`; on allocation failure `*out` is
// NULL and the result the engine's out-of-memory stack naming `reference`.
[[nodiscard]] errstack_t *sq_cluster_body_create_sized(log_t *log, const char *reference, uint64_t length,
                                                       sq_cluster_body_t **out);
// A new body with the same length and bytes in `*copy`; allocation failure as above.
[[nodiscard]] errstack_t *sq_cluster_body_duplicate(const sq_cluster_body_t *body, log_t *log, const char *reference,
                                                    sq_cluster_body_t **copy);
uint8_t *sq_cluster_body_get_data(const sq_cluster_body_t *body);
uint64_t sq_cluster_body_get_length(const sq_cluster_body_t *body);
// Sets the length, allocating or reallocating the block (its first bytes kept);
// nothing happens when the length is unchanged and a block exists. Never fails.
void sq_cluster_body_resize(sq_cluster_body_t *body, uint64_t length);
// The same, but an allocation failure is the out-of-memory stack naming `reference`
// and leaves the body unchanged.
[[nodiscard]] errstack_t *sq_cluster_body_set_length(sq_cluster_body_t *body, log_t *log, const char *reference,
                                                     uint64_t length);
// `sq_cluster_body_set_length`, then copies `length` bytes in.
[[nodiscard]] errstack_t *sq_cluster_body_set(sq_cluster_body_t *body, log_t *log, const char *reference,
                                              const void *bytes, uint64_t length);
// Frees the block and the body. NULL is ignored.
void sq_cluster_body_destroy(sq_cluster_body_t *body);

// ClusterBodySize rounded down to a multiple of OptimumBlockTransferSize, or one
// OptimumBlockTransferSize when that gives 0.
uint64_t sq_cluster_body_capacity(const sq_settings *settings);
