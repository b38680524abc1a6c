// The storage engine's helpers around error stacks: the two severities of its logs
// and reports (codes below 10000, taken as unsigned, are errors; all others, -1
// included, severe errors), writing stacks to a log or report stream with the
// matching prefix and tally, the codes that end a store operation or mean a lost
// connection, and the engine's standard stacks for an unknown BLOB, an unsupported
// operation and memory exhaustion.
//
// Any thread may call these; the log, stream and tuple follow their own rules.
// A NULL stack is an assertion of module "sq_error".
#pragma once

#include <cstdint>

struct dg_tuple_t;
struct errstack_t;
struct log_t;
struct o_stream_t;
struct sq_blob_tag_t;

// Writes the stack's one-line text to `log` at Error (code below 10000) or Severe.
// Asserts "sq_error_log_stack: NULL error stack passed.". The stack stays the caller's.
void sq_error_log_stack(log_t *log, errstack_t *stack);
// Writes "E: %s" (code below 10000) or "S: %s" with the stack in text style 1 and a
// newline, and adds one to the tuple's errors or severe counter (tuple may be NULL).
// Asserts "sq_error_write_stack: NULL error stack passed.".
void sq_error_write_stack(o_stream_t *stream, dg_tuple_t *tuple, errstack_t *stack);
// As `sq_error_write_stack`, then destroys `*stack` and sets it to NULL. Asserts
// "sq_error_write_stack_destroy: NULL error stack passed." when `*stack` is NULL.
void sq_error_write_stack_destroy(o_stream_t *stream, dg_tuple_t *tuple, errstack_t **stack);

// True for 6, 11, 16 and 10013 to 10017: a store operation is abandoned and rolled back.
bool sq_error_is_terminal(int32_t code);
// True for 10021 (connection lost).
bool sq_error_is_network(int32_t code);
// True for codes above 9999 taken as unsigned (so also for -1).
bool sq_error_is_severe(int32_t code);

// Appends "BLOB %s is not in the strathom." with the tag's hexadecimal text.
void sq_error_blob_not_found(errstack_t *stack, const sq_blob_tag_t *tag);
// New stack (the caller's), code 7: "Internal reference #%s.", `text`, "This
// operation is not supported.".
[[nodiscard]] errstack_t *sq_error_not_supported(const char *reference, const char *text);
// New stack, code 10008: "Internal reference #%s." (or "NULL"), "Requested %llu
// Allocated %llu Available %llu (bytes).", "Failure point triggered." or the memory
// bank's failure reason, "Out of memory.".
[[nodiscard]] errstack_t *sq_error_out_of_memory(const char *reference, bool failure_point, uint64_t requested);
// New stack, code 7: "Strathom feature is not supported."; the arguments are ignored.
[[nodiscard]] errstack_t *sq_error_feature_unsupported(const void *first, const void *second, const void *third);
