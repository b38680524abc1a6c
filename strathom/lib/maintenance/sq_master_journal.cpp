/*
 * Keeps a table of slots, one for each journal file found or made, and moves the slots through
 * their states under one mutex. Opening scans the directory and marks each slot free, corrupt or
 * in need of recovery; take makes a free slot active, and return makes it free again or pending.
 * The recovered tags and clusters have to be read before recovery_done, which empties those
 * journals. The number of slots is mirrored in the states file, so that a later open can tell when
 * files have gone missing. The helpers in the anonymous namespace take no lock: their callers hold
 * the mutex or are the object's sole user.
 */
#include "maintenance/sq_master_journal.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "files/dirread.h"
#include "files/path_syntax.h"
#include "log/log.h"
#include "maintenance/sq_journal.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_file.h"
#include "storage/tl_quarantine.h"
#include "text/rope.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_master_journal";

namespace {

// Most bytes of a corrupt journal copied into its quarantine event.
constexpr uint32_t kQuarantineMaximum = 4u << 20;
// Settings format from which the journal directory is known.
constexpr uint64_t kJournalSettingsVersion = 116;

// The pointer leads into the array itself, so setting slot->state through it changes the stored
// slot. Do not keep it across an append or a removal, which can move the elements.
sq_journal_slot_t *slot_at(const sq_master_journal_t *master, uwide i) {
    return static_cast<sq_journal_slot_t *>(array_get(master->slots, i));
}

// Inverse of sq_master_journal_parse_name: number 7 gives "0007.dat" behind the directory, which
// already ends in a separator. A number above 9999 would give five digits and a name the parser
// rejects, so new_journal checks the limit before it comes here.
rope_t *journal_path(const sq_master_journal_t *master, uint64_t number) {
    return rope_create_printf("%s%04llu.dat", rope_get_string(master->directory),
                              static_cast<unsigned long long>(number));
}

// Changes the count in memory first and then writes the states out. A count of zero is special:
// scan reads it as no count recorded yet, not as no files expected.
errstack_t *set_count(sq_master_journal_t *master, log_t *log, uint64_t count) {
    sq_states_set(master->states, SQ_STATES_MASTER_JOURNAL_COUNT, count);
    errstack_t *error =
        sq_states_write(master->states, log, master->statistics, rope_get_string(master->states_path), false);
    if (error != nullptr)
        es_push(error, "Error setting master journal count.");
    return error;
}

// Copies a corrupt journal into a quarantine event; failures are logged and dropped.
void quarantine_file(sq_master_journal_t *master, log_t *log, const char *path) {
    // Without a quarantine, the warning from load_file is the only trace of the corrupt file.
    if (master->quarantine == nullptr)
        return;
    rope_t *name = rope_create_printf("corrupt journal file \"%s\"", path);
    tl_quarantine_event_t *event = nullptr;
    errstack_t *error = tl_quarantine_event_create(master->quarantine, log, rope_get_string(name), &event);
    rope_destroy(name);
    // From here the event exists and has to be destroyed. The steps share one error: the first
    // failure skips the remaining ones, but the event is still destroyed and its size still
    // counted.
    if (error == nullptr) {
        // The buffer has 4 << 20 = 4,194,304 bytes, the same limit that is given to the load
        // below. Only the `length` bytes reported by the load are attached.
        std::vector<uint8_t> bytes(kQuarantineMaximum);
        uint32_t length = 0;
        error = sq_wrap_file_load(master->statistics, log, true, path, kQuarantineMaximum, 0, nullptr, bytes.data(),
                                  &length);
        if (error == nullptr)
            error = tl_quarantine_event_attach(event, log, "journal file", bytes.data(), length);
        if (error == nullptr)
            error = sq_settings_dump_to_quarantine(master->settings, event, log);
        uint64_t captured = 0;
        tl_quarantine_event_destroy(event, log, &captured);
        sq_statistics_add_2(master->statistics, log, SQ_STAT_QUARANTINE_DISK, static_cast<int64_t>(captured),
                            SQ_STAT_DISK, static_cast<int64_t>(captured));
    }
    // The error ends here and is not returned, because a failed quarantine must not stop the
    // journal directory from being opened.
    if (error != nullptr) {
        es_push(error, "Error quarantining journal \"%s\".", path);
        log_printf_error_stack(log, LOG_LEVEL_WARNING, error, __FILE__, "", __LINE__, "%s",
                               "Error quarantining journal.");
        es_destroy(error);
    }
}

// Loads one journal file into a new slot at the end.
errstack_t *load_file(sq_master_journal_t *master, log_t *log, const char *path, uint64_t number) {
    // Serves both the scan and recovery_done. Only corruption is turned into a slot; any other
    // error goes back to the caller and no slot is added. The slot starts as free, which is right
    // for a journal that loads and is empty, and is changed below for the other cases.
    sq_journal_t *journal = nullptr;
    errstack_t *error = sq_journal_open(path, log, master->settings, master->statistics, false, &journal);
    sq_journal_slot_t slot{SQ_JOURNAL_SLOT_FREE, number, journal};
    if (error != nullptr) {
        if (es_get_code(error) != SQ_ERROR_CORRUPT)
            return error;
        es_destroy(error);
        // What the corrupt file listed is unknown, so checking only the entries of the other
        // journals would not be enough. The flag asks for a full recovery.
        master->needs_recovery = 1;
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Journal file \"%s\" is corrupt. Internal reference #27E3DAEE.", path);
        quarantine_file(master, log, path);
        // The slot is kept even though it has no journal: its number stays reserved, the file
        // still counts towards the expected total, and recovery_done can find it and reset it.
        slot.state = SQ_JOURNAL_SLOT_CORRUPT;
    } else if (!sq_journal_is_empty(journal)) {
        // Open entries left over from an earlier run. The state keeps take from lending this
        // journal until recovery_done has cleared it. It does not set needs_recovery, since the
        // entries themselves say what to verify.
        slot.state = SQ_JOURNAL_SLOT_RECOVERY;
    }
    array_append(master->slots, &slot);
    return nullptr;
}

