// Strand system repair and verification.
#include "storage/tl_strand_repair.h"

#include <cstdarg>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_progress.h"
#include "containers/array.h"
#include "log/log.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "storage/bplustree.h"
#include "storage/tl_disk_heap.h"
#include "storage/tl_disk_heap_repair.h"
#include "storage/tl_strand.h"
#include "text/misc.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"

// Rebuilds a strand system's index from its heap file, reports how the result differs from the
// index before, and verifies heap and index against each other. A repair runs as a state machine:
// start puts an empty index in place of the current one, repeated step calls scan the heap, flush
// the new index and compare both indexes, and finish either moves the new index to the final path
// or goes back to the previous one. During the scan the heap repair calls heap_callback, which
// inserts the strands it is told of into system->index. The repair's mutex guards its state, the
// system's shared lock guards the two index pointers, and the first error waits in repair->error
// until finish returns it. A start that succeeded must be followed by finish before destroy.
static constexpr const char *AS_MODULE = "tl_strand_repair";

namespace {

using ull = unsigned long long;

// Minimum capacity of the list that holds, during the report, the new index's addresses for a
// single key.
constexpr uwide kAddressListMinimum = 128;
// Longest part of a stash setting that is kept, in bytes, without the terminator.
constexpr uwide kStashSettingLength = 8;

// Takes a possibly NULL error whose outcome no longer matters, such as that of closing an index
// which is being given up.
void destroy_quietly(errstack_t *error) {
    if (error != nullptr)
        es_destroy(error);
}

const char *description_of(const tl_strand_system_t *system) { return rope_get_string(system->description); }

// Where both locks are needed, the repair mutex is taken first and the system lock second.
// Scanning threads hold only the system lock, so they can insert while another thread is inside
// the repair mutex.
void lock_system(tl_strand_system_t *system, uint32_t mode) { mutex_shared_lock(&system->mutex, mode); }
void unlock_system(tl_strand_system_t *system, uint32_t mode) { mutex_shared_unlock(&system->mutex, mode); }

// Returns an owned copy, or NULL for NULL. The buffer is one byte longer than the limit and zeroed
// first, so the copy is terminated even when the setting is cut: a setting of 12 characters keeps
// its first 8, and one of 3 is followed by six zero bytes.
char *copy_setting(const char *setting) {
    if (setting == nullptr)
        return nullptr;
    uwide n = strnlen(setting, kStashSettingLength);
    auto *copy = static_cast<char *>(mem_alloc(kStashSettingLength + 1));
    memset(copy, 0, kStashSettingLength + 1);
    memcpy(copy, setting, n);
    return copy;
}

// Heap errors get the strand codes; index errors pass through.
bool is_index_code(int32_t code) {
    // The bounds are inclusive and the gaps matter: 203 and 211 are index codes, while 204 and 210
    // are not and would be mapped to strand codes.
    return (code >= 201 && code <= 203) || (code >= 211 && code <= 214) || (code >= 221 && code <= 224) ||
           code == 231 || code == 232 || code == 241 || code == 251;
}

// Unsigned bytes; on a common prefix the shorter key first.
int compare_keys(const block_t *a, const block_t *b) {
    uwide n = a->length < b->length ? a->length : b->length;
    // With an empty key there is nothing to compare and its address may be null, so memcmp is not
    // called; the lengths then decide.
    int c = n == 0 ? 0 : memcmp(a->address, b->address, n);
    if (c != 0)
        return c;
    // Example: "AB" against "ABC" has two equal common bytes, so the shorter gives -1. The
    // report's merge relies on both index walks delivering their keys in this same order.
    return a->length < b->length ? -1 : (a->length > b->length ? 1 : 0);
}

// A walk that was never opened, or was dropped after a failure, counts as ended, so loops need no
// separate null test. Use old_walk_alive to tell an orderly end from a missing walk.
bool walk_at_end(const bplustree_iterator_t *walk) { return walk == nullptr || bplustree_iterator_at_end(walk); }

// Folds a new error into repair->error, which owns the result until finish hands it to its caller.
// The caller of accumulate must not use or destroy `error` afterwards.
void accumulate(tl_strand_repair_t *repair, errstack_t *error) {
    repair->error = es_keep_first(repair->error, error);
}

// Frees what the report holds (progress, address list, both walks).
void release_report(tl_strand_repair_t *repair) {
    // Each pointer is cleared once its object is gone, so this can be called again at any stage.
    // Start, the end of the report, finish and destroy all do so without asking what is still
    // held.
    if (repair->progress != nullptr) {
        tl_progress_destroy(repair->progress);
        repair->progress = nullptr;
    }
    if (repair->addresses != nullptr) {
        array_destroy(repair->addresses);
        repair->addresses = nullptr;
    }
    if (repair->new_walk != nullptr) {
        bplustree_iterator_destroy(repair->new_walk);
        repair->new_walk = nullptr;
    }
    if (repair->old_walk != nullptr) {
        bplustree_iterator_destroy(repair->old_walk);
        repair->old_walk = nullptr;
    }
}

// Logs one key that was lost or added, up to the maximum, then the notice once.
void log_key(tl_strand_repair_t *repair, log_t *log, bool lost, const block_t *key, uint64_t address) {
    // Taken before the counters move, so it is the number of differences seen so far. With
    // max_logged 2, the first two keys (before = 0 and 1) get a line, the third (before = 2) gives
    // the notice, and later ones are only counted. With max_logged 0 the first difference gives
    // the notice straight away.
    const uint64_t before = repair->not_recovered + repair->added;
    if (lost)
        repair->not_recovered += 1;
    else
        repair->added += 1;
    if (before < repair->max_logged) {
        // Keys are arbitrary bytes, so they are logged in hexadecimal.
        rope_t *hex = rope_create("");
        misc_bintohex(block_address(key), block_length(key), hex);
        if (lost)
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "%s repair failed to recover key %s which was previously indexed at address %llu.",
                                description_of(repair->system), rope_get_string(hex), static_cast<ull>(address));
        else
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "%s repair added key %s at address %llu which was not previously indexed.",
                                description_of(repair->system), rope_get_string(hex), static_cast<ull>(address));
        rope_destroy(hex);
    } else if (before == repair->max_logged) {
        log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE,
                            "Number of indexes reported exceeds allowed maximum. Stop logging individual indexes.");
    }
}

