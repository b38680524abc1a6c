// The read half of the storage IO path: extents from the one-entry tag cache or the appliance,
// sparse runs as zeros, and BLOB bytes through a retrieve context kept open while the tag
// stays the same.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "com_util.h"
#include "log.h"
#include "mi_comm.h"
#include "pgn_mi.h"
#include "pgnconfig.h"
#include "pgndstx.h"

namespace {

// The reply's tag text into the cache's tag. MI status; the tag is unchanged on failure.
int32_t pgndstx_ascii_to_tag(pgndstx_file_t *file, const char *text) {
    const size_t m = std::strlen(text);
    if (m / 2 > 255) {
        PGN_LOG(PGN_LOG_ERROR, "Error converting \"%s\" to BLOB tag: too long\n", text);
        return MI_STS_EPROTO;
    }
    std::vector<uint8_t> tag(m / 2 + 1);
    tag[0] = uint8_t(m / 2);
    char *message = nullptr;
    uint32_t status = 0;
    pgndstx_timed_call(file, "dstx2_ascii_to_tag", PGNDSTX_CALL_SITE, [&] {
        status = pgndstx_calls().dstx2_ascii_to_tag(text, uint32_t(m), reinterpret_cast<dstx_tag *>(tag.data()),
                                                    &message);
    });
    int32_t result = 0;
    try {
        pgndstx_check_status(status, message, "Error converting \"%s\" to BLOB tag", text);
        file->dstx->tag_cache.tag.assign(tag.data());
    } catch (const pgndstx_failure &failure) {
        result = pgndstx_status_to_mi(failure.status());
    }
    if (message != nullptr) pgndstx_calls().dstx2_free_error_string(message);
    return result;
}

// Asks the appliance for the extent at o and refills the tag cache. Sets *empty when the
// appliance has none there (the cache is then left as it was).
int32_t get_extent_from_server(pgndstx_file_t *file, uint64_t o, bool *empty) {
    COM_ASSERT(file != nullptr, "no file");
    *empty = true;
    mi_dstx_get_extent_req_t req{file->server_handle, o};
    mi_dstx_get_extent_reply_t reply{};
    int32_t status = miSendRequest(file->session, MI_DSTX_GET_EXTENT, &req, &reply);
    if (status != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Message(MI_DSTX_GET_EXTENT) send failed: %d\n", status);
    } else if (reply.status != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Received error(%d) from server.\n", reply.status);
        status = reply.status;
    }
    if (status == 0 && reply.length != 0) {
        *empty = false;
        pgndstx_tag_cache_t &cache = file->dstx->tag_cache;
        const char *text = reply.tag != nullptr ? reply.tag : "";
        if (*text != '\0') {
            PGN_LOG(PGN_LOG_TRACE, "Get extent for offset %#llx returned tag %s. Offset %#llx, length %#llx.\n",
                    (unsigned long long)o, text, (unsigned long long)reply.blob_offset,
                    (unsigned long long)reply.length);
            status = pgndstx_ascii_to_tag(file, text);
        } else {
            PGN_LOG(PGN_LOG_TRACE, "Get extent for offset %#llx returned a sparse region with length %#llx.\n",
                    (unsigned long long)o, (unsigned long long)reply.length);
            cache.tag.clear();
        }
        if (status == 0) {
            cache.image_start = o;
            cache.blob_offset = reply.blob_offset;
            cache.length = reply.length;
        }
    }
    mi_free_reply(MI_DSTX_GET_EXTENT, &reply);
    return status;
}

// Reads k bytes at BLOB offset b of `tag` into `buffer`. MI status; *retrieved counts the
// bytes. A BLOB that holds fewer than k bytes there is EIO: its extent promised them.
int32_t retrieve_extent_from_blob(pgndstx_file_t *file, const pgndstx_tag_t &tag, uint64_t b, uint8_t *buffer,
                                  uint64_t k, uint64_t *retrieved) {
    pgndstx_info_t *info = file->dstx.get();
    *retrieved = 0;
    uint32_t status = 0;
    if (!info->session_started) status = start_dstx_session(file);
    if (status == 0 && !(info->retrieve != nullptr && info->retrieve_tag == tag)) {
        if (info->retrieve != nullptr) finish_dstx_retrieve(file);
        status = start_dstx_retrieve(file, tag);
    }
    if (status != 0) return pgndstx_status_to_mi(status);
    uint64_t remaining = 0;
    status = PGNDSTX_TIMED(file, dstx2_retrieve_seek, "DSTX retrieve seek failed.", info->retrieve, b, uint64_t(0),
                           &remaining);
    dstx_buffer *dbuf = nullptr;
    if (status == 0)
        status = PGNDSTX_TIMED(file, dstx2_buffer_create, "DSTX buffer create failed.", uint64_t(0), &dbuf);
    if (status == 0)
        status = PGNDSTX_TIMED(file, dstx2_buffer_attach_memory, "DSTX buffer attach failed.", dbuf,
                               static_cast<void *>(buffer), k, uint64_t(0));
    int32_t result = 0;
    if (status == 0) {
        const uint64_t want = std::min(k, remaining);
        double seconds = 0;
        uint64_t after = 0;
        status = pgndstx_call(
            file, "dstx2_retrieve_buffer", PGNDSTX_CALL_SITE, "DSTX buffer retrieve failed.",
            [&](char **m) {
                return pgndstx_calls().dstx2_retrieve_buffer(info->retrieve, dbuf, want, 0, retrieved, &after, m);
            },
            &seconds);
        file->close_latency_ms += uint64_t(seconds * 1000);
        if (status == 0 && (*retrieved != k || want != k)) {
            PGN_LOG(PGN_LOG_ERROR,
                    "BLOB of '%s' gave %llu of the %llu bytes its extent holds at BLOB offset %llu, "
                    "%llu remaining\n",
                    file->path.c_str(), (unsigned long long)*retrieved, (unsigned long long)k,
                    (unsigned long long)b, (unsigned long long)remaining);
            *retrieved = 0;
            result = EIO;
        } else if (status == 0) {
            PGN_LOG(PGN_LOG_DEBUG, "bytes retrieved %lld \n", (long long)*retrieved);
        }
    }
    if (status != 0) result = pgndstx_status_to_mi(status);
    if (dbuf != nullptr) {
        const uint32_t destroyed =
            PGNDSTX_TIMED(file, dstx2_buffer_destroy, "DSTX buffer destroy failed.", dbuf, uint64_t(0));
        if (result == 0 && destroyed != 0) result = pgndstx_status_to_mi(destroyed);
    }
    return result;
}

}  // namespace

