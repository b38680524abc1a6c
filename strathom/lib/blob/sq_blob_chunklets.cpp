// Chunklet access of the BLOB object: adding chunklets, the window onto the stored
// chunklet list, lookups by number and by byte offset, and the BLOB map.
#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_chunklet_list.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_internal.h"
#include "blob/sq_blob_map.h"
#include "containers/array.h"
#include "containers/hash_table.h"
#include "engine/sq_blob_tag.h"
#include "threads/tl_mutex_hold.h"

// Serves a BLOB's chunklets through one resident window: a contiguous run of stored chunklets
// beginning at window_start. Additions go into that window and mark it modified, and a modified
// window is flushed before another part of the list replaces it. Lookups by number first turn
// offset order into stored order through the BLOB map where needed, then load the window holding
// that stored chunklet. Lookups by offset bisect the window or walk on from a cursor kept between
// calls. The helpers in the anonymous namespace take no hold themselves, so the entry points
// calling them must have it.
static constexpr const char *AS_MODULE = "sq_blob";

namespace {

// The largest distance between two stored offsets that still counts as a valid extent; it fits the
// uint32_t lengths that chunklets are added with. The checks use >, so 0xFFFFFFFF itself passes.
constexpr uint64_t kMaxExtent = 0xFFFFFFFF;
// Zero bytes inserted as the value of a cluster (the caller's table may carry one).
constexpr uint8_t kNoValue[64] = {};

bool flag(const sq_blob_t *blob, uint32_t mask) { return sq_blob_header_test_flag(blob->header, mask); }

uint64_t window_count(const sq_blob_t *blob) { return sq_blob_chunklet_list_get_count(blob->window); }

uint64_t chunklet_count(const sq_blob_t *blob) { return blob->header->chunklet_count; }

// Code 6 naming the BLOB: its stored chunklet list breaks the offset rules.
errstack_t *corrupt_list(const sq_blob_t *blob, const char *what) {
    // Two hex digits for each tag byte and one place for the terminator, so tag_width must not
    // exceed SQ_BLOB_TAG_MAX.
    char text[2 * SQ_BLOB_TAG_MAX + 1];
    sq_blob_tag_bytes_to_hex(blob->header->tag, blob->tag_width, text);
    errstack_t *error = es_create(6, "%s", what);
    es_push(error, "Chunklet list of BLOB %s is corrupt.", text);
    return error;
}

// Replaces the window with the part of the stored list that the store returns for `stored`. The
// store chooses where that part begins, so `stored` need not be the first entry afterwards.
errstack_t *load_window(sq_blob_t *blob, uint64_t stored, log_t *log) {
    TL_ASSERT(!blob->chunklets_modified, "Modified chunklets should be flushed first.");
    if (blob->store == nullptr)
        return es_create(10000, "Attempt to read chunklets from non-open BLOB.");
    sq_blob_chunklet_list_set_count(blob->window, 0);
    uint64_t first = 0;
    errstack_t *error = sq_blob_store_read_chunklets(blob->store, stored, &first, log, blob->window);
    // The returned run must really contain `stored`. With stored = 500, first = 400 and 100
    // entries, the run covers 400 to 499 and the read fails with code 6.
    if (error == nullptr && (window_count(blob) == 0 || stored < first || stored >= first + window_count(blob)))
        error = es_create(6, "Attempt to read past the end of available BLOB chunklets.");
    // On failure the window is left empty at the end of the BLOB, so no stored number tests as
    // resident and half-read entries cannot be served.
    if (error != nullptr) {
        sq_blob_chunklet_list_set_count(blob->window, 0);
        blob->window_start = chunklet_count(blob);
        return error;
    }
    blob->window_start = first;
    return nullptr;
}

// Ensures that `stored` lies in the window; with window_start 1000 and 50 entries, numbers 1000 to
// 1049 need no read. A call may replace the window and move window_start, so indexes into the
// window must be computed after it, not before.
errstack_t *make_resident(sq_blob_t *blob, uint64_t stored, log_t *log) {
    if (stored >= blob->window_start && stored < blob->window_start + window_count(blob))
        return nullptr;
    // Modified entries would be lost by a reload, so they are flushed first; if that fails, the
    // window is not reloaded.
    if (blob->chunklets_modified) {
        errstack_t *error = sq_blob_flush_window(blob, log);
        if (error != nullptr)
            return error;
    }
    return load_window(blob, stored, log);
}

// Fills `record` from the window, loading it if necessary. On failure the record is cleared, so a
// caller reusing one record doesn't see the previous chunklet in it.
errstack_t *copy_resident(sq_blob_t *blob, uint64_t stored, sq_blob_chunklet_t *record, log_t *log) {
    errstack_t *error = make_resident(blob, stored, log);
    if (error != nullptr) {
        sq_blob_chunklet_clear(record);
        return error;
    }
    sq_blob_chunklet_list_get(blob->window, stored - blob->window_start, record);
    return nullptr;
}

// Offset of stored chunklet `stored`; the BLOB length for the chunklet count.
errstack_t *chunklet_offset(sq_blob_t *blob, uint64_t stored, log_t *log, uint64_t *offset) {
    // The chunklet count itself is a valid argument: chunklet_length asks for the offset after the
    // last chunklet, and the BLOB length then stands in for it.
    TL_ASSERT(stored <= chunklet_count(blob), "Chunklet number out of bounds.");
    if (stored == chunklet_count(blob)) {
        *offset = blob->header->length;
        return nullptr;
    }
    errstack_t *error = make_resident(blob, stored, log);
    if (error == nullptr)
        *offset = sq_blob_chunklet_list_get_offset(blob->window, stored - blob->window_start);
    return error;
}

// Extent of stored chunklet `stored`: its second length, or the distance to the next
// offset, which stored bytes may make negative or too long (code 6).
errstack_t *chunklet_length(sq_blob_t *blob, uint64_t stored, log_t *log, uint64_t *length) {
    *length = 0;
    // With second lengths the extent is read from the chunklet itself, so the next stored chunklet
    // may lie anywhere.
    if (flag(blob, SQ_BLOB_FLAG_SUPPORT_NON_LINEAR)) {
        errstack_t *error = make_resident(blob, stored, log);
        if (error == nullptr)
            *length = sq_blob_chunklet_list_get_unfiltered_length(blob->window, stored - blob->window_start);
        return error;
    }
    // Offsets 4096 and 10240 give an extent of 6144. The second call may load another window,
    // which is why the first offset is kept as a value and not as a position in the window.
    uint64_t here = 0, next = 0;
    errstack_t *error = chunklet_offset(blob, stored, log, &here);
    if (error == nullptr)
        error = chunklet_offset(blob, stored + 1, log, &next);
    if (error != nullptr)
        return error;
    // Tested before subtracting, because the unsigned difference would wrap to a huge value.
    if (next < here)
        return corrupt_list(blob, "Bad offset fields.");
    if (next - here > kMaxExtent)
        return corrupt_list(blob, "Chunklet length too long.");
    *length = next - here;
    return nullptr;
}

// Walks the whole list in stored order and joins chunklets that follow each other without a gap
// into one map range. Chunklets at 0 (100 bytes), 100 (50) and 400 (20) become range 0..1 at 0
// with length 150 and range 2..2 at 400 with length 20. The walk goes through the window, so a
// different part of the list may be resident afterwards.
errstack_t *build_map(sq_blob_t *blob, log_t *log) {
    sq_blob_check_live(blob);
    TL_ASSERT(!sq_blob_map_is_complete(blob->map), "Blob map has already been mapped.");
    sq_blob_map_clear(blob->map);
    const uint64_t count = chunklet_count(blob);
    if (count == 0) {
        sq_blob_map_add_range(blob->map, 0, 0, 0, 0);
        sq_blob_map_complete_start_numbers(blob->map);
        return nullptr;
    }
    uint64_t first = 0, start = 0, length = 0;
    errstack_t *error = nullptr;
    // Adds the pending group, ending at stored chunklet `last`, to the map. It reports an overlap
    // through the captured `error`, which the loop condition and the code after the loop test. A
    // group of length 0 covers no bytes and skips the overlap test.
    auto close_group = [&](uint64_t last) {
        if (length > 0 && sq_blob_map_overlaps(blob->map, start, length)) {
            error = corrupt_list(blob, "Overlapping chunklet ranges.");
            return;
        }
        sq_blob_map_add_range(blob->map, first, last, start, length);
    };
    for (uint64_t s = 0; s < count && error == nullptr; ++s) {
        uint64_t offset = 0, extent = 0;
        error = chunklet_offset(blob, s, log, &offset);
        if (error == nullptr)
            error = chunklet_length(blob, s, log, &extent);
        if (error != nullptr)
            break;
        // The unsigned sum is smaller than `offset` only when it wrapped past the 64-bit range.
        if (offset + extent < offset) {
            error = corrupt_list(blob, "Chunklet range beyond the end of BLOB offsets.");
            break;
        }
        // The first chunklet opens a group, since there is no earlier one to extend or close.
        // Later, a chunklet of extent 0 placed exactly at the group's end joins it without
        // lengthening it.
        if (s == 0) {
            first = 0, start = offset, length = extent;
        } else if (offset == start + length) {
            length += extent;
        } else {
            close_group(s - 1);
            first = s, start = offset, length = extent;
        }
    }
    // A group is closed by the chunklet that breaks it, so the last one has to be closed here.
    if (error == nullptr)
        close_group(count - 1);
    // Ranges added before the failure are discarded, so no partial map is left for later lookups.
    if (error != nullptr) {
        sq_blob_map_clear(blob->map);
        return error;
    }
    sq_blob_map_complete_start_numbers(blob->map);
    return nullptr;
}

// Stored number of chunklet `number` in offset order; `always` translates every
// Non-linear BLOB, otherwise only those that also keep second lengths.
errstack_t *stored_number(sq_blob_t *blob, uint64_t number, bool always, log_t *log, uint64_t *stored) {
    *stored = number;
    // With `always` false, a Non-linear BLOB without second lengths keeps the number unchanged:
    // its extents are distances between neighbours in stored order, so callers working with them
    // need stored numbers. As an example of translation, if stored chunklet 0 lies at 8192 and
    // stored chunklet 1 at 0, number 0 becomes stored number 1.
    const bool translate = flag(blob, SQ_BLOB_FLAG_NON_LINEAR) &&
                           (always || flag(blob, SQ_BLOB_FLAG_SUPPORT_NON_LINEAR));
    if (!translate)
        return nullptr;
    // The map is built on the first translation that needs it. That reads every chunklet and may
    // move the window, so callers translate first and make the result resident afterwards.
    if (!sq_blob_map_is_complete(blob->map)) {
        errstack_t *error = build_map(blob, log);
        if (error != nullptr)
            return error;
    }
    *stored = sq_blob_map_to_stored_number(blob->map, number);
    return nullptr;
}

// Translates the number and then copies the entry. Both ways of failing leave the record cleared.
errstack_t *read_chunklet(sq_blob_t *blob, uint64_t number, log_t *log, sq_blob_chunklet_t *record) {
    uint64_t stored = 0;
    errstack_t *error = stored_number(blob, number, true, log, &stored);
    if (error != nullptr) {
        sq_blob_chunklet_clear(record);
        return error;
    }
    return copy_resident(blob, stored, record, log);
}

// Appends to `list` one window-sized piece at a time. If a later piece fails, the entries appended
// before it stay in the list, and disposing of them is up to the caller.
errstack_t *read_range(sq_blob_t *blob, uint64_t first, uint64_t count, log_t *log, sq_blob_chunklet_list_t *list) {
    sq_blob_check_live(blob);
    while (count > 0) {
        uint64_t stored = 0;
        errstack_t *error = stored_number(blob, first, true, log, &stored);
        if (error == nullptr)
            error = make_resident(blob, stored, log);
        if (error != nullptr)
            return error;
        // Takes no more than the window holds from `stored` onwards: with window_start 1000, 50
        // entries and stored = 1030, at most 20. make_resident has put `stored` inside the window,
        // so n is at least 1 and the loop advances.
        const uint64_t n = std::min(count, blob->window_start + window_count(blob) - stored);
        sq_blob_chunklet_list_append_range(list, blob->window, stored - blob->window_start, n);
        first += n;
        count -= n;
    }
    return nullptr;
}

// Makes room in the window for one more chunklet: a window of earlier chunklets is
// restarted at the end of the BLOB; a full window of new ones is written first.
errstack_t *prepare_window(sq_blob_t *blob, log_t *log) {
    // An unmodified window holds nothing that still has to be written, so it can be dropped.
    // Starting it at the chunklet count keeps the rule that entry k of the window is stored
    // chunklet window_start + k.
    if (!blob->chunklets_modified) {
        sq_blob_chunklet_list_set_count(blob->window, 0);
        blob->window_start = chunklet_count(blob);
    }
    if (window_count(blob) < blob->window_capacity)
        return nullptr;
    // A BLOB that fills its window fills the next ones too: they reuse this one's room
    // rather than growing it again from nothing.
    sq_blob_chunklet_list_set_capacity(blob->window, blob->window_capacity);
    errstack_t *error = sq_blob_flush_window(blob, log);
    // The window is emptied only if the flush also cleared the modified mark; entries still marked
    // as modified are kept.
    if (error == nullptr && !blob->chunklets_modified) {
        sq_blob_chunklet_list_set_count(blob->window, 0);
        blob->window_start = chunklet_count(blob);
    }
    return error;
}

// Appends entries first..first + count - 1 of `list` to the window and lets the
// header account for them.
void take_entries(sq_blob_t *blob, const sq_blob_chunklet_list_t *list, uint64_t first, uint64_t count) {
    // Nothing here checks the capacity: the caller calls prepare_window first and limits `count`
    // to the room left.
    sq_blob_chunklet_list_append_range(blob->window, list, first, count);
    sq_blob_chunklet_t *record = sq_blob_chunklet_list_new_chunklet(list);
    for (uint64_t i = first; i < first + count; ++i) {
        sq_blob_chunklet_list_get(list, i, record);
        sq_blob_header_add_chunklet(blob->header, sq_blob_chunklet_get_offset(record),
                                    sq_blob_chunklet_get_flags(record), sq_blob_chunklet_get_length(record),
                                    sq_blob_chunklet_get_unfiltered_length(record));
    }
    sq_blob_chunklet_destroy(record);
    blob->header_modified = 1;
    // This mark keeps prepare_window from dropping the new entries and makes make_resident flush
    // them before loading another part of the list.
    blob->chunklets_modified = 1;
    blob->unsaved = 1;
}

// The chunklet holding `offset` found by bisecting the resident window, for a BLOB whose
// chunklets keep their extents as the distance to the next offset: a random seek then
// costs a few comparisons instead of a walk over thousands of chunklets. Only offsets below
// the window's last chunklet are looked up here (the answer and the chunklet after it are
// then resident); false leaves the lookup to the walk, also when the entries around the
// answer break the offset rules, so that the walk reports them.
bool find_in_window(sq_blob_t *blob, uint64_t offset, uint64_t *number, uint64_t *inner) {
    // With second lengths, the next offset says nothing about a chunklet's extent, so bisecting by
    // offset would not be valid.
    if (flag(blob, SQ_BLOB_FLAG_SUPPORT_NON_LINEAR) || blob->chunklets_modified)
        return false;
    const uint64_t n = window_count(blob);
    // Two entries are the minimum, since an answer needs the offset after it.
    if (n < 2 || blob->window_start + n > chunklet_count(blob))
        return false;
    const sq_blob_chunklet_list_t *w = blob->window;
    const auto at = [w](uint64_t k) { return sq_blob_chunklet_list_get_offset(w, k); };
    // An offset before the first entry belongs to an earlier window, and the end of the last entry
    // is not in this one.
    if (offset < at(0) || offset >= at(n - 1))
        return false;
    // The first entry starting at or past `offset`: the answer when it starts there (the
    // first of a run of zero extents), else the one before it.
    uint64_t lo = 0, hi = n - 1;
    // With offsets 0, 100, 100, 250, 400 and a search for 180, lo ends at 3 (250), so k becomes 2
    // and the inner offset is 80. A search for 100 ends at lo = 1, the first of the two equal
    // entries, which has extent 0.
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (at(mid) < offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo - 1 cannot underflow: lo ends at 0 only if at(0) >= offset, and the range check above
    // then makes them equal. Since offset < at(n - 1), k is at most n - 2 and entry k + 1 is
    // resident.
    const uint64_t k = at(lo) == offset ? lo : lo - 1;
    const uint64_t start = at(k), next = at(k + 1);
    // Bisecting presumes sorted offsets, which stored bytes don't guarantee, so the answer is
    // checked against its neighbours before it is used.
    const bool holds = start <= offset && next >= start && next - start <= kMaxExtent &&
                       (offset < next || (next == start && offset == start));
    if (!holds || (k > 0 && at(k - 1) > start))
        return false;
    // The walk in sq_blob_find_offset can start from this position next time.
    blob->cursor_number = blob->window_start + k;
    blob->cursor_offset = start;
    *number = blob->window_start + k;
    *inner = offset - start;
    return true;
}

}  // namespace

// ---- Shared with the object module ----------------------------------------------------------

bool sq_blob_has_hole(sq_blob_t *blob) {
    // Only the existence of a gap matters here, so its position and length are dropped. No hold is
    // taken, unlike in sq_blob_find_hole.
    uint64_t start = 0, length = 0;
    return sq_blob_map_first_gap(blob->map, 0, &start, &length);
}

// Each chunklet is fetched through sq_blob_get_chunklet under its own BLOB's hold, so this
// function doesn't nest the two holds. `number` must be in bounds for both BLOBs. On an error
// *equal stays false, and both records are destroyed either way.
errstack_t *sq_blob_compare_chunklet_pair(sq_blob_t *blob, sq_blob_t *other, uint64_t number, log_t *log,
                                          bool *equal) {
    *equal = false;
    sq_blob_chunklet_t *mine = sq_blob_new_chunklet(blob);
    sq_blob_chunklet_t *theirs = sq_blob_new_chunklet(other);
    errstack_t *error = sq_blob_get_chunklet(blob, number, log, mine);
    if (error == nullptr)
        error = sq_blob_get_chunklet(other, number, log, theirs);
    if (error == nullptr) {
        // Equal as chunklets, not as records: two stores of the same bytes differ in
        // the flags saying which of them added the data.
        *equal = sq_blob_chunklet_same_chunklet(mine, theirs);
    }
    sq_blob_chunklet_destroy(mine);
    sq_blob_chunklet_destroy(theirs);
    return error;
}

// ---- Adding -----------------------------------------------------------------------------------

errstack_t *sq_blob_add_chunklet(sq_blob_t *blob, uint64_t offset, uint32_t cluster, uint32_t pattern,
                                 const void *hash, uint64_t hash_width, uint32_t length, uint32_t second_length,
                                 uint8_t flags, log_t *log) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    const uint64_t width = sq_blob_chunklet_list_get_hash_width(blob->window);
    // A wider hash is accepted, but only the window's width is passed on to the list.
    TL_ASSERT(hash_width >= width, "Chunklet hash width is incompatible.");
    // This is the only step that can return an error, and it comes before the chunklet is recorded
    // anywhere, so a failed call leaves no half-added chunklet.
    errstack_t *error = prepare_window(blob, log);
    if (error != nullptr)
        return error;
    // Read before the header accounts for the new chunklet, so it is the stored number that this
    // chunklet receives.
    const uint64_t number = chunklet_count(blob);
    sq_blob_chunklet_list_append(blob->window, offset, hash, width, cluster, pattern, length, second_length, flags);
    sq_blob_map_add_chunklet(blob->map, number, offset, second_length);
    sq_blob_header_add_chunklet(blob->header, offset, flags, length, second_length);
    blob->header_modified = 1;
    blob->chunklets_modified = 1;
    blob->unsaved = 1;
    return nullptr;
}