// Copies into the empty `key` and `user_data` the previous index's element for the
// strand at `address`; false when there is none (no previous index, no such element,
// or its walk broke off). One walk of the whole previous index per call: only strands
// whose first segment a crash tore come here, a few in a repair, while a map of every
// address would hold the whole index in memory.
bool find_previous(tl_strand_repair_t *repair, uint64_t address, block_t *key, block_t *user_data, log_t *log) {
    tl_strand_system_t *system = repair->system;
    bool found = false;
    // Held for the whole walk so that finish, which takes the lock exclusively, cannot close the
    // previous index meanwhile. It is released before returning, because heap_callback then takes
    // the same lock exclusively for the insertion.
    lock_system(system, MUTEX_SHARED_LOCK_SHARED);
    if (system->previous_index != nullptr) {
        bplustree_iterator_t *walk = nullptr;
        errstack_t *error = bplustree_iterator_create(system->previous_index, BPLUSTREE_ITERATE_ALL,
                                                      BPLUSTREE_FORWARD, nullptr, log, &walk);
        while (error == nullptr && !bplustree_iterator_at_end(walk)) {
            // The index is ordered by key, not by address, so the elements have to be tried one
            // after another; the first with this address is used.
            if (bplustree_iterator_get_value(walk) == address) {
                const block_t *k = bplustree_iterator_get_key(walk);
                const block_t *u = bplustree_iterator_get_user_data(walk);
                // The walk is destroyed before returning, so key and user data are copied into
                // blocks that the caller frees.
                block_alloc(key, k->length);
                block_copy_min(key, k);
                block_alloc(user_data, u->length);
                block_copy_min(user_data, u);
                found = true;
                break;
            }
            error = bplustree_iterator_next(walk, log);
        }
        if (walk != nullptr)
            bplustree_iterator_destroy(walk);
        // A broken walk is logged and its error dropped, so one unreadable previous index does not
        // stop the repair; the strand is treated as not found. After a match the error is still
        // NULL, since the loop is left before the next move.
        if (error != nullptr) {
            if (log != nullptr)
                log_printf_error_stack(log, LOG_LEVEL_WARNING, error, AS_MODULE, "", __LINE__,
                                       "%s repair could not walk the previous index.", description_of(system));
            es_destroy(error);
        }
    }
    unlock_system(system, MUTEX_SHARED_LOCK_SHARED);
    return found;
}

// A strand whose first segment failed only its checksum: the owner cannot read its key
// and user data from it, so they come from the previous index. Without them the strand
// stays in the heap unindexed.
bool recover_torn(tl_strand_repair_t *repair, uint64_t address, block_t *key, block_t *user_data, log_t *log) {
    // The result becomes heap_callback's decision to index the strand or not. Either way a warning
    // is logged, since the entry does not come from the strand's own first segment.
    const bool found = find_previous(repair, address, key, user_data, log);
    if (found) {
        rope_t *hex = rope_create("");
        misc_bintohex(block_address(key), block_length(key), hex);
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "%s repair indexed key %s at address %llu from the previous index: its first segment "
                            "failed its checksum.",
                            description_of(repair->system), rope_get_string(hex), static_cast<ull>(address));
        rope_destroy(hex);
    } else {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "%s repair left the strand at address %llu unindexed: its first segment failed its "
                            "checksum and the previous index has no element for it.",
                            description_of(repair->system), static_cast<ull>(address));
    }
    return found;
}

