/*
 * Serves and requests three kinds of report: on a whole store, on its BLOBs in batches, and on a
 * server's connections. In each, the client half writes a name and arguments, ends its channels,
 * waits, reads the error channels first and parses the rest only on success. The server half waits
 * for the whole request, collects its data and writes the reply. Numbers travel big-endian through
 * put and get, so writer and reader must agree on widths and order. Both sides parse only bytes
 * that have fully arrived, which lets them check lengths before reading.
 */
#include "trans/sq_trans_report.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "base/tl_observe.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_config.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_strathom.h"
#include "engine/sq_trans.h"
#include "engine/sq_transaction.h"
#include "files/o_stream.h"
#include "handle/sq_handle_report.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "maintenance/sq_report.h"
#include "net/transact.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_array.h"
#include "text/misc.h"
#include "text/rope.h"
#include "trans/sq_trans_channels.h"
#include "trans/sq_trans_query.h"

static constexpr const char *AS_MODULE = "sq_trans_report";

namespace {

// Searched in both directions, by number for sending and by text for receiving, so one new row
// serves client and server alike.
constexpr struct {
    uint32_t type;
    const char *text;
} TYPE_TEXTS[] = {{SQ_REPORT_FULL, "Full"},       {SQ_REPORT_SUMMARY, "Sum"},      {SQ_REPORT_QUICK, "Quick"},
                  {SQ_REPORT_INDEX, "IndexTree"}, {SQ_REPORT_SETTINGS, "Settings"}, {SQ_REPORT_STATS, "Stats"}};

constexpr const char *REPORT_TYPE_OBSERVATION = "Report Type";
constexpr const char *CURRENT_BLOB_OBSERVATION = "Report Current BLOB";
// Four times of 4 bytes each.
constexpr uint64_t DATE_TIMES_BYTES = 16;

// Appends to out, so records are built by calls in wire order. The buffer limits width to 8. For
// example, put(head, 1, 4) appends 00 00 00 01.
void put(std::string &out, uint64_t value, int width) {
    uint8_t bytes[8];
    en_put_be(bytes, value, width);
    out.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(width));
}

uint64_t get(const uint8_t *bytes, int width) { return en_get_be(bytes, width); }

// The stack is handed over by address, so sq_trans_network_error may replace it; what it leaves
// there is what the caller receives and owns.
errstack_t *malformed(const char *text) {
    errstack_t *error = es_create(SQ_ERROR_NETWORK, "%s", text);
    sq_trans_network_error(&error);
    return error;
}

// Every byte waiting on the channel.
std::string take_all(transact_t *transaction, uint32_t channel) { return sq_trans_take(transaction, channel); }

// Each time is cut to 4 bytes. The order of the array is the wire order, and read_date_times hands
// the values back at the same indexes.
void write_date_times(transact_t *transaction, uint32_t channel, const datetime_t (&times)[4]) {
    std::string bytes;
    for (datetime_t time : times)
        put(bytes, time, 4);
    tr_write_end(transaction, channel, bytes.data(), bytes.size());
}

// The four date-times when the channel holds at least 16 bytes; zeros otherwise.
void read_date_times(transact_t *transaction, uint32_t channel, datetime_t (&times)[4]) {
    // All four values come from the channel or none do: 12 bytes give four zeros and not three
    // times. Bytes after the first 16 are ignored.
    const std::string bytes = take_all(transaction, channel);
    for (int i = 0; i < 4; ++i)
        times[i] = bytes.size() >= DATE_TIMES_BYTES
                       ? static_cast<datetime_t>(get(reinterpret_cast<const uint8_t *>(bytes.data()) + 4 * i, 4))
                       : 0;
}

// The count in front lets the two sides know different numbers of values;
// sq_trans_report_parse_array reads this form. Three values take 4 + 3 * 8 = 28 bytes.
void write_values(transact_t *transaction, uint32_t channel, const int64_t *values, uint32_t count) {
    std::string bytes;
    bytes.reserve(4 + 8 * size_t{count});
    put(bytes, count, 4);
    for (uint32_t i = 0; i < count; ++i)
        put(bytes, static_cast<uint64_t>(values[i]), 8);
    tr_write_end(transaction, channel, bytes.data(), bytes.size());
}

}  // namespace

