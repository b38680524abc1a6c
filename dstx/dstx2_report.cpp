// Report exports: a context that writes one of the store's reports into a named text
// file. The file is emptied first, so an older, longer report leaves nothing behind; a
// report record is written as its header lines and one "name = value" line per value.
#include "dstx2_operation.h"
#include "files/file.h"
#include "files/o_stream.h"
#include "handle/sq_handle_report.h"
#include "maintenance/sq_report.h"
#include "memory/mem_thin.h"
#include "threads/tl_mutex_hold.h"

// A context goes through create, start, one or more gets, finish and destroy, and may be started
// again after a finish. The magics are the first and last fields, so a pointer to something else,
// or a block overwritten at one end, is likely to fail check().
struct dstx_report {
    uint32_t magic1;
    uint8_t started;
    tl_mutex_t *mutex;  // "DSTX Report"
    dstx_handle *handle;
    dstx_session *session;
    uint32_t magic2;
};

namespace {

constexpr uint32_t kReportMagic1 = 0xDD2E53BD;
constexpr uint32_t kReportMagic2 = 0xE28BAEFC;
// Each dead value is the bitwise complement of its live one: 0xDD2E53BD turns into 0x22D1AC42. A
// context marked with them no longer passes check().
constexpr uint32_t kReportDead1 = 0x22D1AC42;
constexpr uint32_t kReportDead2 = 0x1D745103;
// The store's kind of the connections report, which has no record.
constexpr uint32_t kConnections = 9;

// Returns 0 when the context may be used. It takes no lock, because the mutex is reached through
// the context and may be followed only once both magics match.
uint32_t check(const char *name, const dstx_report *report, char **text) {
    if (report == nullptr)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: NULL report context passed.", name);
    if (report->magic1 != kReportMagic1 || report->magic2 != kReportMagic2)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: Corrupted report context passed.",
                                name);
    return 0;
}

template <typename Work>
uint32_t on_report(const char *name, dstx_report *report, uint64_t flags, char **text, Work &&work) {
    // The check comes before work, so the callbacks may use report->mutex and report->session at
    // once. Locking is left to them.
    return dstx2_api_call(name, text, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = check(name, report, text)) return status;
        return work();
    });
}

// The store's report kind of an interface type; false for any other value.
bool report_kind(int32_t type, uint32_t *kind) {
    static constexpr struct {
        int32_t type;
        uint32_t kind;
    } kMap[] = {{DSTX2_REPORT_TYPE_FULL, SQ_REPORT_FULL},         {DSTX2_REPORT_TYPE_SUMMARY, SQ_REPORT_SUMMARY},
                {DSTX2_REPORT_TYPE_QUICK, SQ_REPORT_QUICK},       {DSTX2_REPORT_TYPE_BLOBS, SQ_REPORT_BLOBS},
                {DSTX2_REPORT_TYPE_INDEX, SQ_REPORT_INDEX},       {DSTX2_REPORT_TYPE_SETTINGS, SQ_REPORT_SETTINGS},
                {DSTX2_REPORT_TYPE_STATS, SQ_REPORT_STATS},       {DSTX2_REPORT_TYPE_CONNECTIONS, kConnections}};
    for (const auto &entry : kMap)
        if (entry.type == type) {
            *kind = entry.kind;
            return true;
        }
    // *kind has not been written on this path, so it means nothing to the caller after false.
    return false;
}

// The report file as a stream sink that keeps its first write failure: a report cut
// short by a full disk must not read as success.
struct FileSink {
    file_t *file;
    errstack_t *error;
    static void write(void *context, const void *data, uint64_t length) {
        auto *sink = static_cast<FileSink *>(context);
        const auto *bytes = static_cast<const uint8_t *>(data);
        // A 64-bit length is cut into parts that fit the 32-bit count of file_write: 5368709120
        // bytes go out as 4294967295 and then 1073741825. Once an error is stored the loop is not
        // entered again, so later output is dropped and the first error stays.
        while (length != 0 && sink->error == nullptr) {
            const uint32_t part = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
            int64_t count = 0;
            sink->error = file_write(sink->file, bytes, part, &count);
            bytes += part;
            length -= part;
        }
    }
};

errstack_t *produce(dstx_report *report, uint32_t kind, o_stream_t *stream) {
    sq_session_handle *session = report->session->session_handle;
    // The blob and connections reports write straight to the stream and must be picked off before
    // a record is created. The other kinds fill a record first, which is then written out.
    if (kind == SQ_REPORT_BLOBS) return sq_handle_report_blob(session, stream, "", report->handle->log);
    if (kind == kConnections) return sq_handle_report_connections(session, stream);
    sq_report_t *record = sq_report_create();
    errstack_t *error = sq_handle_report(session, report->handle->log, kind, record);
    if (error == nullptr) error = sq_report_write(record, stream);
    // The record goes on success and on failure alike, while the error passes to the caller.
    sq_report_destroy(record);
    return error;
}

