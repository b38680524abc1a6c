/*
 * Carries out stitches, that is, copies of source BLOB segments into a new BLOB, and puts off
 * those of known length so that one opening of a source serves several. sq_stitch_master_stitch
 * defers a stitch or writes it at once, and a refused deferral also triggers the writing of
 * everything deferred. While a source has deferred stitches, a BLOB-space reference protects it;
 * writing the stitches or cancelling releases it. After an error the master accepts no more
 * stitches or flushes and must be cancelled. Before it is destroyed, it has to be flushed or
 * cancelled.
 */
#include "blob/sq_stitch_master.h"

#include <cstring>
#include <list>
#include <map>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_defer_blob_stitches.h"
#include "blob/sq_source_blob.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "handle/sq_handle_store_parsed.h"
#include "handle/sq_session_handle.h"
#include "settings/sq_settings.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "sq_stitch_master";

struct sq_stitch_master_t {
    uint32_t magic1;
    sq_session_handle *session;             // borrowed
    uint64_t end;                           // highest end of the stitches deferred
    uint64_t stitch_time;                   // microseconds copying segments
    sq_defer_blob_stitches_t *deferred;     // owned
    uint64_t stitches_written;
    // Source tag -> the BLOB-space reference that protects it.
    std::map<std::string, sq_blob_record_t *> *protected_sources;
    // The same count that limits sources in `deferred`, so the protected map cannot outgrow it
    // while the two agree.
    uint64_t source_limit;
    sq_blob_tree_t *blob_tree;
    uint64_t tag_width;
    bool cancelled;
    // Once set, stitch and flush assert; destroy then demands a cancel first.
    bool error;
    uint64_t cache_size;                    // CachedBLOBStitchSources; 0: no cache
    std::list<sq_source_blob_t *> cache;    // most recently used first
    // Totals of sources already closed. Sources still open in the cache keep their own counts,
    // which sq_stitch_master_get_counters adds.
    uint64_t reads;
    uint64_t copied;
    uint32_t magic2;
};

