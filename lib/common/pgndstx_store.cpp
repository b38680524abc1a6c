// The write half of the storage IO path: space reservation, BLOB stores of at most the maximum
// BLOB size, and the BLOB close that holds the tag and records the extent over MI.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "com_util.h"
#include "log.h"
#include "mi_comm.h"
#include "pgn_mi.h"
#include "pgnconfig.h"
#include "pgndstx.h"

namespace {

uint64_t ms_of(double seconds) { return uint64_t(seconds * 1000.0); }

// Marks bytes whose write was already reported done as lost: the file's next flush, fsync
// and close report it. Their bytes are gone from here, so the file is kept at what was
// stored before them: a later store past them would leave them a hole that reads as zeros.
void record_loss(pgndstx_file_t *file, int32_t status, uint64_t from, uint64_t to) {
    const uint64_t kept = std::min(from, file->kept_end.load(std::memory_order_relaxed));
    PGN_LOG(PGN_LOG_ERROR,
            "Image range [%llu, %llu) of '%s' was not stored: %s; the file is left at what was stored "
            "before %llu, its writes from there on fail\n",
            (unsigned long long)from, (unsigned long long)to, file->path.c_str(), pgn_error_text(status),
            (unsigned long long)kept);
    int32_t none = 0;
    file->lost_status.compare_exchange_strong(none, status, std::memory_order_relaxed);
    file->kept_end.store(kept, std::memory_order_release);
}

// Gives up the open BLOB after a failed store: the context is destroyed (finished first when
// the interface still holds it started), the session finished, nothing recorded. A destroy
// that fails for any other reason than a store not finished has freed the context all the
// same (the failure is its stream's close).
void abandon_blob(pgndstx_file_t *file) {
    pgndstx_info_t *info = file->dstx.get();
    uint32_t status =
        PGNDSTX_TIMED(file, dstx2_store_destroy, "DSTX store destroy failed.", info->store, uint64_t(0));
    if (status == DSTX2_STATUS_IN_USE) {
        PGNDSTX_TIMED(file, dstx2_store_finish, "DSTX store finish failed.", info->store, uint64_t(0));
        status = PGNDSTX_TIMED(file, dstx2_store_destroy, "DSTX store destroy failed.", info->store, uint64_t(0));
        if (status != 0) PGN_LOG(PGN_LOG_ERROR, "Abandoned store context of '%s' could not be freed\n", file->path.c_str());
    }
    info->store = nullptr;
    info->bytes_in_blob = 0;
    if (info->session_started) finish_dstx_session(file);
}

// The tag as text, two hex digits a byte. Interface status.
uint32_t tag_text(pgndstx_file_t *file, const uint8_t *tag, std::vector<char> *text) {
    const uint32_t size = 2 * uint32_t(tag[0]) + 1;
    text->assign(size, '\0');
    const uint32_t status = PGNDSTX_TIMED(file, dstx2_tag_to_ascii, "DSTX tag_to_ascii failed.",
                                          reinterpret_cast<const dstx_tag *>(tag), text->data(), size);
    (*text)[size - 1] = '\0';
    return status;
}

void get_link_statistics(pgndstx_file_t *file) {
    pgndstx_info_t *info = file->dstx.get();
    COM_ASSERT(info->store != nullptr, "no store open");
    dstx2_link_statistics stats{};
    PGNDSTX_TIMED(file, dstx2_store_get_link_statistics, "DSTX get link statistics failed.", info->store,
                  uint64_t(0), &stats);
    auto rate = [](uint64_t bytes, double seconds) { return seconds > 0 ? double(bytes) / seconds / 1024 : 0.0; };
    PGN_LOG(PGN_LOG_DEBUG,
            "Image Name: %s, Bytes written=%llu, KB/sec=%.1f, Bytes included =%llu, KB/sec %.1f, Bytes "
            "virtual_tx=%llu, Bytes actual_tx=%llu, Bytes virtual_rx=%llu, Bytes actual_rx=%llu, DSTX time "
            "(ms)=%.1f\n",
            file->image_name.c_str(), (unsigned long long)file->written_bytes,
            rate(file->written_bytes, file->written_seconds), (unsigned long long)file->included_bytes,
            rate(file->included_bytes, file->included_seconds), (unsigned long long)stats.pre_dedup_bytes,
            (unsigned long long)stats.sent_bytes, (unsigned long long)stats.reserved,
            (unsigned long long)stats.received_bytes, file->storage_seconds * 1000);
    file->link_stats[0] = stats.pre_dedup_bytes;
    file->link_stats[1] = stats.reserved;
    file->link_stats[2] = stats.sent_bytes;
    file->link_stats[3] = stats.received_bytes;
}

void get_chargeback_statistics(pgndstx_file_t *file) {
    pgndstx_info_t *info = file->dstx.get();
    COM_ASSERT(info->store != nullptr, "no store open");
    dstx2_operation_statistics stats{};
    PGNDSTX_TIMED(file, dstx2_store_get_operation_statistics, "DSTX get operation statistics failed.",
                  info->store, uint64_t(0), &stats);
    PGN_LOG(PGN_LOG_DEBUG, "Image Name: %s, Bytes input=%llu, Bytes unique_precompressed=%llu, Bytes unique_compressed=%llu\n",
            file->image_name.c_str(), (unsigned long long)stats.input_bytes, (unsigned long long)stats.unique_bytes,
            (unsigned long long)stats.unique_compressed_bytes);
    file->operation_stats[0] = stats.input_bytes;
    file->operation_stats[1] = stats.unique_bytes;
    file->operation_stats[2] = stats.unique_compressed_bytes;
}

// Stores `n` bytes at `p` into the open store through a fresh interface buffer. Interface
// status; *store_failed when the store call itself failed (the stream may hold part of them).
// `site` names the caller in a slow call's alert.
uint32_t store_bytes(pgndstx_file_t *file, const uint8_t *p, uint64_t n, bool *store_failed,
                     const pgndstx_call_site_t &site) {
    pgndstx_info_t *info = file->dstx.get();
    *store_failed = false;
    dstx_buffer *buffer = nullptr;
    uint32_t status = PGNDSTX_TIMED(file, dstx2_buffer_create, "DSTX buffer create failed.", uint64_t(0), &buffer);
    if (status == 0)
        status = PGNDSTX_TIMED(file, dstx2_buffer_attach_memory, "DSTX buffer attach failed.", buffer,
                               const_cast<uint8_t *>(p), n, uint64_t(0));
    if (status == 0) {
        double seconds = 0;
        status = pgndstx_call(
            file, "dstx2_store_buffer", site, "DSTX buffer store failed.",
            [&](char **m) { return pgndstx_calls().dstx2_store_buffer(info->store, buffer, n, 0, m); }, &seconds);
        file->close_latency_ms += ms_of(seconds);
        *store_failed = status != 0;
    }
    if (buffer != nullptr) {
        const uint32_t destroyed =
            PGNDSTX_TIMED(file, dstx2_buffer_destroy, "DSTX buffer destroy failed.", buffer, uint64_t(0));
        if (status == 0) status = destroyed;
    }
    return status;
}

// Before the first store over an unproven kept connection: a BLOB that may outgrow the replay
// limit proves the connection first (its session finished and started again: two round trips),
// connecting anew when that fails; a smaller one is kept for replay instead. Interface status.
uint32_t prepare_unproven(pgndstx_file_t *file, uint64_t coming) {
    pgndstx_info_t *info = file->dstx.get();
    info->replay.clear();
    info->replay_whole = true;
    if (coming <= PGNDSTX_REPLAY_LIMIT) {
        info->replay.reserve(size_t(coming));
        return 0;
    }
    info->unproven = false;
    info->replay_whole = false;
    const uint32_t failures = file->storage_failures;
    if (finish_dstx_session(file) == 0 && start_dstx_session(file) == 0) return 0;
    file->storage_failures = failures;
    info->unproven = true;  // so that the reconnect says why
    if (pgndstx_reconnect_gp(file) != 0) return DSTX2_STATUS_NETWORK_ERROR;
    return start_dstx_session(file);
}

// Keeps a stored chunk of the open BLOB for replay while it fits under the limit.
void keep_for_replay(pgndstx_info_t *info, const uint8_t *p, uint64_t n) {
    if (!info->replay_whole) return;
    if (info->replay.size() + n > PGNDSTX_REPLAY_LIMIT) {
        info->replay_whole = false;
        std::vector<uint8_t>().swap(info->replay);
        return;
    }
    info->replay.insert(info->replay.end(), p, p + n);
}

// The open BLOB's first answer failed over an unproven kept connection, whose server went away
// while it was idle: the BLOB is given up there and its kept bytes stored again over a new
// connection, up to the same point. Interface status; on failure no store is open.
uint32_t replay_blob(pgndstx_file_t *file) {
    pgndstx_info_t *info = file->dstx.get();
    std::vector<uint8_t> bytes;
    bytes.swap(info->replay);
    info->replay_whole = false;
    abandon_blob(file);
    if (pgndstx_reconnect_gp(file) != 0) return DSTX2_STATUS_NETWORK_ERROR;
    uint32_t status = start_dstx_session(file);
    if (status == 0) status = start_dstx_store(file);
    bool store_failed = false;
    if (status == 0) status = store_bytes(file, bytes.data(), bytes.size(), &store_failed, PGNDSTX_CALL_SITE);
    if (status == 0) {
        info->bytes_in_blob = bytes.size();
        return 0;
    }
    if (info->store != nullptr) abandon_blob(file);
    if (info->session_started) finish_dstx_session(file);
    return status;
}

}  // namespace

