/*
 * Manages one BLOB sub-tree: the strand system that holds its index and data files, and the state
 * kept around it in memory. Creating the object opens nothing; opening attaches the strand system
 * and closing detaches it. Flush and cache operations first ask whether the sub-tree is usable,
 * then pass storage errors through one function that translates codes and may begin a corruption
 * episode, and the unlock function reports that episode once the lock is free. Changes are counted
 * as tickets, so that one flush can serve several waiting callers.
 */
#include "blob/sq_blob_bplus_tree.h"

#include <cstring>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "blob/sq_blob_bplus_tree_maintenance.h"
#include "blob/sq_blob_header.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "files/filemisc.h"
#include "log/log.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "storage/io_stat.h"
#include "storage/tl_disk_heap.h"
#include "storage/tl_strand.h"
#include "text/rope.h"
#include "threads/tl_deferred_sync.h"
#include "threads/tl_sync_group.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "sq_blob_bplus_tree";

namespace {

using ull = unsigned long long;

const char *name_of(const sq_blob_bplus_tree_t *tree) { return rope_get_string(tree->name); }

// Narrows the stored integer to 32 bits; a setting above 0xFFFFFFFF would lose its upper half.
uint32_t setting(const sq_settings *settings, uint64_t number) {
    return static_cast<uint32_t>(sq_settings_get_integer(settings, number));
}

// File-affinity signatures: "SQBI"/"SQBJ" and the number's last four hex digits.
struct Affinities {
    // Nine bytes hold four letters, four hex digits and the terminator.
    char index[9] = {};
    char journal[9] = {};
    // An unset signature is handed on as null and not as an empty string.
    const char *first() const { return index[0] != '\0' ? index : nullptr; }
    const char *second() const { return journal[0] != '\0' ? journal : nullptr; }
};

// With the setting at 0 both signatures stay empty. Otherwise only the low 16 bits of the number
// count: sub-tree 0x00012ABC gets "SQBI2ABC" and "SQBJ2ABC", the same pair as sub-tree 0x00002ABC.
Affinities affinities_of(const sq_settings *settings, uint32_t number) {
    Affinities out;
    if (sq_settings_get_integer(settings, SQ_SETTINGS_FILE_AFFINITIES) != 0) {
        snprintf(out.index, sizeof out.index, "SQBI%04X", number & 0xFFFF);
        snprintf(out.journal, sizeof out.journal, "SQBJ%04X", number & 0xFFFF);
    }
    return out;
}

// Index message of an index code (201, 211, 212, 213, 221, 222).
const char *index_message(int32_t code) {
    // Each text consumes the sub-tree number and then one string, which is the argument order
    // log_sub_tree supplies. A new text has to keep to that.
    switch (code) {
    case 201:
    case 221:
    case 222:
        return "BLOB sub-tree 0x%08X index access error. %s";
    case 211:
        return "BLOB sub-tree 0x%08X index reported corruption. %s";
    case 212:
        return "BLOB sub-tree 0x%08X index reported too new. Changing to old format. %s";
    case 213:
        return "BLOB sub-tree 0x%08X index reported too old. Attempting to update. %s";
    default:
        TL_FAIL("Inconsistent error code of %u.", static_cast<unsigned>(code));
        return "BLOB sub-tree 0x%08X error. %s";
    }
}

// Falls back to the sub-tree's own log when the caller has none. The format must take exactly a
// 32-bit number and a string, so a message with more arguments has to call log_printf directly.
void log_sub_tree(sq_blob_bplus_tree_t *tree, log_t *log, log_level level, const char *format, const char *text) {
    log_printf(log != nullptr ? log : tree->log, level, __FILE__, "", __LINE__, format, tree->number, text);
}

// Sets the corruption code the first time an episode begins.
void become_corrupt(sq_blob_bplus_tree_t *tree, uint32_t code) {
    // The first code stays for the whole episode, until the files are closed. Clearing
    // handler_called is what makes the next sq_blob_bplus_tree_unlock report the episode.
    if (tree->corruption == 0) {
        tree->corruption = code;
        tree->handler_called = false;
    }
    // Earlier verification results no longer hold, and they are dropped even if the episode had
    // already begun.
    tree->quick_verified = false;
    tree->fully_verified = false;
}

// Adapts the header conversion to the callback form that the index upgrade in open_files expects;
// the log is not needed.
errstack_t *upgrade_user_data(const block_t *source, block_t *destination, log_t *) {
    return sq_blob_header_reserialise(source, destination);
}

}  // namespace

void sq_blob_bplus_tree_check(const sq_blob_bplus_tree_t *tree) {
    // Null is handled apart and returns at once, so the magic words are not read through a null
    // pointer even if TL_FAIL comes back.
    if (tree == nullptr) {
        TL_FAIL("BLOB B+ tree is NULL.");
        return;
    }
    if (tree->magic1 != SQ_BLOB_BPLUS_TREE_MAGIC1)
        TL_FAIL("BLOB B+ tree MAG1.");
    else if (tree->magic2 != SQ_BLOB_BPLUS_TREE_MAGIC2)
        TL_FAIL("BLOB B+ tree MAG2.");
}

// Accepts null, so the result of a call can be passed in directly when its failure does not
// matter.
void sq_blob_bplus_tree_drop_error(errstack_t *error) {
    if (error != nullptr)
        es_destroy(error);
}

