// The BLOB operations of a sub-tree (blob/sq_blob_bplus_tree.h): storing, updating,
// reading, writing and deleting one BLOB's strand, and the sub-tree's iterators.
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_metrics.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_bplus_tree_defrag.h"
#include "blob/sq_blob_chunklet_list.h"
#include "blob/sq_blob_header.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "log/log.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "storage/tl_strand.h"
#include "text/rope.h"
#include "threads/tl_deferred_sync.h"
#include "threads/tl_sync_group.h"

static constexpr const char *AS_MODULE = "sq_blob_bplus_tree";

namespace sq_blob_store_bytes {

// The bytes a new BLOB's strand is made of: key, index user data and the data blocks
// (the tagged header, then the first segment when there is a list).
struct StrandBytes {
    block_t tagged{};
    block_t short_form{};
    block_t segment{};
    block_t user_data{};
    block_t key{};
    array_t *blocks = nullptr;

    StrandBytes(sq_blob_header_t *header, const sq_blob_chunklet_list_t *list) {
        sq_blob_header_serialise_tagged(header, false, &tagged, &short_form);
        block_alloc(&user_data, sq_blob_header_max_short_size());
        memset(user_data.address, 0, user_data.length);
        memcpy(user_data.address, short_form.address, short_form.length);
        block_alloc(&key, header->tag_width);
        memcpy(key.address, header->tag, header->tag_width);
        blocks = array_create(sizeof(block_t));
        array_append(blocks, &tagged);
        if (list != nullptr) {
            sq_blob_chunklet_list_serialise(list, &segment);
            array_append(blocks, &segment);
        }
    }
    ~StrandBytes() {
        array_destroy(blocks);
        block_free_data(&tagged);
        block_free_data(&short_form);
        block_free_data(&user_data);
        block_free_data(&segment);
        block_free_data(&key);
    }
    StrandBytes(const StrandBytes &) = delete;
    StrandBytes &operator=(const StrandBytes &) = delete;
};

}  // namespace sq_blob_store_bytes

// A new BLOB's strand data stored ahead of its index element: its bytes (to check
// that the store writes the same), where the heap put them, and their sync.
struct sq_blob_prepared_t {
    sq_blob_bplus_tree_t *tree;
    tl_strand_system_t *strands;
    uint64_t openings;
    int32_t generation;
    uint64_t failures;  // the heap's failed writes and syncs when the data was stored
    sq_blob_store_bytes::StrandBytes *bytes;
    array_t *addresses;  // u64 per block
    tl_deferred_sync_t *sync;
    bool collected;
    errstack_t *sync_error;
    sq_blob_commit_gate_t gate;  // NULL, or run once the element's flush returned
    void *gate_argument;
};

namespace {

using sq_blob_store_bytes::StrandBytes;
using ull = unsigned long long;

void lock_exclusive(sq_blob_bplus_tree_t *tree) { mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE); }
void lock_shared(sq_blob_bplus_tree_t *tree) { mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_SHARED); }
void unlock_shared(sq_blob_bplus_tree_t *tree) { mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_SHARED); }

// Starts a change: clears the verified flags and counts the change for the shared
// flush (a flush of no change since the last one is skipped), noting its count in
// `store` when the change is one of its BLOB's and, unless it leaves the heap synced
// (`heap` false), that the flush must sync the heap; code 17 while closed or corrupt.
errstack_t *begin_change(sq_blob_bplus_tree_t *tree, const char *reference, sq_blob_store_t *store = nullptr,
                         bool heap = true) {
    tree->quick_verified = false;
    tree->fully_verified = false;
    if (heap)
        tree->heap_unsynced = true;
    const uint64_t ticket = tree->flush_group->changed();
    if (store != nullptr)
        store->ticket = ticket;
    return sq_blob_bplus_tree_unavailable(tree, reference);
}

// Notes the error of a change of the index: a failed change rolls the index back to
// its last flush, taking with it the new BLOBs that wait for their shared flush. (A
// failed flush rolls nothing back: the stores it covered fail and take their BLOBs
// away again themselves.)
errstack_t *note_change_error(sq_blob_bplus_tree_t *tree, errstack_t *error, const char *reference, log_t *log) {
    if (error != nullptr)
        sq_blob_bplus_tree_note_loss(tree);
    return sq_blob_bplus_tree_note_error(tree, error, reference, log);
}

// Creates a new BLOB's strand with its heap data synced (or indexes the synced data
// of `prepared`) and its index element left in the index's cache for the shared flush
// (the index commits it anyway when its cache has no room). Exclusive lock held.
errstack_t *create_strand(sq_blob_bplus_tree_t *tree, const block_t *key, const block_t *user_data,
                          const array_t *blocks, const sq_blob_prepared_t *prepared, log_t *log,
                          tl_strand_t **strand) {
    bplustree_t *index = tree->strands->index;
    const bool defer = index != nullptr && bplustree_is_open(index);
    const uint32_t mode = defer ? bplustree_get_flush_mode(index) : 0;
    if (defer)
        bplustree_set_flush_mode(index, BPLUSTREE_FLUSH_DELAYED);
    errstack_t *error = prepared != nullptr
                            ? tl_strand_create_stored(tree->strands, key, user_data, blocks, prepared->addresses,
                                                      prepared->generation, log, strand)
                            : tl_strand_create_flushed(tree->strands, key, user_data, blocks, log, strand);
    if (defer)
        bplustree_set_flush_mode(index, mode);
    return error;
}

bool full_hash(const sq_blob_header_t *header) { return (header->flags & SQ_BLOB_FLAG_FULL_HASH) != 0; }

uint64_t entry_size(const sq_blob_store_t *store) {
    return sq_blob_chunklet_list_entry_disk_size(store->hash_width, store->extended);
}

uint64_t segment_count_at(const sq_blob_store_t *store, uwide i) {
    return *static_cast<uint64_t *>(array_get(store->segments, i));
}

void extend_known(sq_blob_store_t *store, uint64_t count) {
    store->known_length += count * entry_size(store) + SQ_BLOB_CHUNKLET_SEGMENT_OVERHEAD;
    store->known_entries += count;
    array_append(store->segments, &count);
}

