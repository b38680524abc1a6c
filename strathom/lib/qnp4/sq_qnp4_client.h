// QNP4 client store stream: stores one BLOB on a remote Strathom without sending the
// bytes of chunklets the server already holds. The caller's bytes are cut into
// chunklets by a BLOB parser; their hashes go to the server in menus on channel 4,
// the server asks on channel 5 for the chunklets it lacks and gets their data
// (compressed when a compression algorithm was chosen), and every menu is answered
// by one menu reply. A tag menu gives the BLOB its tag, a finish menu commits it.
//
// The exchange runs inside one "QNP4Server" transaction of the session's client
// connection; ending that transaction is the caller's business. Exactly one menu is
// outstanding at a time.
//
// One thread uses a stream at a time (the caller's; the chunk-boundary search runs on
// the BLOB parser's background thread, and the compression of requested chunklets on
// the stream's compressor workers while the caller sends them in order, once a request
// asks for enough chunklets to pay for starting them); the stream
// itself takes no lock. Error
// stacks returned are the caller's. Broken preconditions are assertions of module
// "sq_qnp4_client".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "engine/sq_statistics.h"

struct chunklet_parser_t;
struct errstack_t;
struct log_t;
struct sg_instance;
struct sq_blob_parser;
struct sq_blob_tag_t;
struct sq_client_t;
struct sq_replicate_request;
struct sq_qnp4_compressor_t;
struct sq_session_handle;
struct tl_observe_t;
struct transact_t;

constexpr uint32_t SQ_QNP4_CLIENT_MAGIC1 = 0x5C0E4A71;
constexpr uint32_t SQ_QNP4_CLIENT_MAGIC2 = 0x2B93D6E8;
constexpr uint32_t SQ_QNP4_CLIENT_DEAD1 = 0xA3F1B58E;
constexpr uint32_t SQ_QNP4_CLIENT_DEAD2 = 0xD46C2917;

// Write types.
enum : uint32_t {
    SQ_QNP4_WRITE_DATA = 0x0B932817,       // ordinary data; the parser keeps its unfinished tail
    SQ_QNP4_WRITE_PARSE_ALL = 0x0EBBA8B1,  // parse everything buffered and send it (before a stitch)
    SQ_QNP4_WRITE_TAG = 0x0DBA0B05,        // last data: parse everything and tag the BLOB
    SQ_QNP4_WRITE_FINISH = 0x093B863D,     // last data: parse everything, tag if needed and finish
};

// States.
enum : uint32_t {
    SQ_QNP4_CLIENT_NEW = 0,
    SQ_QNP4_CLIENT_ACTIVE = 1,
    SQ_QNP4_CLIENT_CANCELLED = 2,
    SQ_QNP4_CLIENT_FAILED = 3,
    SQ_QNP4_CLIENT_TAGGED = 4,
    SQ_QNP4_CLIENT_FINISHED = 5,
};

// Initial buffer capacity the store-stream handle asks for (12 MiB).
constexpr uint64_t SQ_QNP4_CLIENT_BUFFER_CAPACITY = 12582912;
// Longest version reply taken on channel 0.
constexpr uint64_t SQ_QNP4_VERSION_REPLY_MAX = 128;

struct sq_qnp4_client_t {
    uint32_t magic1;
    sq_blob_parser *parser;           // owned
    uint8_t *buffer;                  // owned: the unparsed tail of earlier writes, then new bytes
    uint64_t capacity;
    uint64_t buffered;
    uint64_t chunklets_sent;          // position of the next menu
    sq_client_t *client;              // the session's connection; not owned
    chunklet_parser_t *chunk_parser;  // owned
    sg_instance *tag_digest;          // owned; only for tag algorithms 0 and 1
    sq_blob_tag_t *tag;               // owned; NULL until known
    uint64_t blob_length;             // bytes given by writes and stitches
    int64_t tag_algorithm;            // BLOBTag: 0 all data, 1 chunklet hashes, 2 server sequence
    uint64_t tag_width;
    uint32_t state;                   // SQ_QNP4_CLIENT_*
    bool skip_compression;
    uint32_t shift;                   // low 16 bits added to every 16-bit word of the data
    log_t *log;                       // may be NULL
    uint32_t menu_size;               // chunklets per menu, from the server hello
    uint32_t pending_menus;           // menus sent and not yet answered at most, from the hello
    uint32_t compression_id;          // 0: chunklets travel uncompressed
    uint32_t header_version;          // compress header version (2 or 3)
    sq_qnp4_compressor_t *compressor;  // owned; made at the first chunklet request to compress
    bool compressor_threads_refused;  // the system refused the compressor's workers once
    uwide work_size;                  // the compressor's buffer sizes
    uwide compressed_size;
    uint32_t version;                 // agreed layout (3 to 5)
    sq_operation_statistics_t statistics;  // from the last menu reply that carried them
    // The target's version reply and hello are still to be read: the opening took them
    // as the connection's earlier store stream was told, and the first menu left with
    // the opening (held output) before they were read.
    bool hello_pending;
    bool output_held;  // the transaction's output is held for the opening
    uint32_t magic2;
};

