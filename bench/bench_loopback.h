// A loopback TCP connection pair for the benchmarks that move transactions: both
// library ends (client made by cs_connect, server by cs_accept), the check that turns
// an error stack into a skipped benchmark, and ending one transaction on both sides.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>

#include "base/errstack.h"
#include "net/clientsv.h"
#include "net/tl_socket.h"
#include "net/transact.h"
#include "platform/plat_net_addr.h"
#include "platform/plat_socket.h"

// True for NULL; otherwise skips the benchmark with the error's text and frees it.
inline bool tl_bench_check(errstack_t *error, benchmark::State &state) {
    if (error == nullptr)
        return true;
    state.SkipWithError(es_text(error, ES_STYLE_ONE_LINE));
    es_destroy(error);
    return false;
}

inline void tl_bench_discard(errstack_t *error) {
    if (error != nullptr)
        es_destroy(error);
}

struct TlBenchLoopback {
    tl_socket_t *listener = nullptr;
    cs_t *client = nullptr;
    cs_t *server = nullptr;

    bool open(benchmark::State &state) {
        if (!tl_bench_check(tl_socket_listen("127.0.0.1", 0, 4, 0, TL_SOCKET_NODELAY, &listener), state))
            return false;
        uint8_t address[PLAT_NET_ADDR_MAX];
        uint32_t length = sizeof address;
        if (plat_socket_local_address(tl_socket_get_os_handle(listener), address, &length) != 0)
            return false;
        const auto port = static_cast<uint16_t>(address[2] << 8 | address[3]);  // sin_port, network order
        return tl_bench_check(cs_connect("127.0.0.1", port, 60000, nullptr, nullptr, &client), state) &&
               tl_bench_check(cs_accept(listener, 60000, nullptr, &server), state);
    }
    TlBenchLoopback() = default;
    TlBenchLoopback(const TlBenchLoopback &) = delete;
    TlBenchLoopback &operator=(const TlBenchLoopback &) = delete;
    ~TlBenchLoopback() {
        if (client != nullptr)
            tl_bench_discard(cs_destroy(client));
        if (server != nullptr)
            tl_bench_discard(cs_destroy(server));
        if (listener != nullptr)
            tl_socket_close(listener);
    }
};

// Both sides end and finish the current transaction (the server on its own thread).
inline bool tl_bench_finish_both(transact_t *client, transact_t *server) {
    bool server_ok = true;
    std::thread peer([&] {
        server_ok = transact_end(server) == nullptr && transact_wait_end(server) == nullptr &&
                    transact_finish(server) == nullptr;
    });
    const bool client_ok = transact_end(client) == nullptr && transact_wait_end(client) == nullptr;
    peer.join();
    return client_ok && server_ok && transact_finish(client) == nullptr;
}
