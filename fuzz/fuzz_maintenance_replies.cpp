// libFuzzer target over the client halves that read a server's maintenance replies:
// the liberate status record, the liberate start and command exchanges, and the
// compact transaction's status bytes, statistics and final error reply. The first
// input byte picks the reader, the second where the rest is split between the reply's
// channels; the bytes arrive as a peer would send them (over a loopback transaction
// pair, then the peer's end). Whatever the bytes, a reader must answer or report the
// connection closed, never assert, crash, hang or allocate for a length it was told.
#include <cstdint>

#include "base/errstack.h"
#include "engine/sq_client.h"
#include "fuzz_support.h"
#include "maintenance/sq_compact.h"
#include "net/transact.h"
#include "settings/sq_settings.h"
#include "trans/sq_trans_compact.h"
#include "trans/sq_trans_liberate.h"

namespace {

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
    size_t count;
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
        fuzz_drop(sq_trans_liberate_status_read(t, &status));
        break;
    case LIBERATE_START:
        fuzz_drop(sq_trans_liberate_client(client, nullptr, false));
        break;
    case LIBERATE_STATUS:
        fuzz_drop(sq_trans_liberate_status_client(client, &status));
        break;
    case LIBERATE_CANCEL:
        fuzz_drop(sq_trans_liberate_cancel_client(client));
        break;
    case LIBERATE_WAIT:
        fuzz_drop(sq_trans_liberate_wait_client(client, &status));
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
        fuzz_drop(error);
        if (compact != nullptr) {
            if (!sq_trans_compact_is_closed(compact))
                fuzz_drop(sq_trans_compact_finish(compact));
            sq_trans_compact_destroy(compact);
        }
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 16384)
        return 0;
    const auto reader = static_cast<Reader>(data[0] % READERS);
    FuzzLoopback pair("fuzz_maintenance_replies");
    // The rest of the input, cut into the layout's channels at multiples of the second byte.
    const Layout channels = layout(reader);
    pair.feed(channels.channels, channels.count, data[1], data + 2, size - 2);
    pair.end();
    sq_client_t *client = sq_client_create_connected(pair.reader_connection(), pair.reader(), nullptr, nullptr,
                                                     nullptr, 0, sq_settings_create());
    run(reader, client);
    // The pair stays this function's: the client lets go of it first.
    client->transaction = nullptr;
    client->connection = nullptr;
    client->connected = 0;
    sq_client_destroy(client);
    return 0;
}