errstack_t *sq_blob_append_chunklets(sq_blob_t *blob, const sq_blob_chunklet_list_t *list, log_t *log) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    const uint64_t total = sq_blob_chunklet_list_get_count(list);
    uint64_t done = 0;
    // Fills the window piece by piece, flushing whenever it is full. With a capacity of 100, 60
    // modified entries in the window and 250 to add, the pieces are 40, 100, 100 and 10. If an
    // error occurs, the pieces already taken stay in the BLOB.
    while (done < total) {
        errstack_t *error = prepare_window(blob, log);
        if (error != nullptr)
            return error;
        const uint64_t n = std::min(blob->window_capacity - window_count(blob), total - done);
        take_entries(blob, list, done, n);
        done += n;
    }
    return nullptr;
}

// Moves chunklets over in batches: find the room in the destination, read a batch from the source,
// then append it. The holds are taken one after another and not nested, so two BLOBs copying from
// each other don't wait for each other's hold. An error leaves earlier batches in place.
errstack_t *sq_blob_copy_chunklets(sq_blob_t *blob, sq_blob_t *source, uint64_t first, uint64_t count,
                                   log_t *log) {
    sq_blob_check(source);
    {
        tl_mutex_hold hold(&source->mutex);
        TL_ASSERT(!source->deleted, "Source BLOB is deleted.");
    }
    while (count > 0) {
        uint64_t room = 0;
        bool extended = false;
        {
            sq_blob_hold hold(blob);
            TL_ASSERT(!blob->deleted, "Destination BLOB is deleted.");
            errstack_t *error = prepare_window(blob, log);
            if (error != nullptr)
                return error;
            room = blob->window_capacity - window_count(blob);
            extended = sq_blob_chunklet_list_is_extended(blob->window);
        }
        sq_blob_chunklet_list_t *batch = nullptr;
        errstack_t *error = nullptr;
        {
            sq_blob_hold hold(source);
            // The batch is private to this call, so it stays usable after the source's hold is
            // released, whatever happens to the source's window. It takes its hash width from the
            // source but its extended form from the destination.
            batch = sq_blob_chunklet_list_create(sq_blob_chunklet_list_get_hash_width(source->window), extended);
            uint64_t stored = 0;
            error = stored_number(source, first, true, log, &stored);
            if (error == nullptr)
                error = make_resident(source, stored, log);
            if (error == nullptr) {
                // The tightest of three limits: with room for 80, 200 still wanted and 30 left in
                // the source's window, the batch has 30 entries.
                const uint64_t n =
                    std::min({room, count, source->window_start + window_count(source) - stored});
                sq_blob_chunklet_list_append_range(batch, source->window, stored - source->window_start, n);
            }
        }
        if (error == nullptr) {
            sq_blob_hold hold(blob);
            const uint64_t n = sq_blob_chunklet_list_get_count(batch);
            // The destination's hold was released while the source was read, so a lookup may have
            // loaded earlier chunklets into its window. Copying a BLOB into itself has the same
            // effect. Such a window is restarted at the end again, or the new entries would follow
            // the wrong ones.
            if (!blob->chunklets_modified) {
                sq_blob_chunklet_list_set_count(blob->window, 0);
                blob->window_start = chunklet_count(blob);
            }
            take_entries(blob, batch, 0, n);
            first += n;
            count -= n;
        }
        // Reached on success and on failure alike, so the batch is not leaked.
        sq_blob_chunklet_list_destroy(batch);
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

// ---- Reading by number ------------------------------------------------------------------------

errstack_t *sq_blob_get_chunklet(sq_blob_t *blob, uint64_t number, log_t *log, sq_blob_chunklet_t *record) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    TL_ASSERT(record != nullptr, "Chunklet pointer is NULL.");
    TL_ASSERT(number < chunklet_count(blob), "Chunklet number out of bounds.");
    return read_chunklet(blob, number, log, record);
}

// Reads no chunklet when no translation is needed; otherwise the first call may build the map,
// which is why it needs a log and can fail.
errstack_t *sq_blob_get_stored_number(sq_blob_t *blob, uint64_t number, log_t *log, uint64_t *stored) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    TL_ASSERT(number < chunklet_count(blob), "Chunklet number out of bounds.");
    return stored_number(blob, number, true, log, stored);
}

