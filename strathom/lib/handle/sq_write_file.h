// Writing files on another server: a BLOB of the local store, or a range of a local
// file, is sent into a file below the other server's FileWriteRoot with "WriteFile"
// over an open client connection. The "ReplicateBLOBV2" server half copies to a file
// target with these.
//
// The other server writes a new file under a hidden name and names it only when the
// transfer is complete, so a copy that fails leaves no partial file there. Progress is
// kept on the caller's observe object (may be NULL) as "Start Time", "File actual Rx
// (bytes)", "File actual Tx (bytes)" and "File pre-dedup Tx (bytes)". Termination of
// the library during a copy is code 10017. One thread at a time per client; returned
// error stacks are the caller's.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_client_t;
struct sq_file_description_t;
struct sq_session_handle;
struct tl_observe_t;

// Sends `length` bytes of the BLOB `tag` (the session's tag width) from `offset` (0:
// to the BLOB's end) of the local `session` into `target` on the server of `client`.
// With the target's socket_allowed flag the file is synchronised before the end. A
// range beyond the BLOB's end is code 15 before anything is sent.
[[nodiscard]] errstack_t *sq_write_file_from_blob(sq_session_handle *session, sq_client_t *client, log_t *log,
                                                  const void *tag, uint64_t tag_length, uint64_t offset,
                                                  uint64_t length, const sq_file_description_t *target,
                                                  tl_observe_t *observe);
// Sends the range `source` of a local file into `target` on the server of `client`.
// A file shorter than offset + length is code 15 "Attempt to replicate beyond end of
// \"%s\"."; a recorded modification time that no longer holds after the copy is code
// 14 "Error file modification time is incorrect for \"%s\".".
[[nodiscard]] errstack_t *sq_write_file_from_local_file(sq_client_t *client, log_t *log,
                                                        const sq_file_description_t *source,
                                                        const sq_file_description_t *target, tl_observe_t *observe);
