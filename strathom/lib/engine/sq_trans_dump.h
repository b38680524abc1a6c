// The remote dump's cancel poll: a client that receives a dump may write "Cancel" on
// channel 2 to stop it. (Only the poll lives here so far; the dump transaction's
// halves join it later.)
//
// Called by the one thread that produces the dump on the transaction.
#pragma once

struct transact_t;

// Channel on which a dump's client writes its cancel request.
constexpr unsigned SQ_TRANS_DUMP_CANCEL_CHANNEL = 2;

// Receives the parcels already waiting (a bounded number per call), then reads what
// waits on channel 2 (at most 255 bytes). True when that text is exactly "Cancel" or
// when the transaction has failed; false otherwise (nothing waiting included).
bool sq_trans_dump_poll_cancel(transact_t *transaction);
