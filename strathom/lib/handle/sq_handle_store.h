// Storing a local file, or a byte range of it, as one BLOB through a store-stream
// handle: a read-ahead thread fills the next buffer while the caller's thread stores
// the current one. The store stream consumes input in whole chunklets and may leave an
// unconsumed tail, which is carried to just before the new bytes of the next buffer
// (each buffer keeps room for the greatest tail the parser can leave).
//
// The source is a file description (path "-" is standard input); direct I/O only when
// offset and length are multiples of 512. A store failing with a terminal code is
// cancelled, so the server keeps no partial BLOB. Termination of the library during a
// copy is code 10017. Any error gets "Error storing file \"%s\".". Returned error
// stacks are the caller's.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_file_description_t;
struct sq_operation_statistics_t;
struct sq_session_handle;
struct sq_statistics_t;
struct sq_store_attributes_t;
struct sq_store_link_statistics_t;
struct sq_store_options_t;
struct tl_observe_t;

// Stores `source` on `session` with the attributes, options and the three flags of a
// store-stream open; `tag` receives the tag (the store's tag width), `*bytes_read` the
// bytes taken from the file, `link` (remote only, may be NULL) the link statistics
// and `operation` the operation statistics (left unchanged when the server sends
// none). A store buffer too small for the parser's reserve is code 9 "The store
// buffer size setting is too small." before any read. `statistics` and `observe` may
// be NULL.
[[nodiscard]] errstack_t *sq_handle_store_file(sq_session_handle *session, log_t *log, sq_statistics_t *statistics,
                                               const sq_file_description_t *source,
                                               const sq_store_attributes_t *attributes,
                                               const sq_store_options_t *options, bool skip_source_compression,
                                               bool colocated, bool qnp, tl_observe_t *observe, void *tag,
                                               uint64_t *bytes_read, sq_store_link_statistics_t *link,
                                               sq_operation_statistics_t *operation);

// The parser's greatest unconsumed tail for a largest chunklet of `maximum` bytes,
// rounded up to `block` bytes.
uint64_t sq_handle_store_reserve(uint64_t maximum, uint64_t block);
// Bytes of each of the two buffers for a StoreBufferSize of `size`: half of it for
// filter type 1, else a third, rounded down to `block`, then the usable size of a
// 4096-aligned block.
uint64_t sq_handle_store_buffer_size(uint64_t size, int32_t filter_type, uint64_t block);
