// QNP4 source on a server: the server half of "QNP4Source", with which a client
// pulls one of this server's BLOBs. The pull request (601) on channel 6 names the
// BLOB; the server looks it up and answers 602, or refuses with a 701 carrying the
// error (a request naming no BLOB is refused without looking anything up).
//
// Sending the BLOB's menus as source is not offered by this server yet: a pull of a
// held BLOB is refused with code 7 in the 701, so that the client learns why.
//
// Runs on the thread serving the transaction. Error stacks returned are the caller's.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_session_handle;
struct transact_t;

// The server half: 0 (SQ_SERVER_RESULT_OK), or 2 (the connection ends) after logging
// the failure.
int32_t sq_trans_qnp4_source_server(sq_session_handle *session, transact_t *transaction, log_t *log);