// ---- Report and ReportSet ------------------------------------------------------------

const char *sq_trans_report_type_text(uint32_t type) {
    // An unknown type gives a null pointer, which the client turns into an assertion.
    for (const auto &entry : TYPE_TEXTS)
        if (entry.type == type)
            return entry.text;
    return nullptr;
}

bool sq_trans_report_type_parse(const char *text, uint32_t *type) {
    // The match is exact, including case. On failure *type is left as it was.
    for (const auto &entry : TYPE_TEXTS)
        if (std::strcmp(entry.text, text) == 0) {
            *type = entry.type;
            return true;
        }
    return false;
}

bool sq_trans_report_parse_array(const void *bytes, uint64_t length, uint64_t capacity, int64_t *values) {
    // Zeroed before any check, so after a failure the caller sees zeros and no stale values;
    // nothing is stored until the length has been checked.
    std::memset(values, 0, capacity * sizeof(int64_t));
    if (length < 4)
        return false;
    const auto *in = static_cast<const uint8_t *>(bytes);
    const uint64_t count = get(in, 4);
    // Tolerates a peer with more or fewer values. With a capacity of 10, a count of 12 stores the
    // first 10 and ignores the rest, while a count of 7 leaves the last 3 at zero.
    const uint64_t taken = count < capacity ? count : capacity;
    // Dividing the length avoids an overflow that multiplying a received count could cause. For 7
    // values the length must be at least 60, as (60 - 4) / 8 = 7.
    if ((length - 4) / 8 < taken)
        return false;
    for (uint64_t i = 0; i < taken; ++i)
        values[i] = static_cast<int64_t>(get(in + 4 + 8 * i, 8));
    return true;
}

errstack_t *sq_trans_report_client(transact_t *transaction, uint32_t type, sq_report_t *report) {
    sq_report_check(report);
    const char *text = sq_trans_report_type_text(type);
    // Checked before the first write, so a wrong type never leaves a half-written request.
    TL_ASSERT(text != nullptr, "Unknown type.");
    errstack_t *error = nullptr;
    try {
        tr_write_string_end(transaction, 0, "Report");
        tr_write_string_end(transaction, 1, text);
        tr_end(transaction);
        tr_wait_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        // A successful reply from the server half below always fills channels 4 and 6. When these
        // and channel 7 are all empty, the peer speaks another form of the report, which deserves
        // a clearer message than a parsing error.
        if (error == nullptr && transact_get_available(transaction, 4) == 0 &&
            transact_get_available(transaction, 6) == 0 && transact_get_available(transaction, 7) == 0)
            error = es_create(SQ_ERROR_UNSUPPORTED,
                              "The client and server report transactions are incompatible.\nTry upgrading the server.");
        if (error == nullptr) {
            const std::string body = take_all(transaction, 2);
            rope_set_bytes(report->text, body.data(), body.size());
            datetime_t times[4];
            read_date_times(transaction, 8, times);
            // The indexes follow the order in which the server fills its times array; a change to
            // one needs the same change to the other.
            report->creation_time = times[0];
            report->upgrade_time = times[1];
            report->opened_time = times[2];
            report->server_start_time = times[3];
            const std::string fields = take_all(transaction, 3);
            const std::string statistics = take_all(transaction, 4);
            const std::string states = take_all(transaction, 6);
            // The parser stores signed values while the report keeps states unsigned, so they pass
            // through this array and are converted once parsing has succeeded.
            int64_t state_values[SQ_REPORT_STATE_COUNT];
            bool parsed =
                sq_trans_report_parse_array(fields.data(), fields.size(), SQ_REPORT_FIELD_COUNT, report->fields) &&
                sq_trans_report_parse_array(statistics.data(), statistics.size(), SQ_REPORT_STATISTIC_COUNT,
                                            report->statistics) &&
                sq_trans_report_parse_array(states.data(), states.size(), SQ_REPORT_STATE_COUNT, state_values);
            for (uint32_t i = 0; parsed && i < SQ_REPORT_STATE_COUNT; ++i)
                report->states[i] = static_cast<uint64_t>(state_values[i]);
            // An older server may leave the settings out; what it sends must parse.
            if (parsed && transact_get_available(transaction, 5) != 0) {
                // The array is only a carrier between the channel and the report's settings, and
                // it is destroyed whether or not the reading or applying worked.
                sq_settings_array *array = sq_settings_array_create();
                errstack_t *failed = sq_settings_array_read_channel(array, transaction, 5);
                if (failed == nullptr)
                    failed = sq_settings_array_apply(array, report->settings);
                sq_settings_array_destroy(array);
                // The detailed error is dropped in favour of the general one below, so every
                // parsing failure reads the same to the caller.
                if (failed != nullptr) {
                    es_destroy(failed);
                    parsed = false;
                }
            }
            // The report may be partly filled by now, for example with text and times but no
            // statistics, so a caller must not use it after an error.
            if (!parsed)
                error = es_create(SQ_ERROR_NETWORK, "Error retrieving report values.");
        }
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        // An error already read from the server is kept; the exception is translated only when
        // there is none.
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
    }
    return error;
}

