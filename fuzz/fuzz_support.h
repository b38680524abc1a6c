// Shared by every fuzz target: the requirement check; for targets over files the
// start-up and a file writer; for targets over one half of a transaction a loopback
// peer.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/progparam.h"
#include "base/tellumarlib.h"
#include "base/tl_metrics.h"
#include "engine/sq_param.h"
#include "memory/usebanks.h"
#include "net/clientsv.h"
#include "net/tl_socket.h"
#include "net/transact.h"
#include "platform/plat_net_addr.h"
#include "platform/plat_socket.h"

// A broken expectation: says which, then aborts (libFuzzer keeps the input).
inline void fuzz_require_at(bool condition, const char *what, int line) {
    if (condition)
        return;
    std::fprintf(stderr, "Requirement failed at line %d: %s\n", line, what);
    std::abort();
}
#define require(condition) fuzz_require_at((condition), #condition, __LINE__)

// A new temporary directory "<base>/<name>_XXXXXX/" (with the separator), under
// /dev/shm when `in_memory` and it is there, else under /tmp. It is removed when the
// run ends normally (the time limit, or the runs asked for); after a crash it stays
// beside the input for the one who looks into it.
inline std::string fuzz_temp_dir(const char *name, bool in_memory = false) {
    static std::vector<std::string> made;
    std::string pattern;
    for (const char *base : {in_memory ? "/dev/shm/" : "/tmp/", "/tmp/"}) {
        pattern = std::string(base) + name + "_XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            break;
        pattern.clear();
    }
    require(!pattern.empty());
    if (made.empty())
        std::atexit([] {
            for (const std::string &dir : made) {
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
            }
        });
    made.push_back(pattern);
    return pattern + "/";
}

// Initialises the memory banks, error stacks and metrics; returns a new temporary
// directory (fuzz_temp_dir).
inline std::string fuzz_start(const char *name) {
    require(usebanks_initialise(0, UINT64_MAX));
    es_initialise();
    tl_metrics_initialise();
    return fuzz_temp_dir(name);
}

// Applies the engine's program parameters.
inline void fuzz_apply_engine_parameters() {
    progparam_t block;
    sq_param_fill(&block);
    progparam_apply(&block);
}

// For targets that need the whole base library (threads, sockets, TLS), not only what
// fuzz_start sets up: initialises it and applies the engine's program parameters.
inline void fuzz_start_library() {
    require(tellumarlib_initialise());
    fuzz_apply_engine_parameters();
}

// Replaces the file at `path` by `bytes`.
inline void fuzz_write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    require(f != nullptr);
    if (!bytes.empty())
        require(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    std::fclose(f);
}

// ---- Loopback peers -------------------------------------------------------------------
//
// A target over one half of a transaction plays the other half itself: the input's
// bytes arrive on the channels of a real transaction pair over loopback, followed by
// the peer's end, so the half under test meets them exactly as it would from a network
// peer.

// Frees an error stack the target has no use for.
inline void fuzz_drop(errstack_t *error) {
    if (error != nullptr)
        es_destroy(error);
}

// One connected transaction pair per input: `peer` writes what the other half would
// send (a server's replies, a client's requests), `reader` is handed to the half under
// test. The listener is made once, by the first pair of the process.
class FuzzLoopback {
public:
    // `name` names the target's temporary directory: the first pair starts the target
    // (fuzz_start) and applies the engine's program parameters.
    explicit FuzzLoopback(const char *name) : FuzzLoopback(listener_for(name)) {}
    // For a target that started itself (fuzz_start_library).
    FuzzLoopback() : FuzzLoopback(listener_for(nullptr)) {}
    // Starts the target as the first pair would, for inputs that reach code needing the
    // start-up (memory banks, error stacks) before or without a pair.
    static void start(const char *name) { (void)listener_for(name); }
    ~FuzzLoopback() {
        transact_destroy(reader_);
        if (peer_ != nullptr)
            transact_destroy(peer_);
        fuzz_drop(cs_destroy(reader_end_));
        if (peer_end_ != nullptr)
            fuzz_drop(cs_destroy(peer_end_));
    }
    FuzzLoopback(const FuzzLoopback &) = delete;
    FuzzLoopback &operator=(const FuzzLoopback &) = delete;

    transact_t *peer() { return peer_; }
    transact_t *reader() { return reader_; }
    cs_t *reader_connection() { return reader_end_; }

    // Writes `bytes` on the `count` channels of `channels` in turn, cut at multiples of
    // `step`: channel i takes at most step * (i + 1) of the bytes left, the last one all
    // that remain.
    void feed(const uint32_t *channels, size_t count, uint8_t step, const uint8_t *bytes, size_t size) {
        for (size_t i = 0; i < count; ++i) {
            const size_t n = i + 1 == count ? size : std::min<size_t>(size, step * (i + 1u));
            if (n != 0)
                fuzz_drop(transact_write(peer_, channels[i], bytes, n));
            bytes += n;
            size -= n;
        }
    }
    void feed(std::initializer_list<uint32_t> channels, uint8_t step, const uint8_t *bytes, size_t size) {
        feed(channels.begin(), channels.size(), step, bytes, size);
    }
    // The peer's end of transaction: after it a reader waiting for more sees the end.
    void end() { fuzz_drop(transact_end(peer_)); }
    // Closes the peer's side now: a half under test that still waits gives up.
    void close_peer() {
        if (peer_ != nullptr)
            transact_destroy(peer_);
        if (peer_end_ != nullptr)
            fuzz_drop(cs_destroy(peer_end_));
        peer_ = nullptr;
        peer_end_ = nullptr;
    }

private:
    struct Listener {
        tl_socket_t *socket = nullptr;
        uint16_t port = 0;
    };
    explicit FuzzLoopback(Listener &listener) {
        require(cs_connect("127.0.0.1", listener.port, 10000, nullptr, nullptr, &peer_end_) == nullptr);
        require(cs_accept(listener.socket, 10000, nullptr, &reader_end_) == nullptr);
        peer_ = transact_create(peer_end_);
        reader_ = transact_create(reader_end_);
    }
    // Starts the target unless `name` is null (fuzz_start, the engine's program
    // parameters) and listens on a loopback port of the system's choice; kept for the
    // life of the process.
    static Listener &listener_for(const char *name) {
        static Listener listener = [name] {
            if (name != nullptr) {
                fuzz_start(name);
                fuzz_apply_engine_parameters();
            }
            Listener made;
            require(tl_socket_listen("127.0.0.1", 0, 8, 0, TL_SOCKET_NODELAY, &made.socket) == nullptr);
            uint8_t address[PLAT_NET_ADDR_MAX];
            uint32_t length = sizeof address;
            require(plat_socket_local_address(tl_socket_get_os_handle(made.socket), address, &length) == 0);
            made.port = static_cast<uint16_t>(address[2] << 8 | address[3]);
            return made;
        }();
        return listener;
    }

    cs_t *peer_end_ = nullptr;
    cs_t *reader_end_ = nullptr;
    transact_t *peer_ = nullptr;
    transact_t *reader_ = nullptr;
};
