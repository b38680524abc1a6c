/*
 * Builds, validates and frees the object that carries a dump's stream, counters, log and optional
 * transaction. Both creators go through make, which stamps a magic value near each end of the
 * object; the other functions run sq_dump_context_check before they use a field. Cancellation
 * joins the termination check with a poll of the transaction, and its result is remembered in the
 * context.
 */
#include "engine/sq_dump_context.h"

#include <cstdarg>
#include <string>

#include "base/assertion.h"
#include "base/diagnost.h"
#include "base/errstack.h"
#include "engine/sq_misc.h"
#include "engine/sq_trans_dump.h"
#include "files/o_stream.h"
#include "memory/mem_thin.h"
#include "net/transact.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_dump_context";

namespace {

sq_dump_context *make(o_stream_t *stream, dg_tuple_t *diagnostics, log_t *log, transact_t *transaction) {
    // Checked before anything is allocated, so a refused context leaves nothing behind.
    TL_ASSERT(log != nullptr, "Dump context does not have log object.");
    // No constructor runs on this raw memory, so each field is assigned by hand; a field added to
    // the struct needs its own line here.
    auto *context = static_cast<sq_dump_context *>(mem_alloc(sizeof(sq_dump_context)));
    context->magic1 = SQ_DUMP_CONTEXT_MAGIC1;
    context->local = transaction == nullptr;
    context->stream = stream;
    context->diagnostics = diagnostics;
    context->log = log;
    context->transaction = transaction;
    context->cancelled = false;
    context->magic2 = SQ_DUMP_CONTEXT_MAGIC2;
    sq_dump_context_check(context);
    return context;
}

}  // namespace

sq_dump_context *sq_dump_context_create_local(o_stream_t *stream, dg_tuple_t *diagnostics, log_t *log) {
    return make(stream, diagnostics, log, nullptr);
}

sq_dump_context *sq_dump_context_create_remote(o_stream_t *stream, dg_tuple_t *diagnostics, log_t *log,
                                               transact_t *transaction) {
    TL_ASSERT(transaction != nullptr, "Dump context local/p_tr conflict.");
    return make(stream, diagnostics, log, transaction);
}

void sq_dump_context_destroy(sq_dump_context *context) {
    sq_dump_context_check(context);
    if (context == nullptr)
        return;
    // The dead values are the bitwise complements of the live ones (0xEBC33660 becomes
    // 0x143CC99F), so a check that still reads these bytes fails on MAG1.
    context->magic1 = SQ_DUMP_CONTEXT_DEAD1;
    context->magic2 = SQ_DUMP_CONTEXT_DEAD2;
    mem_free(context);
}

void sq_dump_context_check(const sq_dump_context *context) {
    TL_ASSERT(context != nullptr, "Dump context is NULL.");
    if (context == nullptr)
        return;
    // Holds for local with no transaction (true != false) and for remote with one (false != true);
    // the other two pairings assert.
    TL_ASSERT(context->local != (context->transaction != nullptr), "Dump context local/p_tr conflict.");
    TL_ASSERT(context->log != nullptr, "Dump context does not have log object.");
    TL_ASSERT(context->magic1 == SQ_DUMP_CONTEXT_MAGIC1, "Dump context MAG1.");
    TL_ASSERT(context->magic2 == SQ_DUMP_CONTEXT_MAGIC2, "Dump context MAG2.");
}

o_stream_t *sq_dump_context_get_stream(const sq_dump_context *context) {
    sq_dump_context_check(context);
    return context->stream;
}

log_t *sq_dump_context_get_log(const sq_dump_context *context) {
    sq_dump_context_check(context);
    return context->log;
}

tl_observe_t *sq_dump_context_get_observe(const sq_dump_context *context) {
    sq_dump_context_check(context);
    return context->local ? nullptr : transact_get_observe(context->transaction);
}

errstack_t *sq_dump_context_check_cancel(sq_dump_context *context) {
    sq_dump_context_check(context);
    // Termination comes first and applies to local contexts too, so it wins over a remote cancel.
    errstack_t *error = sq_misc_termination_check();
    if (error != nullptr)
        return error;
    if (context->local)
        return nullptr;
    // Once true, the flag is never reset, so the transaction is not polled again.
    if (!context->cancelled)
        context->cancelled = sq_trans_dump_poll_cancel(context->transaction);
    return context->cancelled ? es_create(SQ_ERROR_CANCELLED, "Dump cancelled by remote client.") : nullptr;
}

void sq_dump_context_warning(sq_dump_context *context, const char *text) {
    sq_dump_context_check(context);
    // The text is an argument, not the format, so percent signs in it are written as they stand.
    o_stream_printf(context->stream, "W: %s\n", text);
    if (context->diagnostics != nullptr)
        ++context->diagnostics->warnings;
}

void sq_dump_context_warning_printf(sq_dump_context *context, const char *format, ...) {
    va_list args;
    va_start(args, format);
    rope_t *text = nullptr;
    rope_vprintf_at(&text, 0, format, args);
    va_end(args);
    sq_dump_context_warning(context, rope_get_string(text));
    rope_destroy(text);
}