int32_t sq_trans_report_server(transact_t *transaction, log_t *log, sq_session_handle *session,
                               datetime_t server_start, bool report_set) {
    // Created outside the try block so that both the handler and the normal path can destroy it.
    sq_report_t *report = sq_report_create();
    tl_observe_t *observe = transact_get_observe(transaction);
    errstack_t *error = nullptr;
    // Records whether the observation was set, because tr_wait_end can raise before that, and only
    // a set observation needs removing.
    bool observed = false;
    try {
        tr_wait_end(transaction);
        const std::string text = sq_trans_take(transaction, 1, SQ_TRANS_TEXT_MAX);
        tl_observe_set_value(observe, REPORT_TYPE_OBSERVATION, text.c_str(), 0);
        observed = true;
        uint32_t type = 0;
        // The checks from here on form a chain: each step runs only while error is still null, so
        // the first failure is the one sent.
        if (!sq_trans_report_type_parse(text.c_str(), &type))
            error = es_create(SQ_ERROR_UNSUPPORTED,
                              "The server received an unknown report type. Try upgrading the server.");
        if (error == nullptr)
            error = sq_trans_query_need_local_session(session);
        if (error == nullptr)
            error = sq_handle_report(session, log, type, report);
        if (error == nullptr) {
            report->server_start_time = server_start;
            // The record's text form travels with it.
            o_stream_t *stream = o_stream_create();
            rope_t *body = rope_create("");
            // The rope is attached to the stream and so collects what is written. The flush must
            // come before the detach, or buffered text could be missing from the rope, and the
            // detach before the rope is destroyed.
            os_att_rope(stream, body);
            error = sq_report_write(report, stream);
            o_stream_flush(stream);
            os_det(stream, body);
            o_stream_destroy(stream);
            rope_set_rope(report->text, body);
            rope_destroy(body);
        }
        if (error == nullptr) {
            const datetime_t times[4] = {report->creation_time, report->upgrade_time, report->opened_time,
                                         report->server_start_time};
            // Every channel after the text is counted from this base. A single report uses 2 text,
            // 3 fields, 4 statistics, 5 settings, 6 states and 8 times. A report set uses 4 text,
            // 5 fields, 6 statistics, 7 settings, 8 states and 9 times.
            const uint32_t base = report_set ? 4 : 2;  // the text's channel
            // A set starts with the number of reports, here 1, on channel 2 and the length of the
            // text on channel 3.
            if (report_set) {
                std::string head;
                put(head, 1, 4);
                tr_write_end(transaction, 2, head.data(), head.size());
                head.clear();
                put(head, rope_get_length(report->text), 4);
                tr_write_end(transaction, 3, head.data(), head.size());
            }
            tr_write_end(transaction, base, rope_get_data(report->text), rope_get_length(report->text));
            write_date_times(transaction, report_set ? 9 : 8, times);
            write_values(transaction, base + 1, report->fields, SQ_REPORT_FIELD_COUNT);
            write_values(transaction, base + 2, report->statistics, SQ_REPORT_STATISTIC_COUNT);
            sq_settings_array *array = sq_settings_array_create();
            sq_settings_array_fill(array, report->settings);
            // This step can fail after the text and values have been written. The reply below then
            // still carries the error, and a client that reads the error channels first ignores
            // the rest.
            error = sq_settings_array_write_channel(array, transaction, base + 3);
            sq_settings_array_destroy(array);
            if (error == nullptr)
                tr_end_channel(transaction, base + 3);
            if (error == nullptr) {
                int64_t states[SQ_REPORT_STATE_COUNT];
                for (uint32_t i = 0; i < SQ_REPORT_STATE_COUNT; ++i)
                    states[i] = static_cast<int64_t>(report->states[i]);
                write_values(transaction, base + 4, states, SQ_REPORT_STATE_COUNT);
            }
            // Sends an empty count for the index report. It is limited to the single form because
            // channel 7 holds the settings in a report set.
            if (error == nullptr && !report_set && type == SQ_REPORT_INDEX) {
                std::string zero;
                put(zero, 0, 4);
                tr_write_end(transaction, 7, zero.data(), zero.size());
            }
        }
        // A broken transaction cannot carry the reply.
        if (error == nullptr || es_get_code(error) != TL_ERROR_NETWORK) {
            // Clearing error first prevents a double free: if the reply raises, the handler below
            // must not destroy a stack that is no longer owned here.
            errstack_t *reply = error;  // the reply takes it over, also when it raises
            error = nullptr;
            (void)sq_trans_server_reply(transaction, log, reply, 0, 1);
        }
        tr_end(transaction);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        if (observed)
            if (errstack_t *absent = tl_observe_remove(observe, REPORT_TYPE_OBSERVATION, 0))
                es_destroy(absent);
        // Still set only if the exception came before the reply took the stack over, or if the
        // error was a network error that got no reply.
        if (error != nullptr)
            es_destroy(error);
        sq_report_destroy(report);
        throw;
    }
    if (observed)
        if (errstack_t *absent = tl_observe_remove(observe, REPORT_TYPE_OBSERVATION, 0))
            es_destroy(absent);
    // Only an error with the code TL_ERROR_NETWORK is left at this point. It was never sent, so
    // the log is where it is recorded.
    if (error != nullptr) {
        sq_trans_log_error(log, error);
        es_destroy(error);
    }
    sq_report_destroy(report);
    return SQ_SERVER_RESULT_OK;
}