// Translates a storage code into the store's own error code; for example 223 becomes
// SQ_ERROR_OUT_OF_DISK. A code that is not listed turns into SQ_ERROR_STORE_INTERNAL, so a new
// storage code needs a case here to stay distinguishable. sq_blob_bplus_tree_note_error comes here
// only for codes that it does not handle as corruption itself.
int32_t sq_blob_bplus_tree_map_code(int32_t code) {
    switch (code) {
    case 201: case 202: case 221: case 222: case 301: case 302: case 321: case 322: case 331: case 332: case 333:
        return SQ_ERROR_STORE_IO;
    case 203: case 211: case 303: case 311: case 312: case 341: case 351: case 371: case 391:
        return SQ_ERROR_CORRUPT;
    case 212:
        return SQ_ERROR_VERSION_TOO_NEW;
    case 213:
        return SQ_ERROR_VERSION_TOO_OLD;
    case 223:
        return SQ_ERROR_OUT_OF_DISK;
    case 224:
        return SQ_ERROR_RESOURCE_LIMIT;
    case 231:
        return 5;
    case 232:
        return SQ_ERROR_BAD_SETTING;
    case 241: case 361:
        return 1;
    case 251:
        return SQ_ERROR_CANCELLED;
    default:
        return SQ_ERROR_STORE_INTERNAL;
    }
}

// Returns null when the sub-tree can be used, otherwise a new error that the caller owns. The
// answer holds only as long as the caller keeps the lock. Corruption is tested first because a
// corrupt sub-tree can still have its strand system attached.
errstack_t *sq_blob_bplus_tree_unavailable(sq_blob_bplus_tree_t *tree, const char *reference) {
    if (tree->corruption != 0) {
        errstack_t *error = es_create(SQ_ERROR_UNAVAILABLE, "BLOB sub-tree 0x%08X is temporarily unavailable due to "
                                                            "corruption. %s", tree->number, reference);
        return error;
    }
    if (tree->strands == nullptr)
        return es_create(SQ_ERROR_UNAVAILABLE, "BLOB sub-tree 0x%08X files not open. %s", tree->number, reference);
    return nullptr;
}

// Writes off the changes that have been counted but not made durable. With durable_ticket 10 and
// 14 changes counted, tickets 11 to 14 are lost. If a later flush reaches 16 and another loss
// comes at 20, the start stays at 10 and the window becomes 11 to 20. Nothing is recorded when all
// counted changes are already durable.
void sq_blob_bplus_tree_note_loss(sq_blob_bplus_tree_t *tree) {
    const uint64_t counted = tree->flush_group->ticket();
    if (counted <= tree->durable_ticket)
        return;
    // One window from the first loss to the last: a store in between that a flush did
    // cover fails needlessly, which only happens after two failures, and never is a lost
    // one reported stored.
    if (tree->lost_through == 0)
        tree->lost_from = tree->durable_ticket;
    tree->lost_through = counted;
}

// The lower bound is exclusive because that ticket was durable, the upper one inclusive. For a
// window from 10 to 14, ticket 10 is kept while 11 and 14 are lost. Before the first loss both
// bounds are 0, so no ticket matches.
bool sq_blob_bplus_tree_was_lost(const sq_blob_bplus_tree_t *tree, uint64_t ticket) {
    return ticket > tree->lost_from && ticket <= tree->lost_through;
}

// Takes the error of a storage call and returns the same object with a store code, or null for
// null. Codes that mean damaged or missing files begin a corruption episode and become
// SQ_ERROR_UNAVAILABLE; others are only translated. It writes the corruption state, so the lock
// must be held exclusive, and the caller has to release it with sq_blob_bplus_tree_unlock for the
// handler to be called.
errstack_t *sq_blob_bplus_tree_note_error(sq_blob_bplus_tree_t *tree, errstack_t *error, const char *reference,
                                          log_t *log) {
    if (error == nullptr)
        return nullptr;
    const int32_t code = es_get_code(error);
    if (code == SQ_ERROR_UNAVAILABLE)
        return error;  // already noted
    // During an episode further errors are only marked unavailable: the recorded code stays, and
    // no second warning is logged.
    if (tree->corruption != 0) {
        es_push(error, "BLOB sub-tree 0x%08X is temporarily unavailable due to corruption. %s", tree->number,
                reference);
        es_set_code(error, SQ_ERROR_UNAVAILABLE);
        return error;
    }
    const char *message = nullptr;
    uint32_t corruption = 0;
    switch (code) {
    case 203:
    case 351:
        message = "BLOB sub-tree 0x%08X files not open. %s";
        corruption = static_cast<uint32_t>(code);
        break;
    // The three index codes are recorded as one, 211. The difference between corrupt, too new and
    // too old survives only in the logged text.
    case 211:
    case 212:
    case 213:
        message = index_message(code);
        corruption = 211;
        break;
    case 311:
    case 341:
        message = "BLOB sub-tree 0x%08X reported corruption. %s";
        corruption = 311;
        break;
    case 331:
        message = "BLOB sub-tree 0x%08X index file is missing. %s";
        corruption = 331;
        break;
    case 332:
        message = "BLOB sub-tree 0x%08X data file is missing. %s";
        corruption = 332;
        break;
    case 333:
        message = "BLOB sub-tree 0x%08X directory %s is missing. %s";
        corruption = 333;
        break;
    // Code 371 makes this call fail as unavailable without beginning an episode, so the sub-tree
    // stays usable for the next caller.
    case 371:
        es_set_code(error, SQ_ERROR_UNAVAILABLE);
        return error;
    // Not corruption: the error is logged before its storage code is replaced by the translated
    // one.
    default:
        log_sub_tree(tree, log, LOG_LEVEL_INFORMATION, "BLOB sub-tree 0x%08X error: %s",
                     es_text(error, ES_STYLE_ONE_LINE));
        es_set_code(error, sq_blob_bplus_tree_map_code(code));
        return error;
    }
    // The text for 333 has a third argument, the directory, between the number and the reference,
    // so it cannot go through log_sub_tree.
    if (corruption == 333)
        log_printf(log != nullptr ? log : tree->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, message,
                   tree->number, rope_get_string(tree->directory), reference);
    else
        log_sub_tree(tree, log, LOG_LEVEL_WARNING, message, reference);
    become_corrupt(tree, corruption);
    es_set_code(error, SQ_ERROR_UNAVAILABLE);
    return error;
}