// Null passes through, so the result of a call can be wrapped directly. Errors from produce() are
// not sent through here and keep their own code.
errstack_t *file_error(errstack_t *error) {
    if (error != nullptr) es_set_code(error, SQ_ERROR_FILE_IO);
    return error;
}

errstack_t *write_report(dstx_report *report, uint32_t kind, const char *path) {
    file_t *file = nullptr;
    if (errstack_t *error = file_open(&file, path, FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_TEXT))
        return file_error(error);
    // The stream is given a pointer to this local, so it has to be detached before the function
    // returns.
    FileSink sink{file, nullptr};
    o_stream_t *stream = o_stream_create();
    os_att(stream, &sink, FileSink::write, nullptr);
    errstack_t *error = produce(report, kind, stream);
    // Text the stream still holds has to go out while the sink is attached and the file is open,
    // hence flush, detach, destroy and close in that order. sink.error is final only after the
    // flush.
    o_stream_flush(stream);
    os_det(stream, &sink);
    o_stream_destroy(stream);
    errstack_t *closed = file_close(file);
    // One error is returned, the first found in this order: producing the report, writing the
    // file, closing it. Those that lose are destroyed here, as nobody else would free them.
    if (error == nullptr) error = file_error(sink.error);
    else if (sink.error != nullptr) es_destroy(sink.error);
    if (error == nullptr) error = file_error(closed);
    else if (closed != nullptr) es_destroy(closed);
    return error;
}

}  // namespace

extern "C" uint32_t dstx2_report_create(dstx_session *session, uint64_t flags, dstx_report **p_dstx_report,
                                        char **message) {
    static constexpr const char *kName = "dstx2_report_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_report, "p_dstx_report", message)) return status;
        // This is the last step that can refuse. Nothing after it returns a failure, so the
        // session is not left entered without a context whose destroy would leave it.
        if (uint32_t status = dstx2_operation_enter(kName, session, message)) return status;
        auto *report = static_cast<dstx_report *>(mem_alloc(sizeof(dstx_report)));
        *report = dstx_report{kReportMagic1, 0, tl_mutex_create("DSTX Report", false, TL_MUTEX_RANK_NONE), session->handle,
                              session, kReportMagic2};
        *p_dstx_report = report;
        return 0;
    });
}

extern "C" uint32_t dstx2_report_start(dstx_report *report, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_report_start";
    return on_report(kName, report, flags, message, [&]() -> uint32_t {
        tl_mutex_hold hold(report->mutex);
        if (report->started != 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_ALREADY_STARTED, "%s() failed: Report already started.", kName);
        report->started = 1;
        return 0;
    });
}

extern "C" uint32_t dstx2_report_get(dstx_report *report, int32_t report_type, const char *report_file_name,
                                     uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_report_get";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, report_file_name, "report_file_name", message))
            return status;
        if (uint32_t status = check(kName, report, message)) return status;
        uint32_t kind = 0;
        if (!report_kind(report_type, &kind))
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: An invalid report type was requested.", kName);
        // Held for the whole export, so a finish or another get on this context waits until the
        // file is closed. The flag stays at 1, and further reports can follow before the finish.
        tl_mutex_hold hold(report->mutex);
        if (report->started == 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Report not started.", kName);
        return dstx2_api_status_from(write_report(report, kind, report_file_name), kName, message);
    });
}

extern "C" uint32_t dstx2_report_finish(dstx_report *report, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_report_finish";
    return on_report(kName, report, flags, message, [&]() -> uint32_t {
        tl_mutex_hold hold(report->mutex);
        if (report->started == 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Report not started.", kName);
        // The session stays entered; only destroy leaves it.
        report->started = 0;
        return 0;
    });
}

extern "C" uint32_t dstx2_report_destroy(dstx_report *report, uint64_t flags, char **message) {
    return on_report("dstx2_report_destroy", report, flags, message, [&]() -> uint32_t {
        // The session is read from the context, so it is left before the block is marked dead and
        // freed.
        dstx2_operation_leave(report->session);
        tl_mutex_destroy(report->mutex);
        report->magic1 = kReportDead1;
        report->magic2 = kReportDead2;
        mem_free(report);
        return 0;
    });
}