// ---- BLOBReport -------------------------------------------------------------------------

sq_trans_blob_report_batch_t *sq_trans_blob_report_batch_create() {
    // The rows array stores pointers, not rows, so the batch owns each row separately and has to
    // free them through sq_trans_blob_report_batch_clear.
    auto *batch = new sq_trans_blob_report_batch_t{};
    batch->rows = array_create(sizeof(sq_report_blob_row_t *));
    batch->path = rope_create("");
    return batch;
}

void sq_trans_blob_report_batch_clear(sq_trans_blob_report_batch_t *batch) {
    // Rows are destroyed before the array forgets them; clearing the array alone would leak them.
    // The batch stays usable, and its path is not touched.
    for (uwide i = 0; i < array_get_length(batch->rows); ++i)
        sq_report_blob_row_destroy(*static_cast<sq_report_blob_row_t **>(array_get(batch->rows, i)));
    array_clear(batch->rows);
}

void sq_trans_blob_report_batch_destroy(sq_trans_blob_report_batch_t *batch) {
    // A null batch is accepted and ignored.
    if (batch == nullptr)
        return;
    sq_trans_blob_report_batch_clear(batch);
    array_destroy(batch->rows);
    rope_destroy(batch->path);
    delete batch;
}

namespace {

// One record as the wire carries it (the cluster columns travel as zeros).
void encode_record(std::string &out, const sq_report_blob_row_t *row, uint64_t ordinal) {
    // The fixed part has these offsets: width 0, ordinal 4, BLOB references 12, chunklet
    // references 16, length 20, zeros 28, chunklets 44, zeros 52, sequence 64, flags 72. The tag
    // follows at 73. sq_trans_blob_report_decode reads by these offsets, so both must change
    // together.
    const size_t before = out.size();
    put(out, row->tag_width, 4);
    put(out, ordinal, 8);
    put(out, row->blob_references, 4);
    put(out, row->chunklet_references, 4);
    put(out, row->length, 8);
    out.append(16, '\0');
    put(out, row->chunklets, 8);
    out.append(12, '\0');
    put(out, row->sequence, 8);
    // Only the low 8 bits of the flags fit into the record.
    out.push_back(static_cast<char>(row->flags & 0xFF));
    out.append(reinterpret_cast<const char *>(row->tag), row->tag_width);
    // Guards the layout: a field added or resized without changing the constant stops here instead
    // of shifting every later record at the client.
    TL_ASSERT(out.size() - before == SQ_TRANS_BLOB_REPORT_RECORD + row->tag_width, "Invalid blob data write length.");
}

// The current BLOB of a running BLOBs report, read by other threads through the
// transaction's observe object.
struct CurrentBlob {
    // Protects hex, which the reporting thread replaces while an observing thread may be copying
    // it.
    std::mutex mutex;
    std::string hex;
    void set(const uint8_t *tag, uint64_t width) {
        // The text is built before the lock is taken, so a reader waits only for the short
        // assignment.
        rope_t *text = rope_create("");
        misc_bintohex(tag, width, text);
        const std::lock_guard<std::mutex> hold(mutex);
        hex = rope_get_string(text);
        rope_destroy(text);
    }
    static errstack_t *observe(void *context, char *buffer) {
        auto *self = static_cast<CurrentBlob *>(context);
        const std::lock_guard<std::mutex> hold(self->mutex);
        // Longer text is cut to fit, and the buffer must offer TL_OBSERVE_VALUE_SIZE bytes. Before
        // the first record is taken, the value is an empty string.
        std::snprintf(buffer, TL_OBSERVE_VALUE_SIZE, "%s", self->hex.c_str());
        return nullptr;
    }
};

// The batch's records: skips the start tag's records the client already has, then
// takes up to a batch. A record after the start tag ends the skipping and is kept
// (the start tag may have been deleted since the previous batch).
errstack_t *gather(sq_transaction *engine, log_t *log, const std::string &start, uint32_t skip, uint64_t width,
                   CurrentBlob *current, std::string &records, uint32_t *count) {
    errstack_t *error =
        sq_transaction_begin_operation(engine, log, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE, SQ_ACCESS_WAIT);
    if (error != nullptr)
        return error;
    // The tree is looked up and walked only inside the operation begun above, which holds shared
    // read access until the end of this function.
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(sq_transaction_get_strathom(engine));
    // A null start walks from the first BLOB; otherwise the walk begins at the start tag, and the
    // skip loop deals with records already delivered.
    sq_blob_iterator_t *iterator =
        sq_blob_tree_iterate_from(tree, start.empty() ? nullptr : start.data(), SQ_BLOB_LOCK_READ);
    sq_report_blob_row_t *row = sq_report_blob_row_create(width);
    bool found = false;
    bool pending = false;  // `row` holds a record to keep
    // Without a start tag no record can be the start tag's.
    if (start.empty())
        skip = 0;
    // One tag can own several records, so a tag alone does not say where the last batch stopped.
    // With start T and skip 2, two records of T are passed over. If only one T is left and U comes
    // next, U ends the loop and becomes the first record of this batch.
    while (skip != 0) {
        error = sq_report_blob_row_read(row, engine, iterator, log, &found);
        if (error != nullptr || !found)
            break;
        if (std::memcmp(row->tag, start.data(), width) != 0) {
            pending = true;
            break;
        }
        --skip;
    }
    while (error == nullptr && *count < SQ_TRANS_BLOB_REPORT_BATCH) {
        // A record held over from the skip loop is used before another is read; reading first
        // would lose it.
        if (!pending) {
            error = sq_report_blob_row_read(row, engine, iterator, log, &found);
            if (error != nullptr || !found)
                break;
        }
        pending = false;
        // Published before encoding, so observers see the record being worked on.
        current->set(row->tag, width);
        encode_record(records, row, row->position);
        ++*count;
    }
    // Released in reverse order: the iterator goes before the operation that protects the tree.
    // The path is shared by success, failure and the end of the tree.
    sq_report_blob_row_destroy(row);
    sq_blob_iterator_destroy(iterator);
    sq_transaction_end_operation(engine);
    return error;
}

}  // namespace