namespace {

// MI_CHECK_SPACE for the file: 0 when one maximum BLOB may be written, else -ENOSPC.
int ask_space(pgndstx_file_t *file) {
    mi_file_handle_req_t req{0, file->server_handle};
    mi_file_handle_reply_t reply{};
    const int rc = miSendRequest(file->session, MI_CHECK_SPACE, &req, &reply);
    const int32_t status = reply.status;
    mi_free_reply(MI_CHECK_SPACE, &reply);
    if (rc != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Message (MI_CHECK_SPACE) Send Failed:%d\n", rc);
        return -ENOSPC;
    }
    if (status == MI_STS_ENOSPC) {
        PGN_LOG(PGN_LOG_ERROR, "MI_CHECK_SPACE failed: no space\n");
        return -ENOSPC;
    }
    if (status != 0) {
        PGN_LOG(PGN_LOG_ERROR, "MI_CHECK_SPACE failed: error %d\n", status);
        return -ENOSPC;
    }
    return 0;
}

uint64_t add_capped(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// How long a grant may be drawn from by the other files of the context.
std::atomic<int64_t> g_shared_space_ms{1000};

int64_t steady_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void pgndstx_set_shared_space_ms(int64_t ms) { g_shared_space_ms.store(ms, std::memory_order_relaxed); }

int pgndstx_check_space(pgndstx_file_t *file, uint64_t n) {
    COM_ASSERT(file->dstx != nullptr, "no storage record");
    const uint64_t grant = file->dstx->max_blob_size;
    // One grant covers one BLOB; a longer write asks as often as it needs.
    if (pgn::Context::SharedSpace *shared = file->shared_space) {
        bool granted = false;  // to this call: its grants add up whatever the sharing
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (steady_now_ms() < shared->expires_ms && shared->credit >= n) {
                    shared->credit -= n;
                    return 0;
                }
            }
            if (const int rc = ask_space(file); rc != 0) return rc;
            if (grant == 0) return -ENOSPC;
            std::lock_guard<std::mutex> lock(shared->mutex);
            const int64_t now = steady_now_ms();
            if (now >= shared->expires_ms && !granted) shared->credit = 0;
            granted = true;
            shared->credit = add_capped(shared->credit, grant);
            shared->expires_ms = now + g_shared_space_ms.load(std::memory_order_relaxed);
            // The asking write draws at once, however short the sharing.
            if (shared->credit >= n) {
                shared->credit -= n;
                return 0;
            }
        }
    }
    while (file->space_credit < n) {
        if (const int rc = ask_space(file); rc != 0) return rc;
        if (grant == 0) return -ENOSPC;
        file->space_credit = add_capped(file->space_credit, grant);
    }
    file->space_credit -= n;
    return 0;
}

