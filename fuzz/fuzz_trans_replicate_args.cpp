// libFuzzer target over the arguments the "ReplicateBLOB" and "ReplicateBLOBV2" server
// halves take from their peer, on a real connection pair over loopback. The first
// byte picks the transaction and the channel count the session agreed on; the rest
// are channel writes (channel, length, bytes, ended or not). The server halves run
// without a remote connection or session, so after parsing they answer with an error
// reply: whatever the bytes, they must reply or end the connection, never crash,
// assert, hang or allocate without bound.
#include <algorithm>
#include <cstdint>
#include <thread>

#include "base/errstack.h"
#include "fuzz_support.h"
#include "log/log.h"
#include "net/transact.h"
#include "trans/sq_trans_replicate.h"
#include "trans/sq_trans_replicate_blob_v2.h"

namespace {

log_t *server_log = nullptr;

void start() {
    fuzz_start_library();
    server_log = log_create(nullptr, "fuzz", nullptr);
    log_set_level(server_log, 0xFF, LOG_LEVEL_SILENCE);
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
    // The peer plays the client; the server half reads.
    FuzzLoopback pair;
    // The channel count a session agreed on: from 4 to 32.
    const uint32_t channels = 4 + (data[0] >> 1) % 29;
    transact_set_channel_count(pair.peer(), channels);
    transact_set_channel_count(pair.reader(), channels);
    std::thread server_thread(serve, pair.reader(), v2);
    send_request(pair.peer(), v2, data + 1, size - 1);
    // The client's end makes a server half that still waits give up.
    pair.close_peer();
    server_thread.join();
    return 0;
}