// Releases the exclusive lock and reports a new corruption episode to the handler. The flag is set
// while the lock is still held, so of several threads that unlock in turn only one makes the call.
// The call itself comes after the release, which leaves the handler free to take this lock.
void sq_blob_bplus_tree_unlock(sq_blob_bplus_tree_t *tree, log_t *log) {
    bool call = tree->corruption != 0 && !tree->handler_called;
    if (call)
        tree->handler_called = true;
    mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    if (call)
        tree->handler(tree->handler_object, tree->number, log != nullptr ? log : tree->log);
}

// Posts what changed since the last call to the store's statistics and starts the counters again.
// It rewrites disk_size and resets both I/O counters, so the caller holds the lock exclusive;
// without that two callers could post the same reads twice.
void sq_blob_bplus_tree_account(sq_blob_bplus_tree_t *tree, log_t *log) {
    uint64_t size = tree->disk_size;
    if (tree->strands != nullptr) {
        errstack_t *error = tl_strand_system_get_size(tree->strands, &size);
        // A size that cannot be measured counts as unchanged, so the difference posted below is 0
        // and the next successful measurement catches up.
        if (error != nullptr) {
            es_destroy(error);
            size = tree->disk_size;
        }
    }
    // Both sizes are made signed before the subtraction, so that shrinking works: from 130 to 100
    // bytes posts -30. The disk heap counts are read from the same counter that is posted as a
    // whole afterwards, so the resets have to come last.
    if (tree->statistics != nullptr) {
        sq_statistics_add(tree->statistics, log, SQ_STAT_DISK,
                          static_cast<int64_t>(size) - static_cast<int64_t>(tree->disk_size));
        sq_statistics_add_2(tree->statistics, log, SQ_STAT_BLOB_TREE_DISK_HEAP_READS,
                            static_cast<int64_t>(iostat_get_reads(tree->data_iostat)),
                            SQ_STAT_BLOB_TREE_DISK_HEAP_WRITES,
                            static_cast<int64_t>(iostat_get_writes(tree->data_iostat)));
        sq_statistics_add_io_stats(tree->statistics, log, tree->index_iostat);
        sq_statistics_add_io_stats(tree->statistics, log, tree->data_iostat);
    }
    // The counters are cleared even without a statistics object; what they held is then simply
    // discarded.
    iostat_reset(tree->index_iostat);
    iostat_reset(tree->data_iostat);
    tree->disk_size = size;
}

const char *sq_blob_bplus_tree_directory(const sq_blob_bplus_tree_t *tree) {
    return rope_get_string(tree->directory);
}

// Builds the object without touching the disk; the strand system stays null until
// sq_blob_bplus_tree_open. The log, settings, states, statistics and space are kept as pointers,
// so they have to outlive the sub-tree. The handler and its object are mandatory because the
// unlock function calls them without a test.
errstack_t *sq_blob_bplus_tree_create(sq_blob_bplus_tree_t **tree, log_t *log, uint32_t number,
                                      const char *directory, const sq_settings *settings, sq_states *states,
                                      sq_statistics_t *statistics, sq_blob_space_t *space, uint32_t repair_option,
                                      sq_blob_bplus_tree_corruption_t handler, void *handler_object) {
    TL_ASSERT(tree != nullptr, "Passed NULL handle.");
    TL_ASSERT(handler != nullptr, "NULL corruption handler function.");
    TL_ASSERT(handler_object != nullptr, "NULL object for corruption function.");
    auto *t = static_cast<sq_blob_bplus_tree_t *>(mem_alloc(sizeof(sq_blob_bplus_tree_t)));
    // Zero is a meaningful start for these fields: no strand system, no corruption, no durable
    // ticket and an empty window of lost tickets.
    memset(static_cast<void *>(t), 0, sizeof *t);  // plain fields; the atomic one is set below
    t->magic1 = SQ_BLOB_BPLUS_TREE_MAGIC1;
    // The sync group is a C++ object inside memory that gets no constructor call, so it is built
    // separately with new and needs its own delete in the destroy function.
    t->flush_group = new tl_sync_group_t();
    t->number = number;
    t->name = rope_create("");
    rope_printf(t->name, "BLOB sub-tree 0x%08X", number);
    // D without its trailing separators, then the two sibling directories.
    std::string base = directory;
    // Given "a/b//" the three paths become "a/b/", "a/b_defrag/" and "a/b_temp/". Without the
    // trimming the suffixes would land inside the directory and not beside it. The size test keeps
    // a lone "/" from being emptied.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    t->directory = rope_create((base + "/").c_str());
    t->defrag_directory = rope_create((base + "_defrag/").c_str());
    t->temp_directory = rope_create((base + "_temp/").c_str());
    t->sequence_tags = sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_TAG) == 2;
    t->tag_width = sq_settings_get_tag_width(settings);
    t->index_iostat = iostat_create();
    t->data_iostat = iostat_create();
    t->log = log;
    t->statistics = statistics;
    t->settings = settings;
    t->states = states;
    mutex_shared_init(&t->lock, "BLOB B+ tree mutex", TL_MUTEX_RANK_NONE);
    atomic64_init(&t->index_sync_ticket, 0);
    t->repair_report_cap = SQ_BLOB_BPLUS_TREE_REPAIR_REPORT_CAP;
    t->handler = handler;
    t->handler_object = handler_object;
    t->repair_option = repair_option;
    t->space = space;
    t->defrag_mutex = tl_mutex_create("BLOB sub-tree defrag mutex", false, TL_MUTEX_RANK_NONE);
    t->prepare_mutex = tl_mutex_create("BLOB sub-tree prepare mutex", false, TL_MUTEX_RANK_NONE);
    // Begins as unsynced, so the first shared flush includes the data heap; only a flush clears
    // it.
    t->heap_unsynced = true;
    t->defrag_threads = 1;
    t->magic2 = SQ_BLOB_BPLUS_TREE_MAGIC2;
    *tree = t;
    return nullptr;
}