sq_blob_store_t *make_store(sq_blob_bplus_tree_t *tree, tl_strand_t *strand, sq_blob_header_t *header) {
    auto *store = static_cast<sq_blob_store_t *>(mem_alloc(sizeof(sq_blob_store_t)));
    store->magic1 = SQ_BLOB_STORE_MAGIC1;
    store->strand = strand;
    store->header = header;
    store->hash_width = full_hash(header) ? sq_settings_get_hash_width(tree->settings) : 8;
    store->extended = (header->flags & SQ_BLOB_FLAG_SUPPORT_NON_LINEAR) != 0;
    store->known_length = sq_blob_header_tagged_size(header);
    store->known_entries = 0;
    store->tree = tree;
    store->segments = array_create(sizeof(uint64_t));
    store->ticket = 0;
    store->magic2 = SQ_BLOB_STORE_MAGIC2;
    return store;
}

// Reads the strand's data list starting at `offset` into `*data`; `*found` false
// (no error) when the strand ends there. Shared lock held by the caller.
errstack_t *read_data_list(tl_strand_t *strand, uint64_t offset, log_t *log, block_t *data, bool *found) {
    *found = false;
    for (;;) {
        uint64_t length = 0;
        bool whole = false;
        tl_strand_get_length(strand, &length, &whole);
        uint64_t at = offset < length ? offset : length;
        if (offset >= length && whole) {
            if (length == 0)
                return es_create(SQ_ERROR_CORRUPT, "BLOB chunklet list missing.");
            return nullptr;
        }
        block_t segment{};
        errstack_t *error = tl_strand_read_at(strand, log, &at, &segment, nullptr);
        if (error != nullptr)
            return error;
        if (at == offset) {
            *data = segment;
            *found = true;
            return nullptr;
        }
        block_free_data(&segment);
        if (offset < length)
            return es_create(SQ_ERROR_CORRUPT, "Chunklet records not aligned.");
        // That read extended the strand's map by one data list: look again.
    }
}

// Reads and deserialises the segment at `offset`. An absent segment leaves `list` empty.
errstack_t *read_segment(sq_blob_store_t *store, uint64_t offset, log_t *log, sq_blob_chunklet_list_t *list,
                         bool *found) {
    sq_blob_bplus_tree_t *tree = store->tree;
    lock_shared(tree);
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #5A1C3E0F.");
    block_t data{};
    if (error == nullptr)
        error = read_data_list(store->strand, offset, log, &data, found);
    unlock_shared(tree);
    if (error == nullptr && *found) {
        error = sq_blob_chunklet_list_deserialise(list, &data, log);
        block_free_data(&data);
    }
    return error;
}

// Notes an error of a shared-locked step under the exclusive lock.
errstack_t *note_later(sq_blob_bplus_tree_t *tree, errstack_t *error, const char *reference, log_t *log) {
    if (error == nullptr || es_get_code(error) == SQ_ERROR_UNAVAILABLE || es_get_code(error) == SQ_ERROR_CORRUPT)
        return error;
    lock_exclusive(tree);
    error = sq_blob_bplus_tree_note_error(tree, error, reference, log);
    sq_blob_bplus_tree_account(tree, log);
    sq_blob_bplus_tree_unlock(tree, log);
    return error;
}

bool same_bytes(const block_t &a, const block_t &b) {
    return a.length == b.length && (a.length == 0 || memcmp(a.address, b.address, a.length) == 0);
}

// The prepared data's sync, on the sync thread: under the shared lock, so that the
// strand system stays open meanwhile; stores wait for it as they wait for a reader.
errstack_t *run_prepared_sync(void *argument) {
    auto *prepared = static_cast<sq_blob_prepared_t *>(argument);
    sq_blob_bplus_tree_t *tree = prepared->tree;
    lock_shared(tree);
    errstack_t *error = nullptr;
    if (tree->strands != prepared->strands || tree->openings != prepared->openings)
        error = es_create(SQ_ERROR_UNAVAILABLE, "BLOB sub-tree 0x%08X was reopened. %s", tree->number,
                          "Internal reference #6E4A1C20.");
    else
        error = tl_strand_system_sync_data(tree->strands, tree->log, prepared->failures);
    unlock_shared(tree);
    return error;
}

// Waits for the prepared data's sync (once); its result stays with the prepared data.
void collect_prepared(sq_blob_prepared_t *prepared) {
    if (prepared->collected)
        return;
    prepared->collected = true;
    prepared->sync_error = tl_deferred_sync_collect(prepared->sync);
}

// Whether the prepared data still lives in the sub-tree's open strand system.
// Exclusive lock held.
bool prepared_current(const sq_blob_prepared_t *prepared) {
    const sq_blob_bplus_tree_t *tree = prepared->tree;
    return tree->strands == prepared->strands && tree->openings == prepared->openings &&
           tree->corruption == 0;
}

void free_prepared(sq_blob_prepared_t *prepared) {
    tl_deferred_sync_destroy(prepared->sync);
    sq_blob_bplus_tree_drop_error(prepared->sync_error);
    delete prepared->bytes;
    array_destroy(prepared->addresses);
    mem_free(prepared);
}

// Whether the strand's own element is in the index: (key, serial) naming its first
// segment. Another BLOB's element of the key may have the serial by now when a
// rollback took this one out. Exclusive lock held.
errstack_t *still_indexed(sq_blob_bplus_tree_t *tree, tl_strand_t *strand, log_t *log, bool *indexed) {
    *indexed = false;
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #D02B6897.");
    if (error == nullptr && tl_strand_is_stale(strand))
        error = es_create(SQ_ERROR_UNAVAILABLE, "BLOB sub-tree 0x%08X was reopened. %s", tree->number,
                          "Internal reference #D02B6898.");
    if (error != nullptr || tl_strand_get_serial(strand) == 0)
        return error;
    uint64_t value = 0;
    bool found = false;
    error = bplustree_find_serial(tree->strands->index, tl_strand_get_key(strand), tl_strand_get_serial(strand), log,
                                  &value, &found);
    *indexed = error == nullptr && found && value == tl_strand_get_first_address(strand);
    return error;
}

