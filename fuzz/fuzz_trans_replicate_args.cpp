// libFuzzer target over the arguments the "ReplicateBLOB" and "ReplicateBLOBV2" server
// halves take from their peer, on a real connection pair over loopback. The first
// byte picks the transaction and the channel count the session agreed on; the rest
// are channel writes (channel, length, bytes, ended or not). The server halves run without a remote connection or session, so
// after parsing they answer with an error reply: whatever the bytes, they must reply
// or end the connection, never crash, assert, hang or allocate without bound.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "base/errstack.h"
#include "base/progparam.h"
#include "base/tellumarlib.h"
#include "engine/sq_param.h"
#include "fuzz_support.h"
#include "log/log.h"
#include "net/clientsv.h"
#include "net/tl_socket.h"
#include "net/transact.h"
#include "platform/plat_net_addr.h"
#include "platform/plat_socket.h"
#include "trans/sq_trans_replicate.h"
#include "trans/sq_trans_replicate_blob_v2.h"

namespace {

tl_socket_t *listener = nullptr;
uint16_t port = 0;
log_t *server_log = nullptr;

void drop(errstack_t *error) {
    if (error != nullptr)
        es_destroy(error);
}

void start() {
    require(tellumarlib_initialise());
    progparam_t block;
    sq_param_fill(&block);
    progparam_apply(&block);
    server_log = log_create(nullptr, "fuzz", nullptr);
    log_set_level(server_log, 0xFF, LOG_LEVEL_SILENCE);
    require(tl_socket_listen("127.0.0.1", 0, 8, 0, TL_SOCKET_NODELAY, &listener) == nullptr);
    uint8_t address[PLAT_NET_ADDR_MAX];
    uint32_t length = sizeof address;
    require(plat_socket_local_address(tl_socket_get_os_handle(listener), address, &length) == 0);
    port = static_cast<uint16_t>(address[2] << 8 | address[3]);  // sin_port, network order
}

void serve(transact_t *transaction, bool v2) {
    try {
        if (v2)
            (void)sq_trans_replicate_blob_v2_server(transaction, server_log, nullptr, nullptr, nullptr);
        else
            (void)sq_trans_replicate_blob_server(transaction, server_log, nullptr, nullptr);
    } catch (const tl::TransactError &) {
        // The connection failed: the server half has cleaned up and ends it.
    }
}

void send_request(transact_t *transaction, bool v2, const uint8_t *data, size_t size) {
    try {
        tr_write_string_end(transaction, 0, v2 ? "ReplicateBLOBV2" : "ReplicateBLOB");
        bool ended_before[33] = {};
        for (size_t at = 0; at + 3 <= size;) {
            const uint32_t channel = 1 + data[at] % (transact_get_channel_count(transaction) - 1);
            const bool ended = (data[at + 1] & 1) != 0;
            const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
            at += 3;
            if (ended_before[channel]) {  // nothing follows a channel's end
                at += length;
                continue;
            }
            ended_before[channel] = ended;
            if (ended)
                tr_write_end(transaction, channel, data + at, length);
            else
                tr_write(transaction, channel, data + at, length);
            at += length;
        }
        tr_end(transaction);
        tr_wait_end(transaction);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        // The server ended the connection after its reply: allowed.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = (start(), true);
    (void)started;
    if (size < 1)
        return 0;
    const bool v2 = (data[0] & 1) != 0;
    cs_t *client = nullptr;
    cs_t *server = nullptr;
    require(cs_connect("127.0.0.1", port, 10000, nullptr, nullptr, &client) == nullptr);
    require(cs_accept(listener, 10000, nullptr, &server) == nullptr);
    transact_t *client_transaction = transact_create(client);
    transact_t *server_transaction = transact_create(server);
    // The channel count a session agreed on: from 4 to 32.
    const uint32_t channels = 4 + (data[0] >> 1) % 29;
    transact_set_channel_count(client_transaction, channels);
    transact_set_channel_count(server_transaction, channels);
    std::thread server_thread(serve, server_transaction, v2);
    send_request(client_transaction, v2, data + 1, size - 1);
    // The client's end makes a server half that still waits give up.
    transact_destroy(client_transaction);
    drop(cs_destroy(client));
    server_thread.join();
    transact_destroy(server_transaction);
    drop(cs_destroy(server));
    return 0;
}
