// Cluster pool: recycles cluster objects so that reading a header or creating a
// cluster does not allocate a cluster's memory each time. Clusters are taken out,
// reset for a number, and given back; a given-back cluster keeps its header memory
// but not its body.
//
// Every operation runs under the pool's mutex "Cluster pool mutex."; any thread.
// Misuse is an assertion of module "sq_cluster_pool".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct log_t;
struct object_pool_t;
struct sq_cluster_t;
struct sq_settings;
struct sq_states;
struct tl_mutex_t;

constexpr uint32_t SQ_CLUSTER_POOL_MAGIC1 = 0xA121A97D;
constexpr uint32_t SQ_CLUSTER_POOL_MAGIC2 = 0xD438590B;
constexpr uint32_t SQ_CLUSTER_POOL_DEAD1 = 0x5EDE5682;
constexpr uint32_t SQ_CLUSTER_POOL_DEAD2 = 0x2BC7A6F4;

// "cluster pool" in the object-type registry.
struct sq_cluster_pool_t {
    uint32_t magic1;
    tl_mutex_t *mutex;      // "Cluster pool mutex."
    sq_settings *settings;  // borrowed, handed to every cluster
    sq_states *states;      // borrowed
    object_pool_t *free;    // incomplete clusters not handed out (LIFO)
    uint64_t total;         // created and not destroyed
    uint64_t outstanding;   // handed out and not given back
    uint64_t cluster_size;  // memory of one cluster object
    uint32_t magic2;
};

// Asserts "Cluster pool is NULL.", "Cluster pool MAG1.", "Cluster pool MAG2."; at
// TL_CHECK_FULL also takes the mutex and asserts the free count ("Object pool count
// is %llu, we expected %llu.").
void sq_cluster_pool_check(sq_cluster_pool_t *pool, uint32_t strength);
// A pool holding `count` incomplete clusters in `*out` (the caller's). On failure
// (a cancelled progress: code 10017) "Error creating cluster pool." is added and
// `*out` is NULL.
[[nodiscard]] errstack_t *sq_cluster_pool_create(sq_settings *settings, sq_states *states, uint64_t count,
                                                 log_t *log, sq_cluster_pool_t **out);
// A cluster reset for `number`, complete (empty body) or not; creates one when none
// is free. The cluster is the caller's until `sq_cluster_pool_put`.
sq_cluster_t *sq_cluster_pool_get(sq_cluster_pool_t *pool, uint32_t number, bool complete);
// Takes a cluster back (a complete one first loses its body). Asserts "No clusters
// are outstanding." when none is out.
void sq_cluster_pool_put(sq_cluster_pool_t *pool, sq_cluster_t *cluster);
// Creates or destroys free clusters until the total is `total`. Code 1 when too few
// are free to shrink, with "Error shrinking cluster pool." added.
[[nodiscard]] errstack_t *sq_cluster_pool_resize(sq_cluster_pool_t *pool, uint64_t total, log_t *log);
uint64_t sq_cluster_pool_get_count(sq_cluster_pool_t *pool);
uint64_t sq_cluster_pool_get_outstanding(sq_cluster_pool_t *pool);
// Object pool memory + cluster size x total + the pool record.
uint64_t sq_cluster_pool_memory_size(sq_cluster_pool_t *pool);
// Destroys every cluster and the pool. Asserts "There are outstanding clusters.".
void sq_cluster_pool_destroy(sq_cluster_pool_t *pool, log_t *log);