errstack_t *sq_blob_get_chunklet_length(sq_blob_t *blob, uint64_t number, log_t *log, uint64_t *length) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    TL_ASSERT(number < chunklet_count(blob), "Chunklet number out of bounds.");
    uint64_t stored = 0;
    *length = 0;
    // Passes false so that extents taken as distances between stored neighbours are looked up by
    // stored number; only BLOBs with second lengths are translated.
    errstack_t *error = stored_number(blob, number, false, log, &stored);
    if (error == nullptr)
        error = chunklet_length(blob, stored, log, length);
    return error;
}

errstack_t *sq_blob_read_chunklets(sq_blob_t *blob, uint64_t first, uint64_t count, log_t *log,
                                   sq_blob_chunklet_list_t *list) {
    sq_blob_hold hold(blob);
    // The end may equal the chunklet count, so an empty range at the end of the BLOB is valid and
    // appends nothing.
    TL_ASSERT(first + count <= chunklet_count(blob), "Chunklet number out of bounds.");
    return read_range(blob, first, count, log, list);
}

errstack_t *sq_blob_read_all_chunklets(sq_blob_t *blob, log_t *log, sq_blob_chunklet_list_t **list) {
    sq_blob_hold hold(blob);
    TL_ASSERT(list != nullptr, "Output container required.");
    TL_ASSERT(*list == nullptr, "NULL output container required.");
    sq_blob_chunklet_list_t *all = sq_blob_chunklet_list_create(sq_blob_chunklet_list_get_hash_width(blob->window),
                                                                sq_blob_chunklet_list_is_extended(blob->window));
    // A deleted BLOB yields an empty list instead of an error. If reading fails, the partial list
    // is destroyed and *list stays null.
    if (!blob->deleted) {
        errstack_t *error = read_range(blob, 0, chunklet_count(blob), log, all);
        if (error != nullptr) {
            sq_blob_chunklet_list_destroy(all);
            return error;
        }
    }
    *list = all;
    return nullptr;
}