// Takes a new BLOB whose store fails out of the index again, rather than report a BLOB
// that may vanish or leave one that a crash may bring back. Whether its element is
// there is looked up, not inferred: a failed change that came before its flush may
// have rolled it out, but one that failed in the heap rolls nothing back, and a commit
// for room in the index's cache may have written it first. A removal not made durable
// sets `*left` (may be NULL): the element may be on disk, and the caller keeps what it
// names. Takes the strand.
void withdraw(sq_blob_bplus_tree_t *tree, tl_strand_t *strand, log_t *log, bool *left) {
    lock_exclusive(tree);
    bool indexed = false;
    errstack_t *looked = still_indexed(tree, strand, log, &indexed);
    bool unsure = looked != nullptr;
    sq_blob_bplus_tree_drop_error(looked);
    bool deleted = false;
    if (indexed) {
        // Its removal is a change the next flush must carry; the delete frees its data.
        sq_blob_bplus_tree_drop_error(begin_change(tree, "Internal reference #D02B6895."));
        errstack_t *undone = tl_strand_delete(strand, log, &deleted);
        if (undone != nullptr) {
            // A failed delete rolled the index back to a flush that may hold it.
            sq_blob_bplus_tree_note_loss(tree);
            unsure = true;
        }
        sq_blob_bplus_tree_drop_error(undone);
    }
    // Not indexed: its heap data stays unused.
    if (!deleted)
        tl_strand_close(strand);
    sq_blob_bplus_tree_account(tree, log);
    sq_blob_bplus_tree_unlock(tree, log);
    // Flushed now, so that a crash does not bring back a BLOB reported not stored; a
    // flush that fails leaves it to the next one, and the caller told so.
    if (indexed) {
        errstack_t *removed =
            sq_blob_bplus_tree_flush_to(tree, tree->flush_group->ticket(), "Internal reference #D02B6896.", log);
        unsure = unsure || removed != nullptr;
        sq_blob_bplus_tree_drop_error(removed);
    }
    if (unsure && left != nullptr)
        *left = true;
}

}  // namespace

void sq_blob_store_check(const sq_blob_store_t *store) {
    if (store == nullptr) {
        TL_FAIL("BLOB B+ tree BLOB store is NULL.");
        return;
    }
    if (store->magic1 != SQ_BLOB_STORE_MAGIC1)
        TL_FAIL("BLOB B+ tree BLOB store MAG1.");
    else if (store->magic2 != SQ_BLOB_STORE_MAGIC2)
        TL_FAIL("BLOB B+ tree BLOB store MAG2.");
}

errstack_t *sq_blob_bplus_tree_prepare(sq_blob_bplus_tree_t *tree, sq_blob_header_t *header,
                                       const sq_blob_chunklet_list_t *list, log_t *log,
                                       sq_blob_prepared_t **prepared) {
    sq_blob_bplus_tree_check(tree);
    TL_ASSERT(prepared != nullptr, "Passed NULL handle.");
    *prepared = nullptr;
    auto *bytes = new StrandBytes(header, list);
    array_t *addresses = array_create_length(sizeof(uint64_t), array_get_length(bytes->blocks));
    int32_t generation = 0;
    uint64_t failures = 0;
    // Not a change of the index: the data is named by nothing yet (no shared flush is
    // owed for it), but the sub-tree's files change. The lock is held shared, one
    // prepare at a time, so that the data goes in beside other sessions' lookups and
    // beside a shared flush's journal sync; the heap's writes take the strand system's
    // own lock. Its size and I/O are accounted by the next change.
    lock_shared(tree);
    tl_mutex_lock(tree->prepare_mutex);
    tl_strand_system_t *strands = tree->strands;
    const uint64_t openings = tree->openings;
    tree->quick_verified = false;
    tree->fully_verified = false;
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #6E4A1C21.");
    if (error == nullptr)
        error = tl_strand_system_store_data(strands, bytes->blocks, log, addresses, &generation, &failures);
    tl_mutex_unlock(tree->prepare_mutex);
    unlock_shared(tree);
    if (error != nullptr) {
        error = note_later(tree, error, "Internal reference #6E4A1C22.", log);
        delete bytes;
        array_destroy(addresses);
        return error;
    }
    auto *made = static_cast<sq_blob_prepared_t *>(mem_alloc(sizeof(sq_blob_prepared_t)));
    made->tree = tree;
    made->strands = strands;
    made->openings = openings;
    made->generation = generation;
    made->failures = failures;
    made->bytes = bytes;
    made->addresses = addresses;
    made->sync = tl_deferred_sync_create();
    made->collected = false;
    made->sync_error = nullptr;
    made->gate = nullptr;
    made->gate_argument = nullptr;
    tl_deferred_sync_start(made->sync, run_prepared_sync, made);
    *prepared = made;
    return nullptr;
}

void sq_blob_prepared_set_gate(sq_blob_prepared_t *prepared, sq_blob_commit_gate_t gate, void *argument) {
    TL_ASSERT(prepared != nullptr, "Passed NULL handle.");
    prepared->gate = gate;
    prepared->gate_argument = argument;
}

void sq_blob_prepared_discard(sq_blob_prepared_t *prepared, log_t *log) {
    if (prepared == nullptr)
        return;
    collect_prepared(prepared);
    sq_blob_bplus_tree_t *tree = prepared->tree;
    lock_exclusive(tree);
    // Data of an earlier opening went with the files it was in; a failure to free it
    // only leaves unused heap space behind.
    if (prepared_current(prepared)) {
        errstack_t *error = tl_strand_system_drop_data(prepared->strands,
                                                       *static_cast<uint64_t *>(array_get(prepared->addresses, 0)),
                                                       prepared->generation, log);
        if (error != nullptr)
            log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                       "BLOB sub-tree 0x%08X could not free the data of a BLOB not stored: %s", tree->number,
                       es_text(error, ES_STYLE_ONE_LINE));
        sq_blob_bplus_tree_drop_error(error);
    }
    sq_blob_bplus_tree_account(tree, log);
    sq_blob_bplus_tree_unlock(tree, log);
    free_prepared(prepared);
}

