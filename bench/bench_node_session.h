// One connection to a node string (`dstx2_handle_create_remote_string`) with one started
// session, for the stand-alone drivers the benchmark scripts run (bench_dstx2_tree,
// bench_dstx2_stream); ended in the destructor by `bench_end_session`, which every
// benchmark of the exported interface ends its session with.
#pragma once

#include <cstdint>

#include "dstx2.h"

// Ends a started session and its connection, each when there is one; both come back NULL.
inline void bench_end_session(dstx_handle *&handle, dstx_session *&session) {
    if (session != nullptr) {
        (void)dstx2_session_finish(session, 0, nullptr);
        (void)dstx2_session_destroy(session, 0, nullptr);
        session = nullptr;
    }
    if (handle != nullptr) {
        (void)dstx2_disconnect(handle, 0, nullptr);
        (void)dstx2_handle_destroy(handle, 0, nullptr);
        handle = nullptr;
    }
}

struct BenchNodeSession {
    dstx_handle *handle = nullptr;
    dstx_session *session = nullptr;
    int32_t tag_length = 0;

    BenchNodeSession() = default;
    BenchNodeSession(const BenchNodeSession &) = delete;
    BenchNodeSession &operator=(const BenchNodeSession &) = delete;

    // 0, or the failing call's status with its text in *message (the caller frees it).
    uint32_t open(const char *node, char **message) {
        uint32_t status = dstx2_handle_create_remote_string(node, 0, 0, &handle, message);
        if (status == 0) status = dstx2_connect(handle, 0, message);
        if (status == 0) status = dstx2_open(handle, 0, message);
        if (status == 0) status = dstx2_session_create(handle, 0, &session, message);
        if (status == 0) status = dstx2_session_start(session, 0, message);
        if (status == 0) status = dstx2_session_get_tag_length(session, &tag_length, message);
        return status;
    }

    ~BenchNodeSession() { bench_end_session(handle, session); }
};
