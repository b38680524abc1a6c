// Status codes of the interface: their texts, the mapping from internal error codes,
// the flag-word check, and the message texts handed to callers (heap copies freed by
// dstx2_free_error_string). Needs no initialisation and takes no lock.
#pragma once

#include <cstdint>

#include "base/errstack.h"
#include "dstx2.h"

// The status of an internal error code; 228439625 for codes outside the table
// (negative ones included). Code 13 maps to 0.
uint32_t dstx2_api_map_error_code(int32_t code);
// Formats (cut to 16383 characters) into a heap copy stored through `text`; a NULL
// `text` stores nothing.
void dstx2_api_report_error(char **text, const char *format, ...) TL_PRINTF(2, 3);
// A heap copy of `string` through `text`, if given.
void dstx2_api_copy_error_string(char **text, const char *string);
// With a stack: the mapped status and, if asked for, "name() failed: <stack text,
// newest first>"; frees the stack. A NULL stack leaves `*status` and clears `*text`.
void dstx2_api_error_from_stack(errstack_t *stack, const char *name, uint32_t *status, char **text);
// The pair rules of the flag bits, then bits outside `mask`; 142949813 with the text.
uint32_t dstx2_api_check_flags(const char *name, uint64_t flags, uint64_t mask, char **text);