int32_t get_extent(pgndstx_file_t *file, uint64_t o, const pgndstx_tag_t **tag, uint64_t *blob_offset,
                   uint64_t *available) {
    COM_ASSERT(tag != nullptr && blob_offset != nullptr && available != nullptr, "get_extent without outputs");
    *tag = nullptr;
    *available = 0;
    pgndstx_info_t *info = file->dstx.get();
    pgndstx_tag_cache_t &cache = info->tag_cache;
    const auto covers = [o](const pgndstx_tag_cache_t &e) {
        return e.valid() && e.image_start <= o && o - e.image_start < e.length;
    };
    bool hit = covers(cache);
    if (!hit) {
        // An extent kept from an earlier answer serves as well as the tag cache.
        const auto kept = std::find_if(info->extents.begin(), info->extents.end(), covers);
        if (kept != info->extents.end()) {
            cache = *kept;
            hit = true;
        }
    }
    if (!hit) {
        bool empty = true;
        if (const int32_t status = get_extent_from_server(file, o, &empty); status != 0) return status;
        if (empty) return 0;
        // The answer runs to its extent's end: a piece kept from a later offset of the same
        // extent (same tag, same BLOB offset for each image offset, same end) is part of it.
        // Dropping such pieces keeps the map at about one piece per extent, so random reads
        // below a kept piece stop asking the appliance once one read asked low enough.
        std::erase_if(info->extents, [&cache](const pgndstx_tag_cache_t &e) {
            return e.tag == cache.tag && e.image_start >= cache.image_start &&
                   e.image_start - cache.image_start == e.blob_offset - cache.blob_offset &&
                   e.image_start + e.length == cache.image_start + cache.length;
        });
        if (info->extents.size() >= PGNDSTX_EXTENT_MAP_SIZE) info->extents.pop_back();
        info->extents.insert(info->extents.begin(), cache);
    }
    const uint64_t d = o - cache.image_start;
    *tag = &cache.tag;
    *blob_offset = cache.blob_offset + d;
    *available = cache.length - d;
    const char *how = hit ? "hit" : "miss";
    if (!cache.tag.empty()) {
        PGN_LOG(PGN_LOG_DEBUG,
                "Tag cache %s. Requested image offset %#llx, BLOB start offset %#llx. Available length %#llx.\n", how,
                (unsigned long long)o, (unsigned long long)*blob_offset, (unsigned long long)*available);
    } else {
        PGN_LOG(PGN_LOG_DEBUG, "Tag cache %s. Requested image offset %#llx, sparse extent. Available length %#llx.\n",
                how, (unsigned long long)o, (unsigned long long)*available);
    }
    return 0;
}

