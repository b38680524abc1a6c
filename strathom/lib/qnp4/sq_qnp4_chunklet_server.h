// QNP4 chunklet server: the source side of channel 5 while a stored BLOB is sent to
// a QNP4 target. The target asks for the chunklets of a menu it lacks (chunklet
// requests, codes 201/203); the server cuts each request into retrieve jobs, reads
// the chunklets' stored bytes asynchronously through the BLOB's parsed retrieval
// into one bounded data buffer, and answers every requested entry, in order, with a
// chunklet reply (202/204) carrying its data.
//
// A request may only name chunklets the source offered in a menu: every entry is
// resolved through the caller's resolver, which replaces the peer's record with the
// source's own description (cluster, lengths, flags). An entry it does not know is a
// protocol error (10031), so a target cannot make the source read chunklets of other
// BLOBs out of its clusters.
//
// Jobs move queued -> started -> replied -> removed, strictly oldest first. The data
// buffer holds max(buffer size, 4 x MaximumChunkletLength) bytes; a job takes at most
// a quarter of it, and at most 100 jobs are read from requests before the server
// stops reading channel 5 until jobs complete.
//
// One thread (the one replicating) uses a server; retrieves run in the store's
// retrieve queue workers and are waited for in job order. Error stacks returned are
// the caller's. Broken preconditions are assertions of module
// "sq_qnp4_chunklet_server".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_parsed_chunklet;
struct sq_retrieve_parsed_t;
struct sq_session_handle;
struct transact_t;

struct sq_qnp4_chunklet_server_t;

// Replaces `*entry` (hash, length and filter word as the peer sent them) with the
// source's description of that chunklet; NULL, or the error refusing it.
using sq_qnp4_chunklet_resolve_fn = errstack_t *(*)(void *context, sq_parsed_chunklet *entry);

// Most jobs held before channel 5 is no longer read.
constexpr uint64_t SQ_QNP4_CHUNKLET_SERVER_JOBS_MAX = 100;

// A new server on `channel` of `transaction` for the BLOB open in `retrieval` (both
// borrowed; they outlive the server). `session` (local) gives MaximumChunkletLength
// and the statistics the replies count into. `compression_value` is handed to the
// retrieves of requests that allow compressed chunklets (all ones elsewhere).
sq_qnp4_chunklet_server_t *sq_qnp4_chunklet_server_create(sq_session_handle *session, transact_t *transaction,
                                                          uint32_t channel, log_t *log, uint32_t version,
                                                          uint64_t compression_value,
                                                          sq_retrieve_parsed_t *retrieval, uint64_t buffer_size,
                                                          sq_qnp4_chunklet_resolve_fn resolve, void *context);
// Marks it stopping, waits for every started retrieve and frees everything.
void sq_qnp4_chunklet_server_destroy(sq_qnp4_chunklet_server_t *server);

// Reads the requests waiting on the channel into jobs and starts the retrieves that
// fit the buffer. On a failure the started jobs are answered, the next job gets a
// reply carrying the error, the rest are dropped and the server stops.
[[nodiscard]] errstack_t *sq_qnp4_chunklet_server_service(sq_qnp4_chunklet_server_t *server);
// Waits for the oldest started job and sends its replies; on failure answers it
// with the error and stops.
[[nodiscard]] errstack_t *sq_qnp4_chunklet_server_finish_job(sq_qnp4_chunklet_server_t *server);

uint64_t sq_qnp4_chunklet_server_job_count(const sq_qnp4_chunklet_server_t *server);
uint64_t sq_qnp4_chunklet_server_issued_count(const sq_qnp4_chunklet_server_t *server);
uint64_t sq_qnp4_chunklet_server_unissued_count(const sq_qnp4_chunklet_server_t *server);
// The target has ended channel 5.
bool sq_qnp4_chunklet_server_channel_ended(const sq_qnp4_chunklet_server_t *server);
// Keeps a copy of the first error recorded (a failed menu build, a termination):
// once set, no new retrieve starts.
void sq_qnp4_chunklet_server_set_error(sq_qnp4_chunklet_server_t *server, const errstack_t *error);