// "NNNN.dat.tmp": the temporary copy a journal is rewritten through.
bool is_leftover_temporary(const char *name) {
    // The length is tested first so that name + 8 stays inside the string. "0007.dat.tmp" has 12
    // characters and its first 8, "0007.dat", parse as a journal name; "007.dat.tmp" has 11 and is
    // treated as foreign.
    const size_t length = std::strlen(name);
    if (length != 12 || std::strcmp(name + 8, ".tmp") != 0)
        return false;
    const std::string journal(name, 8);
    uint64_t number = 0;
    return sq_master_journal_parse_name(journal.c_str(), &number);
}

// Works in three phases: it lists the directory and sorts entries into journals, leftovers and
// foreign names, then loads the journals by number, then compares their count with the recorded
// one. It may return early with some slots already loaded; sq_master_journal_open closes those.
errstack_t *scan(sq_master_journal_t *master, log_t *log) {
    const char *directory = rope_get_string(master->directory);
    bool exists = false;
    errstack_t *error = sq_wrap_directory_exists(master->statistics, log, true, directory, &exists);
    if (error != nullptr)
        return error;
    if (!exists) {
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Journal directory is missing. Recreating...");
        error = sq_wrap_directory_create(directory);
        if (error != nullptr)
            return error;
        // Any journals went with the directory, and an empty new one cannot tell whether they had
        // open entries.
        master->needs_recovery = 1;
    }
    dirread_t *listing = dirread_create();
    error = sq_wrap_dirread_open(true, listing, directory, rope_get_length(master->directory));
    // One rope is reused for every entry, so `text` is only good until the next rope_clear. Names
    // that are kept are copied into `found`.
    rope_t *name = rope_create(nullptr);
    std::vector<std::pair<uint64_t, std::string>> found;
    while (error == nullptr) {
        bool end = false;
        ft_k kind = FT_FILE;
        rope_clear(name);
        error = sq_wrap_dirread_next(true, listing, name, &end, &kind);
        if (error != nullptr || end)
            break;
        const char *text = rope_get_string(name);
        if (std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0)
            continue;
        rope_t *full = rope_create_printf("%s%s", directory, text);
        uint64_t number = 0;
        bool present = false;
        const bool named = sq_master_journal_parse_name(text, &number);
        // The name alone is not enough. The entry must also be a regular file, so a link named
        // "0003.dat" is not loaded but ends up in the foreign branch.
        if (kind == FT_FILE && named && sq_journal_is_regular_file(rope_get_string(full), &present)) {
            // Loading waits until the listing is closed, so that no journal is opened while the
            // directory is still being read.
            found.emplace_back(number, rope_get_string(full));
        } else if (kind == FT_FILE && is_leftover_temporary(text)) {
            // A rewrite cut short before its rename: the journal itself is intact (or was
            // never written), so its temporary copy goes.
            error = sq_wrap_disk_array_delete(master->statistics, log, rope_get_string(full), "", 1);
            if (error == nullptr)
                log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                           "Removed the unfinished journal file \"%s\".", rope_get_string(full));
        } else {
            // A symbolic link or directory under a journal name keeps its number from use.
            if (named)
                array_append(master->foreign, &number);
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Repository contains foreign file \"%s\".",
                       rope_get_string(full));
        }
        rope_destroy(full);
    }
    rope_destroy(name);
    // Reached after success and failure alike. The listing is closed only if the open got that
    // far, and a close error does not displace an earlier one.
    if (listing->open)
        error = es_keep_first(error, sq_wrap_dirread_close(true, listing));
    dirread_destroy(listing);
    if (error != nullptr)
        return error;
    // Directory order is arbitrary. Sorting the pairs puts the slots in order of number, so take
    // lends the lowest free journal first after an open.
    std::sort(found.begin(), found.end());
    for (const auto &[number, path] : found) {
        error = load_file(master, log, path.c_str(), number);
        if (error != nullptr)
            return error;
    }

    const uint64_t expected = sq_states_get(master->states, SQ_STATES_MASTER_JOURNAL_COUNT);
    // Corrupt files have slots too and are counted here, while foreign entries are not.
    const uint64_t slots = array_get_length(master->slots);
    // No count was recorded although journals exist, so the present number is adopted and there is
    // nothing to compare with.
    if (expected == 0 && slots > 0) {
        error = set_count(master, log, slots);
        if (error != nullptr)
            return error;
        log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "Master journal count has been set to %lld.",
                   static_cast<long long>(slots));
    } else if (expected != slots && expected != 0) {
        // With 5 expected and 3 found, two journals are gone along with whatever they listed, so a
        // full recovery is needed. With 3 expected and 5 found nothing is lost, and only the
        // warning follows. The recorded count is left alone here; recovery_done and new_journal
        // write it.
        if (slots < expected)
            master->needs_recovery = 1;  // journal files were lost
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Expected master journal count was %lld, but there are %lld journal files.",
                   static_cast<long long>(expected), static_cast<long long>(slots));
    }
    if (sq_settings_get_loaded_version(master->settings) < kJournalSettingsVersion)
        sq_settings_raise_version(master->settings, log, kJournalSettingsVersion);
    // One warning is enough however many journals hold entries, hence the break.
    for (uwide i = 0; i < slots; ++i)
        if (slot_at(master, i)->state == SQ_JOURNAL_SLOT_RECOVERY) {
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Journal is not empty.");
            break;
        }
    return nullptr;
}