// Appends one new row per record, and the array's owner must free them. On failure the rows
// decoded so far stay in the array, so the caller has to clear them, as the client below does.
errstack_t *sq_trans_blob_report_decode(const uint8_t *bytes, uint64_t length, uint64_t count, array_t *rows) {
    uint64_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // at never exceeds length, since each step is checked before it is taken, so this
        // subtraction cannot wrap. The fixed part must be complete before any field is read.
        if (length - at < SQ_TRANS_BLOB_REPORT_RECORD)
            return malformed("Malformed BLOBs report returned by server.");
        const uint8_t *record = bytes + at;
        const uint64_t width = get(record, 4);
        // The width comes from the peer and decides both an allocation and a copy, so it is
        // bounded above and below and compared with the bytes that remain.
        if (width == 0 || width > SQ_TRANS_BLOB_REPORT_TAG_MAX ||
            length - at - SQ_TRANS_BLOB_REPORT_RECORD < width)
            return malformed("Malformed BLOBs report returned by server.");
        sq_report_blob_row_t *row = sq_report_blob_row_create(width);
        row->position = get(record + 4, 8);
        row->blob_references = static_cast<uint32_t>(get(record + 12, 4));
        row->chunklet_references = static_cast<uint32_t>(get(record + 16, 4));
        row->length = get(record + 20, 8);
        row->chunklets = get(record + 44, 8);
        row->sequence = get(record + 64, 8);
        row->flags = record[72];
        std::memcpy(row->tag, record + SQ_TRANS_BLOB_REPORT_RECORD, width);
        array_append(rows, &row);
        // A record with a 24-byte tag advances by 73 + 24 = 97 bytes.
        at += SQ_TRANS_BLOB_REPORT_RECORD + width;
    }
    // Bytes left over after the announced number of records mean that count and data disagree,
    // which counts as malformed.
    if (at != length)
        return malformed("Malformed BLOBs report returned by server.");
    return nullptr;
}