// Makes the directory and empty files of a new sub-tree and needs no tree object. Each step runs
// only if the ones before it succeeded, and a failure at any of them gets the sub-tree number
// added at the end. Files already made are not removed here on failure.
errstack_t *sq_blob_bplus_tree_create_files(const char *directory, uint32_t number, const sq_settings *settings,
                                            log_t *log, sq_statistics_t *statistics) {
    std::string path = directory;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // The path "/a/b/7" has the parent "/a/b". For "/7" the parent is empty, and the check for a
    // missing parent is skipped.
    std::string parent = path.substr(0, path.find_last_of('/'));
    errstack_t *error = nullptr;
    if (!parent.empty() && !file_is_existing_directory(parent.c_str())) {
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "BLOB directory [%s] is missing. Recreating...",
                   parent.c_str());
        rope_t *rope = rope_create((parent + "/").c_str());
        error = file_create_directory_path(rope);
        rope_destroy(rope);
    }
    if (error == nullptr) {
        error = sq_wrap_path_create(statistics, log, true, path.c_str(), path.size(), FT_DIRECTORY);
        // Code 2 gets the extra text that the path already exists; creation stops there and does
        // not reuse the directory.
        if (error != nullptr && es_get_code(error) == 2)
            es_push(error, "%s already exists.", path.c_str());
    }
    uint64_t size = 0;
    // There is no tree object yet to hold I/O counters, so temporary ones collect the cost of the
    // creation.
    iostat_t *index_io = iostat_create();
    iostat_t *data_io = iostat_create();
    if (error == nullptr) {
        Affinities affinities = affinities_of(settings, number);
        error = tl_strand_system_create(
            path.c_str(), affinities.first(), affinities.second(), SQ_BLOB_BPLUS_TREE_STRANDS,
            static_cast<uint32_t>(sq_settings_get_tag_width(settings)),
            static_cast<uint32_t>(sq_blob_header_max_short_size()),
            setting(settings, SQ_SETTINGS_BLOB_INDEX_BPLUS_NODE_SIZE),
            setting(settings, SQ_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE),
            static_cast<int32_t>(setting(settings, SQ_SETTINGS_BLOB_INDEX_DATA_GROWTH_BLOCKS)),
            setting(settings, SQ_SETTINGS_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS), index_io, data_io, log, &size);
    }
    // The size of the new files enters the disk statistic here. Opening takes the measured size as
    // its starting point and does not add it again, so the two places have to change together.
    if (error == nullptr && statistics != nullptr) {
        sq_statistics_add(statistics, log, SQ_STAT_DISK, static_cast<int64_t>(size));
        sq_statistics_add_io_stats(statistics, log, index_io);
        sq_statistics_add_io_stats(statistics, log, data_io);
    }
    iostat_destroy(index_io);
    iostat_destroy(data_io);
    if (error != nullptr)
        es_push(error, "Unable to create new BLOB sub-tree 0x%08X.", number);
    return error;
}

bool sq_blob_bplus_tree_files_absent(const char *directory) {
    return tl_strand_system_absent(directory, SQ_BLOB_BPLUS_TREE_STRANDS);
}

// Rebuilds the first segment of a BLOB from its index entry: the user data and key are parsed into
// a header, which is then serialised in tagged form. On success the caller owns the returned
// bytes. On failure the pointer stays null and an error comes back.
errstack_t *sq_blob_bplus_tree_first_segment(void *, const block_t *key, const block_t *user_data, uint64_t length,
                                             uint8_t **bytes) {
    *bytes = nullptr;
    sq_blob_header_t *header = nullptr;
    errstack_t *error = sq_blob_header_parse(key->length, user_data, key, 0, nullptr, &header);
    if (error != nullptr)
        return error;
    block_t tagged{}, short_form{};
    // Its own version: a legacy BLOB's first segment was never rewritten as V3.
    sq_blob_header_serialise_tagged(header, true, &tagged, &short_form);
    sq_blob_header_destroy(header);
    block_free_data(&short_form);
    // The rebuilt header must have exactly the length expected for the segment. Any difference
    // means that index and data do not belong together, and it is reported as corruption.
    if (tagged.length != length) {
        error = es_create(SQ_ERROR_CORRUPT, "BLOB header of %llu bytes cannot be a first segment of %llu bytes.",
                          static_cast<ull>(tagged.length), static_cast<ull>(length));
        block_free_data(&tagged);
        return error;
    }
    *bytes = tagged.address;
    return nullptr;
}