// The lowest number that neither a slot nor a foreign entry holds, or one past the
// highest when all are taken.
uint64_t lowest_free_number(const sq_master_journal_t *master) {
    // One flag for each number from 0 to 9999. Indexing needs no range check because the numbers
    // come from four-digit names or from this function by way of new_journal. With slots 0, 1 and
    // 3 and a foreign 2 the result is 4; with everything taken it is 10000, which new_journal
    // turns into an error.
    std::vector<bool> used(SQ_MASTER_JOURNAL_HIGHEST_NUMBER + 1, false);
    for (uwide i = 0; i < array_get_length(master->slots); ++i)
        used[slot_at(master, i)->number] = true;
    for (uwide i = 0; i < array_get_length(master->foreign); ++i)
        used[*static_cast<const uint64_t *>(array_get(master->foreign, i))] = true;
    uint64_t number = 0;
    while (number <= SQ_MASTER_JOURNAL_HIGHEST_NUMBER && used[number])
        ++number;
    return number;
}

// Called by take with the mutex held, which keeps two sessions from picking the same number. The
// steps run in the order open, record the count, add the slot, so the table only gains a journal
// after the states file has been written with it.
errstack_t *new_journal(sq_master_journal_t *master, log_t *log, sq_journal_t **journal) {
    const uint64_t number = lowest_free_number(master);
    if (number > SQ_MASTER_JOURNAL_HIGHEST_NUMBER)
        return es_create(SQ_ERROR_FULL, "All %llu journal numbers are in use.",
                         static_cast<unsigned long long>(SQ_MASTER_JOURNAL_HIGHEST_NUMBER + 1));
    rope_t *path = journal_path(master, number);
    errstack_t *error =
        sq_journal_open(rope_get_string(path), log, master->settings, master->statistics, false, journal);
    rope_destroy(path);
    if (error != nullptr)
        return error;
    // The slot is not in the array yet, hence the + 1.
    error = set_count(master, log, array_get_length(master->slots) + 1);
    if (error != nullptr) {
        // The journal has no slot, so close_slots would never reach it and it has to be closed
        // here. The caller gets NULL and the first error.
        error = es_keep_first(error, sq_journal_close(*journal, log, false));
        *journal = nullptr;
        return error;
    }
    // Born active, as it goes straight to the session that asked for it.
    const sq_journal_slot_t slot{SQ_JOURNAL_SLOT_ACTIVE, number, *journal};
    array_append(master->slots, &slot);
    return nullptr;
}

