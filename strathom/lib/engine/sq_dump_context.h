// Dump context: the destination of a human-readable diagnostic dump, either a local
// output stream or a remote client reached through a transaction, with warning
// counting and cancellation.
//
// A context belongs to the one thread producing the dump. It borrows the stream,
// the diagnostics tuple, the log and the transaction, which must outlive it. Misuse
// is an assertion of module "sq_dump_context".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct dg_tuple_t;
struct errstack_t;
struct log_t;
struct o_stream_t;
struct tl_observe_t;
struct transact_t;

constexpr uint32_t SQ_DUMP_CONTEXT_MAGIC1 = 0xEBC33660;
constexpr uint32_t SQ_DUMP_CONTEXT_MAGIC2 = 0xD6B26138;
constexpr uint32_t SQ_DUMP_CONTEXT_DEAD1 = 0x143CC99F;
constexpr uint32_t SQ_DUMP_CONTEXT_DEAD2 = 0x294D9EC7;

// "dump context" in the object-type registry.
struct sq_dump_context {
    uint32_t magic1;
    bool local;
    o_stream_t *stream;
    dg_tuple_t *diagnostics;   // warnings written here are counted
    log_t *log;                // must be present
    transact_t *transaction;   // present exactly when not local
    bool cancelled;            // the remote client asked to stop
    uint32_t magic2;
};

// New contexts, the caller's (`sq_dump_context_destroy`).
sq_dump_context *sq_dump_context_create_local(o_stream_t *stream, dg_tuple_t *diagnostics, log_t *log);
sq_dump_context *sq_dump_context_create_remote(o_stream_t *stream, dg_tuple_t *diagnostics, log_t *log,
                                               transact_t *transaction);
void sq_dump_context_destroy(sq_dump_context *context);
// Asserts "Dump context is NULL.", "Dump context local/p_tr conflict.", "Dump context
// does not have log object.", "Dump context MAG1.", "Dump context MAG2." in this order.
void sq_dump_context_check(const sq_dump_context *context);

o_stream_t *sq_dump_context_get_stream(const sq_dump_context *context);
log_t *sq_dump_context_get_log(const sq_dump_context *context);
// The transaction's observe object; NULL for a local context.
tl_observe_t *sq_dump_context_get_observe(const sq_dump_context *context);

// NULL, or code 10017: a termination request, or "Dump cancelled by remote client."
// (once the client asked, on every later call without polling again).
[[nodiscard]] errstack_t *sq_dump_context_check_cancel(sq_dump_context *context);
// Writes "W: ", the text and "\n" and counts one warning.
void sq_dump_context_warning(sq_dump_context *context, const char *text);
void sq_dump_context_warning_printf(sq_dump_context *context, const char *format, ...) TL_PRINTF(2, 3);