// Attaches the strand system, upgrades an older index if needed and restores the sequence counter.
// The caller holds the lock exclusive. On an error the strand system may still be attached, and
// the caller decides whether to close it.
errstack_t *sq_blob_bplus_tree_open_files(sq_blob_bplus_tree_t *tree, log_t *log) {
    const sq_settings *settings = tree->settings;
    const char *directory = rope_get_string(tree->directory);
    Affinities affinities = affinities_of(settings, tree->number);
    uint32_t missing = 0;
    // The directory is examined before the open so that a missing file can be named. Its error
    // replaces whatever the open reports, even though the open is still attempted.
    errstack_t *check = sq_blob_bplus_tree_directory_state(tree, directory, log, &missing);
    tree->openings += 1;
    tree->heap_unsynced = true;
    errstack_t *error = tl_strand_system_open(
        &tree->strands, directory, affinities.second(), SQ_BLOB_BPLUS_TREE_STRANDS,
        static_cast<uint32_t>(tree->tag_width), name_of(tree),
        setting(settings, SQ_SETTINGS_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE),
        setting(settings, SQ_SETTINGS_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE),
        setting(settings, SQ_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE),
        static_cast<int32_t>(setting(settings, SQ_SETTINGS_BLOB_INDEX_DATA_GROWTH_BLOCKS)),
        setting(settings, SQ_SETTINGS_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS), tree->index_iostat, tree->data_iostat,
        log);
    if (tree->strands != nullptr)
        tl_strand_system_set_first_source(tree->strands, sq_blob_bplus_tree_first_segment, nullptr);
    if (check != nullptr) {
        sq_blob_bplus_tree_drop_error(error);  // the missing file explains the open's failure
        error = check;
    }
    // An index whose user data field is narrower than the longest short header cannot hold the
    // present form. The upgrade widens it and converts the entries through upgrade_user_data, and
    // it must finish before the last key is read below.
    if (error == nullptr && tl_strand_system_get_user_data_width(tree->strands) < sq_blob_header_max_short_size()) {
        log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "Upgrading BLOB sub-tree 0x%08X index",
                   tree->number);
        uint64_t node_size = 0;
        error = tl_strand_system_upgrade_user_data(
            tree->strands, affinities.first(), affinities.second(), &node_size,
            static_cast<uint32_t>(sq_blob_header_max_short_size()),
            setting(settings, SQ_SETTINGS_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE),
            setting(settings, SQ_SETTINGS_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE), log, name_of(tree),
            upgrade_user_data);
    }
    // Cleared first, so that a failed open leaves no counter from an earlier one. An empty index
    // yields no key, the counter stays 0 and the first tag handed out gets number 1.
    tree->last_sequence = 0;
    if (error == nullptr && tree->sequence_tags) {
        block_t *key = nullptr;
        error = tl_strand_system_get_last_key(tree->strands, log, &key);
        if (error == nullptr && key != nullptr) {
            // Bytes 8 to 15 of a sequence tag hold its number, highest byte first. Key order
            // therefore follows the numbers, and the last key has the highest one: if it ends in
            // 0x2A, the counter becomes 42 and the next tag 43.
            if (key->length != 16)
                error = es_create(SQ_ERROR_CORRUPT, "Sequence tag wrong length.");
            else
                tree->last_sequence = en_get_be(key->address + 8, 8);
        }
        // The key is released whether or not the steps above failed.
        if (key != nullptr)
            block_destroy(key);
    }
    return error;
}

// Opening twice is harmless: with a strand system attached the call returns null, or the
// unavailable error during an episode. Otherwise it settles the directories, opens the files,
// measures them and turns a failure into store terms, all under the exclusive lock.
errstack_t *sq_blob_bplus_tree_open(sq_blob_bplus_tree_t *tree, log_t *log) {
    sq_blob_bplus_tree_check(tree);
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    if (tree->strands != nullptr) {
        errstack_t *error = tree->corruption != 0 ? sq_blob_bplus_tree_unavailable(tree, "Internal reference #0A7D3B11.")
                                                  : nullptr;
        mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
        return error;
    }
    // Only an unknown directory state survives resolution: the checks below report
    // every other problem.
    errstack_t *resolved = sq_blob_bplus_tree_resolve_directories(tree, log);
    if (resolved != nullptr && es_get_code(resolved) != SQ_ERROR_STORE_INTERNAL) {
        es_destroy(resolved);
        resolved = nullptr;
    }
    errstack_t *error = nullptr;
    // If the state of the directories is unknown, the files are left alone.
    if (resolved != nullptr) {
        error = resolved;
    } else {
        error = sq_blob_bplus_tree_open_files(tree, log);
        uint64_t size = 0;
        if (tree->strands != nullptr) {
            errstack_t *measured = tl_strand_system_get_size(tree->strands, &size);
            // A failed measurement is no reason to fail the open; it is logged and disk_size keeps
            // its former value.
            if (measured != nullptr) {
                log_sub_tree(tree, log, LOG_LEVEL_WARNING, "Unable to retrieve BLOB sub-tree 0x%08X on-disk size.%s",
                             "");
                es_destroy(measured);
            } else {
                // The files' size is already in the store's statistics (created, or
                // accounted by an earlier open); from here on only changes count.
                tree->disk_size = size;
            }
        }
    }
    // SQ_ERROR_STORE_INTERNAL is returned as it stands; the other errors are classified first, and
    // that result decides whether the strand system is kept below.
    if (error != nullptr && es_get_code(error) != SQ_ERROR_STORE_INTERNAL) {
        error = sq_blob_bplus_tree_classify_open_error(tree, error, log);
        es_push(error, "Error opening BLOB sub-tree 0x%08X.", tree->number);
    }
    // A failed open without recorded corruption must not leave a strand system attached: the next
    // open would take the early return above and report success.
    if (error != nullptr && tree->corruption == 0 && tree->strands != nullptr) {
        uint64_t ignored = 0;
        sq_blob_bplus_tree_drop_error(tl_strand_system_close(tree->strands, log, &ignored));
        tree->strands = nullptr;
    }
    sq_blob_bplus_tree_account(tree, log);
    sq_blob_bplus_tree_unlock(tree, log);
    return error;
}