// Adds the open entries of `source` that `target` lacks, then empties `source`.
errstack_t *merge(sq_journal_t *target, sq_journal_t *source, log_t *log) {
    // The order protects the entries: the target is written before the source is cleared, so at
    // each moment at least one of the two journals lists every entry. Any failure skips the clear
    // and the source keeps what it had.
    errstack_t *error = nullptr;
    array_t *tags = sq_journal_get_open_blobs(source);
    for (uwide i = 0; error == nullptr && i < array_get_length(tags); ++i) {
        const auto *tag = static_cast<const sq_blob_tag_t *>(array_get(tags, i));
        // Entries already open in the target are skipped, so a tag or cluster held by both
        // journals is not added twice.
        if (!sq_journal_is_blob_open(target, tag))
            error = sq_journal_add_open_blob(target, log, tag);
    }
    array_destroy(tags);
    if (error == nullptr) {
        array_t *clusters = sq_journal_get_open_clusters(source);
        // The missing clusters are gathered first and passed on in a single call, unlike the tags,
        // which are added one at a time.
        array_t *missing = array_create(sizeof(uint32_t));
        for (uwide i = 0; i < array_get_length(clusters); ++i) {
            const uint32_t cluster = *static_cast<const uint32_t *>(array_get(clusters, i));
            if (!sq_journal_is_cluster_open(target, cluster))
                array_append(missing, &cluster);
        }
        error = sq_journal_add_open_clusters(target, log, missing);
        array_destroy(missing);
        array_destroy(clusters);
    }
    if (error == nullptr)
        error = sq_journal_write_if_changed(target, log);
    if (error == nullptr)
        error = sq_journal_clear(source, log);
    return error;
}