// ---- Offsets ----------------------------------------------------------------------------------

errstack_t *sq_blob_find_offset(sq_blob_t *blob, uint64_t offset, log_t *log, uint64_t *number, uint64_t *inner) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    // The BLOB length itself is allowed. It gives the chunklet count with inner offset 0, unless a
    // chunklet of extent 0 starts there.
    TL_ASSERT(offset <= blob->header->length, "Offset not in BLOB.");
    const uint64_t count = chunklet_count(blob);
    if (find_in_window(blob, offset, number, inner))
        return nullptr;
    uint64_t i = 0, start = 0;
    // Resumes from the last answer when the offset is not before it. With the cursor at chunklet
    // 40 and offset 9000, a search for 9500 starts at 40 and one for 8000 starts at 0.
    if (blob->cursor_number <= count && offset >= blob->cursor_offset)
        i = blob->cursor_number, start = blob->cursor_offset;
    // If the cursor already stands at the chunklet count, the loop doesn't run, and this value is
    // what the final check compares with.
    uint64_t end = start;
    // Offset order is stored order and an extent is the distance to the next offset: while a
    // chunklet and the next are in the window, each offset is read from it once (a seek far
    // into a large BLOB walks thousands of chunklets).
    const bool by_offsets = !flag(blob, SQ_BLOB_FLAG_SUPPORT_NON_LINEAR);
    // UINT64_MAX matches no chunklet number below the count, so the first pass reads its own
    // offset.
    uint64_t next_number = UINT64_MAX, next_offset = 0;  // the offset read last, of chunklet next_number
    for (; i < count; ++i) {
        uint64_t stored = 0, extent = 0;
        // The next chunklet has to be resident too. With chunklets 0 to 99 in the window, 0 to 98
        // take this branch, while 99 takes the other one, which can load more of the list.
        if (by_offsets && i >= blob->window_start && i + 1 - blob->window_start < window_count(blob)) {
            start = next_number == i ? next_offset
                                     : sq_blob_chunklet_list_get_offset(blob->window, i - blob->window_start);
            next_number = i + 1;
            next_offset = sq_blob_chunklet_list_get_offset(blob->window, next_number - blob->window_start);
            if (next_offset < start)
                return corrupt_list(blob, "Bad offset fields.");
            if (next_offset - start > kMaxExtent)
                return corrupt_list(blob, "Chunklet length too long.");
            extent = next_offset - start;
        } else {
            errstack_t *error = stored_number(blob, i, false, log, &stored);
            if (error == nullptr)
                error = chunklet_length(blob, stored, log, &extent);
            if (error == nullptr)
                error = chunklet_offset(blob, stored, log, &start);
            if (error != nullptr)
                return error;
        }
        // The walk began at or before the offset, so passing it without a match means that no
        // chunklet covers it: with 100 bytes at 0 and the next chunklet at 200, offset 150 ends
        // here.
        if (start > offset)
            return corrupt_list(blob, "Requested offset is in a hole.");
        // A chunklet of extent 0 matches only its exact start, and so is found before a data
        // chunklet at the same offset.
        if ((offset >= start && offset - start < extent) || (extent == 0 && offset == start)) {
            blob->cursor_number = i;
            blob->cursor_offset = start;
            *number = i;
            *inner = offset - start;
            return nullptr;
        }
        end = start + extent;
    }
    // After the last chunklet, only the exact end of the data is a valid position, or offset 0 in
    // an empty BLOB.
    if (offset != end && !(count == 0 && offset == 0))
        return corrupt_list(blob, "Offset not in BLOB [2].");
    // Remembering the end lets the next search there skip the walk. Chunklets added later begin at
    // this number, so the walk can continue with them.
    blob->cursor_number = count;
    blob->cursor_offset = offset;
    *number = count;
    *inner = 0;
    return nullptr;
}

