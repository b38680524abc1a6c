// libFuzzer target over the client halves that read a server's maintenance replies:
// the liberate status record, the liberate start and command exchanges, and the
// compact transaction's status bytes, statistics and final error reply. The first
// input byte picks the reader, the second where the rest is split between the reply's
// channels; the bytes arrive as a peer would send them (over a loopback transaction
// pair, then the peer's end). Whatever the bytes, a reader must answer or report the
// connection closed, never assert, crash, hang or allocate for a length it was told.
#include <algorithm>
#include <cstdint>

#include "base/errstack.h"
#include "base/progparam.h"
#include "engine/sq_client.h"
#include "engine/sq_param.h"
#include "fuzz_support.h"
#include "maintenance/sq_compact.h"
#include "net/clientsv.h"
#include "net/tl_socket.h"
#include "net/transact.h"
#include "platform/plat_net_addr.h"
#include "platform/plat_socket.h"
#include "settings/sq_settings.h"
#include "trans/sq_trans_compact.h"
#include "trans/sq_trans_liberate.h"

namespace {

tl_socket_t *listener = nullptr;
uint16_t port = 0;

void drop(errstack_t *error) {
    if (error != nullptr)
        es_destroy(error);
}

void start() {
    fuzz_start("fuzz_maintenance_replies");
    progparam_t block;
    sq_param_fill(&block);
    progparam_apply(&block);
    require(tl_socket_listen("127.0.0.1", 0, 8, 0, TL_SOCKET_NODELAY, &listener) == nullptr);
    uint8_t address[PLAT_NET_ADDR_MAX];
    uint32_t length = sizeof address;
    require(plat_socket_local_address(tl_socket_get_os_handle(listener), address, &length) == 0);
    port = static_cast<uint16_t>(address[2] << 8 | address[3]);
}

enum Reader : uint8_t {
    STATUS_RECORD,
    LIBERATE_START,
    LIBERATE_STATUS,
    LIBERATE_CANCEL,
    LIBERATE_WAIT,
    COMPACT_STATUS,
    COMPACT_STATISTICS,
    READERS,
};

// The reply's channels for each reader, filled in turn from the split input.
struct Layout {
    uint32_t channels[4];
    int count;
};

Layout layout(Reader reader) {
    switch (reader) {
    case STATUS_RECORD:
        return {{2}, 1};
    case LIBERATE_START:
    case LIBERATE_CANCEL:
        return {{1}, 1};
    case LIBERATE_STATUS:
    case LIBERATE_WAIT:
        return {{1, 2}, 2};
    case COMPACT_STATUS:
        return {{0, 1, 2}, 3};
    default:
        return {{3, 4, 5, 1}, 4};
    }
}

void run(Reader reader, sq_client_t *client) {
    transact_t *t = sq_client_get_transaction(client);
    sq_liberate_status_t status{};
    switch (reader) {
    case STATUS_RECORD:
        drop(sq_trans_liberate_status_read(t, &status));
        break;
    case LIBERATE_START:
        drop(sq_trans_liberate_client(client, nullptr, false));
        break;
    case LIBERATE_STATUS:
        drop(sq_trans_liberate_status_client(client, &status));
        break;
    case LIBERATE_CANCEL:
        drop(sq_trans_liberate_cancel_client(client));
        break;
    case LIBERATE_WAIT:
        drop(sq_trans_liberate_wait_client(client, &status));
        break;
    default: {
        sq_trans_compact_t *compact = nullptr;
        errstack_t *error = sq_trans_compact_client(t, 1, &compact);
        if (error == nullptr && reader == COMPACT_STATUS) {
            bool running = false;
            for (int round = 0; round < 4 && error == nullptr && !sq_trans_compact_is_closed(compact); ++round)
                error = sq_trans_compact_is_running(compact, &running);
        } else if (error == nullptr && !sq_trans_compact_is_closed(compact)) {
            sq_compact_statistics_t statistics{};
            error = sq_trans_compact_get_statistics(compact, &statistics);
        }
        drop(error);
        if (compact != nullptr) {
            if (!sq_trans_compact_is_closed(compact))
                drop(sq_trans_compact_finish(compact));
            sq_trans_compact_destroy(compact);
        }
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        start();
        started = true;
    }
    if (size < 2 || size > 16384)
        return 0;
    const auto reader = static_cast<Reader>(data[0] % READERS);
    cs_t *writer_end = nullptr;
    cs_t *reader_end = nullptr;
    require(cs_connect("127.0.0.1", port, 10000, nullptr, nullptr, &writer_end) == nullptr);
    require(cs_accept(listener, 10000, nullptr, &reader_end) == nullptr);
    transact_t *writer = transact_create(writer_end);
    transact_t *reading = transact_create(reader_end);
    // The rest of the input, cut into the layout's channels at multiples of the second byte.
    const Layout channels = layout(reader);
    const uint8_t *rest = data + 2;
    size_t left = size - 2;
    for (int i = 0; i < channels.count; ++i) {
        const size_t n = i + 1 == channels.count ? left : std::min<size_t>(left, data[1] * (i + 1u));
        if (n != 0)
            drop(transact_write(writer, channels.channels[i], rest, n));
        rest += n;
        left -= n;
    }
    drop(transact_end(writer));
    sq_client_t *client =
        sq_client_create_connected(reader_end, reading, nullptr, nullptr, nullptr, 0, sq_settings_create());
    run(reader, client);
    // The pair stays this function's: the client lets go of it first.
    client->transaction = nullptr;
    client->connection = nullptr;
    client->connected = 0;
    sq_client_destroy(client);
    transact_destroy(reading);
    transact_destroy(writer);
    drop(cs_destroy(reader_end));
    drop(cs_destroy(writer_end));
    return 0;
}