// Adapter between the heap repair and the owner: indexes every chain the owner marks.
errstack_t *heap_callback(void *user, bool *keep, const block_t *data, uint64_t address, uint64_t linked,
                          tl_disk_heap_t *heap, log_t *log) {
    (void)keep;  // every chain stays in the heap, indexed or not
    (void)heap;
    auto *repair = static_cast<tl_strand_repair_t *>(user);
    // The heap repair hands the record back as a plain void pointer, so its magic numbers are
    // checked before any other field is used.
    TL_ASSERT(repair != nullptr && repair->magic1 == TL_STRAND_REPAIR_MAGIC1 &&
                  repair->magic2 == TL_STRAND_REPAIR_MAGIC2,
              "Strand system repair magic numbers invalid.");
    bool is_strand = false;
    // Both blocks start empty so that they can be freed at the end on every path, also when
    // neither the owner nor the previous index filled them.
    block_t key{nullptr, 0};
    block_t user_data{nullptr, 0};
    errstack_t *error = nullptr;
    // No data means that the first segment failed its checksum. The owner's callback is then not
    // asked, as it would have nothing to read the key from.
    if (data == nullptr)
        is_strand = recover_torn(repair, address, &key, &user_data, log);
    else
        error = repair->callback(repair->callback_user, &is_strand, &key, &user_data, data, address, linked, log);
    if (error == nullptr && is_strand) {
        // The new index was created with these fixed widths, so a key or user data of another
        // length is a programming error in the owner's callback, not a damaged file.
        TL_ASSERT(key.length == repair->key_width, "Callback returned incorrect key size.");
        TL_ASSERT(user_data.length == repair->user_data_width, "Callback returned incorrect user data size.");
        tl_strand_system_t *system = repair->system;
        // Several scanning threads can arrive here at once and insert into the same index, so each
        // insertion has the lock exclusively. The owner's callback has already run by then and
        // does not hold up the others.
        lock_system(system, MUTEX_SHARED_LOCK_EXCLUSIVE);
        TL_ASSERT(system->index != nullptr, "Recovered index object is NULL.");
        uint32_t serial = 0;
        // system->index is the fresh index that start put in place, and the strand's address is
        // stored as the element's value. Empty user data is passed as NULL.
        error = bplustree_insert(system->index, &key, user_data.length == 0 ? nullptr : &user_data, address, log,
                                 &serial);
        unlock_system(system, MUTEX_SHARED_LOCK_EXCLUSIVE);
    }
    block_free_data(&key);
    block_free_data(&user_data);
    return error;
}

// State 2: finalises the heap repair and makes the new index durable.
void scan_end(tl_strand_repair_t *repair, log_t *log) {
    TL_ASSERT(repair->state == TL_STRAND_REPAIR_SCANNED, "Calling scan finalise in the wrong state %d.",
              repair->state);
    // The heap repair is closed first, and only if that works is the index flushed. A failed scan
    // thus never goes on to the report.
    errstack_t *error = tl_disk_heap_repair_finalise(repair->heap_repair, log);
    if (error != nullptr && !is_index_code(es_get_code(error)))
        error = tl_strand_map_heap_error(error, TL_STRAND_ERROR_HEAP);
    tl_strand_system_t *system = repair->system;
    lock_system(system, MUTEX_SHARED_LOCK_EXCLUSIVE);
    if (error == nullptr) {
        // Ends the delayed mode that start chose for the bulk insertion, then writes out what has
        // gathered. The report and finish therefore work with an index that has been flushed.
        bplustree_set_flush_mode(system->index, BPLUSTREE_FLUSH_IMMEDIATE);
        uint64_t size = 0;
        error = bplustree_flush(system->index, log, &size);
        if (error != nullptr && !is_index_code(es_get_code(error)))
            error = tl_strand_map_heap_error(error, TL_STRAND_ERROR_HEAP);
    }
    unlock_system(system, MUTEX_SHARED_LOCK_EXCLUSIVE);
    // A failure skips the report altogether. The kept error makes finish discard the new index and
    // put the previous one back.
    if (error != nullptr) {
        accumulate(repair, error);
        repair->state = TL_STRAND_REPAIR_FINISHED;
    } else {
        repair->state = TL_STRAND_REPAIR_RECOVERED;
    }
}

// State 3: opens both walks and the report's progress.
void report_start(tl_strand_repair_t *repair, log_t *log) {
    TL_ASSERT(repair->state == TL_STRAND_REPAIR_RECOVERED, "Starting repair report in wrong state %d",
              repair->state);
    tl_strand_system_t *system = repair->system;
    TL_ASSERT(system->index != nullptr, "Recovered index object is NULL.");
    // The heap must have come out of its repair writable before its index is reported on.
    TL_ASSERT(tl_disk_heap_is_writable(system->heap), "Disk heap is not repaired.");
    // The heap's initial count serves as the total for the report's progress; report_batch
    // measures against it with the number of recovered keys.
    repair->report_total = tl_disk_heap_get_initial_count(system->heap);
    lock_system(system, MUTEX_SHARED_LOCK_EXCLUSIVE);
    errstack_t *error =
        bplustree_iterator_create(system->index, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log,
                                  &repair->new_walk);
    // The two walks are not equally important: failing to open the new index's walk ends the
    // repair with an error, while failing on the previous one only costs part of the report.
    if (error == nullptr && system->previous_index != nullptr) {
        errstack_t *old = bplustree_iterator_create(system->previous_index, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD,
                                                    nullptr, log, &repair->old_walk);
        if (old != nullptr) {
            es_destroy(old);  // the report becomes incomplete
            if (repair->old_walk != nullptr)
                bplustree_iterator_destroy(repair->old_walk);
            repair->old_walk = nullptr;
            repair->old_walk_failed = 1;
        }
    }
    unlock_system(system, MUTEX_SHARED_LOCK_EXCLUSIVE);
    // Without a walk of the new index there is nothing to report, so the repair ends here and
    // finish will return the error.
    if (error != nullptr) {
        accumulate(repair, error);
        release_report(repair);
        repair->state = TL_STRAND_REPAIR_FINISHED;
        return;
    }
    repair->addresses = array_create_min_capacity(sizeof(uint64_t), kAddressListMinimum);
    repair->progress =
        tl_progress_create_printf(log, repair->report_total, nullptr, "Reporting %s repair", description_of(system));
    tl_progress_start(repair->progress);
    repair->state = TL_STRAND_REPAIR_REPORTING;
}