errstack_t *close_slots(sq_master_journal_t *master, log_t *log) {
    // A failed close does not end the loop: the remaining journals are still closed and the first
    // error is kept. After a failed open only free, recovery and corrupt slots can occur, as
    // nothing has been lent yet.
    errstack_t *error = nullptr;
    for (uwide i = 0; i < array_get_length(master->slots); ++i) {
        sq_journal_slot_t *slot = slot_at(master, i);
        switch (slot->state) {
        case SQ_JOURNAL_SLOT_FREE:
        case SQ_JOURNAL_SLOT_RECOVERY:
        case SQ_JOURNAL_SLOT_PENDING:
            error = es_keep_first(error, sq_journal_close(slot->journal, log, false));
            slot->journal = nullptr;
            break;
        // A lent journal is still in the hands of its session, so it is not closed here.
        case SQ_JOURNAL_SLOT_ACTIVE:
            TL_FAIL("Still active.");
            break;
        case SQ_JOURNAL_SLOT_CORRUPT:
            TL_ASSERT(slot->journal == nullptr, "Should be NULL.");
            break;
        default:
            TL_FAIL("Unknown state.");
        }
    }
    return error;
}

// Releases only what the master journal owns; settings, statistics, states and quarantine are
// borrowed. It does not close journals, so close_slots must run first.
void free_master(sq_master_journal_t *master) {
    array_destroy(master->slots);
    array_destroy(master->foreign);
    rope_destroy(master->directory);
    rope_destroy(master->states_path);
    tl_mutex_destroy(master->mutex);
    // Overwritten just before the memory is freed, so that a stale pointer is likely to fail
    // sq_master_journal_check.
    master->magic1 = SQ_MASTER_JOURNAL_DEAD1;
    master->magic2 = SQ_MASTER_JOURNAL_DEAD2;
    mem_free(master);
}

}  // namespace

bool sq_master_journal_parse_name(const char *name, uint64_t *number) {
    // The length test comes first, which makes name + 4 and the four digit positions valid to
    // read. `*number` is written only on success.
    if (std::strlen(name) != 8 || std::strcmp(name + 4, ".dat") != 0)
        return false;
    uint64_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        // "0042.dat" goes through 0, 0, 4 and 4 * 10 + 2 = 42. Four digits cannot exceed 9999, the
        // highest journal number.
        value = value * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    *number = value;
    return true;
}

errstack_t *sq_master_journal_open(log_t *log, const char *root, sq_settings *settings, sq_statistics_t *statistics,
                                   sq_states *states, const char *states_path, tl_quarantine_t *quarantine,
                                   sq_master_journal_t **out) {
    TL_ASSERT(root != nullptr && settings != nullptr && states != nullptr && out != nullptr,
              "Master journal is NULL.");
    *out = nullptr;
    tl_mutex_t *mutex = nullptr;
    // Created before anything is allocated, so a failure here has nothing to undo.
    errstack_t *error = sq_wrap_mutex_create(log, &mutex, TL_MUTEX_RANK_NONE, "master journal mutex");
    if (error != nullptr)
        return error;
    auto *master = static_cast<sq_master_journal_t *>(mem_alloc(sizeof(sq_master_journal_t)));
    // Clears needs_recovery as well; the scan only ever raises it.
    std::memset(master, 0, sizeof(*master));
    master->magic1 = SQ_MASTER_JOURNAL_MAGIC1;
    master->mutex = mutex;
    master->directory = rope_create_printf("%sjournal%c", root, PATH_SEPARATOR);
    master->settings = settings;
    master->statistics = statistics;
    master->states = states;
    master->states_path = rope_create(states_path != nullptr ? states_path : "");
    master->quarantine = quarantine;
    master->slots = array_create(sizeof(sq_journal_slot_t));
    master->foreign = array_create(sizeof(uint64_t));
    master->magic2 = SQ_MASTER_JOURNAL_MAGIC2;
    // Runs without the mutex, because no other thread can know the object before `*out` is set.
    error = scan(master, log);
    if (error != nullptr) {
        // Slots loaded before the failure hold open journals, and free_master would not close
        // them.
        error = es_keep_first(error, close_slots(master, log));
        free_master(master);
        return error;
    }
    *out = master;
    return nullptr;
}