// Detaches the strand system and ends any corruption episode, whether or not the close succeeds.
// The caller holds the lock exclusive. Problems are logged and not returned, since the sub-tree
// counts as closed in either case.
void sq_blob_bplus_tree_close_files(sq_blob_bplus_tree_t *tree, log_t *log) {
    if (tree->strands == nullptr) {
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "BLOB sub-tree 0x%08X files not open. %s",
                   tree->number, "Internal reference #C066AE82.");
        return;
    }
    // Measured before closing, so that there is a size to fall back on if the close fails and
    // delivers none.
    uint64_t size = tree->disk_size;
    errstack_t *measured = tl_strand_system_get_size(tree->strands, &size);
    if (measured != nullptr) {
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "BLOB sub-tree 0x%08X cannot determine size.",
                   tree->number);
        es_destroy(measured);
        size = tree->disk_size;
    }
    uint64_t final_size = size;
    errstack_t *error = tl_strand_system_close(tree->strands, log, &final_size);
    tree->strands = nullptr;
    tree->corruption = 0;
    if (error != nullptr) {
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Failed to close BLOB sub-tree 0x%08X files.",
                   tree->number);
        log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "BLOB sub-tree 0x%08X error: %s", tree->number,
                   es_text(error, ES_STYLE_ONE_LINE));
        es_destroy(error);
        final_size = size;
    }
    // With the strand system already null, this posts the I/O counts and a size difference of 0.
    // The real difference follows from final_size: with disk_size 100 and a final size of 90, the
    // statement below posts -10.
    sq_blob_bplus_tree_account(tree, log);
    if (tree->statistics != nullptr)
        sq_statistics_add(tree->statistics, log, SQ_STAT_DISK,
                          static_cast<int64_t>(final_size) - static_cast<int64_t>(tree->disk_size));
    tree->disk_size = final_size;
}

// Closes the files if they are open and frees what the object owns. No other thread may still use
// the sub-tree, as its lock goes too. A defragmentation has to be finished beforehand, or the
// assertion fails.
void sq_blob_bplus_tree_destroy(sq_blob_bplus_tree_t *tree, log_t *log) {
    sq_blob_bplus_tree_check(tree);
    TL_ASSERT(tree->defrag_strands == nullptr && tree->defrag_order == nullptr,
              "Destroying the BLOB B+ tree object with outstanding defragmentation operation.");
    // Tested before the files are closed, because closing sets the corruption code back to 0.
    if (tree->corruption != 0)
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Shutting down BLOB sub-tree 0x%08X with outstanding corruption.", tree->number);
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    if (tree->strands != nullptr)
        sq_blob_bplus_tree_close_files(tree, log);
    mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    // The dead values go in only after the close, which still needs the paths, counters and lock.
    // From here on sq_blob_bplus_tree_check rejects the object.
    tree->magic1 = SQ_BLOB_BPLUS_TREE_DEAD1;
    tree->magic2 = SQ_BLOB_BPLUS_TREE_DEAD2;
    sq_blob_bplus_tree_drop_error(tree->defrag_error);
    tl_mutex_destroy(tree->defrag_mutex);
    tl_mutex_destroy(tree->prepare_mutex);
    mutex_shared_deinit(&tree->lock);
    delete tree->flush_group;
    iostat_destroy(tree->index_iostat);
    iostat_destroy(tree->data_iostat);
    rope_destroy(tree->name);
    rope_destroy(tree->directory);
    rope_destroy(tree->defrag_directory);
    rope_destroy(tree->temp_directory);
    mem_free(tree);
}

namespace {

// Records that a flush made the changes counted up to `covered` durable (the lock
// held, at least shared, by the flush: only flushes and exclusive holders write these).
void note_flushed(sq_blob_bplus_tree_t *tree, uint64_t covered) {
    // Stored atomically because sq_blob_bplus_tree_flush_to reads this ticket before it takes the
    // lock.
    if (tree->strands != nullptr)
        atomic64_set(&tree->index_sync_ticket, static_cast<int64_t>(tl_strand_system_index_sync_ticket(tree->strands)));
    // The durable ticket only moves up: a flush that covered 12 leaves a value of 15 alone.
    if (covered > tree->durable_ticket)
        tree->durable_ticket = covered;
}

// Flushes the strand system (exclusive lock held, sub-tree usable) and, on success,
// records that the changes counted up to `covered` are durable.
errstack_t *flush_held(sq_blob_bplus_tree_t *tree, uint64_t covered, const char *reference, log_t *log) {
    uint64_t size = 0;
    errstack_t *error =
        sq_blob_bplus_tree_note_error(tree, tl_strand_system_flush(tree->strands, false, log, &size), reference, log);
    // On failure neither the durable ticket nor heap_unsynced changes, so the next flush still has
    // these changes to cover.
    if (error == nullptr) {
        note_flushed(tree, covered);
        tree->heap_unsynced = false;
    }
    return error;
}

// The shared flush of the changes counted up to `covered` (exclusive lock held on
// entry, released on return; sub-tree usable). The index's journal is flushed under
// the lock held shared: new BLOBs and other changes wait, as they must until the
// commit ends, but lookups and iterators of the other sessions go on.
errstack_t *flush_shared(sq_blob_bplus_tree_t *tree, uint64_t covered, const char *reference, log_t *log) {
    // The flush has two halves. The first runs under the exclusive lock and sets pending if a
    // second is needed; if it is not, the changes are durable at once and the function ends early.
    bool pending = false;
    errstack_t *error = sq_blob_bplus_tree_note_error(
        tree, tl_strand_system_flush_begin(tree->strands, log, tree->heap_unsynced, &pending), reference, log);
    if (error == nullptr)
        tree->heap_unsynced = false;  // changes from here on set it again
    // Posted now, while the lock is still exclusive; after the downgrade the counters could not be
    // reset without a conflict.
    sq_blob_bplus_tree_account(tree, log);
    if (error != nullptr || !pending) {
        if (error == nullptr)
            note_flushed(tree, covered);
        sq_blob_bplus_tree_unlock(tree, log);
        return error;
    }
    // The downgrade does not release the lock in between, so no change can slip in between the two
    // halves of the flush.
    mutex_shared_downgrade(&tree->lock);
    errstack_t *ended = tl_strand_system_flush_end(tree->strands, log);
    if (ended == nullptr) {
        note_flushed(tree, covered);
        mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_SHARED);
        return nullptr;
    }
    // The corruption bookkeeping needs the lock exclusive; changes that come in between
    // go with the next flush, as the ones this one failed to write do.
    mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_SHARED);
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    error = sq_blob_bplus_tree_note_error(tree, ended, reference, log);
    sq_blob_bplus_tree_account(tree, log);
    sq_blob_bplus_tree_unlock(tree, log);
    return error;
}

}  // namespace

