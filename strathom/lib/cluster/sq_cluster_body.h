// Cluster body: the in-memory bytes of one cluster's body file, in a block aligned to
// 512 bytes so that bodies can be read and written with direct I/O.
//
// A body is owned by one holder at a time (a cluster, a queue entry or a caller's
// local) and has no lock. Two bodies may share one block (`sq_cluster_body_share`):
// the block is then read-only to both, and the first write through either
// (`sq_cluster_body_get_data`, resizing, setting) gives that body a copy of its own
// first. So a cluster handed to the write queue is not copied unless it changes
// before the queue has written it. Shrinking keeps the block, and the large blocks of
// destroyed bodies are kept in a small process-wide reserve for the next bodies, so
// that filling a cluster does not fault in fresh pages each time. Every operation
// checks the body first; misuse is an assertion of module "sq_cluster_body".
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

struct sq_cluster_body_share_t;

// "cluster body" in the object-type registry.
struct sq_cluster_body_t {
    uint32_t magic1;
    uint64_t length;                 // bytes of the body
    uint8_t *data;                   // `capacity` bytes, 512-aligned; NULL until first allocated
    uint64_t capacity;               // bytes of the block, at least `length`
    sq_cluster_body_share_t *share;  // the holders of a shared block; NULL while the block is this body's alone
    // What an in-place write needs to know of the bytes it would write again: `kept`
    // leading bytes are those of the snapshot numbered `base` (0: none known), and
    // `mark` numbers this body's own bytes when it is such a snapshot (0: none).
    uint64_t base;
    uint64_t kept;
    uint64_t mark;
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
// A new body with the same length sharing the block of `body` (copied by whichever of
// the two is written first). Never fails.
sq_cluster_body_t *sq_cluster_body_share(sq_cluster_body_t *body);
// A snapshot of `body` for a write: a share as above, numbered afresh, that knows how
// many leading bytes it has in common with the previous snapshot of `body`; `body`
// then counts its changes from the new one. Never fails.
sq_cluster_body_t *sq_cluster_body_share_marked(sq_cluster_body_t *body);
// `later`, a snapshot that replaces the unwritten `earlier` of the same body, then
// counts what it keeps from the snapshot `earlier` counted from. Never fails.
void sq_cluster_body_replace_snapshot(sq_cluster_body_t *later, const sq_cluster_body_t *earlier);
// The bytes for writing (or reading): a shared block is first copied into one of the
// body's own. Never fails. Any byte may change: the body keeps no byte of its snapshot.
uint8_t *sq_cluster_body_get_data(sq_cluster_body_t *body);
// The same for a caller that changes no byte before `offset`.
uint8_t *sq_cluster_body_get_data_from(sq_cluster_body_t *body, uint64_t offset);
// The bytes for reading only; never copies. A const body's data is the same.
const uint8_t *sq_cluster_body_get_bytes(const sq_cluster_body_t *body);
const uint8_t *sq_cluster_body_get_data(const sq_cluster_body_t *body);
uint64_t sq_cluster_body_get_length(const sq_cluster_body_t *body);
// True while the block is shared with another body.
bool sq_cluster_body_is_shared(const sq_cluster_body_t *body);
// Sets the length, allocating or reallocating the block when it is too small (its
// first bytes kept); a shorter length keeps the block. Never fails.
void sq_cluster_body_resize(sq_cluster_body_t *body, uint64_t length);
// The same, but an allocation failure is the out-of-memory stack naming `reference`
// and leaves the body unchanged.
[[nodiscard]] errstack_t *sq_cluster_body_set_length(sq_cluster_body_t *body, log_t *log, const char *reference,
                                                     uint64_t length);
// `sq_cluster_body_set_length`, then copies `length` bytes in.
[[nodiscard]] errstack_t *sq_cluster_body_set(sq_cluster_body_t *body, log_t *log, const char *reference,
                                              const void *bytes, uint64_t length);
// Frees the body, and its block unless another body shares it (a large block goes to
// the reserve while it has room). NULL is ignored.
void sq_cluster_body_destroy(sq_cluster_body_t *body);
// Frees the blocks kept in reserve; returns how many there were. Any thread.
uint64_t sq_cluster_body_release_reserve();

// ClusterBodySize rounded down to a multiple of OptimumBlockTransferSize, or one
// OptimumBlockTransferSize when that gives 0.
uint64_t sq_cluster_body_capacity(const sq_settings *settings);