errstack_t *sq_blob_bplus_tree_store(sq_blob_bplus_tree_t *tree, sq_blob_header_t *header,
                                     const sq_blob_chunklet_list_t *list, log_t *log, sq_blob_store_t **store) {
    return sq_blob_bplus_tree_store_prepared(tree, header, list, nullptr, log, store, nullptr);
}

errstack_t *sq_blob_bplus_tree_store_prepared(sq_blob_bplus_tree_t *tree, sq_blob_header_t *header,
                                              const sq_blob_chunklet_list_t *list, sq_blob_prepared_t *prepared,
                                              log_t *log, sq_blob_store_t **store, bool *left) {
    sq_blob_bplus_tree_check(tree);
    TL_ASSERT(store != nullptr, "Passed NULL handle.");
    *store = nullptr;
    if (left != nullptr)
        *left = false;
    StrandBytes bytes(header, list);
    // The gate goes with this store even when the prepared data does not.
    const sq_blob_commit_gate_t gate = prepared != nullptr ? prepared->gate : nullptr;
    void *const gate_argument = prepared != nullptr ? prepared->gate_argument : nullptr;
    if (prepared != nullptr) {
        bool same = prepared->tree == tree && same_bytes(prepared->bytes->key, bytes.key) &&
                    same_bytes(prepared->bytes->user_data, bytes.user_data) &&
                    array_get_length(prepared->bytes->blocks) == array_get_length(bytes.blocks);
        for (uwide i = 0; same && i < array_get_length(bytes.blocks); ++i)
            same = same_bytes(*static_cast<const block_t *>(array_get(prepared->bytes->blocks, i)),
                              *static_cast<const block_t *>(array_get(bytes.blocks, i)));
        if (same)
            collect_prepared(prepared);  // outside the lock: the sync takes it shared
        // A sync that failed leaves the data possibly not on disk: nothing may name it,
        // and the store fails as a failed sync of its own would. Data of an earlier
        // opening of the files is left behind and the BLOB stored afresh.
        errstack_t *failed = nullptr;
        if (same && prepared->sync_error != nullptr && es_get_code(prepared->sync_error) != SQ_ERROR_UNAVAILABLE) {
            failed = prepared->sync_error;
            prepared->sync_error = nullptr;
        }
        if (!same || failed != nullptr || prepared->sync_error != nullptr) {
            sq_blob_prepared_discard(prepared, log);
            prepared = nullptr;
        }
        if (failed != nullptr) {
            lock_exclusive(tree);
            failed = sq_blob_bplus_tree_note_error(tree, failed, "Internal reference #6E4A1C23.", log);
            sq_blob_bplus_tree_account(tree, log);
            sq_blob_bplus_tree_unlock(tree, log);
            return failed;
        }
    }
    // On its way in: a flush starting meanwhile lets this BLOB in first and covers it.
    tree->flush_group->arriving();
    lock_exclusive(tree);
    tl_strand_t *strand = nullptr;
    // The new strand's data is synced before its element goes in (create_strand).
    errstack_t *error = begin_change(tree, "Internal reference #D02B6891.", nullptr, false);
    if (error == nullptr) {
        if (prepared != nullptr && !prepared_current(prepared)) {
            // Reopened since: the data went with the files it was in.
            free_prepared(prepared);
            prepared = nullptr;
        }
        error = note_change_error(tree, create_strand(tree, &bytes.key, &bytes.user_data, bytes.blocks, prepared, log,
                                                      &strand),
                                  "Internal reference #D02B6892.", log);
    }
    const uint64_t ticket = tree->flush_group->ticket();
    sq_blob_bplus_tree_account(tree, log);
    tree->flush_group->arrived();  // before the unlock, which may call the corruption handler
    sq_blob_bplus_tree_unlock(tree, log);
    if (prepared != nullptr) {
        // Indexed, or its index element failed: then it is freed like any data of a
        // BLOB not stored.
        if (error != nullptr)
            sq_blob_prepared_discard(prepared, log);
        else
            free_prepared(prepared);
        prepared = nullptr;
    }
    if (error == nullptr) {
        error = sq_blob_bplus_tree_flush_to(tree, ticket, "Internal reference #D02B6893.", log);
        lock_shared(tree);
        const bool lost = sq_blob_bplus_tree_was_lost(tree, ticket);
        unlock_shared(tree);
        if (error == nullptr && lost)
            error = es_create(SQ_ERROR_UNAVAILABLE,
                              "BLOB sub-tree 0x%08X is temporarily unavailable: a failed change of its index came "
                              "before the new BLOB's flush. %s",
                              tree->number, "Internal reference #D02B6894.");
        if (error == nullptr && gate != nullptr)
            error = gate(gate_argument);
        if (error != nullptr) {
            withdraw(tree, strand, log, left);
            strand = nullptr;
        }
    }
    if (error != nullptr)
        return error;
    sq_blob_header_mark_clean(header);
    sq_blob_header_t *copy = sq_blob_header_copy(header);
    copy->serial = tl_strand_get_serial(strand);
    header->serial = copy->serial;
    *store = make_store(tree, strand, copy);
    (*store)->ticket = ticket;  // covered by the flush above
    if (list != nullptr)
        extend_known(*store, sq_blob_chunklet_list_get_count(list));
    return nullptr;
}

