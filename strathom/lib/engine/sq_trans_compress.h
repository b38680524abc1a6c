// "SelectCompression": the link compression method of a connection. The server
// offers its virtual server's Compression value ("*" for every method the link can
// use), the client picks the best method it knows and the server checks the pick.
//
// One connection, one thread; nothing is shared.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct rope_t;
struct transact_t;

// What "*" offers: the link methods this library can use.
constexpr const char *SQ_TRANS_COMPRESSION_ALL = "None,RLC,BZip2,FastGZip,GZip,LZJB";

// The first of LZJB, FastGZip, GZip, BZip2, RLC, None, Null that `list` names
// (exactly; blanks ignored); 11 when none.
uint32_t sq_trans_choose_compression(const rope_t *list);
// Client half: `offer` receives the server's list, `*method` the chosen method.
// A list without a known method sends "Bye" and fails with 10022; the server's reply
// or 10021 "Network connection lost." otherwise.
[[nodiscard]] errstack_t *sq_trans_select_compression_client(transact_t *transaction, rope_t *offer,
                                                             uint32_t *method);
// Server half with the virtual server's Compression value `offer`: SQ_SERVER_RESULT_OK
// and the method in `*method`, or SQ_SERVER_RESULT_ABORT after a Severe line when
// the client gave up or picked a method not offered. "*" admits only the methods
// of SQ_TRANS_COMPRESSION_ALL. Raises tl::TransactError when the package fails.
int32_t sq_trans_select_compression_server(transact_t *transaction, log_t *log, const char *offer,
                                           uint32_t *method);