// Advances the new index's walk (under the exclusive lock: the index takes insertions).
errstack_t *advance_new(tl_strand_repair_t *repair, log_t *log) {
    // The repair mutex is already held by the step that got here; the system lock is added just
    // for the move, so other users of the system can get in between two entries.
    lock_system(repair->system, MUTEX_SHARED_LOCK_EXCLUSIVE);
    errstack_t *error = bplustree_iterator_next(repair->new_walk, log);
    unlock_system(repair->system, MUTEX_SHARED_LOCK_EXCLUSIVE);
    return error;
}

// Advances the previous index's walk; a failure ends it (the report becomes incomplete).
void advance_old(tl_strand_repair_t *repair, log_t *log) {
    lock_system(repair->system, MUTEX_SHARED_LOCK_SHARED);
    errstack_t *error = bplustree_iterator_next(repair->old_walk, log);
    unlock_system(repair->system, MUTEX_SHARED_LOCK_SHARED);
    if (error != nullptr) {
        // The error is dropped because the previous index is used only for comparison and is about
        // to be replaced. With the walk now NULL, the rest of the new index counts as recovered
        // but not as added.
        es_destroy(error);
        bplustree_iterator_destroy(repair->old_walk);
        repair->old_walk = nullptr;
        repair->old_walk_failed = 1;
    }
}

bool old_walk_alive(const tl_strand_repair_t *repair) { return repair->old_walk != nullptr; }

// State 4: compares up to `count` entries of the two walks.
void report_batch(tl_strand_repair_t *repair, uint64_t count, log_t *log) {
    TL_ASSERT(repair->state == TL_STRAND_REPAIR_REPORTING, "Calling batch report in the wrong state %d.",
              repair->state);
    // Also the point where a report can be cancelled, once per batch. The error is recoded as a
    // termination and kept, so finish will then go back to the previous index.
    errstack_t *error = tl_progress_update_checked(repair->progress, repair->recovered);
    if (error != nullptr) {
        es_set_code(error, TL_STRAND_ERROR_TERMINATED);
        accumulate(repair, error);
        repair->state = TL_STRAND_REPAIR_REPORTED;
        return;
    }
    // Counts entries from both walks. The limit is tested between keys and not inside a group of
    // equal keys, so a batch can exceed `count`: with count 1, a key with two addresses on each
    // side still handles four.
    uint64_t handled = 0;
    // An ordinary merge of two sorted sequences. With new keys A, C and previous keys B, C: A is
    // smaller than B and was added, then B is smaller than C and was lost, then both stand at C
    // and their addresses are compared.
    while (error == nullptr && handled < count && old_walk_alive(repair) && !walk_at_end(repair->new_walk) &&
           !walk_at_end(repair->old_walk)) {
        const block_t *n = bplustree_iterator_get_key(repair->new_walk);
        const block_t *p = bplustree_iterator_get_key(repair->old_walk);
        int c = compare_keys(n, p);
        if (c < 0) {
            repair->recovered += 1;
            // The key belongs to the walk, so it is logged before the walk moves on.
            log_key(repair, log, false, n, bplustree_iterator_get_value(repair->new_walk));
            handled += 1;
            error = advance_new(repair, log);
        } else if (c > 0) {
            repair->original += 1;
            log_key(repair, log, true, p, bplustree_iterator_get_value(repair->old_walk));
            handled += 1;
            advance_old(repair, log);
        } else {
            // The list serves one key at a time. Leftovers from another key would be reported as
            // added under the wrong one.
            TL_ASSERT(array_get_length(repair->addresses) == 0, "Expect 0 address array length, got %llu.",
                      static_cast<ull>(array_get_length(repair->addresses)));
            block_t *key = block_duplicate(n);  // the walks' keys change as they move
            // One key can have several strands, so equal keys are compared as sets of addresses.
            // Example: the new index has 100 and 200 for a key, the previous one 100 and 300. The
            // list starts as 100, 200; 100 is found and removed, 300 is logged as lost, and the
            // 200 left over is logged as added.
            while (error == nullptr && !walk_at_end(repair->new_walk) &&
                   compare_keys(bplustree_iterator_get_key(repair->new_walk), key) == 0) {
                uint64_t address = bplustree_iterator_get_value(repair->new_walk);
                array_append(repair->addresses, &address);
                repair->recovered += 1;
                handled += 1;
                error = advance_new(repair, log);
            }
            // The previous walk can fail and vanish while it advances, so it is tested again on
            // each round before its key is read.
            while (old_walk_alive(repair) && !walk_at_end(repair->old_walk) &&
                   compare_keys(bplustree_iterator_get_key(repair->old_walk), key) == 0) {
                uint64_t address = bplustree_iterator_get_value(repair->old_walk);
                repair->original += 1;
                handled += 1;
                // The list's length stands for "not found", as no valid position can equal it.
                uwide found = array_get_length(repair->addresses);
                for (uwide i = 0; i < array_get_length(repair->addresses); ++i)
                    if (*static_cast<uint64_t *>(array_get(repair->addresses, i)) == address) {
                        found = i;
                        break;
                    }
                // Removing the match keeps it from being counted twice and leaves in the list just
                // the addresses that the previous index did not have.
                if (found < array_get_length(repair->addresses))
                    array_remove(repair->addresses, found);  // the strand was found again
                else
                    log_key(repair, log, true, key, address);
                advance_old(repair, log);
            }
            for (uwide i = 0; i < array_get_length(repair->addresses); ++i)
                log_key(repair, log, false, key, *static_cast<uint64_t *>(array_get(repair->addresses, i)));
            // Emptied for the next key, as the assertion at the start of the group demands.
            array_clear(repair->addresses);
            block_destroy(key);
        }
    }
    // The previous index has ended: what remains of the new one was recovered, and was
    // added when that walk ended normally (no line each: they follow its last key).
    while (error == nullptr && handled < count && !walk_at_end(repair->new_walk) &&
           walk_at_end(repair->old_walk)) {
        repair->recovered += 1;
        // If the previous walk broke off or never existed, nobody can tell whether the key was
        // indexed before, so it counts only as recovered.
        if (old_walk_alive(repair))
            repair->added += 1;
        handled += 1;
        error = advance_new(repair, log);
    }
    // The new index has ended: what remains of the previous one was lost.
    while (error == nullptr && handled < count && walk_at_end(repair->new_walk) && old_walk_alive(repair) &&
           !walk_at_end(repair->old_walk)) {
        repair->original += 1;
        log_key(repair, log, true, bplustree_iterator_get_key(repair->old_walk),
                bplustree_iterator_get_value(repair->old_walk));
        handled += 1;
        advance_old(repair, log);
    }
    // An error or the end of both walks closes the report. If only the batch limit was reached,
    // the state stays as it is and the next step goes on from the positions the walks have kept.
    if (error != nullptr) {
        accumulate(repair, error);
        repair->state = TL_STRAND_REPAIR_REPORTED;
    } else if (walk_at_end(repair->new_walk) && walk_at_end(repair->old_walk)) {
        repair->state = TL_STRAND_REPAIR_REPORTED;
    }
}