// Steps through the chunklets of one range that hold `offset`, one per call. A new offset has to
// begin with n = 1; after that n may go up by one or return to 1. The position and the match count
// are kept in the BLOB between calls, so interleaved searches at different offsets restart each
// other.
errstack_t *sq_blob_find_nth_at_offset(sq_blob_t *blob, uint64_t offset, uint64_t n, log_t *log, bool *more,
                                       sq_blob_chunklet_t *record) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    TL_ASSERT(flag(blob, SQ_BLOB_FLAG_SUPPORT_NON_LINEAR), "Only non linear blobs are supported by this function.");
    TL_ASSERT(record != nullptr, "Chunklet is NULL.");
    TL_ASSERT(n > 0, "Chunklet at offset must be greater than 0.");
    const bool same_offset = blob->nth_n != 0 && blob->nth_offset == offset;
    if (!same_offset)
        TL_ASSERT(n == 1, "Out of order chunklet at offset request not supported [1].");
    else
        TL_ASSERT(n == 1 || n == blob->nth_n + 1, "Out of order chunklet at offset request not supported [2].");
    *more = false;
    errstack_t *error = nullptr;
    if (!sq_blob_map_is_complete(blob->map))
        error = build_map(blob, log);
    if (error != nullptr) {
        sq_blob_chunklet_clear(record);
        return error;
    }
    // The cached range is reused while it contains the offset and its cursor has not run past the
    // last chunklet. Otherwise the map is searched again and counting restarts at the range's
    // first chunklet, so a later n is still counted correctly.
    if (!blob->range_valid || offset < blob->range_start || offset >= blob->range_end ||
        blob->nth_cursor > blob->range_last) {
        blob->range_valid = sq_blob_map_find_range(blob->map, offset, &blob->range_start, &blob->range_end,
                                                   &blob->range_first, &blob->range_last, &blob->range_index);
        TL_ASSERT(blob->range_valid && blob->range_start <= offset, "Offset not found. Offset %llu.",
                  static_cast<unsigned long long>(offset));
        blob->nth_cursor = blob->range_first;
        blob->nth_cursor_offset = blob->range_start;
        blob->cursor_count = 0;
    }
    // The walk below runs forwards, so an earlier offset, or asking again for the first match, has
    // to start over.
    if (offset < blob->nth_cursor_offset || (same_offset && n == 1)) {
        blob->nth_cursor = blob->range_first;
        blob->nth_cursor_offset = blob->range_start;
    }
    if (!same_offset || n == 1)
        blob->cursor_count = 0;
    blob->nth_offset = offset;
    blob->nth_n = n;
    bool stepped_back = false;
    while (blob->nth_cursor >= blob->range_first && blob->nth_cursor <= blob->range_last) {
        error = copy_resident(blob, blob->nth_cursor, record, log);
        if (error != nullptr)
            return error;
        const uint64_t at = sq_blob_chunklet_get_offset(record);
        // Matches are counted per starting offset, so the count begins again when the walk reaches
        // a chunklet starting elsewhere.
        if (at != blob->nth_cursor_offset) {
            blob->nth_cursor_offset = at;
            blob->cursor_count = 0;
            // The cursor stands after the last match and may already be past an offset inside that
            // chunklet. One step back reaches it; stepped_back stops the loop from going back and
            // forth forever when neither chunklet fits.
            if (at > offset) {
                if (stepped_back || blob->nth_cursor == blob->range_first)
                    break;
                stepped_back = true;
                --blob->nth_cursor;
                continue;
            }
        }
        uint64_t extent = 0;
        error = chunklet_length(blob, blob->nth_cursor, log, &extent);
        if (error != nullptr) {
            sq_blob_chunklet_clear(record);
            return error;
        }
        // Moved on before the match is tested, so the call for n + 1 continues with the following
        // chunklet.
        ++blob->nth_cursor;
        // If a chunklet of extent 0 and a data chunklet both start at 500, n = 1 gives the empty
        // one with *more true and n = 2 gives the data. *more depends only on the extent being 0
        // and the range having several chunklets; the next chunklet is not examined.
        if (offset == at || (at < offset && offset - at < extent)) {
            if (++blob->cursor_count == n) {
                *more = extent == 0 && blob->range_last > blob->range_first;
                return nullptr;
            }
        }
    }
    sq_blob_chunklet_clear(record);
    TL_FAIL("Offset not found. Offset %llu.", static_cast<unsigned long long>(offset));
    return nullptr;
}

