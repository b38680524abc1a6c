// Small helpers that the QNP4 client, the QNP4 server side and the replication
// source share: the QNP protocol error and the replication observations published
// on an observe object.
//
// No state, no lock; the observe object serialises its own access. Broken
// preconditions are assertions of module "sq_qnp_misc".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct chunklet_parser_t;
struct errstack_t;
struct sq_settings;
struct tl_observe_t;

// Indexes of `sq_qnp_observe_set`.
enum : uint32_t {
    SQ_QNP_OBSERVE_BLOB_TAG = 0,        // "BLOB Tag"
    SQ_QNP_OBSERVE_PRE_DEDUP_SIZE = 1,  // "Pre-dedup size (bytes)"
    SQ_QNP_OBSERVE_PRE_DEDUP_TX = 2,    // "Pre-dedup Tx (bytes)"
    SQ_QNP_OBSERVE_ACTUAL_TX = 3,       // "Actual Tx (bytes)"
    SQ_QNP_OBSERVE_ACTUAL_RX = 4,       // "Actual Rx (bytes)"
    SQ_QNP_OBSERVE_VERSION = 5,         // "QNP version"
};

// A new stack (the caller's): code 10021, "Internal reference #%s." with
// `reference` (eight hexadecimal digits; "6C1F8A98" when NULL), then "Error
// detected in the QNP protocol.".
[[nodiscard]] errstack_t *sq_qnp_protocol_error(const char *reference);

// Sets the observation of `index` to `text`; an index above 5 asserts "Invalid
// observation.".
void sq_qnp_observe_set(tl_observe_t *observe, const char *text, uint32_t index);
// Sets "Start Time" to the local date and time now.
void sq_qnp_observe_start_time(tl_observe_t *observe);
// Sets "BLOB Tag" to the bytes in hexadecimal, or "Unavailable" for NULL. A length
// above 32 asserts.
void sq_qnp_observe_blob_tag(tl_observe_t *observe, const void *tag, uwide length);
// Removes the seven replication observations in order, going on after a failure;
// returns the first error (the caller's).
[[nodiscard]] errstack_t *sq_qnp_observe_remove_all(tl_observe_t *observe);

// The store's chunk parser (the caller destroys it): the one registered under
// ChunkletParser with the minimum, mean and maximum chunklet lengths of `settings`
// (the Fixed parser takes the mean only). The QNP4 client parses with it.
chunklet_parser_t *sq_qnp_parser_from_settings(const sq_settings *settings);
