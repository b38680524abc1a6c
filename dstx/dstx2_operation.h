// What the operation contexts of a session share (query, delete, flush, liberate,
// compact): taking the session into its in-operation state at create and giving it
// back at destroy, under the handle's mutex, and checking a caller's tag against the
// store's tag width.
#pragma once

#include <cstdint>

#include "dstx2_handle.h"

// 0 and the session in operation, or the started-session check's refusal. Takes the
// handle's mutex.
uint32_t dstx2_operation_enter(const char *name, dstx_session *session, char **text);
// The session back to started. Takes the handle's mutex.
void dstx2_operation_leave(dstx_session *session);
// 0, or 142949813 for a NULL tag and 174893151 "name() failed: Tag length %u does not
// match the repository's tag length %llu." for a tag of another width.
uint32_t dstx2_operation_check_tag(const char *name, const dstx_session *session, const dstx_tag *tag, char **text);