// Answers from the map alone, without reading chunklets, and so needs no log and returns no error.
bool sq_blob_range_is_free(sq_blob_t *blob, uint64_t offset, uint64_t length) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    return !sq_blob_map_overlaps(blob->map, offset, length);
}

bool sq_blob_find_hole(sq_blob_t *blob, uint64_t offset, uint64_t *start, uint64_t *length) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    return sq_blob_map_first_gap(blob->map, offset, start, length);
}

bool sq_blob_offset_is_mapped(sq_blob_t *blob, uint64_t offset) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    return sq_blob_map_covers(blob->map, offset);
}

// Searches downwards from `number` for the nearest run of metadata chunklets. With metadata in 4
// to 6 and data in 7 to 9, a call for 9 skips three chunklets, counts 6, 5 and 4, and stops at 3,
// giving first 4 and count 3. If there is no such run, both results are 0, so *count has to be
// checked before *first.
errstack_t *sq_blob_find_meta_run(sq_blob_t *blob, uint64_t number, log_t *log, uint64_t *first, uint64_t *count) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    *first = 0;
    *count = 0;
    if (!flag(blob, SQ_BLOB_FLAG_FILTERED))
        return nullptr;
    TL_ASSERT(number < chunklet_count(blob), "Chunklet number out of bounds.");
    sq_blob_chunklet_t *record = sq_blob_chunklet_list_new_chunklet(blob->window);
    errstack_t *error = nullptr;
    // Kept in locals so that both outputs stay 0 if a read fails partway.
    uint64_t lowest = 0, counted = 0;
    // The test decrements i, so the body sees number down to 0 and the unsigned counter ends the
    // loop without wrapping into another pass.
    for (uint64_t i = number + 1; i-- > 0;) {
        error = read_chunklet(blob, i, log, record);
        if (error != nullptr)
            break;
        if (sq_blob_chunklet_test_flag(record, SQ_BLOB_CHUNKLET_META_DATA)) {
            ++counted;
            lowest = i;
        } else if (counted > 0) {
            break;
        }
    }
    sq_blob_chunklet_destroy(record);
    if (error != nullptr)
        return error;
    *first = lowest;
    *count = counted;
    return nullptr;
}

