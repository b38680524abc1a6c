/*
 * Lists BLOBs by sub-tree and store address and opens them in that order, so that reading follows
 * their placement in the stores. The list is built once, from a walk over the whole tree or a scan
 * of one sub-tree, and is not changed afterwards, so threads can share it and draw entries through
 * an atomic counter. A range iterator serves a slice of the list under its own mutex and can keep
 * one memory buffer attached to the sub-tree being read. Opening a BLOB holds the buffer's lock
 * shared, and moving the buffer takes it exclusively. The order iterator has to outlive the steps
 * of the range iterators that use it.
 */
#include "blob/sq_blob_order_iterator.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "memory/block.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_blob_order_iterator";

namespace {

// Sub-tree first, then store order, so the BLOBs of one sub-tree form one block with rising
// addresses; refill() depends on this when it counts a run. Elements are copied out, so nothing is
// assumed about their alignment.
int compare_entries(const void *a, const void *b) {
    sq_blob_order_entry_t x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    if (x.sub_tree != y.sub_tree)
        return x.sub_tree < y.sub_tree ? -1 : 1;
    if (x.store_order != y.store_order)
        return x.store_order < y.store_order ? -1 : 1;
    return 0;
}

sq_blob_order_entry_t entry_at(const sq_blob_order_iterator_t *it, uint64_t index) {
    sq_blob_order_entry_t entry;
    memcpy(&entry, array_get(it->entries, index), sizeof entry);
    return entry;
}

// An entry array sized for `expected` BLOBs (the count is a hint: the list may differ).
array_t *new_entries(uint64_t expected) {
    return array_create_min_capacity(sizeof(sq_blob_order_entry_t), expected == 0 ? 1 : expected);
}

// `tag_width` must fit in the entry's tag array. The entry starts zeroed, so bytes beyond a
// shorter tag are 0.
void append_entry(array_t *entries, const void *tag, uint64_t tag_width, uint64_t store_order, uint32_t sub_tree) {
    sq_blob_order_entry_t entry{};
    memcpy(entry.tag, tag, tag_width);
    entry.store_order = store_order;
    entry.sub_tree = sub_tree;
    array_append(entries, &entry);
}

// Takes over `entries` and `scan` (NULL for a list of the whole tree);
// sq_blob_order_iterator_destroy releases both. Sorting here lets the creators append in whatever
// order they meet the BLOBs.
sq_blob_order_iterator_t *make_iterator(sq_blob_tree_t *tree, array_t *entries, uint64_t highest,
                                        sq_blob_bplus_tree_iterator_t *scan) {
    array_sort(entries, compare_entries);
    auto *it = new sq_blob_order_iterator_t{};
    it->magic1 = SQ_BLOB_ORDER_ITERATOR_MAGIC1;
    it->tree = tree;
    it->entries = entries;
    it->next.store(0);
    it->taken.store(0);
    it->highest_sequence = highest;
    it->scan = scan;
    it->magic2 = SQ_BLOB_ORDER_ITERATOR_MAGIC2;
    return it;
}

// Opens the copy of entry `index` with a Read lock; a BLOB newer than the list is code 5.
[[nodiscard]] errstack_t *open_entry(sq_blob_order_iterator_t *it, uint64_t index, log_t *log, sq_blob_t **blob) {
    const sq_blob_order_entry_t entry = entry_at(it, index);
    errstack_t *error = sq_blob_tree_find_blob_by_order(it->tree, entry.tag, entry.store_order, entry.sub_tree,
                                                        SQ_BLOB_LOCK_READ, log, blob);
    if (error != nullptr)
        return error;
    // The list keeps the highest sequence number seen while it was built. With a highest of 40, a
    // BLOB numbered 40 is returned, while one numbered 41 was not part of the list and is
    // destroyed and reported as not found.
    if (sq_blob_get_sequence_number(*blob) > it->highest_sequence) {
        sq_blob_destroy(*blob);
        *blob = nullptr;
        char text[SQ_BLOB_TAG_HEX_SIZE];
        sq_blob_tag_bytes_to_hex(entry.tag, sq_blob_tree_get_tag_width(it->tree), text);
        error = es_create(SQ_ERROR_BLOB_NOT_FOUND, "Internal reference #8C3B2856.");
        es_push(error, "BLOB %s is not in the strathom.", text);
    }
    return error;
}

}  // namespace