int32_t pgndstx_read_gp(pgndstx_file_t *file, void *buffer, uint64_t n, uint64_t o, uint64_t *read) {
    pgndstx_info_t *info = file->dstx.get();
    COM_ASSERT(info != nullptr, "no storage record");
    COM_ASSERT(info->store == nullptr, "read with a store open");
    *read = 0;
    std::lock_guard<std::mutex> lock(info->read_lock);
    auto *p = static_cast<uint8_t *>(buffer);
    int32_t status = 0;
    bool failed = false;
    while (*read < n) {
        const pgndstx_tag_t *tag = nullptr;
        uint64_t blob_offset = 0, available = 0;
        status = get_extent(file, o, &tag, &blob_offset, &available);
        if (status != 0) {
            failed = true;
            break;
        }
        if (available == 0) {
            PGN_LOG(PGN_LOG_DEBUG, "Got zero length extent, bailing out.\n");
            failed = true;
            break;
        }
        uint64_t k = std::min(available, n - *read);
        if (!tag->empty()) {
            // The cache's tag may be refilled by a later miss: read with a copy.
            const pgndstx_tag_t wanted = *tag;
            uint64_t got = 0;
            status = retrieve_extent_from_blob(file, wanted, blob_offset, p, k, &got);
            if (status != 0) {
                failed = true;
                break;
            }
            k = got;
        } else {
            std::memset(p, 0, k);
        }
        *read += k;
        p += k;
        o += k;
    }
    if (failed) {
        if (info->retrieve != nullptr) finish_dstx_retrieve(file);
        if (info->session_started) finish_dstx_session(file);
    }
    return status;
}

uint32_t start_dstx_retrieve(pgndstx_file_t *file, const pgndstx_tag_t &tag) {
    pgndstx_info_t *info = file->dstx.get();
    COM_ASSERT(info->retrieve == nullptr, "retrieve open already");
    COM_ASSERT(info->session_started, "session not started");
    uint32_t status = PGNDSTX_TIMED(file, dstx2_retrieve_create, "DSTX retrieve create failed.", info->session,
                                    uint64_t(0), &info->retrieve);
    if (status == 0) {
        const pgn_settings_t &s = pgn_settings();
        // The server reads ahead for a client without a read cache, or when asked to; a client
        // that prefetches on its own reads ahead already, and the server's buffering then only
        // slows the stream down.
        const bool own_prefetch = s.read_ahead_prefetch != 0 && s.read_cache_size > 0;
        const uint64_t flags =
            s.read_cache_size == 0 || (s.server_read_buffered > 0 && !own_prefetch) ? DSTX2_FLAG_SERVER_BUFFERED : 0;
        status = PGNDSTX_TIMED(file, dstx2_retrieve_start, "DSTX retrieve start failed.", info->retrieve,
                               tag.as_dstx(), flags);
        if (status == 0) {
            info->retrieve_tag = tag;
            return 0;
        }
    }
    if (info->retrieve != nullptr) {
        PGNDSTX_TIMED(file, dstx2_retrieve_destroy, "DSTX retrieve destroy failed.", info->retrieve, uint64_t(0));
        info->retrieve = nullptr;
    }
    return status;
}

void finish_dstx_retrieve(pgndstx_file_t *file) {
    pgndstx_info_t *info = file->dstx.get();
    COM_ASSERT(info->retrieve != nullptr, "no retrieve open");
    PGNDSTX_TIMED(file, dstx2_retrieve_finish, "DSTX retrieve finish failed.", info->retrieve, uint64_t(0));
    PGNDSTX_TIMED(file, dstx2_retrieve_destroy, "DSTX retrieve destroy failed.", info->retrieve, uint64_t(0));
    info->retrieve = nullptr;
    info->retrieve_tag.clear();
}