errstack_t *sq_blob_store_update_header(sq_blob_store_t *store, sq_blob_header_t *header, bool defer, log_t *log) {
    sq_blob_store_check(store);
    TL_ASSERT(full_hash(header) == full_hash(store->header), "Incompatible BLOB header.");
    if (store->header->version != SQ_BLOB_HEADER_CURRENT_VERSION)
        return sq_blob_store_replace_header(store, header, log);
    sq_blob_bplus_tree_t *tree = store->tree;
    const bool in_heap = sq_settings_get_integer(tree->settings, SQ_SETTINGS_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP) == 1;
    const bool write_data = !sq_blob_header_only_reference_count_modified(header) || in_heap;
    const bool write_index = sq_blob_header_is_modified(header);
    if (!write_data && !write_index)
        return nullptr;
    block_t tagged{}, short_form{}, user_data{};
    sq_blob_header_serialise_tagged(header, false, &tagged, &short_form);
    block_alloc(&user_data, sq_blob_header_max_short_size());
    memset(user_data.address, 0, user_data.length);
    memcpy(user_data.address, short_form.address, short_form.length);
    lock_exclusive(tree);
    errstack_t *error = begin_change(tree, "Internal reference #1D5E0B40.", store);
    if (error == nullptr)
        error = note_change_error(
            tree,
            tl_strand_update(store->strand, write_index ? &user_data : nullptr, write_data ? &tagged : nullptr,
                             defer, log),
            "Internal reference #1D5E0B41.", log);
    if (error == nullptr && !defer)
        error = sq_blob_bplus_tree_flush_held(tree, "Internal reference #1D5E0B42.", log);
    sq_blob_bplus_tree_account(tree, log);
    sq_blob_bplus_tree_unlock(tree, log);
    if (error == nullptr) {
        block_t key{header->tag, header->tag_width};
        sq_blob_bplus_tree_defrag_mirror(tree, &key, sq_blob_store_get_address(store),
                                         write_index ? &user_data : nullptr, write_data ? &tagged : nullptr, log);
    }
    block_free_data(&tagged);
    block_free_data(&short_form);
    block_free_data(&user_data);
    if (error != nullptr) {
        es_push(error, "Error updating BLOB header in BLOB sub-tree 0x%08X.", tree->number);
        return error;
    }
    sq_blob_header_mark_clean(header);
    sq_blob_header_assign(store->header, header);
    return nullptr;
}

errstack_t *sq_blob_store_replace_header(sq_blob_store_t *store, sq_blob_header_t *header, log_t *log) {
    sq_blob_store_check(store);
    TL_ASSERT(full_hash(header) == full_hash(store->header), "New header incompatible.");
    sq_blob_bplus_tree_t *tree = store->tree;
    block_t tagged{}, short_form{}, user_data{};
    sq_blob_header_serialise_tagged(header, false, &tagged, &short_form);
    block_alloc(&user_data, sq_blob_header_max_short_size());
    memset(user_data.address, 0, user_data.length);
    memcpy(user_data.address, short_form.address, short_form.length);
    block_t key{header->tag, header->tag_width};
    const uint64_t old_size = sq_blob_header_tagged_size(store->header);
    lock_exclusive(tree);
    errstack_t *error = begin_change(tree, "Internal reference #4B9E27C0.", store);
    if (error == nullptr)
        error = note_change_error(
            tree, tl_strand_replace_first(store->strand, &key, &user_data, &tagged, log, true),
            "Internal reference #4B9E27C1.", log);
    if (error == nullptr)
        error = sq_blob_bplus_tree_flush_held(tree, "Internal reference #4B9E27C2.", log);
    sq_blob_bplus_tree_account(tree, log);
    sq_blob_bplus_tree_unlock(tree, log);
    block_free_data(&tagged);
    block_free_data(&short_form);
    block_free_data(&user_data);
    if (error != nullptr) {
        es_push(error, "Error replacing BLOB header in BLOB sub-tree 0x%08X.", tree->number);
        return error;
    }
    sq_blob_header_mark_clean(header);
    header->serial = tl_strand_get_serial(store->strand);
    sq_blob_header_assign(store->header, header);
    store->known_length = store->known_length - old_size + sq_blob_header_tagged_size(header);
    return nullptr;
}

errstack_t *sq_blob_store_write_chunklets(sq_blob_store_t *store, uint64_t first, const sq_blob_chunklet_list_t *list,
                                          log_t *log) {
    sq_blob_store_check(store);
    TL_ASSERT(sq_blob_chunklet_list_get_hash_width(list) == store->hash_width,
              "Incompatible hash width in chunklet list.");
    sq_blob_bplus_tree_t *tree = store->tree;
    errstack_t *error = nullptr;
    // Learn the segments up to `first` when it lies beyond the known ones.
    if (first > store->known_entries) {
        sq_blob_chunklet_list_t *scratch = sq_blob_chunklet_list_create(store->hash_width, store->extended);
        uint64_t ignored = 0;
        error = sq_blob_store_read_chunklets(store, first, &ignored, log, scratch);
        sq_blob_chunklet_list_destroy(scratch);
        if (error != nullptr)
            return error;
    }
    uint64_t offset = sq_blob_header_tagged_size(store->header);
    uint64_t start = 0;
    uwide i = 0;
    for (; i < array_get_length(store->segments) && start < first; ++i) {
        start += segment_count_at(store, i);
        offset += segment_count_at(store, i) * entry_size(store) + SQ_BLOB_CHUNKLET_SEGMENT_OVERHEAD;
    }
    TL_ASSERT(start >= first || first <= store->known_entries, "Offset not known.");
    if (start != first)
        return es_create(SQ_ERROR_STORE_IO, "Unsupported partial chunklet list write.");
    block_t segment{};
    sq_blob_chunklet_list_serialise(list, &segment);
    lock_exclusive(tree);
    error = begin_change(tree, "Internal reference #27D4A1E0.", store);
    if (error == nullptr)
        error = sq_blob_bplus_tree_note_error(tree, tl_strand_write_at(store->strand, log, offset, &segment),
                                              "Internal reference #27D4A1E1.", log);
    sq_blob_bplus_tree_account(tree, log);
    sq_blob_bplus_tree_unlock(tree, log);
    block_free_data(&segment);
    if (error != nullptr) {
        es_push(error, "Error writing BLOB data to BLOB sub-tree 0x%08X.", tree->number);
        return error;
    }
    if (first == store->known_entries)
        extend_known(store, sq_blob_chunklet_list_get_count(list));
    return nullptr;
}