uint32_t start_dstx_store(pgndstx_file_t *file) {
    pgndstx_info_t *info = file->dstx.get();
    COM_ASSERT(info->store == nullptr, "store open already");
    COM_ASSERT(info->session_started, "session not started");
    uint32_t status = PGNDSTX_TIMED(file, dstx2_store_create, "DSTX store create failed.", info->session,
                                    uint64_t(0), &info->store);
    if (status == 0) {
        uint64_t flags = DSTX2_FLAG_FILTER_METADATA | 0x200;
        if (file->io_path_kind == PGN_IO_PATH_DSTX) flags |= DSTX2_FLAG_QNP;
        status = PGNDSTX_TIMED(file, dstx2_store_start, "DSTX store start failed.", info->store, flags);
    }
    if (status != 0 && info->store != nullptr) {
        PGNDSTX_TIMED(file, dstx2_store_destroy, "DSTX store destroy failed.", info->store, uint64_t(0));
        info->store = nullptr;
    }
    file->storage_seconds = 0;
    return status;
}

uint32_t finish_dstx_store(pgndstx_file_t *file) {
    pgndstx_info_t *info = file->dstx.get();
    COM_ASSERT(info->store != nullptr, "no store open");
    const uint32_t finish =
        PGNDSTX_TIMED(file, dstx2_store_finish, "DSTX store finish failed.", info->store, uint64_t(0));
    if (file->open_flags & PGN_OPEN_OPERATION_STATS) get_chargeback_statistics(file);
    const uint32_t destroy =
        PGNDSTX_TIMED(file, dstx2_store_destroy, "DSTX store destroy failed.", info->store, uint64_t(0));
    info->store = nullptr;
    info->bytes_in_blob = 0;
    return finish != 0 ? finish : destroy;
}