errstack_t *sq_master_journal_create_directory(sq_statistics_t *statistics, log_t *log, const char *root) {
    (void)statistics;
    (void)log;
    // Must build the same name as sq_master_journal_open. Nothing is put between the two parts, so
    // `root` has to end in a separator: "/data/" gives "/data/journal/".
    rope_t *directory = rope_create_printf("%sjournal%c", root, PATH_SEPARATOR);
    errstack_t *error = sq_wrap_directory_create(rope_get_string(directory));
    rope_destroy(directory);
    return error;
}

// Lends the first free slot in table order and makes a new file only when there is none. Recovery,
// pending and corrupt slots are passed over, so entries that still matter are not mixed with those
// of a new session. The caller has to hand the journal back through sq_master_journal_return
// before the close.
errstack_t *sq_master_journal_take(sq_master_journal_t *master, log_t *log, sq_journal_t **journal) {
    sq_master_journal_check(master);
    *journal = nullptr;
    tl_mutex_hold hold(master->mutex);
    for (uwide i = 0; i < array_get_length(master->slots); ++i) {
        sq_journal_slot_t *slot = slot_at(master, i);
        if (slot->state == SQ_JOURNAL_SLOT_FREE) {
            slot->state = SQ_JOURNAL_SLOT_ACTIVE;
            *journal = slot->journal;
            return nullptr;
        }
    }
    return new_journal(master, log, journal);
}

errstack_t *sq_master_journal_return(sq_master_journal_t *master, log_t *log, sq_journal_t *journal,
                                     bool keep_open_entries) {
    sq_master_journal_check(master);
    tl_mutex_hold hold(master->mutex);
    sq_journal_slot_t *own = nullptr;
    sq_journal_slot_t *pending = nullptr;
    for (uwide i = 0; i < array_get_length(master->slots); ++i) {
        sq_journal_slot_t *slot = slot_at(master, i);
        // Corrupt slots hold a NULL journal, so without the second test a NULL argument would
        // match one of them.
        if (slot->journal == journal && journal != nullptr)
            own = slot;
        else if (slot->state == SQ_JOURNAL_SLOT_PENDING && pending == nullptr)
            pending = slot;
    }
    TL_ASSERT(own != nullptr, "Unknown journal.");
    // Keeps a NULL slot from being used below if the assertion lets execution go on.
    if (own == nullptr)
        return nullptr;
    TL_ASSERT(own->state == SQ_JOURNAL_SLOT_ACTIVE, "Journal is not currently active.");
    // A journal no session uses holds no descriptors (a server keeps many).
    sq_journal_release_files(journal, log);
    // Nothing has to be kept, either because the caller says so or because the session closed all
    // its entries.
    if (!keep_open_entries || sq_journal_is_empty(journal)) {
        own->state = SQ_JOURNAL_SLOT_FREE;
        return nullptr;
    }
    // A slot turns pending only when no other one is, so at most one collects leftovers and the
    // rest can be lent again. The mutex is held through the merge, so take cannot lend this
    // journal while it is being emptied.
    if (pending != nullptr) {
        own->state = SQ_JOURNAL_SLOT_FREE;
        errstack_t *error = merge(pending->journal, journal, log);
        // The merge works on the files of both journals, so both are released again, whether it
        // succeeded or not.
        sq_journal_release_files(pending->journal, log);
        sq_journal_release_files(journal, log);
        return error;
    }
    own->state = SQ_JOURNAL_SLOT_PENDING;
    return nullptr;
}

// Covers only the cases where the lost entries are unknown: a corrupt file, a missing directory or
// too few files. Journals that loaded with open entries are reported by
// sq_master_journal_none_loaded instead, so a caller deciding on recovery has to ask both.
bool sq_master_journal_needs_recovery(sq_master_journal_t *master) {
    sq_master_journal_check(master);
    tl_mutex_hold hold(master->mutex);
    return master->needs_recovery != 0;
}