// State 5: the report's summary.
void report_end(tl_strand_repair_t *repair, log_t *log) {
    TL_ASSERT(repair->state == TL_STRAND_REPAIR_REPORTED, "Finalising repair report in the wrong state %d.",
              repair->state);
    tl_progress_finish(repair->progress, repair->error);
    // After an error or a cancellation the counters cover only part of the keys, so no summary is
    // logged.
    if (repair->error == nullptr) {
        const char *description = description_of(repair->system);
        // A walk that ended normally is still open here, whereas one that failed is NULL. This is
        // why the walks are released only after the summary.
        if (old_walk_alive(repair))
            log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE,
                                "%s repair report complete. Original keys %llu, Recovered keys %llu.", description,
                                static_cast<ull>(repair->original), static_cast<ull>(repair->recovered));
        else
            log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE,
                                "%s repair report incomplete. Original keys (partial) %llu, Recovered keys %llu.",
                                description, static_cast<ull>(repair->original), static_cast<ull>(repair->recovered));
        log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE,
                            "%s repair report: %llu key(s) were not recovered, %llu key(s) were added.", description,
                            static_cast<ull>(repair->not_recovered), static_cast<ull>(repair->added));
    }
    release_report(repair);
    repair->state = TL_STRAND_REPAIR_FINISHED;
}

}  // namespace

// Entry check of the public functions. The system is checked as well, so it must outlive the
// repair.
void tl_strand_repair_check(const tl_strand_repair_t *repair) {
    TL_ASSERT(repair != nullptr, "NULL repair object.");
    TL_ASSERT(repair->magic1 == TL_STRAND_REPAIR_MAGIC1 && repair->magic2 == TL_STRAND_REPAIR_MAGIC2,
              "Strand system repair magic numbers invalid.");
    TL_ASSERT(repair->heap_repair != nullptr, "No disk heap repair object.");
    tl_strand_system_check(repair->system);
}

// Builds the record without touching the system's index or its files; that is left to start. The
// index parameters are kept because start uses them to create and open an index for each run.
// `system` and `callback_user` are borrowed.
tl_strand_repair_t *tl_strand_repair_create(tl_strand_system_t *system, const char *stash_setting1,
                                            const char *stash_setting2, uint32_t node_size, uint32_t key_width,
                                            uint32_t user_data_width, uint32_t leaf_cache, uint32_t internal_cache,
                                            tl_strand_repair_callback_t callback, void *callback_user,
                                            uint64_t max_logged, iostat_t *index_iostat, iostat_t *heap_iostat,
                                            log_t *log) {
    tl_strand_system_check(system);
    TL_ASSERT(callback != nullptr, "NULL callback.");
    TL_ASSERT(system->heap != nullptr, "Strand system has no disk heap.");
    auto *repair = static_cast<tl_strand_repair_t *>(mem_alloc(sizeof(tl_strand_repair_t)));
    // Zeroing gives the later tests their starting values: no error, no walks, no callers and
    // nothing swapped.
    memset(static_cast<void *>(repair), 0, sizeof *repair);
    repair->magic1 = TL_STRAND_REPAIR_MAGIC1;
    repair->system = system;
    repair->state = TL_STRAND_REPAIR_CREATED;
    repair->max_logged = max_logged;
    repair->mutex = tl_mutex_create_printf(TL_MUTEX_RANK_NONE, "%s strand repair mutex", description_of(system));
    repair->stash_setting1 = copy_setting(stash_setting1);
    repair->stash_setting2 = copy_setting(stash_setting2);
    // The new index is built under a name of its own, ending in "_index_rec", so the files ending
    // in "_index" stay in place until finish has a complete replacement.
    repair->index_path =
        tl_strand_system_path(rope_get_string(system->directory), rope_get_string(system->name), "_index_rec");
    repair->node_size = node_size;
    repair->key_width = key_width;
    repair->user_data_width = user_data_width;
    repair->leaf_cache = leaf_cache;
    repair->internal_cache = internal_cache;
    repair->index_iostat = index_iostat;
    repair->heap_iostat = heap_iostat;
    repair->callback = callback;
    repair->callback_user = callback_user;
    // The record itself is the callback's user pointer, so it must not be moved or copied while
    // the heap repair exists.
    repair->heap_repair = tl_disk_heap_repair_create(system->heap, heap_callback, repair, heap_iostat, log);
    // Set last, so the record passes its check only once it is fully built; heap_callback asserts
    // both numbers too.
    repair->magic2 = TL_STRAND_REPAIR_MAGIC2;
    return repair;
}