int32_t pgndstx_kept_refusal(const pgndstx_file_t *file, uint64_t o, uint64_t n) {
    const uint64_t kept = file->kept_end.load(std::memory_order_acquire);
    if (n == 0 || (o < kept && n <= kept - o)) return 0;
    const int32_t status = file->lost_status.load(std::memory_order_relaxed);
    return status != 0 ? status : MI_STS_EINTERNAL;
}

int32_t pgndstx_write_gp(pgndstx_file_t *file, const void *data, uint64_t n, uint64_t o, uint64_t *written) {
    pgndstx_info_t *info = file->dstx.get();
    COM_ASSERT(info != nullptr, "no storage record");
    *written = 0;
    if (const int32_t refused = pgndstx_kept_refusal(file, o, n); refused != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Write of [%llu, %llu) of '%s' not stored: the file is left at what was stored before %llu\n",
                (unsigned long long)o, (unsigned long long)(o + n), file->path.c_str(),
                (unsigned long long)file->kept_end.load(std::memory_order_relaxed));
        return refused;
    }
    if (info->retrieve != nullptr) finish_dstx_retrieve(file);
    pgndstx_extents_invalidate(info, o, n);
    if (o != info->blob_end_offset) {
        if (info->bytes_in_blob > 0) {
            PGN_LOG(PGN_LOG_INFO, "DSTX seek from offset %llu to %llu, finish processing BLOB.\n",
                    (unsigned long long)info->blob_end_offset, (unsigned long long)o);
            if (const int32_t rc = finish_blob_in_image_gp(file); rc != 0) return rc;
        }
        info->blob_end_offset = o;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t remaining = n;
    int32_t result = 0;
    while (remaining > 0 && result == 0) {
        const uint64_t chunk = std::min(info->max_blob_size - info->bytes_in_blob, remaining);
        COM_ASSERT(chunk > 0, "full BLOB left open");
        // Over an unproven connection a BLOB stays within what can be stored again: one that
        // would outgrow that is closed first, and its tag proves the connection.
        if (info->unproven && info->store != nullptr && info->replay.size() + chunk > PGNDSTX_REPLAY_LIMIT) {
            result = finish_blob_in_image_gp(file);
            continue;
        }
        uint32_t status = 0;
        bool store_failed = false;
        if (!info->session_started) {
            // A reconnection that failed before (the server still down) left no session: the
            // file's next store connects first, so that bytes the caller still holds are
            // stored once the server is back.
            status = info->session != nullptr ? start_dstx_session(file) : uint32_t(DSTX2_STATUS_NETWORK_ERROR);
            // The server closes a connection after a store it refused (a full volume): the
            // file's next store goes over a new one and gets the server's own answer.
            if (status == DSTX2_STATUS_NETWORK_ERROR && info->store == nullptr && pgndstx_reconnect_gp(file) == 0)
                status = start_dstx_session(file);
        }
        if (status == 0 && info->store == nullptr) {
            if (info->unproven) status = prepare_unproven(file, remaining);
            if (status == 0) status = start_dstx_store(file);
            if (status != 0 && info->session_started) finish_dstx_session(file);
        }
        const uint64_t held = info->bytes_in_blob;
        if (status == 0) {
            if (info->unproven) keep_for_replay(info, p, chunk);
            const uint32_t failures = file->storage_failures;
            status = store_bytes(file, p, chunk, &store_failed, PGNDSTX_CALL_SITE);
            if (status != 0 && store_failed && info->unproven && info->replay_whole) {
                status = replay_blob(file);  // this chunk included
                if (status == 0) {
                    file->storage_failures = failures;  // the lost connection's failures are behind it
                    info->bytes_in_blob = held;
                }
            }
        }
        if (status != 0) {
            result = pgndstx_status_to_mi(status);
            if (store_failed) {
                // The stream may hold part of the chunk: the whole BLOB is given up, and the
                // next write starts a new one.
                if (info->store != nullptr) abandon_blob(file);
                info->bytes_in_blob = 0;
                if (held > 0) record_loss(file, result, info->blob_end_offset - held, info->blob_end_offset);
            }
            break;
        }
        info->blob_end_offset += chunk;
        info->bytes_in_blob += chunk;
        *written += chunk;
        p += chunk;
        file->ingest_data_bytes += chunk;
        remaining -= chunk;
        if (info->bytes_in_blob == info->max_blob_size) result = finish_blob_in_image_gp(file);
    }
    return result;
}