namespace {

// Built with an explicit width, because a binary tag may contain zero bytes that would end a C
// string early.
std::string key_of(const sq_stitch_master_t *master, const void *tag) {
    return std::string(static_cast<const char *>(tag), master->tag_width);
}

void assert_usable(const sq_stitch_master_t *master) {
    TL_ASSERT(!master->error, "Cannot continue after error.");
    TL_ASSERT(!master->cancelled, "Cannot continue after cancel.");
}

// Adds the source's tag as context and hands back the same error stack, so that callers can return
// it directly.
errstack_t *push_source(errstack_t *error, const sq_stitch_master_t *master, const void *tag) {
    char text[SQ_BLOB_TAG_HEX_SIZE];
    sq_blob_tag_bytes_to_hex(tag, master->tag_width, text);
    es_push(error, "Error writing BLOB %s data to new BLOB.", text);
    return error;
}

// The counters are collected first, since closing frees the source that holds them.
void close_source(sq_stitch_master_t *master, sq_source_blob_t *source) {
    sq_source_blob_add_counters(source, &master->reads, &master->copied);
    sq_source_blob_close(source);
}

// An open source: from the cache (counted as a hit) or opened, and then cached when
// there is a cache (evicting the least recently used).
errstack_t *open_source(sq_stitch_master_t *master, log_t *log, const void *tag, sq_source_blob_t **out) {
    *out = nullptr;
    for (auto it = master->cache.begin(); it != master->cache.end(); ++it) {
        if (sq_source_blob_has_tag(*it, tag)) {
            *out = *it;
            // splice relinks the list node without copying it, which makes this source the most
            // recently used.
            master->cache.splice(master->cache.begin(), master->cache, it);
            sq_session_handle_add_statistic(master->session, log, SQ_STAT_BLOB_STITCH_SOURCE_CACHE_HIT_COUNT, 1);
            return nullptr;
        }
    }
    errstack_t *error = sq_source_blob_open(master->session, log, tag, out);
    // Without a cache the caller is left as the only holder, and done_with_source has to close the
    // source.
    if (error != nullptr || master->cache_size == 0)
        return error;
    TL_ASSERT(master->cache.size() <= master->cache_size, "Invalid cached source count.");
    // Room is made before the new source goes in, so the cache never exceeds its size. The evicted
    // source is not in use: callers finish with one source before they open another.
    if (master->cache.size() == master->cache_size) {
        TL_ASSERT(!master->cache.empty(), "No old source to remove.");
        close_source(master, master->cache.back());
        master->cache.pop_back();
    }
    master->cache.push_front(*out);
    return nullptr;
}

// A cached source stays open for later stitches and is closed on eviction or by empty_cache.
void done_with_source(sq_stitch_master_t *master, sq_source_blob_t *source) {
    if (master->cache_size == 0)
        close_source(master, source);
}

void empty_cache(sq_stitch_master_t *master) {
    for (sq_source_blob_t *source : master->cache)
        close_source(master, source);
    master->cache.clear();
}

// Copies one segment, timed into the stitch time.
errstack_t *copy(sq_stitch_master_t *master, sq_source_blob_t *source, log_t *log, sq_handle_store_parsed *parsed,
                 sq_tag_calculator *calculator, uint64_t offset, uint64_t length, bool allow_corrupt,
                 uint64_t *copied, bool *corrupt) {
    const uint64_t started = datetime_clock_us();
    errstack_t *error =
        sq_source_blob_copy(source, log, parsed, calculator, offset, length, allow_corrupt, copied, corrupt);
    // The time is added for failed copies as well.
    master->stitch_time += datetime_clock_us() - started;
    return error;
}

// The reference is released through the map entry, so the entry may be erased only afterwards.
void release_protection(sq_stitch_master_t *master, const void *tag) {
    auto found = master->protected_sources->find(key_of(master, tag));
    TL_ASSERT(found != master->protected_sources->end(), "Source BLOB not protected.");
    sq_blob_tree_release_tag(master->blob_tree, tag, found->second);
    master->protected_sources->erase(found);
}

// Writes the deferred stitches of `tag` with its open source, in order.
errstack_t *write_deferred(sq_stitch_master_t *master, log_t *log, sq_handle_store_parsed *parsed,
                           sq_tag_calculator *calculator, const void *tag, sq_source_blob_t *source, bool *corrupt) {
    sq_deferred_stitch_t stitch{};
    // Taking a stitch removes it from the deferred set, which ends the loop when the source has
    // none left.
    while (sq_defer_blob_stitches_take(master->deferred, tag, &stitch)) {
        // Deferred stitches have fixed destinations, so the store's offset jumps for each one. It
        // is not restored here; callers save and reset it.
        sq_handle_store_parsed_set_offset(parsed, stitch.destination_offset);
        uint64_t copied = 0;
        bool bad = false;
        errstack_t *error = copy(master, source, log, parsed, calculator, stitch.source_offset, stitch.length,
                                 stitch.allow_corrupt, &copied, &bad);
        *corrupt = *corrupt || bad;
        // The remaining stitches and the protection stay in place on failure, for
        // sq_stitch_master_cancel to clear.
        if (error != nullptr)
            return error;
        ++master->stitches_written;
        sq_session_handle_add_statistic(master->session, log, SQ_STAT_BLOB_STITCH_DEFERRED_COUNT, 1);
    }
    // Released only when the last stitch of this source has been written, since until then the
    // source must stay in the store.
    release_protection(master, tag);
    return nullptr;
}

errstack_t *flush_deferred(sq_stitch_master_t *master, log_t *log, sq_handle_store_parsed *parsed,
                           sq_tag_calculator *calculator) {
    uint8_t tag[SQ_BLOB_TAG_MAX];
    bool corrupt = false;
    // Each successful round empties one source, so the next call yields a different one until none
    // is left.
    while (sq_defer_blob_stitches_first_source(master->deferred, tag)) {
        errstack_t *error = sq_handle_store_parsed_flush(parsed, log);
        sq_source_blob_t *source = nullptr;
        if (error == nullptr)
            error = open_source(master, log, tag, &source);
        if (error == nullptr) {
            error = write_deferred(master, log, parsed, calculator, tag, source, &corrupt);
            // The store is flushed even when a stitch failed, and the first error wins, so a flush
            // error cannot hide the cause.
            error = es_keep_first(error, sq_handle_store_parsed_flush(parsed, log));
            done_with_source(master, source);
        }
        if (error != nullptr)
            return push_source(error, master, tag);
    }
    return nullptr;
}

// A stitch that is not deferred: copied now, then the source's deferred stitches
// with the same opening.
errstack_t *write_now(sq_stitch_master_t *master, log_t *log, sq_handle_store_parsed *parsed,
                      sq_tag_calculator *calculator, const void *tag, bool allow_corrupt, uint64_t offset,
                      uint64_t length, uint64_t *stored, bool *corrupt) {
    errstack_t *error = sq_handle_store_parsed_flush(parsed, log);
    sq_source_blob_t *source = nullptr;
    if (error == nullptr)
        error = open_source(master, log, tag, &source);
    if (error != nullptr)
        return error;
    error = copy(master, source, log, parsed, calculator, offset, length, allow_corrupt, stored, corrupt);
    // While the source is open, its deferred stitches are written too, which saves a second
    // opening. Corruption found in them is reported through this stitch's `corrupt`.
    if (error == nullptr) {
        ++master->stitches_written;
        if (sq_defer_blob_stitches_has_source(master->deferred, tag)) {
            // This is the offset just after the present stitch. The deferred ones move the store
            // elsewhere, and the caller must go on from here.
            const uint64_t resume = sq_handle_store_parsed_get_offset(parsed);
            error = write_deferred(master, log, parsed, calculator, tag, source, corrupt);
            sq_handle_store_parsed_set_offset(parsed, resume);
        }
    }
    error = es_keep_first(error, sq_handle_store_parsed_flush(parsed, log));
    done_with_source(master, source);
    return error;
}

// Bucket of `value` among `count` buckets whose bucket i ends below `first` x 2^i.
int32_t bucket_of(uint64_t value, uint64_t first, int32_t count) {
    int32_t bucket = 0;
    while (bucket < count - 1 && value >= (first << bucket))
        ++bucket;
    return bucket;
}

}  // namespace

