// Connections through the TCP master server on loopback: each iteration connects a
// client, reads the one-byte greeting that the connection function writes on its
// "server_thread", and closes; the server's cleaner frees the connection.
//   server      the whole frame: accept loop, IP patterns, client limit, client thread;
//   baseline    a bare accept loop on a plain thread writing the same byte.
// Items per second are connections per second; the time per iteration is the
// connect-to-first-byte latency.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "base/diagnost.h"
#include "base/errstack.h"
#include "bench_support.h"
#include "files/o_stream.h"
#include "log/log.h"
#include "net/clientsv.h"
#include "net/server.h"
#include "net/tl_socket.h"
#include "platform/plat_net_addr.h"
#include "platform/plat_socket.h"
#include "text/rope.h"
#include "threads/tl_thread.h"

namespace {

// The error-stack pool and the thread package, once, after the memory banks exist.
void start_up() {
    [[maybe_unused]] static const bool started = (es_initialise(), tl_thread_initialise(), true);
}

void greet(server_t *, cs_t *connection, log_t *, server_thread_arg_t *) {
    (void)cs_write(connection, "!", 1);
    char byte = 0;
    (void)cs_read(connection, &byte, 1);  // until the client closes
}

// One client round: connect, read the greeting, close. False on failure.
bool round_trip(uint16_t port) {
    tl_socket_t *socket = nullptr;
    if (errstack_t *error = tl_socket_connect("127.0.0.1", port, 5000, TL_SOCKET_NODELAY, nullptr, &socket)) {
        es_destroy(error);
        return false;
    }
    char byte = 0;
    int64_t count = tl_socket_recv(socket, &byte, 1);
    tl_socket_close(socket);
    return count == 1;
}

void BM_server_connect(benchmark::State &state) {
    start_up();
    log_t *log = log_create(nullptr, nullptr, nullptr);
    o_stream_t *initerr = o_stream_create();
    dg_tuple_t *diag = dg_create();
    server_t *server = server_create();
    server->log = log;
    server->initerr = initerr;
    server->diag = diag;
    rope_set_string(server->listen_ip, "127.0.0.1");
    rope_set_string(server->server_ip, "*");
    rope_set_string(server->client_ip, "*");
    server->max_clients = 64;
    server->accept_timeout_ms = 10000;
    server->connection_fn = greet;
    errstack_t *result = nullptr;
    std::thread runner([&] { result = server_start(server); });
    while (server_get_bound_port(server) == 0)
        std::this_thread::yield();
    uint16_t port = server_get_bound_port(server);
    for (auto _ : state)
        if (!round_trip(port)) {
            state.SkipWithError("connection failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
    server_stop(server);
    runner.join();
    if (result != nullptr)
        es_destroy(result);
    server_destroy(server);
    dg_destroy(diag);
    o_stream_destroy(initerr);
    log_destroy(log);
}
BENCHMARK(BM_server_connect)->UseRealTime();

void BM_bare_accept_baseline(benchmark::State &state) {
    start_up();
    tl_socket_t *listener = nullptr;
    if (errstack_t *error = tl_socket_listen("127.0.0.1", 0, 64, 0, TL_SOCKET_NODELAY, &listener)) {
        state.SkipWithError(es_text(error, ES_STYLE_ONE_LINE));
        es_destroy(error);
        return;
    }
    uint8_t address[PLAT_NET_ADDR_MAX];
    uint32_t length = sizeof address;
    (void)plat_socket_local_address(tl_socket_get_os_handle(listener), address, &length);
    uint16_t port = static_cast<uint16_t>(address[2] << 8 | address[3]);
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            tl_socket_t *client = nullptr;
            if (errstack_t *error = tl_socket_accept(listener, 0, 0, &client)) {
                es_destroy(error);
                continue;
            }
            (void)tl_socket_send(client, "!", 1);
            char byte = 0;
            (void)tl_socket_recv(client, &byte, 1);
            tl_socket_close(client);
        }
    });
    for (auto _ : state)
        if (!round_trip(port)) {
            state.SkipWithError("connection failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
    stop = true;
    tl_socket_t *poke = nullptr;  // wakes the acceptor should it wait in accept
    if (errstack_t *error = tl_socket_connect("127.0.0.1", port, 5000, 0, nullptr, &poke))
        es_destroy(error);
    else
        tl_socket_close(poke);
    acceptor.join();
    tl_socket_close(listener);
}
BENCHMARK(BM_bare_accept_baseline)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