int32_t finish_blob_in_image_gp(pgndstx_file_t *file) {
    pgndstx_info_t *info = file->dstx.get();
    COM_ASSERT(info->store != nullptr, "no store open");
    COM_ASSERT(info->retrieve == nullptr, "retrieve open while storing");
    const uint64_t length = info->bytes_in_blob;
    const uint64_t end = info->blob_end_offset;
    std::vector<uint8_t> tag(size_t(info->tag_length) + 1, 0);
    tag[0] = uint8_t(info->tag_length);
    const auto store_tag = [&] {
        double seconds = 0;
        const uint32_t status = pgndstx_call(
            file, "dstx2_store_tag", PGNDSTX_CALL_SITE, "DSTX store tag failed.",
            [&](char **m) {
                return pgndstx_calls().dstx2_store_tag(info->store, 0, reinterpret_cast<dstx_tag *>(tag.data()), m);
            },
            &seconds);
        file->close_latency_ms += ms_of(seconds);
        return status;
    };
    const uint32_t failures = file->storage_failures;
    uint32_t tagged = store_tag();
    if (tagged != 0 && info->unproven && info->replay_whole && info->replay.size() == length) {
        const uint32_t replayed = replay_blob(file);
        if (replayed == 0) {
            file->storage_failures = failures;  // the lost connection's failures are behind it
            tagged = store_tag();
        } else {
            tagged = replayed;
        }
    }
    info->unproven = false;
    info->replay_whole = false;
    std::vector<uint8_t>().swap(info->replay);
    if (info->store == nullptr) {  // the replay failed before its store was open
        const int32_t result = pgndstx_status_to_mi(tagged);
        record_loss(file, result, end - length, end);
        return result;
    }
    const int32_t hold = tagged != 0 ? pgndstx_status_to_mi(tagged) : manage_tag(file, tag.data(), MI_DSTX_HOLD_TAG);
    get_link_statistics(file);
    const uint32_t finished = finish_dstx_store(file);
    // The BLOB is durable once its store has finished: unless each BLOB is to have a session of
    // its own, a healthy session goes on to the next BLOB (two round trips and the session
    // journal's rewrites fewer per small file). A failed store ends it.
    const bool session_goes_on = finished == 0 && pgn_settings().storage_session_per_blob == 0;
    const uint32_t session = session_goes_on ? 0 : finish_dstx_session(file);
    int32_t result;
    if (finished == 0 && session == 0) {
        result = hold != 0 ? hold : set_extent(file, end - length, tag.data(), length);
    } else {
        // Never name a tag the store did not hand out.
        if (tagged == 0) manage_tag(file, tag.data(), MI_DSTX_DROP_TAG);
        // A refused tag is the cause (a full volume: ENOSPC); the server may close the
        // connection after it, so the finish's own failure only follows from it.
        result = pgndstx_status_to_mi(tagged != 0 ? tagged : finished != 0 ? finished : session);
    }
    if (result != 0) record_loss(file, result, end - length, end);
    return result;
}