void sq_stitch_master_check(const sq_stitch_master_t *master) {
    if (master == nullptr) {
        TL_FAIL("Stitch master is NULL");
        return;
    }
    TL_ASSERT(master->magic1 == SQ_STITCH_MASTER_MAGIC1, "Stitch master Mag1.");
    TL_ASSERT(master->deferred != nullptr, "Defer stitches object is NULL.");
    TL_ASSERT(master->protected_sources != nullptr, "Protected BLOBs hash table is NULL.");
    TL_ASSERT(master->magic2 == SQ_STITCH_MASTER_MAGIC2, "Stitch master Mag2.");
}

errstack_t *sq_stitch_master_create(sq_session_handle *session, uint64_t stitch_count, uint64_t source_count,
                                    sq_stitch_master_t **out) {
    sq_strathom *store = sq_session_handle_get_host_strathom(session);
    const sq_settings *settings = sq_strathom_get_settings(store);
    auto *master = new sq_stitch_master_t{};
    master->magic1 = SQ_STITCH_MASTER_MAGIC1;
    master->session = session;
    master->tag_width = sq_strathom_get_tag_width(store);
    // The argument order is reversed here: sources before stitches, whereas this function takes
    // the stitch count first.
    master->deferred = sq_defer_blob_stitches_create(source_count, stitch_count, master->tag_width);
    master->protected_sources = new std::map<std::string, sq_blob_record_t *>();
    master->source_limit = source_count;
    master->blob_tree = sq_strathom_get_blob_tree(store);
    const int64_t cached = sq_settings_get_integer(settings, SQ_SETTINGS_CACHED_BLOB_STITCH_SOURCES);
    // Zero and negative settings both mean no cache, which also keeps a negative value from
    // turning into a huge unsigned size.
    master->cache_size = cached > 0 ? static_cast<uint64_t>(cached) : 0;
    master->magic2 = SQ_STITCH_MASTER_MAGIC2;
    *out = master;
    return nullptr;
}

void sq_stitch_master_destroy(sq_stitch_master_t *master, log_t *log) {
    sq_stitch_master_check(master);
    // These three assertions hold after a successful flush with nothing deferred since, or after a
    // cancel; the master does not clean up by itself.
    TL_ASSERT(!master->error || master->cancelled, "Stitches must be cancelled on error.");
    TL_ASSERT(master->protected_sources->empty(), "All stitches must be cancelled or flushed.");
    TL_ASSERT(master->cache.empty(), "All cached source BLOBs must be removed.");
    // Cancelled masters, and those that wrote nothing, leave the histograms alone. The bucket is
    // added to a base statistic, so the 8 count and 16 time statistics must be numbered
    // consecutively.
    if (!master->cancelled && master->stitches_written != 0) {
        sq_session_handle_add_statistic(master->session, log,
                                        SQ_STAT_BLOB_STITCH_COUNT +
                                            bucket_of(master->stitches_written, 2, 8),
                                        1);
        sq_session_handle_add_statistic(master->session, log,
                                        SQ_STAT_BLOB_STITCH_TIME + bucket_of(master->stitch_time, 125000, 16), 1);
    }
    sq_defer_blob_stitches_destroy(master->deferred);
    delete master->protected_sources;
    master->magic1 = 0;
    master->magic2 = 0;
    delete master;
}

