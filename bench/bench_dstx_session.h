// The set-up the benchmarks of the exported interface share: a storage server child
// serving a new store, and one started session on it over loopback. Both end in their
// destructors (declare the server before the session, so the session ends first);
// a program that finalises the library closes the session before it does.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "../tests/support/storage_server_child.h"
#include "bench_node_session.h"
#include "bench_support.h"
#include "dstx2.h"

// True for status 0; otherwise skips the benchmark with the call's text and frees it.
inline bool tl_bench_dstx_ok(uint32_t status, char *text, benchmark::State &state) {
    if (status == 0) return true;
    state.SkipWithError(text != nullptr ? text : dstx2_strerror(status));
    if (text != nullptr) dstx2_free_error_string(text);
    return false;
}

struct TlBenchDstxServer {
    tl_test::StorageServerChildren children;
    std::string base;
    std::string config;
    tl_test::StorageServerChildren::Instance instance;

    // Starts a server on a new store in the run's directory `name`; false, with the
    // benchmark skipped, when there is no program or it never listened.
    bool start(const char *name, benchmark::State &state) {
        if (!children.available()) {
            state.SkipWithError("storage_server is not built");
            return false;
        }
        base = tl_bench_temp_path(name);
        config = tl_test::write_storage_server_config(base, "None");
        instance = children.start(config, true);
        if (instance.port == 0) {
            state.SkipWithError("the storage server did not start");
            return false;
        }
        return true;
    }

    ~TlBenchDstxServer() {
        if (instance.pid > 0) {
            children.run({"-c", config, "--stop", "--hard"});
            children.wait_exit(instance);
        }
        if (!base.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(base, ignored);
        }
    }
};

struct TlBenchDstxSession {
    dstx_handle *handle = nullptr;
    dstx_session *session = nullptr;

    // Connects to `port` without security, opens with `open_flags` and starts a session.
    bool open(uint16_t port, uint64_t open_flags, benchmark::State &state) {
        char *text = nullptr;
        return tl_bench_dstx_ok(dstx2_handle_create_remote("127.0.0.1", port, 0, DSTX2_SECURITY_NONE, "a", nullptr, 0,
                                                           &handle, &text),
                                text, state) &&
               tl_bench_dstx_ok(dstx2_connect(handle, 0, &text), text, state) &&
               tl_bench_dstx_ok(dstx2_open(handle, open_flags, &text), text, state) &&
               tl_bench_dstx_ok(dstx2_session_create(handle, 0, &session, &text), text, state) &&
               tl_bench_dstx_ok(dstx2_session_start(session, 0, &text), text, state);
    }

    // Ends the session and the connection (again: nothing); before dstx2_finalize.
    void close() { bench_end_session(handle, session); }

    ~TlBenchDstxSession() { close(); }
};