// Creates the empty index, starts the heap repair and then exchanges the indexes, in that order,
// so that a failure at any point leaves system->index as it was. The scan itself is done by the
// step calls that follow.
errstack_t *tl_strand_repair_start(tl_strand_repair_t *repair, bool tolerate_read_errors, log_t *log) {
    tl_strand_repair_check(repair);
    tl_mutex_lock(repair->mutex);
    // A record can be used for another run, but only after finish has undone or completed the
    // exchange and no thread is still inside a step.
    TL_ASSERT((repair->state == TL_STRAND_REPAIR_CREATED || repair->state == TL_STRAND_REPAIR_FINISHED) &&
                  repair->swapped == 0 && repair->callers == 0,
              "Repair is not create or previous repair not finished.");
    // Clears what an earlier run left, so that its counters and error do not leak into this one.
    release_report(repair);
    destroy_quietly(repair->error);
    repair->error = nullptr;
    repair->old_walk_failed = 0;
    repair->report_total = 0;
    repair->original = repair->recovered = repair->not_recovered = repair->added = 0;

    tl_strand_system_t *system = repair->system;
    const char *path = rope_get_string(repair->index_path);
    // An earlier run may have left files at this path, for instance when it was cancelled, and the
    // new index must start empty.
    bplustree_delete_files(path);
    uint64_t size = 0;
    bplustree_t *fresh = nullptr;
    errstack_t *error = bplustree_create(repair->stash_setting1, repair->stash_setting2, path, repair->node_size,
                                         repair->key_width, repair->user_data_width, repair->index_iostat, log, &size);
    if (error == nullptr) {
        rope_t *name = rope_create_printf("%s index", description_of(system));
        error = bplustree_open(&fresh, repair->index_iostat, repair->stash_setting2, path, 0, repair->leaf_cache,
                               repair->internal_cache, rope_get_string(name), log);
        rope_destroy(name);
    }
    // The system has not been touched yet, so there is nothing to undo beyond releasing the mutex.
    // The error goes straight to the caller and is not kept in the record.
    if (error != nullptr) {
        if (log != nullptr)
            log_printf_error_stack(log, LOG_LEVEL_ERROR, error, AS_MODULE, "", __LINE__,
                                   "Strand system failed to create or open the temporary repair index at \"%s\".",
                                   path);
        tl_mutex_unlock(repair->mutex);
        return error;
    }
    // The scan inserts one element per strand, so writing is put off until scan_end flushes the
    // finished index.
    bplustree_set_flush_mode(fresh, BPLUSTREE_FLUSH_DELAYED);

    // Taken only now, so the system stays usable while the index files are created. From here to
    // the unlock, other threads see either the old index or the complete exchange.
    lock_system(system, MUTEX_SHARED_LOCK_EXCLUSIVE);
    TL_ASSERT(system->repair_in_progress == 0 && system->previous_index == nullptr,
              "Another repair is already in progress.");
    error = tl_disk_heap_repair_start(repair->heap_repair, tolerate_read_errors, log);
    if (error == nullptr) {
        // From here on insertions go to the new index, while the previous one stays open for
        // find_previous and the report. `swapped` records that finish has an exchange to settle.
        system->previous_index = system->index;
        system->index = fresh;
        system->repair_in_progress = 1;
        tl_strand_system_bump_generation(system);
        repair->swapped = 1;
        repair->state = TL_STRAND_REPAIR_SCANNING;
    } else {
        error = tl_strand_map_heap_error(error, TL_STRAND_ERROR_CREATE);
        if (log != nullptr)
            log_printf_error_stack(log, LOG_LEVEL_ERROR, error, AS_MODULE, "", __LINE__,
                                   "Strand system \"%s\" failed to start repairing its data heap.",
                                   description_of(system));
        destroy_quietly(bplustree_close(fresh, log, nullptr));
        repair->state = TL_STRAND_REPAIR_FINISHED;
    }
    unlock_system(system, MUTEX_SHARED_LOCK_EXCLUSIVE);
    tl_mutex_unlock(repair->mutex);
    return error;
}

