// libFuzzer target over the client halves that read a server's reports and dumps: the
// report record's arrays and settings, a BLOBs report batch, the connections report
// and a dump's text and diagnostic tuple; and the plain decoders of report arrays and
// BLOBs report records. The first input byte picks the reader and whether a success
// reply stands on the error channels (so that the bytes reach the decoders), the
// second where the rest is split between the reply's channels; the bytes arrive as a
// peer would send them (over a loopback transaction pair, then the peer's end).
// Whatever the bytes, a reader must answer or report the connection closed, never
// assert, crash, hang, read past what arrived or allocate for a length it was told.
#include <cstdint>
#include <vector>

#include "base/diagnost.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_trans.h"
#include "engine/sq_trans_dump.h"
#include "files/o_stream.h"
#include "fuzz_support.h"
#include "maintenance/sq_report.h"
#include "net/transact.h"
#include "text/rope.h"
#include "trans/sq_trans_report.h"

namespace {

enum Reader : uint8_t {
    REPORT,
    BLOB_REPORT,
    CONNECTIONS,
    DUMP,
    ARRAY_DECODER,
    RECORD_DECODER,
    READERS,
};

// The reply's channels for each reader, filled in turn from the split input.
struct Layout {
    uint32_t channels[8];
    size_t count;
    uint32_t error_channel;  // the code channel; the text channel follows it
};

Layout layout(Reader reader) {
    switch (reader) {
    case REPORT:
        return {{3, 4, 6, 5, 2, 8, 7}, 7, 0};
    case BLOB_REPORT:
        return {{3, 2, 4, 5}, 4, 0};
    case CONNECTIONS:
        return {{2, 3, 6, 4, 5}, 5, 0};
    default:
        return {{0, 3}, 2, 1};
    }
}

void run(Reader reader, transact_t *t) {
    switch (reader) {
    case REPORT: {
        sq_report_t *report = sq_report_create();
        fuzz_drop(sq_trans_report_client(t, SQ_REPORT_INDEX, report));
        sq_report_destroy(report);
        break;
    }
    case BLOB_REPORT: {
        sq_trans_blob_report_batch_t *batch = sq_trans_blob_report_batch_create();
        fuzz_drop(sq_trans_blob_report_client(t, nullptr, 0, batch));
        sq_trans_blob_report_batch_destroy(batch);
        break;
    }
    case CONNECTIONS: {
        array_t *entries = array_create(sizeof(sq_trans_connection_entry_t));
        datetime_t time = 0;
        fuzz_drop(sq_trans_connections_report_client(t, &time, entries));
        sq_trans_connection_entries_clear(entries);
        array_destroy(entries);
        break;
    }
    default: {
        o_stream_t *output = o_stream_create();
        rope_t *text = rope_create("");
        os_att_rope(output, text);
        dg_tuple_t *diagnostics = dg_create();
        fuzz_drop(sq_trans_dump_work_queue(output, diagnostics, t));
        dg_destroy(diagnostics);
        os_det(output, text);
        o_stream_destroy(output);
        rope_destroy(text);
        break;
    }
    }
}

// The decoders that need no peer.
void decode(Reader reader, const uint8_t *data, size_t size) {
    if (reader == ARRAY_DECODER) {
        std::vector<int64_t> values(SQ_REPORT_STATISTIC_COUNT);
        (void)sq_trans_report_parse_array(data, size, values.size(), values.data());
        return;
    }
    array_t *rows = array_create(sizeof(sq_report_blob_row_t *));
    const uint64_t count = size != 0 ? data[0] : 0;
    fuzz_drop(sq_trans_blob_report_decode(data + (size != 0 ? 1 : 0), size != 0 ? size - 1 : 0, count, rows));
    for (uwide i = 0; i < array_get_length(rows); ++i)
        sq_report_blob_row_destroy(*static_cast<sq_report_blob_row_t **>(array_get(rows, i)));
    array_destroy(rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 65536)
        return 0;
    const auto reader = static_cast<Reader>((data[0] & 0x7F) % READERS);
    const bool success = (data[0] & 0x80) != 0;
    // The decoders run without a pair, possibly on the first input: start the target first.
    FuzzLoopback::start("fuzz_report_replies");
    if (reader == ARRAY_DECODER || reader == RECORD_DECODER) {
        decode(reader, data + 2, size - 2);
        return 0;
    }
    FuzzLoopback pair("fuzz_report_replies");
    const Layout channels = layout(reader);
    if (success) {
        try {
            sq_trans_error_write(pair.peer(), nullptr, channels.error_channel, channels.error_channel + 1);
        } catch (const tl::TransactError &) {
        }
    }
    // The rest of the input, cut into the layout's channels at multiples of the second byte.
    pair.feed(channels.channels, channels.count, data[1], data + 2, size - 2);
    pair.end();
    run(reader, pair.reader());
    return 0;
}