errstack_t *sq_blob_store_read_chunklets(sq_blob_store_t *store, uint64_t entry, uint64_t *first, log_t *log,
                                         sq_blob_chunklet_list_t *list) {
    sq_blob_store_check(store);
    const uint64_t started = tl_metrics_c_now();
    TL_ASSERT(sq_blob_chunklet_list_get_hash_width(list) == store->hash_width,
              "Incompatible hash width in chunklet list.");
    sq_blob_chunklet_list_set_count(list, 0);
    if (store->known_entries == 0)
        store->known_length = sq_blob_header_tagged_size(store->header);
    errstack_t *error = nullptr;
    *first = 0;
    if (entry < store->known_entries) {
        uint64_t offset = sq_blob_header_tagged_size(store->header);
        uint64_t start = 0;
        for (uwide i = 0; i < array_get_length(store->segments); ++i) {
            uint64_t count = segment_count_at(store, i);
            if (entry < start + count)
                break;
            start += count;
            offset += count * entry_size(store) + SQ_BLOB_CHUNKLET_SEGMENT_OVERHEAD;
        }
        *first = start;
        bool found = false;
        error = read_segment(store, offset, log, list, &found);
        if (error == nullptr && !found)
            error = es_create(SQ_ERROR_CORRUPT, "BLOB chunklet list missing.");
    } else {
        for (;;) {
            sq_blob_chunklet_list_set_count(list, 0);
            bool found = false;
            error = read_segment(store, store->known_length, log, list, &found);
            if (error != nullptr || !found)
                break;
            uint64_t count = sq_blob_chunklet_list_get_count(list);
            *first = store->known_entries;
            extend_known(store, count);
            if (entry < store->known_entries)
                break;
            if (count == 0)
                continue;  // an empty segment holds nothing but moves on
        }
        if (error == nullptr && entry >= store->known_entries)
            sq_blob_chunklet_list_set_count(list, 0);
    }
    if (error != nullptr) {
        sq_blob_chunklet_list_set_count(list, 0);
        error = note_later(store->tree, error, "Internal reference #2F0C9A71.", log);
        char text[SQ_BLOB_TAG_HEX_SIZE];
        sq_blob_tag_bytes_to_hex(store->header->tag, store->header->tag_width, text);
        es_push(error, "Error reading chunklets from BLOB %s.%08X.", text, store->header->serial);
        es_push(error, "Error reading BLOB from BLOB sub-tree 0x%08X.", store->tree->number);
    }
    tl_metrics_c_record(SQ_BLOB_READ_CHUNKLETS_METRIC, started);
    return error;
}

errstack_t *sq_blob_store_delete(sq_blob_store_t *store, log_t *log, bool *deleted) {
    sq_blob_store_check(store);
    sq_blob_bplus_tree_t *tree = store->tree;
    *deleted = false;
    const uint64_t address = sq_blob_store_get_address(store);
    lock_exclusive(tree);
    errstack_t *error = begin_change(tree, "Internal reference #61B3D0A2.", store);
    if (error == nullptr) {
        error = note_change_error(tree, tl_strand_delete(store->strand, log, deleted),
                                  "Internal reference #61B3D0A3.", log);
        if (*deleted)
            store->strand = nullptr;  // the strand system closed it
        if (error == nullptr)
            error = sq_blob_bplus_tree_flush_held(tree, "Internal reference #61B3D0A4.", log);
    }
    sq_blob_bplus_tree_account(tree, log);
    sq_blob_bplus_tree_unlock(tree, log);
    const bool gone = *deleted;  // the BLOB's own strand
    bool copy_remains = false;
    if (gone) {
        block_t key{store->header->tag, store->header->tag_width};
        copy_remains = sq_blob_bplus_tree_defrag_mirror(tree, &key, address, nullptr, nullptr, log);
    }
    // A defragmentation copy that could not be deleted still holds the BLOB.
    if (copy_remains)
        *deleted = false;
    if (error != nullptr && gone && !copy_remains) {
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Error deleting BLOB from BLOB sub-tree 0x%08X, the BLOB was deleted. Error was: %s",
                   tree->number, es_text(error, ES_STYLE_ONE_LINE));
        es_destroy(error);
        error = nullptr;
    }
    sq_blob_store_close(store);
    if (error != nullptr)
        es_push(error, "Error deleting BLOB from BLOB sub-tree 0x%08X.", tree->number);
    return error;
}

errstack_t *sq_blob_store_flush(sq_blob_store_t *store, log_t *log) {
    sq_blob_store_check(store);
    return sq_blob_bplus_tree_flush_to(store->tree, store->ticket, "Internal reference #61B3D0A5.", log);
}

void sq_blob_store_inherit(sq_blob_store_t *to, const sq_blob_store_t *from) {
    sq_blob_store_check(to);
    sq_blob_store_check(from);
    if (from->ticket > to->ticket)
        to->ticket = from->ticket;
}

uint64_t sq_blob_store_get_address(const sq_blob_store_t *store) {
    sq_blob_store_check(store);
    return store->strand != nullptr ? tl_strand_get_first_address(store->strand) : UINT64_MAX;
}

uint64_t sq_blob_store_get_hash_width(const sq_blob_store_t *store) {
    sq_blob_store_check(store);
    return store->hash_width;
}

sq_blob_header_t *sq_blob_store_copy_header(const sq_blob_store_t *store) {
    sq_blob_store_check(store);
    return sq_blob_header_copy(store->header);
}

void sq_blob_store_close(sq_blob_store_t *store) {
    sq_blob_store_check(store);
    if (store->strand != nullptr)
        tl_strand_close(store->strand);
    sq_blob_header_destroy(store->header);
    array_destroy(store->segments);
    store->magic1 = SQ_BLOB_STORE_DEAD1;
    store->magic2 = SQ_BLOB_STORE_DEAD2;
    mem_free(store);
}