errstack_t *sq_trans_blob_report_client(transact_t *transaction, const rope_t *start, uint32_t skip,
                                        sq_trans_blob_report_batch_t *batch) {
    // Emptied first, so the same batch can be reused for each request and a failure never shows
    // rows from the call before.
    sq_trans_blob_report_batch_clear(batch);
    rope_clear(batch->path);
    errstack_t *error = nullptr;
    try {
        tr_write_string_end(transaction, 0, "BLOBReport");
        // An empty start is not sent, and the server then begins at the first BLOB.
        if (start != nullptr && rope_get_length(start) != 0)
            tr_write_end(transaction, 1, rope_get_data(start), rope_get_length(start));
        std::string count_bytes;
        put(count_bytes, skip, 4);
        tr_write_end(transaction, 2, count_bytes.data(), count_bytes.size());
        tr_end(transaction);
        tr_wait_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        if (error == nullptr) {
            const std::string path = take_all(transaction, 4);
            rope_set_bytes(batch->path, path.data(), path.size());
            const std::string count = take_all(transaction, 3);
            const std::string records = take_all(transaction, 2);
            // The count must be exactly 4 bytes long before get reads it; an empty channel would
            // otherwise be read past its end.
            if (count.size() != 4)
                error = malformed("Malformed BLOBs report returned by server.");
            else
                error = sq_trans_blob_report_decode(reinterpret_cast<const uint8_t *>(records.data()), records.size(),
                                                    get(reinterpret_cast<const uint8_t *>(count.data()), 4),
                                                    batch->rows);
            datetime_t times[4];
            read_date_times(transaction, 5, times);
            batch->creation = times[0];
            batch->upgrade = times[1];
            batch->opened = times[2];
            batch->server_start = times[3];
        }
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
    }
    // Also frees rows that were decoded before a later record proved malformed, so an error always
    // comes with no rows.
    if (error != nullptr)
        sq_trans_blob_report_batch_clear(batch);
    return error;
}