// Asserts "NULL.", "Mag1.", "Mag2.".
void sq_qnp4_client_check(const sq_qnp4_client_t *stream);

// Reads the target's version reply on channel 0 (waiting for the channel's end):
// "QNP4Server_V<n>" (case ignored) gives n; a number that does not parse is an error
// with the parser's text and code -1; "Cancelled" is 10017 "QNP4 cancelled by target
// server"; a reply above 128 bytes is 10031 and nothing of it is interpreted; any
// other text is 10031 "Incompatible QNP4 version \"%s\".".
[[nodiscard]] errstack_t *sq_qnp4_read_version_reply(transact_t *transaction, uint16_t *version);

// Opens the exchange on the client's transaction and makes a new active stream
// (`*out`, the caller's; NULL on failure). The server store's settings are those the
// client received at "Open". `filter_type` goes to the BLOB parser (1 unfiltered);
// `skip_compression` and `skip_compaction` are the store options' flags,
// `skip_source_compression` keeps the chunklets uncompressed on the wire too;
// `shift` is the store attributes' word; `log` may be NULL. Versions outside 3 to 5
// are refused with 10031 ("QNP4 store unsupported by remote server." for 1 and 2,
// "Incompatible QNP4 version." otherwise). A failure after the name was sent cancels
// the exchange (301 without error) before returning the first error.
[[nodiscard]] errstack_t *sq_qnp4_client_open(sq_client_t *client, int filter_type, bool skip_compression,
                                              bool skip_source_compression, bool skip_compaction, uint32_t shift,
                                              log_t *log, uint64_t capacity, sq_qnp4_client_t **out);
// Appends `length` bytes and sends every menu that becomes due. Requires state
// active, or a finish write of no data on a tagged stream ("Invalid store QNP4
// state."); data when the length is not 0 ("Missing data to store."); length 0 only
// with parse-all, tag or finish ("Zero blocks are only on parse all data or tag or
// finish."). A failure makes the stream failed and, unless it is a network (10021)
// or protocol-version (10022) error or the transaction already failed, tells the
// target with a cancel request carrying the error.
[[nodiscard]] errstack_t *sq_qnp4_client_write(sq_qnp4_client_t *stream, const void *data, uint64_t length,
                                               uint32_t write_type);
// Sends what is buffered, then copies `length` bytes at `offset` of the held BLOB
// `source` into this BLOB by reference; `*stitched` and `*stitch_flag` are the
// target's answer. Requires state active. Any failure makes the stream failed.
[[nodiscard]] errstack_t *sq_qnp4_client_stitch(sq_qnp4_client_t *stream, const sq_blob_tag_t *source, bool flag,
                                                uint64_t offset, uint64_t length, uint64_t *stitched,
                                                uint8_t *stitch_flag);
// A tag write without data; requires state active ("Invalid QNP4 stream state.").
[[nodiscard]] errstack_t *sq_qnp4_client_tag(sq_qnp4_client_t *stream);
// Nothing for an ended stream; otherwise a finish write without data.
[[nodiscard]] errstack_t *sq_qnp4_client_finish(sq_qnp4_client_t *stream);
// Copies the tag's bytes (tag width) into `out`; asserts "QNP4 client stream is not
// tagged #3." without a tag.
void sq_qnp4_client_get_tag(const sq_qnp4_client_t *stream, void *out);
// Requires state active ("Stream must be active."): cancel request without an error,
// waiting for the reply; cancelled on success, failed on error.
[[nodiscard]] errstack_t *sq_qnp4_client_cancel(sq_qnp4_client_t *stream);
uint64_t sq_qnp4_client_get_length(const sq_qnp4_client_t *stream);
// The operation statistics of the last menu reply that carried them, else code 7
// "Strathom feature is not supported.".
[[nodiscard]] errstack_t *sq_qnp4_client_get_statistics(const sq_qnp4_client_t *stream,
                                                        sq_operation_statistics_t *out);
bool sq_qnp4_client_is_active(const sq_qnp4_client_t *stream);
// Cancelled, failed or finished.
bool sq_qnp4_client_has_ended(const sq_qnp4_client_t *stream);
// Frees everything; asserts "Stream must not be active.".
void sq_qnp4_client_destroy(sq_qnp4_client_t *stream);

// ---- Replication between two stores -----------------------------------------------
// Both run one QNP4 transaction on the client's connection (ending it is the
// caller's business) and leave their outcome and error in `request`. The local and
// the remote store must chunk alike, else code 7 "Strathom feature is not
// supported." with "QNP4 only supports same settings replicate.".

// Push: this side is the source of the request's BLOB of the local `session`;
// "QNP4Server" makes the client's server the target.
void sq_qnp4_client_open_for_replicate(sq_session_handle *session, sq_client_t *client,
                                       sq_replicate_request *request, bool skip_compaction, log_t *log,
                                       tl_observe_t *observe);
// Pull: "QNP4Source" makes the client's server the source of the request's BLOB
// and this side's local `session` its target.
void sq_qnp4_client_open_pull(sq_session_handle *session, sq_client_t *client, sq_replicate_request *request,
                              bool skip_compaction, log_t *log, tl_observe_t *observe);