errstack_t *sq_blob_store_quarantine(tl_quarantine_event_t *event, sq_blob_store_t *store, log_t *log) {
    sq_blob_store_check(store);
    sq_blob_bplus_tree_t *tree = store->tree;
    auto failed = [&](const char *what) {
        log_printf(log, LOG_LEVEL_ERROR, __FILE__, "", __LINE__, "BLOB store failed to attach %s.", what);
    };
    lock_exclusive(tree);
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #35CCA73E");
    if (error != nullptr) {
        mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
        return error;
    }
    // 1. The index node and the index copy of the header.
    block_t *user_data = nullptr;
    errstack_t *step = tl_strand_quarantine(event, store->strand, &user_data, log);
    if (step != nullptr) {
        failed("index node");
        if (es_get_code(step) == 371)
            es_set_code(step, SQ_ERROR_UNAVAILABLE);
        else
            es_set_code(step, sq_blob_bplus_tree_map_code(es_get_code(step)));
        error = es_keep_first(error, step);
    } else if (user_data == nullptr) {
        failed("index node: Not found");
    } else {
        block_t tag{store->header->tag, store->header->tag_width};
        sq_blob_header_t *indexed = nullptr;
        step = sq_blob_header_parse(tree->tag_width, user_data, &tag, store->header->serial, log, &indexed);
        if (step == nullptr)
            step = sq_blob_header_quarantine(indexed, event, "index", log);
        if (step != nullptr)
            failed("index header");
        error = es_keep_first(error, step);
        if (indexed != nullptr)
            sq_blob_header_destroy(indexed);
    }
    if (user_data != nullptr)
        block_destroy(user_data);
    // 2. Every data list, the strand system attaching each block it reads.
    block_t first{};
    for (uint64_t offset = 0;;) {
        uint64_t length = 0;
        bool whole = false;
        tl_strand_get_length(store->strand, &length, &whole);
        if (whole && offset >= length)
            break;
        uint64_t at = offset;
        block_t data{};
        step = tl_strand_read_at(store->strand, log, &at, &data, event);
        if (step == nullptr && at != offset)
            step = es_create(SQ_ERROR_STORE_INTERNAL,
                             "Offset %llu was selected to be efficient. Strand system used %llu. Strand system "
                             "should not be adjusting offsets.",
                             static_cast<ull>(offset), static_cast<ull>(at));
        if (step != nullptr) {
            failed("disk heap data blocks");
            block_free_data(&data);
            error = es_keep_first(error, step);
            break;
        }
        offset += data.length;
        if (first.address == nullptr)
            first = data;
        else
            block_free_data(&data);
    }
    sq_blob_bplus_tree_account(tree, log);
    // 3. The data copy of the header.
    if (first.address != nullptr) {
        const uint8_t *cursor = first.address;
        sq_blob_header_t *stored = nullptr;
        step = sq_blob_header_deserialise(tree->tag_width, log, &cursor, first.length, store->header->serial, &stored);
        if (step == nullptr)
            step = sq_blob_header_quarantine(stored, event, "data", log);
        if (step != nullptr)
            failed("data header");
        error = es_keep_first(error, step);
        if (stored != nullptr)
            sq_blob_header_destroy(stored);
        block_free_data(&first);
    }
    sq_blob_bplus_tree_unlock(tree, log);
    return error;
}

// ---- Iterators --------------------------------------------------------------------------------

void sq_blob_bplus_tree_iterator_check(const sq_blob_bplus_tree_iterator_t *iterator) {
    if (iterator == nullptr) {
        TL_FAIL("BLOB B+ tree iterator is NULL.");
        return;
    }
    if (iterator->magic1 != SQ_BLOB_BPLUS_TREE_ITERATOR_MAGIC1)
        TL_FAIL("BLOB B+ tree iterator MAG1.");
    else if (iterator->magic2 != SQ_BLOB_BPLUS_TREE_ITERATOR_MAGIC2)
        TL_FAIL("BLOB B+ tree iterator MAG2.");
}

namespace {

// Notes a failing iterator step and sets the latch on code 17.
errstack_t *iterator_failed(sq_blob_bplus_tree_iterator_t *iterator, errstack_t *error, const char *text,
                            log_t *log) {
    if (error == nullptr)
        return nullptr;
    sq_blob_bplus_tree_t *tree = iterator->tree;
    lock_exclusive(tree);
    error = sq_blob_bplus_tree_note_error(tree, error, "Internal reference #E02F290A", log);
    sq_blob_bplus_tree_account(tree, log);
    sq_blob_bplus_tree_unlock(tree, log);
    if (es_get_code(error) == SQ_ERROR_UNAVAILABLE)
        iterator->saw_corruption = 1;
    es_push(error, text, tree->number);
    return error;
}

}  // namespace

errstack_t *sq_blob_bplus_tree_iterator_create(sq_blob_bplus_tree_t *tree, uint32_t style, bool reverse,
                                               const block_t *key, log_t *log,
                                               sq_blob_bplus_tree_iterator_t **iterator) {
    sq_blob_bplus_tree_check(tree);
    TL_ASSERT(iterator != nullptr, "Passed null handle for iterator.");
    TL_ASSERT(style >= 1 && style <= 4, "Unknown BLOB B+ tree iterator style %u.", style);
    TL_ASSERT(!reverse || style == SQ_BLOB_BPLUS_TREE_ITERATE_KEY, "Reverse order needs a single key.");
    TL_ASSERT(style != SQ_BLOB_BPLUS_TREE_ITERATE_KEY || key != nullptr, "Iterating one key needs the key.");
    *iterator = nullptr;
    auto *it = static_cast<sq_blob_bplus_tree_iterator_t *>(mem_alloc(sizeof(sq_blob_bplus_tree_iterator_t)));
    it->magic1 = SQ_BLOB_BPLUS_TREE_ITERATOR_MAGIC1;
    it->tree = tree;
    it->strands = nullptr;
    it->saw_corruption = 0;
    it->style = style;
    it->magic2 = SQ_BLOB_BPLUS_TREE_ITERATOR_MAGIC2;
    const uint32_t strand_style = style == SQ_BLOB_BPLUS_TREE_ITERATE_SCAN ? BPLUSTREE_ITERATE_ALL : style;
    lock_shared(tree);
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #E02F2909");
    if (error == nullptr)
        error = tl_strand_iterator_create(&it->strands, tree->strands, strand_style,
                                          reverse ? BPLUSTREE_REVERSE : BPLUSTREE_FORWARD, key, log);
    unlock_shared(tree);
    if (error != nullptr) {
        if (it->strands != nullptr)
            tl_strand_iterator_destroy(it->strands);
        mem_free(it);
        if (es_get_code(error) != SQ_ERROR_UNAVAILABLE) {
            lock_exclusive(tree);
            error = sq_blob_bplus_tree_note_error(tree, error, "Internal reference #E02F290B", log);
            sq_blob_bplus_tree_unlock(tree, log);
        }
        es_push(error, "Error creating BLOB sub-tree 0x%08X iterator.", tree->number);
        return error;
    }
    if (style == SQ_BLOB_BPLUS_TREE_ITERATE_SCAN) {
        lock_exclusive(tree);
        tree->scans++;
        mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    }
    *iterator = it;
    return nullptr;
}

