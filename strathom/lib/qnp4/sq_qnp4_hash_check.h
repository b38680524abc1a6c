#pragma once
// The target's check of received chunklets against their hashes, shared with a helper
// thread: a batch is cut into pieces that the caller and the helper take in turn, so
// that the caller (the connection's only thread) digests about half of a large batch
// while a helper that is slow to run leaves it all to the caller, never waiting for it.

#include <cstddef>

#include "chunking/sq_parsed_chunklet.h"
#include "log/log.h"

struct sq_qnp4_hash_check_t;

// A check for chunklet hashes of signature type `type`; its helper thread starts at the
// first batch worth sharing (a system that refuses the thread leaves the caller alone).
sq_qnp4_hash_check_t *sq_qnp4_hash_check_create(int type, log_t *log);
// Stops and joins the helper.
void sq_qnp4_hash_check_destroy(sq_qnp4_hash_check_t *check);
// `matches[i]`: chunklet i's data gives its hash (`sq_parsed_chunklet_check_hashes`).
void sq_qnp4_hash_check_run(sq_qnp4_hash_check_t *check, const sq_parsed_chunklet *const *chunklets, size_t count,
                            bool *matches);
// Whether the helper thread runs (tests).
bool sq_qnp4_hash_check_has_helper(const sq_qnp4_hash_check_t *check);
