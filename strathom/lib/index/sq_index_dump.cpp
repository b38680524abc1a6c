/*
 * The bodies read neither the store nor the stream, so both may be null, and the hooks may run in
 * any order.
 */
#include "index/sq_index_dump.h"

errstack_t *sq_index_dump_cluster_list(void *, o_stream_t *, uint64_t, uint32_t) { return nullptr; }
errstack_t *sq_index_dump_cluster(void *, o_stream_t *, uint64_t, uint32_t) { return nullptr; }
errstack_t *sq_index_dump_cycle(void *, o_stream_t *, uint64_t, uint32_t) { return nullptr; }
errstack_t *sq_index_dump_tree(void *, o_stream_t *, uint64_t, uint32_t) { return nullptr; }
void sq_index_dump_start() {}
void sq_index_dump_finish() {}
void sq_index_dump_reset() {}
