// QNP4 menu server: the receiving side of a QNP4 store on the Strathom that takes
// the BLOB. It reads the source's menus of chunklet hashes (channel 4), decides for
// every entry whether the store already holds the chunklet, asks the source on
// channel 5 for the data of those it lacks, stores every entry through a store-parsed
// handle, answers each store menu with a menu reply once its entries are stored,
// fixes the BLOB's tag at the tag menu and commits the BLOB at the finish menu. It
// also answers cancel requests (302) and stitch requests: a range of a BLOB the store
// holds copied into the BLOB by reference (stores whose BLOBTag is 0 refuse them).
//
// Received data is never trusted: every chunklet is decompressed and its hash
// checked before it is stored (10021 "Chunklet hash or CRC does not match
// contents."), and a menu whose hash width is not the store's, whose count exceeds
// the agreed menu size or whose entries exceed `MaximumChunkletLength` is refused
// (10031) before anything is matched. A chunklet listed twice while its first entry
// is pending is asked for once.
//
// One server per transaction, driven by the target loop on the thread serving the
// transaction; no lock of its own. Error stacks returned are the caller's. Misuse is
// an assertion of module "sq_qnp4_menu_server".
#pragma once

#include <cstdint>

#include "handle/sq_store_options.h"

struct errstack_t;
struct log_t;
struct sq_blob_tag_t;
struct sq_qnp4_menu_server_t;
struct sq_session_handle;
struct tl_observe_t;
struct transact_t;

constexpr uint32_t SQ_QNP4_MENU_SERVER_MAGIC1 = 0x50CDD863;
constexpr uint32_t SQ_QNP4_MENU_SERVER_MAGIC2 = 0x0EBFE171;

// Stream states (the command sequence of store menus).
enum : uint32_t {
    SQ_QNP4_STREAM_IDLE = 0,
    SQ_QNP4_STREAM_OPEN = 1,
    SQ_QNP4_STREAM_TAGGED = 2,
    SQ_QNP4_STREAM_CLOSED = 3,
};

// Menu results, carried as text on a failed menu's error.
enum : uint32_t {
    SQ_QNP4_RESULT_OK = 1,
    SQ_QNP4_RESULT_MATCH = 2,
    SQ_QNP4_RESULT_STORE_DATA = 3,
    SQ_QNP4_RESULT_STORE_HASH = 4,
    SQ_QNP4_RESULT_RETRIEVE = 5,
    SQ_QNP4_RESULT_PROTOCOL = 6,
    SQ_QNP4_RESULT_LENGTH = 7,
    SQ_QNP4_RESULT_TAG = 8,
    SQ_QNP4_RESULT_FINALISE = 9,
};

// How long the server waits for the source's cancel after a failure.
constexpr int64_t SQ_QNP4_MENU_SERVER_CANCEL_WAIT_US = 90000000;

// A new server into `*out` for a local session (the session's transaction is used
// for matching and storing). `queue_bound`: store menus accepted before the oldest
// is answered (the agreed pending menus + 1); `menu_size`: the most entries a menu
// may list; `options`: handed to the parsed store; `version`: the agreed layout. The
// tag calculator's creation error is returned and nothing is made.
[[nodiscard]] errstack_t *sq_qnp4_menu_server_create(sq_session_handle *session, log_t *log, uint32_t queue_bound,
                                                     uint32_t menu_size, const sq_store_options_t *options,
                                                     uint32_t version, sq_qnp4_menu_server_t **out);
// Observations for the server to publish on (NULL: none; the caller's, kept until
// the server is destroyed): "Skip Compression" and "Compressed Chunklets Enabled"
// from each store menu, and the store's operation statistics with each reply.
void sq_qnp4_menu_server_set_observe(sq_qnp4_menu_server_t *server, tl_observe_t *observe);
// One serving pass: reads menus, cancels and stitches while the queue has room and
// channel 4 holds data, else works on the oldest store menu. After a failure (other
// than a broken link or protocol version, or a transaction error) drains channel 4
// until the source's cancel (answered) or 90 s of silence. NULL or the pass's error.
[[nodiscard]] errstack_t *sq_qnp4_menu_server_run(sq_qnp4_menu_server_t *server, transact_t *transaction);
// True when the oldest store menu's next entry is MATCHED: work without input.
bool sq_qnp4_menu_server_head_matched(const sq_qnp4_menu_server_t *server);
// True when a pass could do nothing before more input arrives: no room for a menu
// or none waiting on channel 4, and the oldest store menu (if any) waits for data
// that channel 5 does not hold yet.
bool sq_qnp4_menu_server_needs_input(const sq_qnp4_menu_server_t *server, transact_t *transaction);
// BLOBs committed and cancels answered so far.
uint64_t sq_qnp4_menu_server_blobs_finished(const sq_qnp4_menu_server_t *server);
uint64_t sq_qnp4_menu_server_cancels(const sq_qnp4_menu_server_t *server);
// Input bytes of every chunklet stored.
uint64_t sq_qnp4_menu_server_pre_dedup(const sq_qnp4_menu_server_t *server);
// The BLOB's tag (empty until fixed) into `tag` (initialised by the caller).
void sq_qnp4_menu_server_get_tag(const sq_qnp4_menu_server_t *server, sq_blob_tag_t *tag);
// Drops every queued menu and abandons a store that has neither ended nor failed,
// then closes it; frees the server.
void sq_qnp4_menu_server_destroy(sq_qnp4_menu_server_t *server);
// Asserts "Corrupted Menu Server object".
void sq_qnp4_menu_server_check(const sq_qnp4_menu_server_t *server);