int32_t sq_trans_blob_report_server(transact_t *transaction, log_t *log, sq_session_handle *session) {
    tr_wait_end(transaction);
    errstack_t *error = sq_trans_query_need_local_session(session);
    // Without a usable session the width is 0, but the arguments are still read and the reply is
    // still written.
    const uint64_t width = error == nullptr ? sq_session_handle_get_tag_length(session) : 0;
    const std::string start = sq_trans_take(transaction, 1, SQ_TRANS_BLOB_REPORT_TAG_MAX);
    const std::string skip_bytes = sq_trans_take(transaction, 2, 4);
    // Anything other than exactly 4 bytes means that nothing is skipped.
    const uint32_t skip =
        skip_bytes.size() == 4 ? static_cast<uint32_t>(get(reinterpret_cast<const uint8_t *>(skip_bytes.data()), 4))
                               : 0;
    // gather compares width bytes of the start tag, so a tag of another length must not get that
    // far. An empty start is allowed and means the first batch.
    if (error == nullptr && !start.empty() && start.size() != width)
        error = es_create(SQ_ERROR_TAG_LENGTH, "The specified tag was an incorrect length. Expected %llu characters.",
                          static_cast<unsigned long long>(width));
    // These values are declared outside the block because they are sent on failure too, when the
    // records are empty and the count is zero.
    std::string records;
    uint32_t count = 0;
    datetime_t times[4] = {0, 0, 0, 0};
    std::string root;
    if (error == nullptr) {
        sq_transaction *engine = sq_session_handle_get_transaction(session);
        sq_strathom *strathom = sq_transaction_get_strathom(engine);
        const sq_settings *settings = sq_strathom_get_settings(strathom);
        times[0] = sq_settings_get_created_time(settings);
        times[1] = sq_settings_get_upgrade_time(settings);
        times[2] = sq_strathom_get_opened_time(strathom);
        root = sq_strathom_get_root(strathom);
        // Lives on this stack frame while other threads may read it through the observe object, so
        // it must be deregistered and detached before the block ends.
        CurrentBlob current;
        tl_observe_t *observe = transact_get_observe(transaction);
        tl_observe_attach_context(observe, &current);
        error = tl_observe(observe, CurrentBlob::observe, &current, CURRENT_BLOB_OBSERVATION, 0);
        if (error == nullptr) {
            error = gather(engine, log, start, skip, width, &current, records, &count);
            // Deregistered whether or not gather succeeded, and before the context is detached. A
            // failure to remove it does not affect the report.
            if (errstack_t *gone = tl_observe_deregister(observe, &current, CURRENT_BLOB_OBSERVATION, true, 0))
                es_destroy(gone);
        }
        tl_observe_detach_context(observe, &current);
    }
    // A batch that failed halfway is dropped as a whole, so the client never gets records next to
    // an error.
    if (error != nullptr) {
        records.clear();
        count = 0;
    }
    // Only this write needs a handler: the error stack is the one thing owned by hand here, and it
    // is freed before the later writes can raise.
    try {
        sq_trans_error_write(transaction, error, 0, 1);
    } catch (const tl::TransactError &) {
        if (error != nullptr)
            es_destroy(error);
        throw;
    }
    if (error != nullptr) {
        // Added after the error has been sent, so this line appears in the server's log but not at
        // the client.
        es_push(error, "Error analysing BLOBs report.");
        sq_trans_log_error(log, error);
        es_destroy(error);
    }
    tr_write_end(transaction, 4, root.data(), root.size());
    std::string count_bytes;
    put(count_bytes, count, 4);
    tr_write_end(transaction, 3, count_bytes.data(), count_bytes.size());
    write_date_times(transaction, 5, times);
    tr_write_end(transaction, 2, records.data(), records.size());
    tr_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}

// ---- ConnectionsReport -------------------------------------------------------------------

void sq_trans_connection_entries_clear(array_t *entries) {
    // Entries are stored by value and each owns two ropes, which must be destroyed before the
    // array drops them.
    for (uwide i = 0; i < array_get_length(entries); ++i) {
        auto *entry = static_cast<sq_trans_connection_entry_t *>(array_get(entries, i));
        rope_destroy(entry->id);
        rope_destroy(entry->name);
    }
    array_clear(entries);
}

