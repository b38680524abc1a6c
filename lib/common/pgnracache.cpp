// Write-behind and read-ahead caches over a file's storage IO path.
#include "pgnracache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log.h"

namespace {

constexpr const char *kReadName = "read_ahead_cache_read_gp";

// Writes the held bytes through the callback; on success the cache is empty at their end.
int write_held(write_behind_cache_t *cache) {
    if (cache->fill == 0) return 0;
    if (const int rc = cache->write_cb(cache->buffer, cache->start_offset, cache->fill, cache->cookie); rc != 0)
        return rc;
    cache->start_offset = cache->end_offset = cache->start_offset + cache->fill;
    cache->fill = 0;
    return 0;
}

void log_read_failure(uint64_t o, uint64_t n, int rc) {
    PGN_LOG(PGN_LOG_ERROR, "%s: read_cb offset=%lld, len=%lld, failed, retval=%d\n", kReadName, (long long)o,
            (long long)n, rc);
    PGN_LOG(PGN_LOG_ERROR, "%s: retval=%d\n", kReadName, rc);
}

}  // namespace

write_behind_cache_t *write_behind_cache_create(uint64_t size, write_behind_cb_t cb, void *cookie) {
    auto *cache = new (std::nothrow) write_behind_cache_t{cb, cookie, nullptr, size, 0, 0, 0};
    if (cache != nullptr) cache->buffer = static_cast<uint8_t *>(std::malloc(size));
    if (cache == nullptr || cache->buffer == nullptr) {
        delete cache;
        PGN_LOG(PGN_LOG_ERROR, "Failed to initialize Write Behind Cache: %s\n", std::strerror(ENOMEM));
        return nullptr;
    }
    return cache;
}

void write_behind_cache_free(write_behind_cache_t *cache) {
    if (cache == nullptr) return;
    std::free(cache->buffer);
    delete cache;
}

read_ahead_cache_t *read_ahead_cache_create(uint64_t size, read_ahead_cb_t cb, void *cookie) {
    auto *cache = new (std::nothrow) read_ahead_cache_t{cb, cookie, nullptr, size, 0, 0, 0};
    if (cache != nullptr) cache->buffer = static_cast<uint8_t *>(std::malloc(size));
    if (cache == nullptr || cache->buffer == nullptr) {
        delete cache;
        PGN_LOG(PGN_LOG_ERROR, "Failed to initialize Read Ahead Cache: %s\n", std::strerror(ENOMEM));
        return nullptr;
    }
    return cache;
}

void read_ahead_cache_free(read_ahead_cache_t *cache) {
    if (cache == nullptr) return;
    std::free(cache->buffer);
    delete cache;
}

int write_behind_cache_write_gp(write_behind_cache_t *cache, const void *data, uint64_t o, uint64_t n) {
    if (cache == nullptr) return EINVAL;
    const auto *p = static_cast<const uint8_t *>(data);
    if (o != cache->end_offset) {
        if (const int rc = write_held(cache); rc != 0) return rc;
        cache->fill = 0;
        cache->start_offset = cache->end_offset = o;
    }
    if (n > cache->size) {
        // Larger than the cache: no copy, straight through after the held bytes.
        if (const int rc = write_held(cache); rc != 0) return rc;
        if (const int rc = cache->write_cb(p, o, n, cache->cookie); rc != 0) return rc;
        cache->start_offset = cache->end_offset = o + n;
        return 0;
    }
    if (n == 0) return EINVAL;
    const uint64_t room = cache->size - cache->fill;
    if (n > room) {
        std::memcpy(cache->buffer + cache->fill, p, room);
        cache->fill = cache->size;
        cache->end_offset += room;
        if (const int rc = write_held(cache); rc != 0) return rc;
        std::memcpy(cache->buffer, p + room, n - room);
        cache->fill = n - room;
        cache->end_offset += n - room;
        return 0;
    }
    std::memcpy(cache->buffer + cache->fill, p, n);
    cache->fill += n;
    cache->end_offset += n;
    if (cache->fill == cache->size) return write_held(cache);
    return 0;
}

int write_behind_cache_flush(write_behind_cache_t *cache) {
    if (cache == nullptr) return 0;
    return write_held(cache);
}

uint64_t write_behind_cache_held(const write_behind_cache_t *cache) { return cache != nullptr ? cache->fill : 0; }

int read_ahead_cache_read_gp(read_ahead_cache_t *cache, void *buffer, uint64_t o, uint64_t n, uint64_t *read) {
    if (cache == nullptr) return EINVAL;
    *read = 0;
    auto *p = static_cast<uint8_t *>(buffer);
    if (!(cache->eof && o >= cache->end_offset)) {
        if (n > cache->size) {
            // Larger than the cache: straight into the caller's buffer, the window untouched.
            if (const int rc = cache->read_cb(p, o, n, cache->cookie, read); rc != 0) {
                log_read_failure(o, n, rc);
                return rc;
            }
        } else {
            if (o < cache->start_offset) {
                PGN_LOG(PGN_LOG_TRACE,
                        "%s: seeking backwards, offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, eof=%u\n",
                        kReadName, (long long)o, (long long)cache->start_offset, (long long)cache->end_offset,
                        (long long)n, unsigned(cache->eof));
                cache->eof = 0;
                cache->start_offset = cache->end_offset = 0;
            }
            if (n == 0) {
                PGN_LOG(PGN_LOG_ERROR, "%s: retval=%d\n", kReadName, EINVAL);
                return EINVAL;
            }
            for (;;) {
                PGN_LOG(PGN_LOG_TRACE, "%s: offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, eof=%u\n",
                        kReadName, (long long)o, (long long)cache->start_offset, (long long)cache->end_offset,
                        (long long)n, unsigned(cache->eof));
                if (o < cache->start_offset || o >= cache->end_offset) {
                    uint64_t got = 0;
                    if (const int rc = cache->read_cb(cache->buffer, o, cache->size, cache->cookie, &got); rc != 0) {
                        log_read_failure(o, cache->size, rc);
                        return rc;
                    }
                    cache->start_offset = o;
                    cache->end_offset = o + got;
                    if (got > 0) continue;
                    cache->eof = 1;
                    break;
                }
                const uint64_t k = std::min(n, cache->end_offset - o);
                std::memcpy(p, cache->buffer + (o - cache->start_offset), k);
                *read += k;
                if (k == n || cache->eof) break;
                n -= k;
                o += k;
                p += k;
            }
        }
    }
    PGN_LOG(PGN_LOG_TRACE, "%s: cache start_offset=%lld, end_offset=%lld, bytes_read=%lld, eof=%u\n", kReadName,
            (long long)cache->start_offset, (long long)cache->end_offset, (long long)*read, unsigned(cache->eof));
    return 0;
}

void read_ahead_cache_invalidate_for_write(read_ahead_cache_t *cache, uint64_t o, uint64_t n) {
    if (cache == nullptr || n == 0 || o > UINT64_MAX - n || cache->start_offset >= o + n) return;
    if (o >= cache->end_offset || o + n < cache->end_offset) {
        cache->start_offset = cache->end_offset = 0;
    } else {
        cache->end_offset = o;
    }
    cache->eof = 0;
}

void read_ahead_cache_invalidate_for_truncate(read_ahead_cache_t *cache, uint64_t z) {
    if (cache == nullptr || z == UINT64_MAX || cache->start_offset == UINT64_MAX) return;
    cache->eof = 0;
    if (z < cache->end_offset) {
        cache->end_offset = z;
    } else {
        cache->start_offset = cache->end_offset = 0;
    }
}