// Does one piece of work for the current state and returns true once the repair is finished. The
// caller repeats it, from several threads if wanted, and then calls finish. `*busy` means that
// nothing more could be done just now and the call should be tried again. Errors are not returned
// here but kept for finish.
bool tl_strand_repair_step(tl_strand_repair_t *repair, uint64_t count, log_t *log, bool *busy) {
    tl_strand_repair_check(repair);
    TL_ASSERT(busy != nullptr, "NULL busy pointer.");
    TL_ASSERT(count != 0, "Step count is 0.");
    *busy = false;
    tl_mutex_lock(repair->mutex);
    // Counts the threads inside a step, this one included. It is needed because the scanning state
    // gives up the mutex, which then no longer shows who is still at work.
    repair->callers += 1;
    bool finished = false;
    switch (repair->state) {
    case TL_STRAND_REPAIR_SCANNING: {
        // Several threads scan at once: the repair mutex is not held meanwhile.
        tl_mutex_unlock(repair->mutex);
        bool too_many = false;
        bool complete = tl_disk_heap_repair_process(repair->heap_repair, count, log, &too_many);
        tl_mutex_lock(repair->mutex);
        // Another thread may have ended the scan while the mutex was released. The state is then
        // left alone, so that a late scanner cannot set it back.
        if (repair->state == TL_STRAND_REPAIR_SCANNING) {
            *busy = too_many;
            if (complete && !too_many)
                repair->state = TL_STRAND_REPAIR_SCANNED;
        }
        break;
    }
    case TL_STRAND_REPAIR_SCANNED:
        // Example: A and B scan, A completes the heap and leaves, and B is still inside. A's next
        // step counts 2 callers and reports busy. When B has left, the next step counts 1 and runs
        // scan_end, so the heap repair is not finalised under a working scanner.
        if (repair->callers > 1)
            *busy = true;  // a scanner is still inside
        else
            scan_end(repair, log);
        break;
    case TL_STRAND_REPAIR_RECOVERED:
        // From this state on a step holds the mutex from start to end, and scan_end ran only after
        // the last scanner had left, so a second caller would be a broken rule.
        TL_ASSERT(repair->callers == 1, "Too many callers.");
        report_start(repair, log);
        break;
    case TL_STRAND_REPAIR_REPORTING:
        TL_ASSERT(repair->callers == 1, "Too many callers.");
        report_batch(repair, count, log);
        break;
    case TL_STRAND_REPAIR_REPORTED:
        TL_ASSERT(repair->callers == 1, "Too many callers.");
        report_end(repair, log);
        break;
    // Covers a repair that has finished and one that was not started: neither has anything to do,
    // and the caller's loop ends.
    default:
        finished = true;
        break;
    }
    repair->callers -= 1;
    // Reports the end in the same call that reaches it, so no extra step is needed.
    finished = finished || repair->state == TL_STRAND_REPAIR_FINISHED;
    tl_mutex_unlock(repair->mutex);
    return finished;
}

// The figures come from the heap repair alone and do not cover the comparison report, which has
// its own progress. The repair mutex is not taken, so a long report batch does not block the
// caller.
void tl_strand_repair_get_progress(tl_strand_repair_t *repair, uint64_t *done, uint64_t *remaining) {
    tl_strand_repair_check(repair);
    TL_ASSERT(done != nullptr && remaining != nullptr, "NULL progress pointer.");
    tl_disk_heap_repair_get_progress(repair->heap_repair, done, remaining);
}

// Settles the exchange that start made and returns the first error of the run, owned by the
// caller. Without an error the new index is moved to the "_index" path and the previous one is
// closed; with one the new index is dropped. It can be called before the steps are done: during
// the report the new index is already complete and is kept, before that the repair counts as
// cancelled.
errstack_t *tl_strand_repair_finish(tl_strand_repair_t *repair, log_t *log) {
    tl_strand_repair_check(repair);
    tl_mutex_lock(repair->mutex);
    // A thread still inside a step could go on inserting into the index that is about to be moved
    // or closed.
    TL_ASSERT(repair->callers == 0, "Finalise strand system repair with %llu outstanding callers.",
              static_cast<ull>(repair->callers));
    TL_ASSERT(repair->state != TL_STRAND_REPAIR_CREATED, "Calling repair finish with incorrect repair state %d",
              repair->state);
    if (repair->state == TL_STRAND_REPAIR_SCANNING || repair->state == TL_STRAND_REPAIR_SCANNED) {
        // Finished before the new index was complete: end the heap scan and cancel.
        errstack_t *error = tl_disk_heap_repair_finalise(repair->heap_repair, log);
        if (error != nullptr)
            error = tl_strand_map_heap_error(error, TL_STRAND_ERROR_HEAP);
        else
            error = es_create(TL_STRAND_ERROR_TERMINATED, "Strand system repair finished before its index was recovered.");
        // This also guarantees an error in repair->error, and with it the way back to the previous
        // index: an index from half a scan must not replace a whole one.
        accumulate(repair, error);
    }
    release_report(repair);
    // Ownership passes to the caller here; clearing the field keeps destroy from freeing the same
    // error again.
    errstack_t *error = repair->error;
    repair->error = nullptr;
    repair->state = TL_STRAND_REPAIR_FINISHED;
    // Start failed or finish has already run, so the system holds no exchange to settle.
    if (repair->swapped == 0) {
        tl_mutex_unlock(repair->mutex);
        return error;
    }

    tl_strand_system_t *system = repair->system;
    lock_system(system, MUTEX_SHARED_LOCK_EXCLUSIVE);
    errstack_t *moving = nullptr;
    if (error == nullptr) {
        rope_t *target =
            tl_strand_system_path(rope_get_string(system->directory), rope_get_string(system->name), "_index");
        // Detached before the files at its path are deleted below, and closed only after the new
        // index has taken that path.
        if (system->previous_index != nullptr)
            bplustree_detach(system->previous_index, log);
        // The old files go first: a crash between the two renames of the move must not
        // pair the new data file with the old index's journal.
        bplustree_delete_files(rope_get_string(target));
        moving = bplustree_rename(system->index, rope_get_string(target), log);
        rope_destroy(target);
        if (moving == nullptr && system->previous_index != nullptr) {
            destroy_quietly(bplustree_close(system->previous_index, log, nullptr));
            system->previous_index = nullptr;
        }
    }
    // On a failed run the new index is given up: it is detached and closed, its close error is
    // dropped in favour of the one to be returned, and the previous index becomes the system's
    // index again.
    if (error != nullptr || moving != nullptr) {
        bplustree_detach(system->index, log);
        destroy_quietly(bplustree_close(system->index, log, nullptr));
        system->index = system->previous_index;
    }
    // After going back, this pointer and system->index name the same object, so it is cleared to
    // leave a single owner. The next start also asserts that it is NULL and that no repair is in
    // progress.
    system->previous_index = nullptr;
    system->repair_in_progress = 0;
    tl_strand_system_bump_generation(system);
    unlock_system(system, MUTEX_SHARED_LOCK_EXCLUSIVE);
    repair->swapped = 0;
    tl_mutex_unlock(repair->mutex);
    // At most one of the two is set, since the move is tried only when the run had no error.
    return error != nullptr ? error : moving;
}