void sq_blob_order_iterator_check(const sq_blob_order_iterator_t *it) {
    TL_ASSERT(it != nullptr, "Null check.");
    TL_ASSERT(it->magic1 == SQ_BLOB_ORDER_ITERATOR_MAGIC1, "Mag1 check.");
    TL_ASSERT(it->magic2 == SQ_BLOB_ORDER_ITERATOR_MAGIC2, "Mag2 check.");
    TL_ASSERT(it->entries != nullptr, "Array null check.");
}

void sq_blob_range_iterator_check(const sq_blob_range_iterator_t *it) {
    TL_ASSERT(it != nullptr, "Null check.");
    TL_ASSERT(it->magic1 == SQ_BLOB_RANGE_ITERATOR_MAGIC1, "Mag1 check.");
    TL_ASSERT(it->magic2 == SQ_BLOB_RANGE_ITERATOR_MAGIC2, "Mag2 check.");
    TL_ASSERT(it->tree != nullptr, "BLOB tree reference check.");
    TL_ASSERT(it->order != nullptr, "BLOB order iterator reference check.");
}

// ---- Order iterator ---------------------------------------------------------------------

errstack_t *sq_blob_order_iterator_create_all(sq_blob_tree_t *tree, log_t *log, sq_blob_order_iterator_t **out) {
    TL_ASSERT(out != nullptr, "Expected NULL output container.");
    TL_ASSERT(*out == nullptr, "Expected NULL output container.");
    const uint64_t tag_width = sq_blob_tree_get_tag_width(tree);
    sq_blob_iterator_t *blobs = sq_blob_tree_iterate_from(tree, nullptr, SQ_BLOB_LOCK_UNLOCKED);
    array_t *entries = new_entries(sq_blob_iterator_get_total(blobs));
    uint64_t highest = 0;
    errstack_t *error = nullptr;
    for (;;) {
        uint32_t sub_tree = 0;
        sq_blob_header_t *header = nullptr;
        sq_blob_store_t *store = nullptr;
        error = sq_blob_iterator_next_entry(blobs, log, &sub_tree, &header, &store);
        if (error != nullptr || header == nullptr)
            break;
        append_entry(entries, sq_blob_header_get_tag(header), tag_width, sq_blob_store_get_address(store), sub_tree);
        const uint64_t sequence = sq_blob_header_get_sequence(header);
        // The walk does not run in sequence order, so the maximum is tracked over all entries.
        highest = sequence > highest ? sequence : highest;
        sq_blob_store_close(store);
        sq_blob_header_destroy(header);
    }
    // Destroyed before the error is looked at, so both outcomes release the walk.
    sq_blob_iterator_destroy(blobs);
    if (error != nullptr) {
        array_destroy(entries);
        return error;
    }
    *out = make_iterator(tree, entries, highest, nullptr);
    return nullptr;
}

// Reads the sub-tree's entries directly through a scanning iterator. On success that iterator
// lives on inside the result, so the sub-tree counts as scanned until the order iterator is
// destroyed; on failure it is destroyed here.
errstack_t *sq_blob_order_iterator_create_sub_tree(sq_blob_tree_t *tree, log_t *log, uint32_t sub_tree,
                                                   sq_blob_order_iterator_t **out) {
    TL_ASSERT(out != nullptr, "Expected NULL output container.");
    TL_ASSERT(*out == nullptr, "Expected NULL output container.");
    const uint64_t tag_width = sq_blob_tree_get_tag_width(tree);
    sq_blob_bplus_tree_iterator_t *scan = nullptr;
    errstack_t *error = sq_blob_tree_iterate_sub_tree(tree, log, sub_tree, &scan);
    if (error != nullptr)
        return error;
    // The count is for the whole tree, so for one sub-tree it may ask for more room than needed.
    array_t *entries = new_entries(sq_blob_tree_get_blob_count(tree));
    uint64_t highest = 0;
    while (error == nullptr && !sq_blob_bplus_tree_iterator_at_end(scan)) {
        const block_t *key = sq_blob_bplus_tree_iterator_get_key(scan);
        // Stored keys come from disk: a key of another width is damage, not misuse.
        if (key->length != tag_width) {
            error = es_create(SQ_ERROR_CORRUPT, "Tag width check.");
            break;
        }
        sq_blob_header_t *header = nullptr;
        sq_blob_store_t *store = nullptr;
        // The header supplies the sequence number and the store supplies the address. Either call
        // can fail, so each object is released on its own condition below, and the scan moves on
        // only when both succeeded.
        error = sq_blob_bplus_tree_iterator_read_header(scan, log, &header);
        if (error == nullptr)
            error = sq_blob_bplus_tree_iterator_open_store(scan, log, &store);
        if (error == nullptr) {
            append_entry(entries, key->address, tag_width, sq_blob_store_get_address(store), sub_tree);
            const uint64_t sequence = sq_blob_header_get_sequence(header);
            highest = sequence > highest ? sequence : highest;
        }
        if (store != nullptr)
            sq_blob_store_close(store);
        if (header != nullptr)
            sq_blob_header_destroy(header);
        if (error == nullptr)
            error = sq_blob_bplus_tree_iterator_next(scan, log);
    }
    if (error != nullptr) {
        array_destroy(entries);
        sq_blob_bplus_tree_iterator_destroy(scan);
        return error;
    }
    *out = make_iterator(tree, entries, highest, scan);
    return nullptr;
}

