// Statistics exports: a context that reads the store's statistics counters into the
// fixed record of the interface, from the store's "Stats" report.
#include "dstx2_operation.h"
#include "engine/sq_statistics.h"
#include "handle/sq_handle_report.h"
#include "maintenance/sq_report.h"
#include "memory/mem_thin.h"
#include "threads/tl_mutex_hold.h"

// The marks stand at both ends of the record, so an overwrite from either side is likely to break
// one of them.
struct dstx_statistics {
    uint32_t magic1;
    // Read and changed only under the mutex below; start sets it to 1 and finish to 0.
    uint8_t started;
    tl_mutex_t *mutex;  // "DSTX Statistics"
    dstx_handle *handle;
    dstx_session *session;
    uint32_t magic2;
};

namespace {

// The dead values are the complements of the live ones, as 0xDBAA49C2 turns into 0x2455B63D, so
// check refuses a context that carries them.
constexpr uint32_t kStatisticsMagic1 = 0xDBAA49C2;
constexpr uint32_t kStatisticsMagic2 = 0xEC65EA0F;
constexpr uint32_t kStatisticsDead1 = 0x2455B63D;
constexpr uint32_t kStatisticsDead2 = 0x139A15F0;
// A record position the store has no statistic for.
constexpr int32_t kNone = -1;

// The store statistic of each record position.
constexpr int32_t kPositions[DSTX2_STATISTICS_RECORD_COUNT] = {
    SQ_STAT_INPUT_BYTES, SQ_STAT_INPUT_CHUNKLETS, SQ_STAT_INPUT_BLOBS, SQ_STAT_DATA_BYTES, SQ_STAT_DATA_CHUNKLETS,
    SQ_STAT_DATA_BLOBS, SQ_STAT_TENURE_BYTES, SQ_STAT_TENURE_CHUNKLETS, SQ_STAT_TENURE_BLOBS,
    SQ_STAT_OPEN_COUNT, SQ_STAT_SEEK_COUNT, SQ_STAT_READ_COUNT, SQ_STAT_WRITE_COUNT,
    SQ_STAT_DELETE_COUNT, SQ_STAT_READ_BYTES, SQ_STAT_WRITE_BYTES,
    SQ_STAT_OP_STORE_BLOB_COUNT, SQ_STAT_OP_RETRIEVE_BLOB_COUNT, SQ_STAT_OP_DELETE_BLOB_COUNT,
    SQ_STAT_OP_QUERY_BLOB_COUNT, SQ_STAT_OP_VERIFY_COUNT, SQ_STAT_OP_VERIFY_BLOB_COUNT, SQ_STAT_OP_REPORT_COUNT,
    SQ_STAT_DISK, kNone, SQ_STAT_DELETED_BYTES, SQ_STAT_DELETED_CHUNKLETS,
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
    SQ_STAT_SERIALISED_POST_DATA_BYTES,
    SQ_STAT_FRAGMENTATION_SUMMARY + 0, SQ_STAT_FRAGMENTATION_SUMMARY + 1, SQ_STAT_FRAGMENTATION_SUMMARY + 2,
    SQ_STAT_FRAGMENTATION_SUMMARY + 3, SQ_STAT_FRAGMENTATION_SUMMARY + 4, SQ_STAT_FRAGMENTATION_SUMMARY + 5,
    SQ_STAT_FRAGMENTATION_SUMMARY + 6, SQ_STAT_FRAGMENTATION_SUMMARY + 7, SQ_STAT_FRAGMENTATION_SUMMARY + 8,
    SQ_STAT_FRAGMENTATION_SUMMARY + 9,
};

// Looks only at the pointer and the marks; whether the context is started is tested by the exports
// themselves, under its mutex.
uint32_t check(const char *name, const dstx_statistics *statistics, char **text) {
    if (statistics == nullptr)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: NULL statistics context passed.",
                                name);
    if (statistics->magic1 != kStatisticsMagic1 || statistics->magic2 != kStatisticsMagic2)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE,
                                "%s() failed: Corrupted statistics context passed.", name);
    return 0;
}

// Frame of the exports that take an existing context: the work runs only after check has passed
// and may dereference the context. It does not take the mutex, so work that needs it must do so.
template <typename Work>
uint32_t on_statistics(const char *name, dstx_statistics *statistics, uint64_t flags, char **text, Work &&work) {
    return dstx2_api_call(name, text, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = check(name, statistics, text)) return status;
        return work();
    });
}

}  // namespace