// ---- Whole-list figures -----------------------------------------------------------------------

errstack_t *sq_blob_get_cluster_range(sq_blob_t *blob, log_t *log, uint32_t *lowest, uint32_t *highest,
                                      hash_table_t *clusters) {
    TL_ASSERT(lowest != nullptr && highest != nullptr && clusters != nullptr, "Parameter is NULL.");
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    // The keys are collected before any is removed, so the table is not changed while it is being
    // traversed.
    array_t *keys = hash_table_to_array(clusters);
    for (uwide i = 0; i < array_get_length(keys); ++i)
        hash_table_remove(clusters, array_get(keys, i));
    array_destroy(keys);
    *lowest = 0;
    *highest = 0;
    sq_blob_chunklet_t *record = sq_blob_chunklet_list_new_chunklet(blob->window);
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < chunklet_count(blob) && error == nullptr; ++i) {
        // Reads by stored number without translation, because the order doesn't affect these
        // figures and no map has to be built.
        error = copy_resident(blob, i, record, log);
        if (error != nullptr)
            break;
        const uint32_t cluster = sq_blob_chunklet_get_cluster(record);
        // Cluster 0 is left out of all the results, which lets *lowest == 0 mean that none has
        // been found yet.
        if (cluster == 0)
            continue;
        if (*lowest == 0 || cluster < *lowest)
            *lowest = cluster;
        *highest = std::max(*highest, cluster);
        // The table stops growing at the limit, but later clusters still count towards *lowest and
        // *highest, so these may lie outside the clusters in the table.
        if (hash_table_count(clusters) < SQ_BLOB_HEADER_MAX_UNIQUE_CLUSTERS)
            hash_table_insert(clusters, &cluster, kNoValue);
    }
    sq_blob_chunklet_destroy(record);
    return error;
}