// May be called from several threads: each fetch_add yields a different value, so no entry is
// handed out twice. With 3 entries the values 1, 2 and 3 open indexes 0, 1 and 2; a fourth call
// gets 4, takes its step back and returns NULL.
errstack_t *sq_blob_order_iterator_next(sq_blob_order_iterator_t *it, log_t *log, sq_blob_t **blob) {
    sq_blob_order_iterator_check(it);
    TL_ASSERT(blob != nullptr, "NULL pointer required.");
    *blob = nullptr;
    const uint64_t count = array_get_length(it->entries);
    const uint64_t value = it->next.fetch_add(1) + 1;
    if (value > count) {
        it->next.fetch_sub(1);
        return nullptr;
    }
    // Counted apart from `next`, which can briefly stand above the count while callers at the end
    // undo their step. An entry counts as taken even if opening it then fails.
    it->taken.fetch_add(1);
    return open_entry(it, value - 1, log, blob);
}

// Opens an entry by index without touching `next` or `taken`, so range iterators leave the
// progress of sq_blob_order_iterator_next alone. `*blob` must be NULL on entry.
errstack_t *sq_blob_order_iterator_get(sq_blob_order_iterator_t *it, uint64_t index, log_t *log, sq_blob_t **blob) {
    sq_blob_order_iterator_check(it);
    TL_ASSERT(blob != nullptr && *blob == nullptr, "NULL pointer required.");
    TL_ASSERT(index < array_get_length(it->entries), "Index out of range.");
    return open_entry(it, index, log, blob);
}

// Looks up an entry's place without opening the BLOB. Either output may be NULL; the sub-tree is
// also the return value.
uint32_t sq_blob_order_iterator_get_place(const sq_blob_order_iterator_t *it, uint64_t index, uint64_t *store_order,
                                          uint32_t *sub_tree) {
    sq_blob_order_iterator_check(it);
    TL_ASSERT(index < array_get_length(it->entries), "Index out of range.");
    const sq_blob_order_entry_t entry = entry_at(it, index);
    if (store_order != nullptr)
        *store_order = entry.store_order;
    if (sub_tree != nullptr)
        *sub_tree = entry.sub_tree;
    return entry.sub_tree;
}

uint64_t sq_blob_order_iterator_get_taken(const sq_blob_order_iterator_t *it) {
    sq_blob_order_iterator_check(it);
    return it->taken.load();
}

uint64_t sq_blob_order_iterator_get_count(const sq_blob_order_iterator_t *it) {
    sq_blob_order_iterator_check(it);
    return array_get_length(it->entries);
}

void sq_blob_order_iterator_destroy(sq_blob_order_iterator_t *it) {
    sq_blob_order_iterator_check(it);
    array_destroy(it->entries);
    // Only a sub-tree list has a scan; destroying it ends the sub-tree's scanned state.
    if (it->scan != nullptr)
        sq_blob_bplus_tree_iterator_destroy(it->scan);
    it->entries = nullptr;
    it->magic1 = SQ_BLOB_ORDER_ITERATOR_DEAD1;
    it->magic2 = SQ_BLOB_ORDER_ITERATOR_DEAD2;
    delete it;
}

// ---- Range iterator ---------------------------------------------------------------------