// Ties the new context to the session as its operation until dstx2_statistics_destroy leaves it,
// so each successful create needs a destroy.
extern "C" uint32_t dstx2_statistics_create(dstx_session *session, uint64_t flags,
                                            dstx_statistics **p_dstx_statistics, char **message) {
    static constexpr const char *kName = "dstx2_statistics_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_statistics, "p_dstx_statistics", message))
            return status;
        // Entered last of the checks, because a refusal after this point would leave the session
        // entered with no context to leave it.
        if (uint32_t status = dstx2_operation_enter(kName, session, message)) return status;
        auto *statistics = static_cast<dstx_statistics *>(mem_alloc(sizeof(dstx_statistics)));
        *statistics = dstx_statistics{kStatisticsMagic1, 0, tl_mutex_create("DSTX Statistics", false, TL_MUTEX_RANK_NONE),
                                      session->handle, session, kStatisticsMagic2};
        *p_dstx_statistics = statistics;
        return 0;
    });
}

// Only opens the context for reading; no counters are fetched or reset here.
extern "C" uint32_t dstx2_statistics_start(dstx_statistics *statistics, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_statistics_start";
    return on_statistics(kName, statistics, flags, message, [&]() -> uint32_t {
        tl_mutex_hold hold(statistics->mutex);
        if (statistics->started != 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_ALREADY_STARTED, "%s() failed: Statistics already started.",
                                    kName);
        statistics->started = 1;
        return 0;
    });
}

// Fetches a fresh report on each call, so it may be repeated between start and finish. If the
// report fails, the caller's record is left unwritten.
extern "C" uint32_t dstx2_statistics_get(dstx_statistics *statistics, dstx2_statistics_record *p_record,
                                         uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_statistics_get";
    return on_statistics(kName, statistics, flags, message, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_record, "p_record", message)) return status;
        // Held until the report has been read, so a concurrent finish waits for this call.
        tl_mutex_hold hold(statistics->mutex);
        if (statistics->started == 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Statistics not started.", kName);
        sq_report_t *report = sq_report_create();
        errstack_t *error =
            sq_handle_report(statistics->session->session_handle, statistics->handle->log, SQ_REPORT_STATS, report);
        if (error == nullptr) {
            // Positions count from 0. Position 24 is kNone and gives 0, position 37 takes
            // SQ_STAT_SERIALISED_POST_DATA_BYTES, and position 40 takes
            // SQ_STAT_FRAGMENTATION_SUMMARY + 2.
            for (uint32_t i = 0; i < DSTX2_STATISTICS_RECORD_COUNT; ++i) {
                // kNone has to be sorted out before the cast, which would turn -1 into 4294967295
                // and ask for that statistic.
                const int64_t value =
                    kPositions[i] == kNone ? 0 : sq_report_get_statistic(report, static_cast<uint32_t>(kPositions[i]));
                // The record is unsigned, so a negative value is reported as 0; a plain cast would
                // turn -1 into 18446744073709551615.
                p_record->value[i] = value > 0 ? static_cast<uint64_t>(value) : 0;
            }
        }
        // Released on success and failure alike, since the report was created before the outcome
        // was known.
        sq_report_destroy(report);
        return dstx2_api_status_from(error, kName, message);
    });
}

// Closes the context for reading but keeps it attached to its session; it may be started again.
extern "C" uint32_t dstx2_statistics_finish(dstx_statistics *statistics, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_statistics_finish";
    return on_statistics(kName, statistics, flags, message, [&]() -> uint32_t {
        tl_mutex_hold hold(statistics->mutex);
        if (statistics->started == 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Statistics not started.", kName);
        statistics->started = 0;
        return 0;
    });
}

// Does not ask for a finish first: a started context is accepted too. It takes no hold, since the
// mutex itself is destroyed, so no other call may be using the context.
extern "C" uint32_t dstx2_statistics_destroy(dstx_statistics *statistics, uint64_t flags, char **message) {
    return on_statistics("dstx2_statistics_destroy", statistics, flags, message, [&]() -> uint32_t {
        // Comes first because the session pointer is read from the context, which is freed below.
        dstx2_operation_leave(statistics->session);
        tl_mutex_destroy(statistics->mutex);
        statistics->magic1 = kStatisticsDead1;
        statistics->magic2 = kStatisticsDead2;
        mem_free(statistics);
        return 0;
    });
}