// Needs a record on which no other thread is working. The system is left as it is; only what the
// repair owns is freed.
void tl_strand_repair_destroy(tl_strand_repair_t *repair) {
    tl_strand_repair_check(repair);
    tl_disk_heap_repair_destroy(repair->heap_repair);
    repair->heap_repair = nullptr;
    // Otherwise the system would be left with two open indexes and marked as under repair, with no
    // record to settle it.
    TL_ASSERT(repair->swapped == 0, "Strand system repair destroyed before finish.");
    release_report(repair);
    destroy_quietly(repair->error);
    mem_free(repair->stash_setting1);
    mem_free(repair->stash_setting2);
    rope_destroy(repair->index_path);
    tl_mutex_destroy(repair->mutex);
    repair->magic2 = TL_STRAND_REPAIR_DEAD2;
    repair->magic1 = TL_STRAND_REPAIR_DEAD1;
    mem_free(repair);
}

// ---- Verification ------------------------------------------------------------------------------

errstack_t *tl_strand_system_verify(tl_strand_system_t *system, bool heap_flag, bool skip_references, log_t *log) {
    tl_strand_system_check(system);
    lock_system(system, MUTEX_SHARED_LOCK_EXCLUSIVE);
    errstack_t *error = tl_strand_system_require_open(system, "Internal reference #01F2570F.");
    if (error == nullptr) {
        // A heap whose free list could not be loaded is readable only: not verifiable.
        if (!tl_disk_heap_is_writable(system->heap))
            error = es_create(TL_DISK_HEAP_ERROR_READ, "Disk heap is not open for writing.");
        else
            error = tl_disk_heap_verify(system->heap, heap_flag, log);
        if (error != nullptr) {
            // With heap_flag a read error is given the strand heap code directly; the others, and
            // read errors without the flag, go through the general mapping.
            if (heap_flag && es_get_code(error) == TL_DISK_HEAP_ERROR_READ)
                es_set_code(error, TL_STRAND_ERROR_HEAP);
            else
                error = tl_strand_map_heap_error(error, TL_STRAND_ERROR_HEAP);
        }
    }
    if (error == nullptr && !skip_references) {
        uint64_t count = 0;
        // The structure is verified before the walk depends on it. The count it fills in becomes
        // the total of the progress.
        error = bplustree_verify(system->index, log, &count);
        if (error == nullptr) {
            tl_progress_t *progress = tl_progress_create_printf(log, count, nullptr, "Verifying %s index references",
                                                                description_of(system));
            tl_progress_start(progress);
            bplustree_iterator_t *walk = nullptr;
            error = bplustree_iterator_create(system->index, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log,
                                              &walk);
            uint64_t done = 0;
            while (error == nullptr && !bplustree_iterator_at_end(walk)) {
                // The element's value is the strand's address, as heap_callback stored it, and the
                // heap is asked whether that is a valid reference. A failure is mapped with the
                // corruption code, since index and heap then disagree.
                error = tl_disk_heap_verify_reference(system->heap, log, bplustree_iterator_get_value(walk));
                if (error != nullptr) {
                    error = tl_strand_map_heap_error(error, TL_STRAND_ERROR_CORRUPT);
                    break;
                }
                done += 1;
                // Lets the caller cancel between two elements; this is returned as a termination,
                // not as damage.
                error = tl_progress_update_checked(progress, done);
                if (error != nullptr) {
                    es_set_code(error, TL_STRAND_ERROR_TERMINATED);
                    break;
                }
                error = bplustree_iterator_next(walk, log);
            }
            // Reached after success, failure and cancellation alike, so walk and progress are
            // released on each path. The progress is finished with the error before it is
            // destroyed.
            if (walk != nullptr)
                bplustree_iterator_destroy(walk);
            tl_progress_finish(progress, error);
            tl_progress_destroy(progress);
        }
    }
    unlock_system(system, MUTEX_SHARED_LOCK_EXCLUSIVE);
    return error;
}