bool sq_blob_bplus_tree_iterator_at_end(const sq_blob_bplus_tree_iterator_t *iterator) {
    sq_blob_bplus_tree_iterator_check(iterator);
    return tl_strand_iterator_at_end(iterator->strands);
}

errstack_t *sq_blob_bplus_tree_iterator_next(sq_blob_bplus_tree_iterator_t *iterator, log_t *log) {
    sq_blob_bplus_tree_iterator_check(iterator);
    sq_blob_bplus_tree_t *tree = iterator->tree;
    lock_shared(tree);
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #E02F290C");
    if (error == nullptr)
        error = tl_strand_iterator_next(iterator->strands, log);
    unlock_shared(tree);
    return iterator_failed(iterator, error, "Error advancing BLOB sub-tree 0x%08X iterator.", log);
}

errstack_t *sq_blob_bplus_tree_iterator_refresh(sq_blob_bplus_tree_iterator_t *iterator, log_t *log) {
    sq_blob_bplus_tree_iterator_check(iterator);
    sq_blob_bplus_tree_t *tree = iterator->tree;
    lock_shared(tree);
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #E02F290D");
    bool updated = false;
    if (error == nullptr)
        error = tl_strand_iterator_resync(iterator->strands, log, &updated);
    unlock_shared(tree);
    return iterator_failed(iterator, error, "Error refreshing BLOB sub-tree 0x%08X iterator.", log);
}

const block_t *sq_blob_bplus_tree_iterator_get_key(const sq_blob_bplus_tree_iterator_t *iterator) {
    sq_blob_bplus_tree_iterator_check(iterator);
    return tl_strand_iterator_get_key(iterator->strands);
}

uint32_t sq_blob_bplus_tree_iterator_get_serial(const sq_blob_bplus_tree_iterator_t *iterator) {
    sq_blob_bplus_tree_iterator_check(iterator);
    return tl_strand_iterator_get_serial(iterator->strands);
}

errstack_t *sq_blob_bplus_tree_iterator_read_header(sq_blob_bplus_tree_iterator_t *iterator, log_t *log,
                                                    sq_blob_header_t **header) {
    sq_blob_bplus_tree_iterator_check(iterator);
    sq_blob_bplus_tree_t *tree = iterator->tree;
    *header = nullptr;
    lock_shared(tree);
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #E02F290E");
    if (error == nullptr)
        error = sq_blob_header_parse(tree->tag_width, tl_strand_iterator_get_user_data(iterator->strands),
                                     tl_strand_iterator_get_key(iterator->strands),
                                     tl_strand_iterator_get_serial(iterator->strands), log, header);
    unlock_shared(tree);
    return iterator_failed(iterator, error, "Error reading a header of BLOB sub-tree 0x%08X.", log);
}

errstack_t *sq_blob_bplus_tree_iterator_open_store(sq_blob_bplus_tree_iterator_t *iterator, log_t *log,
                                                   sq_blob_store_t **store) {
    sq_blob_bplus_tree_iterator_check(iterator);
    TL_ASSERT(store != nullptr, "Passed NULL handle.");
    sq_blob_bplus_tree_t *tree = iterator->tree;
    *store = nullptr;
    tl_strand_t *strand = nullptr;
    sq_blob_header_t *header = nullptr;
    lock_shared(tree);
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #E02F290F");
    if (error == nullptr)
        error = tl_strand_iterator_open_strand(iterator->strands, &strand);
    if (error == nullptr)
        error = sq_blob_header_parse(tree->tag_width, tl_strand_get_user_data(strand), tl_strand_get_key(strand),
                                     tl_strand_get_serial(strand), log, &header);
    unlock_shared(tree);
    if (error != nullptr) {
        if (strand != nullptr)
            tl_strand_close(strand);
        return iterator_failed(iterator, error, "Error opening a BLOB of BLOB sub-tree 0x%08X.", log);
    }
    *store = make_store(tree, strand, header);
    return nullptr;
}

bool sq_blob_bplus_tree_iterator_saw_corruption(const sq_blob_bplus_tree_iterator_t *iterator) {
    sq_blob_bplus_tree_iterator_check(iterator);
    return iterator->saw_corruption != 0;
}

bool sq_blob_bplus_tree_iterator_sub_tree_is_corrupt(const sq_blob_bplus_tree_iterator_t *iterator) {
    sq_blob_bplus_tree_iterator_check(iterator);
    return iterator->tree->corruption != 0;
}

void sq_blob_bplus_tree_iterator_destroy(sq_blob_bplus_tree_iterator_t *iterator) {
    sq_blob_bplus_tree_iterator_check(iterator);
    sq_blob_bplus_tree_t *tree = iterator->tree;
    if (iterator->style == SQ_BLOB_BPLUS_TREE_ITERATE_SCAN) {
        lock_exclusive(tree);
        tree->scans--;
        mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    }
    tl_strand_iterator_destroy(iterator->strands);
    iterator->magic1 = SQ_BLOB_BPLUS_TREE_ITERATOR_DEAD1;
    iterator->magic2 = SQ_BLOB_BPLUS_TREE_ITERATOR_DEAD2;
    mem_free(iterator);
}
