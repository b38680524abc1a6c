// "StoreParsedTag": stores an existing BLOB once more by its tag alone. The client
// writes the tag, the increment count (BE32) and whether a BLOB marked corrupt is
// accepted; the server raises the BLOB's reference count on the connection's session
// and answers with the error reply on channels 0 and 1 and, on success, the
// operation statistics (three BE64) on channel 2.
//
// The client half runs on the caller's thread, the server half on the connection's
// server thread; a transaction is used by one thread at a time. Returned error stacks
// are the caller's. The server half raises tl::TransactError when the package fails.
#pragma once

#include <cstdint>
#include <string>

struct errstack_t;
struct log_t;
struct sq_client_t;
struct sq_operation_statistics_t;
struct sq_session_handle;
struct transact_t;

// Adds `count` references to the BLOB `tag` (`tag_length` bytes). `statistics` is
// cleared first and marked valid only when the server has the store-statistics
// feature and sent the whole record. A lost connection is 10021; a server that ended
// without a reply is 10021 "Malformed error code returned by server.".
[[nodiscard]] errstack_t *sq_trans_store_parsed_tag_client(sq_client_t *client, const void *tag,
                                                           uint64_t tag_length, uint32_t count, bool accept_corrupt,
                                                           sq_operation_statistics_t *statistics);

// A request as received: the count (BE32), the tag and the accept-corrupt word.
struct sq_store_parsed_tag_request_t {
    uint32_t count;
    bool accept_corrupt;
};
// Checks the channel contents against the store's tag width. NULL when they are well
// formed; else the text to log: "Error retrieving increment count." when the count is
// not exactly 4 bytes, "The server received a malformed tag." when the tag is not
// exactly `tag_width` bytes. Only the exact word "Yes" accepts a corrupt BLOB.
const char *sq_trans_store_parsed_tag_parse(const std::string &tag, const std::string &count,
                                            const std::string &accept_corrupt, uint64_t tag_width,
                                            sq_store_parsed_tag_request_t *out);

// Server half on the connection's session: SQ_SERVER_RESULT_OK after the error reply
// (the store's refusals travel in it); SQ_SERVER_RESULT_ABORT without any reply when
// the count is not 4 bytes or the tag is not the session's tag width, so that no
// peer byte is copied into a tag buffer of another size.
int32_t sq_trans_store_parsed_tag_server(transact_t *transaction, log_t *log, sq_session_handle *session);