errstack_t *sq_stitch_master_stitch(sq_stitch_master_t *master, sq_handle_store_parsed *parsed,
                                    sq_tag_calculator *calculator, log_t *log, const void *source_tag,
                                    bool allow_corrupt, uint64_t source_offset, uint64_t length, uint64_t *stored,
                                    bool *corrupt) {
    sq_stitch_master_check(master);
    assert_usable(master);
    *stored = 0;
    *corrupt = false;
    bool deferred = false;
    bool full = false;
    // Length 0 means up to the source's end, which is unknown until the source is opened. Such a
    // stitch can give neither a stored length nor an end offset now, so it is written at once.
    if (length != 0) {
        const std::string key = key_of(master, source_tag);
        const bool protected_already = master->protected_sources->count(key) != 0;
        // The reference is taken before the stitch is deferred, so there is no moment at which a
        // deferred stitch has an unprotected source. One reference serves all stitches of a
        // source.
        sq_blob_record_t *reference =
            protected_already ? nullptr : sq_blob_tree_reference_tag(master->blob_tree, source_tag);
        const uint64_t destination = sq_handle_store_parsed_get_offset(parsed);
        const sq_deferred_stitch_t stitch{source_offset, destination, length, allow_corrupt};
        // On success nothing is read and the store's offset is not moved; `*stored` merely reports
        // the length asked for. Faults in the segment therefore surface only when it is written.
        if (sq_defer_blob_stitches_add(master->deferred, source_tag, &stitch)) {
            if (!protected_already) {
                TL_ASSERT(master->protected_sources->size() < master->source_limit, "Too many BLOBs are protected.");
                master->protected_sources->emplace(key, reference);
            }
            deferred = true;
            *stored = length;
            // A maximum is kept because stitches need not arrive in order of destination.
            if (destination + length > master->end)
                master->end = destination + length;
        } else {
            // Gives back only a reference taken in this call; one already in the map still
            // protects earlier stitches.
            if (!protected_already)
                sq_blob_tree_release_tag(master->blob_tree, source_tag, reference);
            full = true;
        }
    }
    errstack_t *error = nullptr;
    if (!deferred) {
        error = write_now(master, log, parsed, calculator, source_tag, allow_corrupt, source_offset, length, stored,
                          corrupt);
        if (error != nullptr) {
            master->error = true;
            return push_source(error, master, source_tag);
        }
    }
    // The stitch that was refused has been written by now. Writing the deferred ones empties the
    // set, so later stitches can be deferred again.
    if (full) {
        // Writing deferred stitches moves the store to their destinations, so the offset after
        // this stitch is kept and put back, even on failure.
        const uint64_t resume = sq_handle_store_parsed_get_offset(parsed);
        error = flush_deferred(master, log, parsed, calculator);
        sq_handle_store_parsed_set_offset(parsed, resume);
        if (error != nullptr)
            master->error = true;
    }
    return error;
}

errstack_t *sq_stitch_master_flush(sq_stitch_master_t *master, sq_handle_store_parsed *parsed,
                                   sq_tag_calculator *calculator, log_t *log) {
    sq_stitch_master_check(master);
    assert_usable(master);
    // The caller's write position is preserved across the flush, whether it succeeds or not.
    const uint64_t resume = sq_handle_store_parsed_get_offset(parsed);
    errstack_t *error = flush_deferred(master, log, parsed, calculator);
    sq_handle_store_parsed_set_offset(parsed, resume);
    if (error != nullptr) {
        master->error = true;
        return error;
    }
    // Cached sources are closed here to meet the empty-cache condition of destroy. After an error
    // they stay open until the cancel.
    if (master->cache_size != 0)
        empty_cache(master);
    return nullptr;
}

void sq_stitch_master_cancel(sq_stitch_master_t *master) {
    sq_stitch_master_check(master);
    // Does not assert usability, because it is the required step after an error. The map key holds
    // the tag's bytes, so it can be passed as the tag.
    for (auto &entry : *master->protected_sources)
        sq_blob_tree_release_tag(master->blob_tree, entry.first.data(), entry.second);
    master->protected_sources->clear();
    sq_defer_blob_stitches_clear(master->deferred);
    // Closing through empty_cache still collects the counters, so the totals remain readable after
    // a cancel.
    empty_cache(master);
    master->cancelled = true;
}

uint64_t sq_stitch_master_get_end(const sq_stitch_master_t *master) {
    sq_stitch_master_check(master);
    return master->end;
}

void sq_stitch_master_get_counters(const sq_stitch_master_t *master, uint64_t *reads, uint64_t *copied) {
    sq_stitch_master_check(master);
    *reads = master->reads;
    *copied = master->copied;
    // No source is counted twice: its numbers join the master's totals only when it is closed, and
    // it then leaves the cache.
    for (const sq_source_blob_t *source : master->cache)
        sq_source_blob_add_counters(source, reads, copied);
}

bool sq_stitch_master_is_cancelled(const sq_stitch_master_t *master) {
    sq_stitch_master_check(master);
    return master->cancelled;
}

bool sq_stitch_master_has_error(const sq_stitch_master_t *master) {
    sq_stitch_master_check(master);
    return master->error;
}

// Counts sources rather than stitches: several deferred stitches of one source make a single
// entry.
uint64_t sq_stitch_master_protected_count(const sq_stitch_master_t *master) {
    sq_stitch_master_check(master);
    return master->protected_sources->size();
}