namespace {

// A BE32 from the bytes received on `channel`; false when fewer than 4 wait.
bool take_u32(transact_t *transaction, uint32_t channel, uint32_t *value) {
    // Tested before reading, so a short channel yields false with its bytes untouched and *value
    // unchanged.
    if (transact_get_available(transaction, channel) < 4)
        return false;
    uint8_t bytes[4];
    (void)transact_read_available(transaction, channel, bytes, 4);
    *value = static_cast<uint32_t>(get(bytes, 4));
    return true;
}

// A BE32 length and that many bytes; false when they did not all arrive.
bool take_text(transact_t *transaction, uint32_t channel, rope_t **text) {
    uint32_t length = 0;
    // The announced length is compared with what has arrived before anything is allocated. On
    // failure the 4 length bytes may already be consumed, so the channel cannot be read again from
    // the same place.
    if (!take_u32(transaction, channel, &length) || transact_get_available(transaction, channel) < length)
        return false;
    const std::string bytes = sq_trans_take(transaction, channel, length);
    *text = rope_create_bytes(bytes.data(), bytes.size());
    return true;
}

}  // namespace

// The entries are appended to the caller's array, and those read before a failure stay there with
// their ropes; sq_trans_connection_entries_clear frees them. The time is set only once both it and
// the count have arrived.
errstack_t *sq_trans_connections_report_client(transact_t *transaction, datetime_t *time, array_t *entries) {
    errstack_t *error = nullptr;
    try {
        tr_write_string_end(transaction, 0, "ConnectionsReport");
        tr_end(transaction);
        tr_wait_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        uint32_t count = 0;
        uint32_t now = 0;
        if (error == nullptr && (!take_u32(transaction, 2, &now) || !take_u32(transaction, 3, &count)))
            error = malformed("Malformed connections report returned by server.");
        if (error == nullptr) {
            *time = now;
            // A count larger than the data does no harm beyond an error: the first incomplete
            // entry ends the loop.
            for (uint32_t i = 0; i < count && error == nullptr; ++i) {
                sq_trans_connection_entry_t entry{nullptr, nullptr, 0};
                // The parts of one entry lie on three channels, each read in step with the others:
                // the second entry is the second text on 6, the second on 4 and the second number
                // on 5. The chain stops at the first part that is missing.
                const bool whole = take_text(transaction, 6, &entry.id) && take_text(transaction, 4, &entry.name) &&
                                   take_u32(transaction, 5, &entry.count);
                // Once appended, the array's copy owns the ropes, so they are destroyed below only
                // for an entry that was not appended.
                if (whole) {
                    array_append(entries, &entry);
                    continue;
                }
                rope_destroy(entry.id);
                rope_destroy(entry.name);
                error = malformed("Malformed connections report returned by server.");
            }
        }
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
    }
    return error;
}

namespace {

// Kept apart from its caller so that a single handler there can free the counts, whichever write
// raises.
void write_connections(transact_t *transaction, const array_t *counts) {
    sq_trans_error_write(transaction, nullptr, 0, 1);
    std::string head;
    put(head, datetime_now(), 4);
    tr_write_end(transaction, 2, head.data(), head.size());
    head.clear();
    put(head, array_get_length(counts), 4);
    tr_write_end(transaction, 3, head.data(), head.size());
    for (uwide i = 0; i < array_get_length(counts); ++i) {
        // Rows append to channels 4, 5 and 6 without ending them, as each channel holds one item
        // per row; the tr_end in the caller finishes them.
        const auto *row = static_cast<const sq_config_count_t *>(array_get(counts, i));
        // Each text as a BE32 length and its bytes.
        for (const auto &[channel, text] : {std::pair<uint32_t, const char *>{6, row->id}, {4, row->description}}) {
            std::string bytes;
            // The length lets texts follow each other without a separator: "ab" travels as 00 00
            // 00 02 and then the two letters.
            put(bytes, std::strlen(text), 4);
            bytes += text;
            tr_write(transaction, channel, bytes.data(), bytes.size());
        }
        std::string count;
        put(count, row->count, 4);
        tr_write(transaction, 5, count.data(), count.size());
    }
}

}  // namespace

int32_t sq_trans_connections_report_server(transact_t *transaction, log_t *, const sq_config *config) {
    tr_wait_end(transaction);
    // The array belongs to this function, so it is destroyed on both paths below. It is fetched
    // after the request is complete, so a raise while waiting leaves nothing to free.
    array_t *counts = sq_config_connection_counts(config);
    try {
        write_connections(transaction, counts);
    } catch (const tl::TransactError &) {
        array_destroy(counts);
        throw;
    }
    array_destroy(counts);
    tr_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}