int32_t set_extent(pgndstx_file_t *file, uint64_t image_offset, const uint8_t *tag, uint64_t length) {
    COM_ASSERT(file != nullptr && tag != nullptr, "set_extent without file or tag");
    std::vector<char> text;
    if (const uint32_t status = tag_text(file, tag, &text); status != 0) return pgndstx_status_to_mi(status);
    mi_dstx_set_extent_req_t req{};
    req.handle = file->server_handle;
    req.image_offset = image_offset;
    req.tag = text.data();
    req.tag_offset = 0;
    req.length = length;
    req.virtual_sent = file->link_stats[0];
    req.virtual_received = file->link_stats[1];
    req.actual_sent = file->link_stats[2];
    req.actual_received = file->link_stats[3];
    req.storage_ms = ms_of(file->storage_seconds);
    uint32_t message = MI_DSTX_SET_EXTENT;
    const bool with_operation_stats = (file->open_flags & PGN_OPEN_OPERATION_STATS) != 0;
    if (with_operation_stats) {
        req.input_bytes = file->operation_stats[0];
        req.unique_before_compression = file->operation_stats[1];
        req.unique_after_compression = file->operation_stats[2];
        message = MI_DSTX_SET_EXTENT_2;
    }
    const bool accelerator = (file->open_flags & PGN_OPEN_ACCELERATOR_STATS) != 0;
    if (accelerator) {
        message = MI_DSTX_SET_EXTENT_3;
        req.ingest_data_bytes = file->ingest_data_bytes;
        req.ingest_unique_bytes = with_operation_stats ? file->operation_stats[1] : 0;
        req.ingest_synth_bytes = file->ingest_synth_bytes;
        req.data_extents = file->data_extents;
        req.synth_extents = file->synth_extents;
        req.close_latency_ms = file->close_latency_ms;
        PGN_LOG(PGN_LOG_DEBUG,
                "Accelerator stats - IngestDataBytes:%llu, IngestUniqueBytes:%llu, IngestSynthBytes:%llu, "
                "DataExtents:%llu, SynthExtents:%llu, CloseLatencyMS:%llu.\n",
                (unsigned long long)req.ingest_data_bytes, (unsigned long long)req.ingest_unique_bytes,
                (unsigned long long)req.ingest_synth_bytes, (unsigned long long)req.data_extents,
                (unsigned long long)req.synth_extents, (unsigned long long)req.close_latency_ms);
    }
    mi_status_reply_t reply{};
    const int rc = miSendRequest(file->session, message, &req, &reply);
    if (accelerator) {
        file->ingest_data_bytes = file->ingest_synth_bytes = file->data_extents = file->synth_extents = 0;
        file->close_latency_ms = 0;
    }
    int32_t result = 0;
    if (rc != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Message(%d) send failed: %d\n", int(message), rc);
        result = rc;
    } else if (reply.status != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Received error(%d) from server\n", reply.status);
        result = reply.status;
    } else {
        PGN_LOG(PGN_LOG_DEBUG, "Set extent for BLOB tag %s img offset %#llx tag offset %#llx length %#llx\n",
                text.data(), (unsigned long long)image_offset, 0ULL, (unsigned long long)length);
    }
    mi_free_reply(message, &reply);
    return result;
}

int32_t manage_tag(pgndstx_file_t *file, const uint8_t *tag, uint32_t message) {
    COM_ASSERT(file != nullptr && tag != nullptr, "manage_tag without file or tag");
    COM_ASSERT(message == MI_DSTX_HOLD_TAG || message == MI_DSTX_DROP_TAG, "manage_tag with message %#x", message);
    const bool hold = message == MI_DSTX_HOLD_TAG;
    std::vector<char> text;
    if (const uint32_t status = tag_text(file, tag, &text); status != 0) return pgndstx_status_to_mi(status);
    mi_dstx_tag_req_t req{file->server_handle, text.data()};
    mi_status_reply_t reply{};
    const int rc = miSendRequest(file->session, message, &req, &reply);
    int32_t result = 0;
    if (rc != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Message(%s) send failed: %d\n", hold ? "MI_DSTX_HOLD_TAG" : "MI_DSTX_DROP_TAG", rc);
        result = rc;
    } else {
        if (reply.status != 0) {
            PGN_LOG(PGN_LOG_ERROR, "Received error(%d) from server\n", reply.status);
            result = reply.status;
        }
        PGN_LOG(PGN_LOG_DEBUG, "%s tag for %s\n", hold ? "Hold" : "Drop", text.data());
    }
    mi_free_reply(message, &reply);
    return result;
}