// Corrupt and pending slots do not count here, so true does not by itself mean that no recovery is
// needed.
bool sq_master_journal_none_loaded(sq_master_journal_t *master) {
    sq_master_journal_check(master);
    tl_mutex_hold hold(master->mutex);
    for (uwide i = 0; i < array_get_length(master->slots); ++i)
        if (slot_at(master, i)->state == SQ_JOURNAL_SLOT_RECOVERY)
            return false;
    return true;
}

array_t *sq_master_journal_recovered_tags(sq_master_journal_t *master) {
    sq_master_journal_check(master);
    const uint64_t width = sq_settings_get_tag_width(master->settings);
    std::vector<sq_blob_tag_t> all;
    {
        // The lock covers only the copying. Sorting and removing repeats work on the local vector
        // and need no lock.
        tl_mutex_hold hold(master->mutex);
        for (uwide i = 0; i < array_get_length(master->slots); ++i) {
            const sq_journal_slot_t *slot = slot_at(master, i);
            if (slot->state != SQ_JOURNAL_SLOT_RECOVERY)
                continue;
            array_t *tags = sq_journal_get_open_blobs(slot->journal);
            for (uwide k = 0; k < array_get_length(tags); ++k)
                all.push_back(*static_cast<const sq_blob_tag_t *>(array_get(tags, k)));
            array_destroy(tags);
        }
    }
    // Only the first `width` bytes of a tag are compared, both here and in the test for repeats;
    // the two must agree or equal tags would not end up side by side.
    std::sort(all.begin(), all.end(), [width](const sq_blob_tag_t &a, const sq_blob_tag_t &b) {
        return sq_blob_tag_compare_bytes(a.data, b.data, width) < 0;
    });
    array_t *out = array_create(sizeof(sq_blob_tag_t));
    for (size_t i = 0; i < all.size(); ++i)
        if (i == 0 || sq_blob_tag_compare_bytes(all[i - 1].data, all[i].data, width) != 0)
            array_append(out, &all[i]);
    return out;
}

array_t *sq_master_journal_recovered_clusters(sq_master_journal_t *master) {
    sq_master_journal_check(master);
    std::vector<uint32_t> all;
    {
        tl_mutex_hold hold(master->mutex);
        for (uwide i = 0; i < array_get_length(master->slots); ++i) {
            const sq_journal_slot_t *slot = slot_at(master, i);
            if (slot->state != SQ_JOURNAL_SLOT_RECOVERY)
                continue;
            array_t *clusters = sq_journal_get_open_clusters(slot->journal);
            const auto *data = static_cast<const uint32_t *>(array_data(clusters));
            all.insert(all.end(), data, data + array_get_length(clusters));
            array_destroy(clusters);
        }
    }
    std::sort(all.begin(), all.end());
    // std::unique drops only adjacent repeats and so relies on the sort: lists 5, 3 and 3, 9
    // become 3, 3, 5, 9 and then 3, 5, 9.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    array_t *out = array_create(sizeof(uint32_t));
    if (!all.empty())
        array_append_many(out, all.data(), all.size());
    return out;
}

errstack_t *sq_master_journal_recovery_done(sq_master_journal_t *master, log_t *log) {
    sq_master_journal_check(master);
    tl_mutex_hold hold(master->mutex);
    // Slots reloaded at the end are not visited again in this pass.
    uwide n = array_get_length(master->slots);
    // The index moves on only when the slot stays in place. With slots A (corrupt) and B, n is 2:
    // A is removed, n drops to 1 and A's new slot goes behind B. Index 0 is now B, and the loop
    // ends before reaching A again.
    for (uwide i = 0; i < n;) {
        sq_journal_slot_t *slot = slot_at(master, i);
        errstack_t *error = nullptr;
        if (slot->state == SQ_JOURNAL_SLOT_CORRUPT) {
            // Copied out because array_remove invalidates `slot`, while the number is still needed
            // to load the file again.
            const uint64_t number = slot->number;
            rope_t *path = journal_path(master, number);
            error = sq_journal_reset_file(rope_get_string(path), log, master->settings, master->statistics);
            if (error == nullptr) {
                array_remove(master->slots, i);
                --n;
                error = load_file(master, log, rope_get_string(path), number);
            }
            rope_destroy(path);
            if (error != nullptr)
                return error;
            continue;
        }
        if (slot->state == SQ_JOURNAL_SLOT_RECOVERY) {
            error = sq_journal_clear(slot->journal, log);
            sq_journal_release_files(slot->journal, log);
            if (error != nullptr)
                return error;
            // Freed only after the clear succeeded. A failure leaves the slot in recovery, so its
            // entries are still reported and a repeated call tries it again.
            slot->state = SQ_JOURNAL_SLOT_FREE;
        }
        ++i;
    }
    // The flag is cleared only once the count is written; until then the object keeps asking for
    // recovery.
    errstack_t *error = set_count(master, log, array_get_length(master->slots));
    if (error == nullptr)
        master->needs_recovery = 0;
    return error;
}

