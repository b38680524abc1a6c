// Retrieving a BLOB, or a byte range of it, into a file: the caller's thread reads
// through a retrieve-stream handle while a write-behind thread writes the previous
// buffer and, for whole BLOBs of a store whose tags are the data's hash, a hash
// thread digests it; the final digest is checked against the tag. Two buffers from
// the huge-page pool alternate so that none is read into while a thread still uses it.
//
// The destination is a file description (path "-" is standard output): direct I/O
// only when the bytes written and the file offset are multiples of 512; with the
// truncate flag a file longer than offset + length is cut there (never a shorter one,
// never standard output). Termination of the library during a copy is code 10017. Any
// error gets "Error retrieving BLOB to file \"%s\".". Returned error stacks are the
// caller's.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_file_description_t;
struct sq_session_handle;
struct sq_statistics_t;
struct tl_observe_t;

// The two copy buffers of a caller that retrieves file after file (a retrieve
// context): kept between its retrieves, so that a large BLOB does not map and fault
// in fresh buffers each time; freed with sq_handle_retrieve_buffers_release, and
// whenever a retrieve needs another size. Zero-initialised; one retrieve at a time.
struct sq_handle_retrieve_buffers {
    void *buffers[2];
    uint64_t size;  // of each
};
void sq_handle_retrieve_buffers_release(sq_handle_retrieve_buffers *kept);

// The whole BLOB `tag` (`tag_length` bytes) into `destination`. With `verify` and a
// store whose BLOBTag is 0 the data's digest must equal the tag (code 6 "Final hash
// check failed." otherwise; the file keeps what was written). `statistics` and
// `observe` may be NULL; the observe object carries "Destination" meanwhile.
[[nodiscard]] errstack_t *sq_handle_retrieve_file(sq_session_handle *session, log_t *log,
                                                  sq_statistics_t *statistics, const void *tag, uint64_t tag_length,
                                                  const sq_file_description_t *destination, bool verify,
                                                  tl_observe_t *observe, sq_handle_retrieve_buffers *kept = nullptr);
// `length` bytes from BLOB offset `offset`, cut at the BLOB's end (an offset at or
// past the end writes nothing); no hash is checked.
[[nodiscard]] errstack_t *sq_handle_retrieve_file_range(sq_session_handle *session, log_t *log,
                                                        sq_statistics_t *statistics, const void *tag,
                                                        uint64_t tag_length,
                                                        const sq_file_description_t *destination, uint64_t offset,
                                                        uint64_t length, tl_observe_t *observe,
                                                        sq_handle_retrieve_buffers *kept = nullptr);