// Flushes for a caller that already holds the lock exclusive, and leaves it held. Releasing it
// through sq_blob_bplus_tree_unlock remains the caller's task, since a failure here can begin a
// corruption episode.
errstack_t *sq_blob_bplus_tree_flush_held(sq_blob_bplus_tree_t *tree, const char *reference, log_t *log) {
    // Taken before the flush, so that only changes already counted by then are claimed as durable.
    const uint64_t covered = tree->flush_group->ticket();
    errstack_t *error = flush_held(tree, covered, reference, log);
    // Whoever waits for a shared flush of these changes need not run one.
    if (error == nullptr)
        tree->flush_group->note_synced(covered);
    return error;
}

// Returns once the changes up to the ticket are durable, or with an error. The sync group runs the
// function below for one caller while others with covered tickets share its result. The caller
// must not hold the lock, because the function takes it.
errstack_t *sq_blob_bplus_tree_flush_to(sq_blob_bplus_tree_t *tree, uint64_t ticket, const char *reference,
                                        log_t *log) {
    errstack_t *error = nullptr;
    // Tells a flush that this call ran itself, whose error it has, from one that ran for another
    // caller.
    bool ran = false;
    const bool ok = tree->flush_group->sync(ticket, [&](uint64_t &covered) {
        ran = true;
        // The last flush's deferred data-file sync needs no lock: waiting for it here
        // lets the others' new BLOBs go in meanwhile, and this flush's commit, which
        // must see it ended before overwriting the journal, then finds it so.
        tl_deferred_sync_await(static_cast<uint64_t>(atomic64_get(&tree->index_sync_ticket)));
        mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
        // New BLOBs already on their way in (waiting for this lock) go in first and
        // share this flush: else each would wait for it and then need another.
        const uint64_t mark = tree->flush_group->arrivals_mark();
        // The lock has to be dropped while waiting, since the arriving BLOBs need it to get in. A
        // mark of 0 means that none are on the way.
        if (mark != 0) {
            mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
            tree->flush_group->await_arrivals(mark);
            mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
        }
        // Every change counted by now is complete: changes are made under this lock.
        covered = tree->flush_group->ticket();
        // Tested only now, because the sub-tree may have been closed or become corrupt while this
        // thread waited for the lock.
        error = sq_blob_bplus_tree_unavailable(tree, reference);
        if (error != nullptr) {
            sq_blob_bplus_tree_account(tree, log);
            sq_blob_bplus_tree_unlock(tree, log);
            return false;
        }
        // This releases the lock on each of its paths, so there is no unlock after it.
        error = flush_shared(tree, covered, reference, log);
        return error == nullptr;
    });
    // The failed flush ran for another caller, who received its error. This caller needs an error
    // of its own, or the loss would look like success.
    if (!ok && !ran)
        error = es_create(SQ_ERROR_UNAVAILABLE, "BLOB sub-tree 0x%08X is temporarily unavailable: its flush failed. %s",
                          tree->number, reference);
    return error;
}

// A data flush goes through the sync group and can share the work of others. The other modes hold
// the exclusive lock throughout and flush by themselves; they do not advance the durable ticket.
errstack_t *sq_blob_bplus_tree_flush(sq_blob_bplus_tree_t *tree, uint32_t mode, log_t *log) {
    sq_blob_bplus_tree_check(tree);
    // The data flush shares the new BLOBs' flushes, and is skipped when nothing changed
    // since the last one.
    if (mode == SQ_BLOB_BPLUS_TREE_FLUSH_DATA)
        return sq_blob_bplus_tree_flush_to(tree, tree->flush_group->ticket(), "Internal reference #3F1C0D52.", log);
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #3F1C0D52.");
    if (error == nullptr) {
        uint64_t size = 0;
        error = sq_blob_bplus_tree_note_error(
            tree, tl_strand_system_flush(tree->strands, mode == SQ_BLOB_BPLUS_TREE_FLUSH_ALL, log, &size),
            "Internal reference #3F1C0D53.", log);
        sq_blob_bplus_tree_account(tree, log);
    }
    sq_blob_bplus_tree_unlock(tree, log);
    return error;
}

// The exclusive lock is needed because a failure may change the corruption state, which the unlock
// then passes to the handler.
errstack_t *sq_blob_bplus_tree_empty_caches(sq_blob_bplus_tree_t *tree, log_t *log) {
    sq_blob_bplus_tree_check(tree);
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #3F1C0D54.");
    if (error == nullptr)
        error = sq_blob_bplus_tree_note_error(tree, tl_strand_system_empty_caches(tree->strands, log),
                                              "Internal reference #3F1C0D55.", log);
    sq_blob_bplus_tree_unlock(tree, log);
    return error;
}