namespace {

// Detaches an attached buffer, adding its totals (exclusive lock held or no other user).
void detach(sq_blob_range_iterator_t *it, log_t *log) {
    sq_blob_order_buffer_t *buffer = it->buffer;
    if (!buffer->attached)
        return;
    // Zero to begin with, so a failing call that sets neither adds nothing to the totals.
    uint64_t hits = 0, served = 0;
    errstack_t *error = sq_blob_tree_detach_range_buffer(it->tree, buffer->sub_tree, buffer->memory, &hits, &served);
    if (error != nullptr) {
        // sq_blob_range_iterator_destroy passes no log, and the error is then dropped without a
        // message.
        if (log != nullptr)
            log_printf_error_stack(log, LOG_LEVEL_WARNING, error, __FILE__, "", __LINE__,
                                   "Unable to detach the BLOB order buffer from sub-tree 0x%08X.", buffer->sub_tree);
        es_destroy(error);
    }
    buffer->hits += hits;
    buffer->bytes_served += served;
    buffer->attached = false;
}

// Moves the buffer to the run of BLOBs that starts at the position (iterator mutex held).
void refill(sq_blob_range_iterator_t *it, log_t *log) {
    sq_blob_order_buffer_t *buffer = it->buffer;
    TL_ASSERT(buffer != nullptr, "NULL check.");
    TL_ASSERT(it->position < it->end, "Out of range.");
    uint64_t start = 0;
    uint32_t sub_tree = 0;
    sq_blob_order_iterator_get_place(it->order, it->position, &start, &sub_tree);
    // The attached buffer already holds the position, so it stays. The difference is compared with
    // the size because start + size could overflow: a buffer at 1000 of size 4096 still serves
    // address 5000 (4000 < 4096), but not 5096.
    if (buffer->attached && buffer->sub_tree == sub_tree && start >= buffer->start &&
        start - buffer->start < buffer->size)
        return;
    TL_ASSERT(it->position < it->end, "Start index must be less than then end index .");
    uint64_t run = 0;
    // Held at UINT64_MAX when the sum would wrap round; a wrapped limit would end the run at once.
    const uint64_t limit = start > UINT64_MAX - buffer->size ? UINT64_MAX : start + buffer->size;
    for (uint64_t i = it->position + 1; i < it->end; ++i) {
        uint64_t order = 0;
        uint32_t tree_number = 0;
        sq_blob_order_iterator_get_place(it->order, i, &order, &tree_number);
        // The list is sorted, so the first entry in another sub-tree or past the limit ends the
        // run.
        if (tree_number != sub_tree || order > limit)
            break;
        // Counts only BLOBs after the current one. For addresses 1000, 2000, 3000 and 9000 with a
        // size of 4096 the limit is 5096 and the run is 2.
        ++run;
    }
    // Too few BLOBs nearby to be worth loading. The old buffer stays where it is, and the BLOB is
    // opened all the same.
    if (run < it->minimum_run)
        return;
    // Waits until every thread opening a BLOB under the shared lock has finished, as the memory is
    // about to be refilled. Waiting with the iterator mutex held cannot deadlock here: those
    // threads release the shared lock without needing that mutex.
    mutex_shared_lock(&buffer->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    detach(it, log);
    errstack_t *error = sq_blob_tree_attach_range_buffer(it->tree, sub_tree, log, start, buffer->size, buffer->memory);
    if (error == nullptr) {
        buffer->attached = true;
        buffer->sub_tree = sub_tree;
        buffer->start = start;
    } else {
        // A failed attach is only a warning: the buffer stays detached, and the next step that
        // finds a long enough run tries again.
        log_printf_error_stack(log, LOG_LEVEL_WARNING, error, __FILE__, "", __LINE__,
                               "Unable to attach the BLOB order buffer to sub-tree 0x%08X.", sub_tree);
        es_destroy(error);
    }
    it->bytes_loaded += buffer->size;
    mutex_shared_unlock(&buffer->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
}

}  // namespace

// Serves entries start up to but not including end, and refuses an empty slice. `order` is
// borrowed, not taken over. A buffer_size of 0 means no buffer and no buffer lock at all.
sq_blob_range_iterator_t *sq_blob_range_iterator_create(sq_blob_tree_t *tree, sq_blob_order_iterator_t *order,
                                                        uint64_t start, uint64_t end, uint64_t buffer_size) {
    sq_blob_order_iterator_check(order);
    TL_ASSERT(start < end, "Incorrect range.");
    TL_ASSERT(end <= sq_blob_order_iterator_get_count(order), "Incorrect range.");
    auto *it = new sq_blob_range_iterator_t{};
    it->magic1 = SQ_BLOB_RANGE_ITERATOR_MAGIC1;
    it->tree = tree;
    it->order = order;
    it->start = start;
    it->end = end;
    it->position = start;
    tl_mutex_init(&it->mutex, "BLOB Order Iterator", 0);
    if (buffer_size != 0) {
        auto *buffer = new sq_blob_order_buffer_t{};
        buffer->memory = mem_alloc(buffer_size);
        buffer->size = buffer_size;
        buffer->sub_tree = UINT32_MAX;
        mutex_shared_init(&buffer->lock, "BLOB Order Buffer", 0);
        it->buffer = buffer;
        const uint64_t chunklet_buffer = sq_blob_tree_get_chunklet_buffer_size(tree);
        // Half the number of chunklet buffers that fit into the buffer. A buffer of 1 MiB with
        // chunklet buffers of 64 KiB gives 16 / 2 = 8, so refill() wants eight further BLOBs
        // within reach before it loads.
        it->minimum_run = chunklet_buffer == 0 ? buffer_size / 2 : buffer_size / chunklet_buffer / 2;
        // A run of no further BLOB would load B bytes to serve the one BLOB.
        if (it->minimum_run == 0)
            it->minimum_run = 1;
    }
    it->magic2 = SQ_BLOB_RANGE_ITERATOR_MAGIC2;
    return it;
}

// Several threads may step at once: the mutex covers only choosing the index and placing the
// buffer, while the BLOBs themselves are opened in parallel. NULL in `*blob` without an error
// means the slice is used up.
errstack_t *sq_blob_range_iterator_next(sq_blob_range_iterator_t *it, log_t *log, sq_blob_t **blob) {
    sq_blob_range_iterator_check(it);
    TL_ASSERT(blob != nullptr, "NULL pointer required.");
    *blob = nullptr;
    uint64_t index = 0;
    {
        tl_mutex_hold hold(&it->mutex);
        if (it->position >= it->end)
            return nullptr;
        ++it->count;
        if (it->buffer != nullptr) {
            refill(it, log);
            // Taken before the mutex is released. Otherwise another thread could enter refill() in
            // between and move the buffer away from the BLOB this thread is about to open.
            mutex_shared_lock(&it->buffer->lock, MUTEX_SHARED_LOCK_SHARED);
        }
        // The position moves on before the BLOB is opened, so one that fails to open is not tried
        // again; the next call goes on with the following entry.
        index = it->position++;
    }
    errstack_t *error = sq_blob_order_iterator_get(it->order, index, log, blob);
    // Needs no mutex: the buffer pointer is set at creation and stays the same until destruction.
    if (it->buffer != nullptr)
        mutex_shared_unlock(&it->buffer->lock, MUTEX_SHARED_LOCK_SHARED);
    return error;
}

// No other thread may still be using the iterator, which is why the buffer is detached without its
// lock. Each total is optional and may be NULL; without a buffer, hits and bytes served are 0. The
// order iterator is left to its owner.
void sq_blob_range_iterator_destroy(sq_blob_range_iterator_t *it, uint64_t *hits, uint64_t *bytes_served,
                                    uint64_t *bytes_loaded) {
    sq_blob_range_iterator_check(it);
    sq_blob_order_buffer_t *buffer = it->buffer;
    if (buffer != nullptr) {
        // Comes first for two reasons: it adds the last attachment's figures to the totals
        // reported below, and the tree has to let go of the memory before it is freed.
        detach(it, nullptr);
        TL_ASSERT(!buffer->attached, "Cannot destroy attached buffer.");
    }
    if (hits != nullptr)
        *hits = buffer != nullptr ? buffer->hits : 0;
    if (bytes_served != nullptr)
        *bytes_served = buffer != nullptr ? buffer->bytes_served : 0;
    if (bytes_loaded != nullptr)
        *bytes_loaded = it->bytes_loaded;
    if (buffer != nullptr) {
        mutex_shared_deinit(&buffer->lock);
        mem_free(buffer->memory);
        delete buffer;
    }
    tl_mutex_deinit(&it->mutex);
    it->magic1 = SQ_BLOB_RANGE_ITERATOR_DEAD1;
    it->magic2 = SQ_BLOB_RANGE_ITERATOR_DEAD2;
    delete it;
}