errstack_t *sq_master_journal_settle_pending(sq_master_journal_t *master, log_t *log) {
    sq_master_journal_check(master);
    tl_mutex_hold hold(master->mutex);
    errstack_t *error = nullptr;
    for (uwide i = 0; i < array_get_length(master->slots); ++i) {
        sq_journal_slot_t *slot = slot_at(master, i);
        if (slot->state != SQ_JOURNAL_SLOT_PENDING)
            continue;
        errstack_t *cleared = sq_journal_clear(slot->journal, log);
        sq_journal_release_files(slot->journal, log);
        // A failure does not stop the loop, so the other pending journals still get their turn.
        if (cleared == nullptr)
            slot->state = SQ_JOURNAL_SLOT_FREE;
        error = es_keep_first(error, cleared);
    }
    return error;
}

// Counts slots in every state, corrupt ones included, the same total that recovery_done records.
uint64_t sq_master_journal_get_count(sq_master_journal_t *master) {
    sq_master_journal_check(master);
    tl_mutex_hold hold(master->mutex);
    return array_get_length(master->slots);
}

uint64_t sq_master_journal_get_size(sq_master_journal_t *master) {
    sq_master_journal_check(master);
    tl_mutex_hold hold(master->mutex);
    uint64_t total = 0;
    for (uwide i = 0; i < array_get_length(master->slots); ++i) {
        const sq_journal_slot_t *slot = slot_at(master, i);
        // A corrupt slot has no journal to ask.
        if (slot->state != SQ_JOURNAL_SLOT_CORRUPT)
            total += sq_journal_get_size(slot->journal);
    }
    return total;
}

uint32_t sq_master_journal_slot_state(sq_master_journal_t *master, uint64_t index, uint64_t *number) {
    sq_master_journal_check(master);
    tl_mutex_hold hold(master->mutex);
    // The order is that of the table, not of the numbers: a journal reset by recovery_done moves
    // to the end.
    TL_ASSERT(index < array_get_length(master->slots), "No such journal slot.");
    const sq_journal_slot_t *slot = slot_at(master, index);
    if (number != nullptr)
        *number = slot->number;
    return slot->state;
}

errstack_t *sq_master_journal_close(sq_master_journal_t *master, log_t *log) {
    sq_master_journal_check(master);
    // Taken without the mutex, since free_master destroys it; no other call may be running or
    // follow. The object is freed even when closing a journal fails.
    errstack_t *error = close_slots(master, log);
    free_master(master);
    return error;
}

void sq_master_journal_check(const sq_master_journal_t *master) {
    TL_ASSERT(master != nullptr, "Master journal is NULL.");
    if (master == nullptr)
        return;
    // The two marks are the first and last members of the structure, so an overrun from either
    // side is likely to show, as is use after free_master.
    TL_ASSERT(master->magic1 == SQ_MASTER_JOURNAL_MAGIC1, "Master journal mag1.");
    TL_ASSERT(master->magic2 == SQ_MASTER_JOURNAL_MAGIC2, "Master journal mag2.");
}