// Counts by walking the whole list in stored order, which may flush and replace the window. After
// an error *count holds only the chunklets seen so far.
errstack_t *sq_blob_count_new_chunklets(sq_blob_t *blob, log_t *log, uint64_t *count) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    *count = 0;
    sq_blob_chunklet_t *record = sq_blob_chunklet_list_new_chunklet(blob->window);
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < chunklet_count(blob) && error == nullptr; ++i) {
        error = copy_resident(blob, i, record, log);
        if (error == nullptr && sq_blob_chunklet_test_flag(record, SQ_BLOB_CHUNKLET_NEWLY_ADDED))
            ++*count;
    }
    sq_blob_chunklet_destroy(record);
    return error;
}

// The record is made from the window's list, so it suits this BLOB's chunklets. The caller has to
// release it with sq_blob_chunklet_destroy.
sq_blob_chunklet_t *sq_blob_new_chunklet(sq_blob_t *blob) {
    sq_blob_hold hold(blob);
    return sq_blob_chunklet_list_new_chunklet(blob->window);
}

// The empty list takes its hash width and extended form from the window, so it matches what
// sq_blob_read_chunklets appends. It belongs to the caller.
sq_blob_chunklet_list_t *sq_blob_new_chunklet_list(sq_blob_t *blob) {
    sq_blob_hold hold(blob);
    return sq_blob_chunklet_list_create(sq_blob_chunklet_list_get_hash_width(blob->window),
                                        sq_blob_chunklet_list_is_extended(blob->window));
}