// Works for a closed sub-tree too, whose files are then measured by name. There is no test for
// corruption, so a damaged sub-tree can still be measured.
errstack_t *sq_blob_bplus_tree_get_size(sq_blob_bplus_tree_t *tree, uint64_t *size) {
    sq_blob_bplus_tree_check(tree);
    TL_ASSERT(size != nullptr, "NULL p_size.");
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_SHARED);
    errstack_t *error =
        tree->strands != nullptr
            ? tl_strand_system_get_size(tree->strands, size)
            : tl_strand_system_get_size_by_name(rope_get_string(tree->directory), SQ_BLOB_BPLUS_TREE_STRANDS, size,
                                                tree->index_iostat, tree->log);
    mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_SHARED);
    return error;
}

// Returns 0 for a sub-tree that is unavailable, so 0 does not prove that it is empty; the reason
// appears only in the log. The number itself is a hint from the strand system.
uint64_t sq_blob_bplus_tree_get_blob_count(sq_blob_bplus_tree_t *tree, log_t *log) {
    sq_blob_bplus_tree_check(tree);
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_SHARED);
    uint64_t count = 0;
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #3F1C0D56.");
    if (error == nullptr)
        count = tl_strand_system_get_strand_count_hint(tree->strands);
    mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_SHARED);
    if (error != nullptr) {
        log_error_stack(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, error);
        es_destroy(error);
    }
    return count;
}

// Fills a report that is zeroed first, so parts that could not be obtained read as 0 or false.
// Health and index details are separate: a corrupt sub-tree that is still open has healthy false
// but can have index_reported true.
void sq_blob_bplus_tree_report(sq_blob_bplus_tree_t *tree, sq_blob_bplus_tree_report_t *report, log_t *log) {
    sq_blob_bplus_tree_check(tree);
    TL_ASSERT(report != nullptr, "Report information pointer NULL.");
    memset(report, 0, sizeof *report);
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_SHARED);
    report->healthy = tree->strands != nullptr && tree->corruption == 0;
    if (tl_strand_system_is_open(tree->strands)) {
        bplustree_get_info(tree->strands->index, &report->index);
        report->index_reported = true;
    }
    mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_SHARED);
    if (!report->healthy)
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "BLOB sub-tree 0x%08X report is incomplete.",
                   tree->number);
}

uint32_t sq_blob_bplus_tree_get_number(const sq_blob_bplus_tree_t *tree) {
    sq_blob_bplus_tree_check(tree);
    return tree->number;
}

// Reads the field without taking the lock, as the corruption, usability and scan queries below do.
// The answer can be outdated at once unless the caller holds the lock.
bool sq_blob_bplus_tree_is_open(const sq_blob_bplus_tree_t *tree) {
    sq_blob_bplus_tree_check(tree);
    return tree->strands != nullptr;
}

bool sq_blob_bplus_tree_is_corrupt(const sq_blob_bplus_tree_t *tree) {
    sq_blob_bplus_tree_check(tree);
    return tree->corruption != 0;
}

bool sq_blob_bplus_tree_is_usable(const sq_blob_bplus_tree_t *tree) {
    return sq_blob_bplus_tree_is_open(tree) && tree->corruption == 0;
}

bool sq_blob_bplus_tree_is_scanned(const sq_blob_bplus_tree_t *tree) {
    sq_blob_bplus_tree_check(tree);
    return tree->scans > 0;
}

// Writes 16 bytes: four zeros, the sub-tree number and the sequence number, both with the highest
// byte first. Sub-tree 0x102 with sequence 5 gives 00000000 00000102 00000000 00000005.
void sq_blob_bplus_tree_next_sequence_tag(sq_blob_bplus_tree_t *tree, uint8_t *tag) {
    sq_blob_bplus_tree_check(tree);
    TL_ASSERT(tree->sequence_tags, "BLOB tag is not the sequence tag.");
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    // Incrementing under the exclusive lock gives concurrent callers different numbers. The lock
    // is not needed for writing the tag, which uses only the local value.
    uint64_t sequence = ++tree->last_sequence;
    mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    memset(tag, 0, 4);
    en_put_be(tag + 4, tree->number, 4);
    en_put_be(tag + 8, sequence, 8);
}

// The shared lock keeps the strand system attached during the call. Errors come back with their
// storage codes and not through sq_blob_bplus_tree_note_error, which would need the lock
// exclusive.
errstack_t *sq_blob_bplus_tree_add_heap_buffer(sq_blob_bplus_tree_t *tree, log_t *log, uint64_t start,
                                               uint64_t length, void *memory) {
    sq_blob_bplus_tree_check(tree);
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_SHARED);
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #3F1C0D57.");
    if (error == nullptr)
        error = tl_strand_system_register_buffer(tree->strands, log, start, length, memory);
    mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_SHARED);
    return error;
}

// The buffer is identified by its address alone, so it must be the one given when it was added. If
// the sub-tree is unavailable, the two counts are not written.
errstack_t *sq_blob_bplus_tree_remove_heap_buffer(sq_blob_bplus_tree_t *tree, const void *memory, uint64_t *hits,
                                                  uint64_t *bytes_served) {
    sq_blob_bplus_tree_check(tree);
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_SHARED);
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #3F1C0D58.");
    if (error == nullptr)
        error = tl_strand_system_release_buffer(tree->strands, memory, hits, bytes_served);
    mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_SHARED);
    return error;
}
