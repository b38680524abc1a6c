// Adding references to a stored BLOB through a session: the engine's parsed store for
// a local session, the "StoreParsedTag" transaction for a remote one. Runs on the
// caller's thread; the returned error stack is the caller's.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_operation_statistics_t;
struct sq_session_handle;

// Adds `count` references to the BLOB `tag` (`tag_length` bytes). `accept_corrupt`
// allows a BLOB flagged "Possibly Corrupt"; `verbose` and `force_header` go to the
// BLOB header update; `statistics` (may be NULL) gains the input bytes. Another
// session type asserts "Invalid handle type." (module "sq_handle_reference_count").
[[nodiscard]] errstack_t *sq_handle_increment_reference_count(sq_session_handle *session, log_t *log,
                                                              const void *tag, uint64_t tag_length, uint32_t count,
                                                              bool accept_corrupt, bool verbose, bool force_header,
                                                              sq_operation_statistics_t *statistics);
