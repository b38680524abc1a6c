/*
 * Sorts error codes into plain and severe ones, sends error stacks to a log or stream accordingly,
 * and builds the engine's standard stacks. Both writers and the public severity test share one
 * split, so log level, line prefix and tally agree for the same code. Whether a code ends a store
 * operation is a separate question, answered from a fixed list.
 */
#include "engine/sq_error.h"

#include "base/assertion.h"
#include "base/diagnost.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "engine/sq_blob_tag.h"
#include "files/o_stream.h"
#include "log/log.h"
#include "memory/usebanks.h"

static constexpr const char *AS_MODULE = "sq_error";

namespace {

constexpr const char *kSourceFile = "sq_error.cpp";
constexpr uint32_t kFirstSevereCode = 10000;
// Must hold the longest tag text, 2 x 32 digits and a NUL, which is 65 characters.
constexpr size_t kTagTextSize = 80;

// The one severity split: the code taken as unsigned, so -1 counts as severe.
bool severe(int32_t code) { return static_cast<uint32_t>(code) >= kFirstSevereCode; }

}  // namespace

void sq_error_log_stack(log_t *log, errstack_t *stack) {
    if (stack == nullptr) {
        TL_FAIL("sq_error_log_stack: NULL error stack passed.");
        return;
    }
    log_level level = severe(es_get_code(stack)) ? LOG_LEVEL_SEVERE : LOG_LEVEL_ERROR;
    // File and line name this helper, not its caller, so the place of the failure has to be read
    // from the stack's own text.
    log_error_stack(log, level, kSourceFile, "", __LINE__, stack);
}

void sq_error_write_stack(o_stream_t *stream, dg_tuple_t *tuple, errstack_t *stack) {
    if (stack == nullptr) {
        TL_FAIL("sq_error_write_stack: NULL error stack passed.");
        return;
    }
    bool is_severe = severe(es_get_code(stack));
    o_stream_write_fmt_str_line(stream, is_severe ? "S: %s" : "E: %s", es_text(stack, ES_STYLE_LINES));
    if (tuple != nullptr) {
        if (is_severe)
            ++tuple->severe;
        else
            ++tuple->errors;
    }
}

void sq_error_write_stack_destroy(o_stream_t *stream, dg_tuple_t *tuple, errstack_t **stack) {
    if (stack == nullptr || *stack == nullptr) {
        TL_FAIL("sq_error_write_stack_destroy: NULL error stack passed.");
        return;
    }
    // The text has to be written before the stack is destroyed; clearing the caller's pointer then
    // prevents a second use.
    sq_error_write_stack(stream, tuple, *stack);
    es_destroy(*stack);
    *stack = nullptr;
}

bool sq_error_is_terminal(int32_t code) {
    // Independent of severity: running out of memory (10008) is severe but not listed, while
    // listed codes such as 6 and 11 lie below 10000.
    switch (code) {
    case SQ_ERROR_CORRUPT:
    case SQ_ERROR_FILE_IO:
    case SQ_ERROR_SHARED_MEMORY_CHANGED:
    case SQ_ERROR_DISK_LIMIT:
    case SQ_ERROR_OUT_OF_DISK:
    case SQ_ERROR_OUT_OF_DISK_FILE:
    case SQ_ERROR_FULL:
    case SQ_ERROR_CANCELLED:
        return true;
    default:
        return false;
    }
}

bool sq_error_is_network(int32_t code) { return code == SQ_ERROR_NETWORK; }

bool sq_error_is_severe(int32_t code) { return severe(code); }

void sq_error_blob_not_found(errstack_t *stack, const sq_blob_tag_t *tag) {
    char text[kTagTextSize];
    sq_blob_tag_to_hex(tag, text);
    es_push(stack, "BLOB %s is not in the strathom.", text);
}

errstack_t *sq_error_not_supported(const char *reference, const char *text) {
    errstack_t *error = es_create(SQ_ERROR_UNSUPPORTED, "Internal reference #%s.", reference);
    // Passed through "%s" so that a percent sign in the caller's text is printed and not taken as
    // a format.
    es_push(error, "%s", text);
    es_push(error, "This operation is not supported.");
    return error;
}

errstack_t *sq_error_out_of_memory(const char *reference, bool failure_point, uint64_t requested) {
    errstack_t *error =
        es_create(SQ_ERROR_OUT_OF_MEMORY, "Internal reference #%s.", reference != nullptr ? reference : "NULL");
    es_push(error, "Requested %llu Allocated %llu Available %llu (bytes).", static_cast<unsigned long long>(requested),
            static_cast<unsigned long long>(usebanks_bytes_allocated()),
            static_cast<unsigned long long>(ms_available_memory()));
    if (failure_point) {
        es_push(error, "Failure point triggered.");
    } else {
        // Asked for just when no failure point fired. The bank may have no reason to give, and
        // NULL must not reach "%s".
        const char *reason = usebanks_failure_reason_text();
        es_push(error, "%s", reason != nullptr ? reason : "The memory bank gave no failure reason.");
    }
    es_push(error, "Out of memory.");
    return error;
}

errstack_t *sq_error_feature_unsupported(const void *, const void *, const void *) {
    return es_create(SQ_ERROR_UNSUPPORTED, "Strathom feature is not supported.");
}
