// Store-side entry points of the diagnostic dump for the chunklet index and the
// clusters. This build produces nothing for them: each reports success.
//
// Any thread; no state.
#pragma once

#include <cstdint>

struct errstack_t;
struct o_stream_t;

// Dumps of a list of clusters, one cluster, one index cycle and the index tree, given
// the store context, the output stream, the parsed number and the option flags. NULL.
[[nodiscard]] errstack_t *sq_index_dump_cluster_list(void *store, o_stream_t *stream, uint64_t number,
                                                     uint32_t flags);
[[nodiscard]] errstack_t *sq_index_dump_cluster(void *store, o_stream_t *stream, uint64_t number, uint32_t flags);
[[nodiscard]] errstack_t *sq_index_dump_cycle(void *store, o_stream_t *stream, uint64_t number, uint32_t flags);
[[nodiscard]] errstack_t *sq_index_dump_tree(void *store, o_stream_t *stream, uint64_t number, uint32_t flags);
// Dump hooks without arguments; they do nothing.
void sq_index_dump_start();
void sq_index_dump_finish();
void sq_index_dump_reset();
